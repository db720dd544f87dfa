#pragma once
// A small stand-in for the hub's side of ExportEngine, for tests and the
// benchmark: connections register on their Message stream, plug-in messages
// are forwarded to the registered connection, desired requests are queued,
// Desired and Monitor streams are attached to the registry entry, and
// direct commands are recorded ("deregister-connection" removes the entry).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "vyrclient/pkg/ipc/registry.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "zne-core/internal/base/log.hpp"

namespace ipc::testing {

// Client options for a hub at `path`, from the built-in settings (the shared
// settings record and its token are left alone).
ClientOptions OptionsFor(const std::string& path);

class StandinHub final : public ExportEngine::Service {
 public:
  StandinHub();
  ~StandinHub() override;

  grpc::Status Message(grpc::ServerContext* ctx, grpc::ServerReaderWriter<MessageData, MessageData>* s) override;
  grpc::Status Desired(grpc::ServerContext* ctx, grpc::ServerReaderWriter<ReportedReply, DesiredRequest>* s) override;
  grpc::Status Monitor(grpc::ServerContext* ctx, grpc::ServerReaderWriter<MonitorRequest, MonitorResponse>* s) override;
  grpc::Status DirectCmd(grpc::ServerContext* ctx, const CmdReqest* req, CmdReply* reply) override;
  grpc::Status UpdateState(grpc::ServerContext* ctx, const StateRequest* req, StateReply* reply) override;

  // Ends every waiting handler (the hub's own token).
  void Stop();

  // Waits (up to `limit`) until the id is registered; the entry or null.
  ClientPool::Entry WaitFor(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10));

  ClientPool pool;
  queue::Queue<std::pair<std::string, DesiredRequest>> desired{50};
  std::atomic<long> forwarded{0};
  // Answers commands other than "deregister-connection"; default 200 "ok".
  std::function<std::pair<int64_t, std::string>(const std::string&, const std::string&)> onCommand;

  std::vector<std::pair<std::string, std::string>> Commands();  // (name, payload) received

 private:
  bool stopping() const { return stop_.load(); }
  // The entry once the id is registered; null when the call or the hub ends first.
  ClientPool::Entry waitRegistered(grpc::ServerContext* ctx, const std::string& id);
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> commands_;
  base::Logger log_;
};

}  // namespace ipc::testing
