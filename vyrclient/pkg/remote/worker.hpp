#pragma once
// The hub: owns the plug-ins and the service from creation to stop, serves
// ExportEngine on `remoteCtrlunixSock` and the HTTP API on `unixSock`, keeps
// the connection registry, the desired and reported queues and the monitor
// switch, and writes the ready file once everything is up.
//
//   auto w = remote::Manager();
//   w->AddPlugin("store", store::New);
//   w->AddService("vyr", "VYR App", vyr::New);
//   w->Start(seam::path("/tmp/.zne_module_vyrclient.ready"));
//   ... wait for SIGTERM ...
//   w->Stop();
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/pkg/ipc/registry.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "vyrclient/pkg/remote/remote.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace remote {

// Streams (plug-in, desired, monitor) that may wait for their connection to
// register at one time; more are refused with RESOURCE_EXHAUSTED.
inline constexpr int kMaxWaitingStreams = 256;

class Worker;

// The monitor switch: counts the watchers (the "/info" stream and
// RemoteMonitor callers) and turns the connections' monitor streams on and off.
class SvcMonitor {
 public:
  explicit SvcMonitor(Worker* worker) : worker_(worker) {}
  // A watcher arrives: every connection is sent Start.
  void enter();
  // A watcher leaves: when it was the last, every connection is sent Stop.
  void exit();
  // A snapshot: the connections' last results, then the plug-ins' records.
  MonitorSnapshot get();
  int count() const;

 private:
  void sendAll(ipc::MonitorRequest_RequestType command);
  Worker* worker_;
  mutable std::mutex mutex_;
  int count_ = 0;
};

// One row of the direct-command table.
struct CommandEntry {
  std::string command;
  CommandHandler function;
  bool audit = false;
};

// Posts the audit event of an audited command (name, payload, response, error).
using CommandAudit = std::function<void(const std::string& name, const std::string& payload,
                                        const std::string& response, const base::Status& err)>;

struct DesiredJob {
  std::string connectionID;
  ipc::DesiredRequest desired;
};
struct ReportedJob {
  std::string connectionID;
  ipc::ReportedReply reported;
};

class Worker : public RemoteWorker {
 public:
  static constexpr int kDesiredCapacity = 50;
  static constexpr int kReportedCapacity = 500;

  // `parent` is the daemon's token: cancelling it cancels the hub's too.
  explicit Worker(base::Context parent = base::Context::Background());
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Registration, from the main task before Start.
  void AddPlugin(const std::string& name, const CreatePluginFunc& create);
  void AddService(const std::string& name, const std::string& displayName, const CreateServiceFunc& create);
  // Use someone else's router: the hub then runs no HTTP server.
  void SetExternalRoute(server::Router router);

  void Start(const std::string& readyFile);
  void Stop();

  // RemoteWorker
  base::Status DelPluginsOfConnection(const std::string& connectionID) override;
  ipc::ClientPool& GetClientPool() override { return clients_; }
  std::string GetOrigin(std::string_view text) override;
  std::shared_ptr<Plugin> GetPlugin(const std::string& name) override;
  std::shared_ptr<Service> GetService(const std::string& name) override;
  base::Status ReloadPluginsOfConnection(const std::string& connectionID) override;
  void RemoteMonitor(base::Context ctx, SnapshotChannel& channel) override;
  base::Status Reported(const std::string& connectionID, const ipc::ReportedReply& reported) override;

  // The direct-command table as it stands now (rows whose owner is not
  // registered are left out), and one command run through it.
  std::vector<CommandEntry> getCmds();
  ipc::CmdReply runCommand(const std::string& connectionID, const std::string& name, const std::string& payload);
  // The hub's own "deregister-connection" handler.
  CommandResult removeConnection(const std::string& connectionID, const std::string& name, const std::string& payload);
  // Where audited commands are posted (nothing is posted until set).
  void SetCommandAudit(CommandAudit audit) { audit_ = std::move(audit); }

  server::Router& router() { return router_; }
  base::Context context() const { return ctx_; }
  SvcMonitor* monitor() { return monitor_.get(); }
  // The TCP port of the HTTP API when `tcpAddr` is set (0 otherwise).
  int tcpPort() const;

 private:
  friend class SvcMonitor;
  class Engine;

  void initAPIs(server::Router& router);
  void desiredHandler();
  void reportedHandler();
  // Waits until the socket file is there (at most `tries` checks, `step` apart).
  void waitSocket(const std::string& path, std::chrono::milliseconds step, int tries);

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Logger log_;   // origin "remoted"
  base::Logger slog_;  // plain: stream handlers add the caller's origin

  queue::Queue<DesiredJob> desiredQueue_{kDesiredCapacity};
  queue::Queue<ReportedJob> reportedQueue_{kReportedCapacity};

  server::Router router_;
  bool externalRoute_ = false;
  std::unique_ptr<server::Server> apiServer_;

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ipc::Server> ipcServer_;
  std::vector<std::jthread> workerWg_;

  ipc::ClientPool clients_;
  std::map<std::string, std::string> origins_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::map<std::string, std::shared_ptr<Service>> services_;
  std::unique_ptr<SvcMonitor> monitor_;
  CommandAudit audit_;
  std::atomic<bool> stopped_{false};
};

// Creates the hub: both queues, the maps, the loggers, the router and a fresh
// cancellation token (derived from `parent`).
std::unique_ptr<Worker> Manager(base::Context parent = base::Context::Background());

// The recognised ready file of the daemon (relocated through the seam).
std::string ReadyFile();

}  // namespace remote
