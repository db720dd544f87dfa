#pragma once
// The phased service runner of a service process: starts the process's
// services in ordered phases (or, per phase, one child process it keeps
// running), runs the post-start and ready hooks, writes a ready file, waits
// for a stop signal and stops everything in reverse order.
//
//   bootstrap::BootstrapImpl b;
//   b.SetLogo("taghub", logo);
//   b.SetReadFdPath("/tmp/.zne_module_taghub.ready");
//   b.Boot({{.Services = {{.Name = "taghub", .ServiceNewFunc = newTaghub}}, .Name = "service"}});
//
// SIGINT and SIGTERM stop the runner; SIGHUP runs "systemctl restart zne
// --no-block" first. Outside programs go through the seam.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace bootstrap {

using Hook = std::function<base::Status()>;

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status ResetDefault() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual std::string Version() = 0;
};

class Bootstrap {
 public:
  virtual ~Bootstrap() = default;
  virtual base::Context Context() = 0;
  // (state, run state text)
  virtual std::pair<std::string, std::string> GetState() = 0;
  virtual std::shared_ptr<Service> GetSvc(std::string_view name) = 0;
  virtual void RegisterPostStartFunc(const std::string& name, Hook hook) = 0;
  virtual void RegisterReadyFunc(const std::string& name, Hook hook) = 0;
  virtual server::Router& Router() = 0;
  virtual void SetState(const std::string& state) = 0;
};

using ServiceNewFunc = std::function<std::shared_ptr<Service>(Bootstrap&)>;
using ServiceNew = ServiceNewFunc;

struct Metadata {
  std::string Name;
  ServiceNew ServiceNewFunc;
  bool Concurrent = false;  // carried, not used: a phase starts its services one after another
  bool Disable = false;
  std::shared_ptr<Service> svc;  // set once constructed
};

// A child process kept running: restarted 10 s (scaled) after each exit
// until stopped; a child that cannot be started is not retried.
class Process {
 public:
  Process(std::string name, std::vector<std::string> cmds, std::string readyFd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the keeper and, with a ready file, waits until it exists (or the
  // process is stopped, or the child could not be started).
  void Run();
  // Ends the child (cancel, SIGQUIT when it is running) and the keeper.
  void Stop();
  bool Ready() const;
  pid_t Pid() const;

 private:
  void keeper();
  std::string name_, readyFd_;
  std::vector<std::string> cmds_;
  mutable std::mutex mu_;
  bool ready_ = false;
  bool keeperEnded_ = false;
  pid_t pid_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread keeper_;
  base::Logger log_;
};

struct Phase {
  std::vector<Metadata> Services;
  std::string Name;
  bool Disable = false;
  std::shared_ptr<Process> ForkProcess;
  bool NoWait = false;
};

class BootstrapImpl : public Bootstrap {
 public:
  BootstrapImpl();
  ~BootstrapImpl() override;

  void SetLogo(std::string name, std::string logo);
  void SetReadFdPath(std::string path);
  // Banners go here (standard output by default).
  void SetOutput(std::ostream& out);

  // Runs until a stop signal; returns after everything has stopped.
  void Boot(std::vector<Phase> phases);
  // Stops everything; always succeeds. `fault`: the text of a raised fault.
  base::Status Stop(const std::optional<std::string>& fault = std::nullopt);
  // Delivers SIGINT, SIGTERM or SIGHUP to a running Boot as if it arrived.
  void Signal(int sig);

  base::Context Context() override { return ctx_; }
  std::pair<std::string, std::string> GetState() override;
  std::shared_ptr<Service> GetSvc(std::string_view name) override;
  void RegisterPostStartFunc(const std::string& name, Hook hook) override;
  void RegisterReadyFunc(const std::string& name, Hook hook) override;
  void RegisterPreStopFunc(const std::string& name, Hook hook);
  server::Router& Router() override { return router_; }
  void SetState(const std::string& state) override;
  std::string RunState() const;

  // The phase banner and the final frames.
  static std::string Banner(std::string_view line);

 private:
  void bootTask();
  void startTask(std::function<void()> f);
  void print(std::string_view text);

  std::string name_, logo_, readfd_;
  std::ostream* out_ = &std::cout;
  base::Context ctx_;
  base::CancelFunc cancel_;
  server::Router router_;
  std::mutex svcMu_;  // over phases_ and each Metadata's svc (the boot task sets them)
  std::vector<Phase> phases_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  std::map<std::string, Hook> postStarts_, preStops_, readys_;
  mutable std::mutex stateMu_;
  std::string state_, rstate_;
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  std::vector<int> pending_;
  base::Logger log_;
};

}  // namespace bootstrap
