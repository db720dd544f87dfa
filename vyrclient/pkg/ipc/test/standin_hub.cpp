/*
 * Implements the hub's side of the calls for tests around one shared registry, `pool`. A
 * "connection" Message stream puts an entry there and keeps it until its call is cancelled. The
 * Desired and Monitor streams and plug-in Message streams first wait in `waitRegistered` for that
 * entry, so clients may open their streams in any order. What arrives is then left where a test
 * can look at it: `desired`, `forwarded`, the entry itself, or the list behind `Commands`.
 */
#include "vyrclient/pkg/ipc/test/standin_hub.hpp"

#include <thread>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/stream_error.hpp"

namespace ipc::testing {
namespace {

// Gives an empty string for a missing key, so callers can't tell it from an empty value. The value
// is copied by length because gRPC metadata isn't null-terminated.
std::string first(const grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? std::string() : std::string(it->second.data(), it->second.size());
}

constexpr auto kPoll = std::chrono::milliseconds(2);

}  // namespace

ClientOptions OptionsFor(const std::string& path) {
  auto s = util::DefaultCloudSetting();
  return ClientOptions{path, s.UnixSock, s.RemoteAPIPrefix};
}

StandinHub::StandinHub() = default;
StandinHub::~StandinHub() { Stop(); }

// Only sets the flag, which `waitRegistered` sees at its next poll. Handlers past that wait end
// with their own calls.
void StandinHub::Stop() { stop_ = true; }

ClientPool::Entry StandinHub::WaitFor(const std::string& id, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The clock is checked before the pool, so a limit of zero returns null even for a registered
  // id.
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = pool.Get(id)) return e;
    std::this_thread::sleep_for(kPoll);
  }
  return nullptr;
}

ClientPool::Entry StandinHub::waitRegistered(grpc::ServerContext* ctx, const std::string& id) {
  ClientPool::Entry e;
  while (!(e = pool.Get(id))) {
    if (stopping() || ctx->IsCancelled()) return nullptr;
    std::this_thread::sleep_for(kPoll);
  }
  return e;
}

std::vector<std::pair<std::string, std::string>> StandinHub::Commands() {
  std::lock_guard g(mu_);
  return commands_;
}

grpc::Status StandinHub::Message(grpc::ServerContext* ctx, grpc::ServerReaderWriter<MessageData, MessageData>* s) {
  const auto type = first(ctx, "type");
  const auto id = first(ctx, "connectionid");
  if (type == "connection") {
    auto e = std::make_shared<ConnnectionCli>(id, s);
    if (auto [got, loaded] = pool.LoadOrStore(id, e); loaded) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, "connectionID:" + id + " already exist");
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(kPoll);  // until the stream's own end
    // The stream belongs to gRPC and is gone once this handler returns, while others may still
    // hold the entry, so the entry is closed before the return.
    e->Status = false;
    pool.CompareAndDelete(id, e);
    e->CloseStream();
    return grpc::Status(grpc::StatusCode::UNKNOWN, "connectionID:" + id + " context done, exit");
  }
  if (type != "plugin") return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid connection type");
  auto e = waitRegistered(ctx, id);
  if (!e) return grpc::Status::OK;
  MessageData m;
  while (s->Read(&m)) {
    if (e->SendMessage(m)) {
      ++forwarded;
    } else if (!(e = pool.Get(id))) {
      return grpc::Status::OK;
    }
  }
  return IsStreamError(ctx->IsCancelled() ? grpc::Status::CANCELLED : grpc::Status::OK, id, "message", "exit", log_);
}

grpc::Status StandinHub::Desired(grpc::ServerContext* ctx, grpc::ServerReaderWriter<ReportedReply, DesiredRequest>* s) {
  if (first(ctx, "type") == "plugin") return grpc::Status::OK;
  const auto id = first(ctx, "connectionid");
  auto e = waitRegistered(ctx, id);
  if (!e) return grpc::Status::CANCELLED;
  e->AttachDesiredStream(s);
  DesiredRequest r;
  while (s->Read(&r)) desired.Push({id, r});
  e->DetachDesiredStream(s);
  return grpc::Status::CANCELLED;
}

grpc::Status StandinHub::Monitor(grpc::ServerContext* ctx, grpc::ServerReaderWriter<MonitorRequest, MonitorResponse>* s) {
  if (first(ctx, "type") == "plugin") return grpc::Status::OK;
  const auto id = first(ctx, "connectionid");
  auto e = waitRegistered(ctx, id);
  if (!e) return grpc::Status::CANCELLED;
  e->AttachMonitorStream(s);
  MonitorResponse r;
  while (s->Read(&r)) e->SetMonitorResult(std::make_shared<MonitorResponse>(r));
  e->SetMonitorResult(nullptr);
  e->DetachMonitorStream(s);
  return grpc::Status::CANCELLED;
}

grpc::Status StandinHub::DirectCmd(grpc::ServerContext*, const CmdReqest* req, CmdReply* reply) {
  {
    // The lock covers only the recording. `onCommand` runs after its release and may therefore
    // call `Commands` itself.
    std::lock_guard g(mu_);
    commands_.emplace_back(req->name(), req->payload());
  }
  if (req->name() == "deregister-connection") {
    pool.Del(req->payload());
    reply->set_statecode(200);
    reply->set_payload("deregister connection id:" + req->payload() + " ok");
    return grpc::Status::OK;
  }
  auto [code, text] = onCommand ? onCommand(req->name(), req->payload()) : std::pair<int64_t, std::string>{200, "ok"};
  reply->set_statecode(code);
  reply->set_payload(text);
  return grpc::Status::OK;
}

grpc::Status StandinHub::UpdateState(grpc::ServerContext* ctx, const StateRequest* req, StateReply* reply) {
  auto e = pool.Get(first(ctx, "connectionid"));
  // An unknown connection is reported in the reply, while the call itself succeeds.
  if (!e) {
    reply->set_status(StateReply_ReplyType_FAILED);
    return grpc::Status::OK;
  }
  e->Status = req->status() == 0;
  reply->set_status(StateReply_ReplyType_OK);
  return grpc::Status::OK;
}

}  // namespace ipc::testing
