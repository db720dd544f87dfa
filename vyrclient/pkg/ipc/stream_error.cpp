/*
 * Turns gRPC statuses into text and decides whether the end of a stream counts as an error.
 * IsStreamError builds its text with StatusText, which takes the code's name from CodeName, and
 * then searches that text, so the wording of all three has to stay in step.
 */
#include "vyrclient/pkg/ipc/stream_error.hpp"

namespace ipc {

std::string CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    // Spelled with one "l", as IsStreamError searches for exactly this word.
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A number outside the enum's named values stays readable: 42 gives "Code(42)".
    default: return fmt::format("Code({})", static_cast<int>(c));
  }
}

std::string StatusText(const grpc::Status& s) {
  if (s.ok()) return {};
  return fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

grpc::Status IsStreamError(const grpc::Status& err, const std::string& origin, const std::string& name,
                           const std::string& action, const base::Logger& log) {
  auto l = log.WithField("origin", origin);
  if (err.ok()) {
    l.Debugf("%s:%s, reason: source EOF", name, action);
    return grpc::Status::OK;
  }
  const std::string text = StatusText(err);
  // The transport closing: "transport is closing" as peers word it, and
  // "Cancelling all calls" as this runtime words a server that stops.
  const bool closing = err.error_code() == grpc::StatusCode::UNAVAILABLE &&
                       (err.error_message() == "transport is closing" || err.error_message() == "Cancelling all calls");
  // The text search also finds a cancellation wrapped in another status: UNKNOWN with the message
  // "rpc error: code = Canceled desc = stop" counts as canceled, though its own code does not say
  // so.
  const bool canceled = err.error_code() == grpc::StatusCode::CANCELLED ||
                        text.find("error: code = Canceled") != std::string::npos || closing;
  if (canceled) {
    l.Debugf("%s:%s, reason: source canceled", name, action);
    return grpc::Status::OK;
  }
  l.Errorf("%s:%s, err: %v", name, action, text);
  return err;
}

}  // namespace ipc
