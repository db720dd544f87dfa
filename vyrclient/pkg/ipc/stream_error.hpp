#pragma once
// Classifying how a stream read ended.
#include <string>

#include <grpcpp/support/status.h>

#include "zne-core/internal/base/log.hpp"

namespace ipc {

// "rpc error: code = Unavailable desc = transport is closing": the text form
// of a gRPC status in log lines and errors ("" for OK).
std::string StatusText(const grpc::Status& s);
// "Canceled", "Unavailable", ...
std::string CodeName(grpc::StatusCode c);

// Classifies the status that ended a stream read and logs it through `log`
// with the field "origin":
//  - OK (the peer finished its side): debug "<name>:<action>, reason: source EOF", no error;
//  - a cancellation, or UNAVAILABLE "transport is closing" (or "Cancelling
//    all calls", a server that stops): debug
//    "<name>:<action>, reason: source canceled", no error;
//  - anything else: error "<name>:<action>, err: <status>", and the status.
grpc::Status IsStreamError(const grpc::Status& err, const std::string& origin, const std::string& name,
                           const std::string& action, const base::Logger& log);

}  // namespace ipc
