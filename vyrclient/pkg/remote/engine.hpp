#pragma once
#include <atomic>
// The hub's side of the ExportEngine calls (inside the remote package only).
#include <grpcpp/grpcpp.h>

#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "vyrclient/pkg/remote/worker.hpp"

namespace remote {

class Worker::Engine final : public ipc::ExportEngine::Service {
 public:
  explicit Engine(Worker* w) : w_(w) {}

  grpc::Status Message(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) override;
  grpc::Status Desired(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<ipc::ReportedReply, ipc::DesiredRequest>* stream) override;
  grpc::Status Monitor(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<ipc::MonitorRequest, ipc::MonitorResponse>* stream) override;
  grpc::Status UpdateState(grpc::ServerContext* ctx, const ipc::StateRequest* req, ipc::StateReply* reply) override;
  grpc::Status DirectCmd(grpc::ServerContext* ctx, const ipc::CmdReqest* req, ipc::CmdReply* reply) override;

 private:
  grpc::Status registerConnection(grpc::ServerContext* ctx, const std::string& id, const base::Logger& slog,
                                  grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream);
  grpc::Status forwardMessages(grpc::ServerContext* ctx, const std::string& id, const std::string& origin,
                               const base::Logger& slog,
                               grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream);
  // Waits (1 s rounds, kBindingRetries of them) until the connection is
  // registered under an entry other than `stale`; null when it did not come,
  // the hub or the call ended, or kMaxWaitingStreams already wait (`end`
  // holds the call's status then).
  ipc::ClientPool::Entry bindConnection(grpc::ServerContext* ctx, const std::string& id,
                                        const ipc::ClientPool::Entry& stale, grpc::Status* end);
  // Waits (1 s rounds) until the connection is registered; null when the hub
  // or the call ended first, or when kMaxWaitingStreams already wait
  // (`exhausted` set then).
  ipc::ClientPool::Entry waitRegistration(grpc::ServerContext* ctx, const std::string& id, bool* exhausted);
  // Holds one of the kMaxWaitingStreams places of streams waiting for their
  // connection; `ok` false when none was free.
  struct WaitSlot {
    explicit WaitSlot(std::atomic<int>& n);
    ~WaitSlot();
    std::atomic<int>& count;
    bool ok;
  };
  // The common start of the Desired and Monitor streams ("twin"/"monitor"):
  // nothing when the call ends here (then `end` holds its status).
  struct MemberStream {
    std::string connectionID;
    base::Logger slog;
    ipc::ClientPool::Entry entry;
  };
  std::optional<MemberStream> openMemberStream(grpc::ServerContext* ctx, const char* kind, grpc::Status* end);
  // Sleeps `d`; false when the hub's token or the call ended first.
  bool pause(grpc::ServerContext* ctx, std::chrono::nanoseconds d);

  Worker* w_;
  std::atomic<int> waiting_{0};
};

}  // namespace remote
