/*
 * Carries the hub through its life: members are registered by name, started, looked up while they
 * run, and stopped together. Registration builds each member at once with the hub's context and
 * fills the maps that Start, the lookups and Stop go through. Start brings up the dispatcher
 * threads and the IPC socket before the members, and writes the ready file last. Stop works under
 * one ten-second deadline: members first, in parallel, then the two servers, and finally the hub's
 * own threads.
 */
#include "vyrclient/pkg/remote/worker.hpp"

#include "vyrclient/pkg/remote/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remote {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const ServiceInfo& s) {
  j = nlohmann::json{{"name", s.Name},   {"displayName", s.DisplayName}, {"connectionID", s.ConnectionID},
                     {"path", s.Path},   {"enable", s.Enable},           {"status", s.Status}};
}

// Absent keys fall back to empty or false, so a partial object is accepted. A key that is present
// with another type, null included, makes value() throw.
void from_json(const nlohmann::json& j, ServiceInfo& s) {
  s.Name = j.value("name", "");
  s.DisplayName = j.value("displayName", "");
  s.ConnectionID = j.value("connectionID", std::vector<std::string>{});
  s.Path = j.value("path", "");
  s.Enable = j.value("enable", false);
  s.Status = j.value("status", "");
}

std::string ReadyFile() { return seam::path("/tmp/.zne_module_vyrclient.ready"); }

Worker::Worker(base::Context parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  slog_ = util::LogNew();
  log_ = slog_.WithField("origin", "remoted");
}

// Stops a hub that was started but not yet stopped, because the threads in workerWg_ use this
// object. A hub that never started only has its context cancelled.
Worker::~Worker() {
  if (!stopped_.load() && (ipcServer_ || apiServer_ || !workerWg_.empty())) Stop();
  cancel_();
}

std::unique_ptr<Worker> Manager(base::Context parent) { return std::make_unique<Worker>(parent); }

// The factory runs here rather than in Start. If it is empty or returns null, the failure is
// logged and nothing is registered; a later plug-in under the same name replaces the earlier one.
void Worker::AddPlugin(const std::string& name, const CreatePluginFunc& create) {
  std::shared_ptr<Plugin> p = create ? create(ctx_, this) : nullptr;
  if (!p) {
    log_.Errorf("plugin %s create failed", name);
    return;
  }
  plugins_[name] = std::move(p);
  log_.Infof("plugin %s created", name);
}

void Worker::AddService(const std::string& name, const std::string& displayName, const CreateServiceFunc& create) {
  (void)util::GetCloudSetting();
  std::shared_ptr<Service> s = create ? create(ctx_, this) : nullptr;
  if (!s) {
    log_.Errorf("service %s create failed", name);
    return;
  }
  // Recorded only once the service exists, so a failed creation adds nothing to the table that
  // GetOrigin searches.
  origins_[name] = displayName;
  services_[name] = std::move(s);
  log_.Infof("service %s created", name);
}

void Worker::SetExternalRoute(server::Router router) {
  router_ = std::move(router);
  externalRoute_ = true;
}

// Finds the first registered service name that occurs anywhere in the text, in the map's sorted
// order. With services "vyr" and "vyrx", the text "vyrx-1" yields the display name of "vyr", so
// names should not contain one another.
std::string Worker::GetOrigin(std::string_view text) {
  for (const auto& [name, display] : origins_)
    if (text.find(name) != std::string_view::npos) return display;
  return {};
}

std::shared_ptr<Plugin> Worker::GetPlugin(const std::string& name) {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

std::shared_ptr<Service> Worker::GetService(const std::string& name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

int Worker::tcpPort() const { return apiServer_ ? apiServer_->tcpPort() : 0; }

// Only "no such file" keeps the wait going; any other stat error ends it at once. Running out of
// tries is not reported, and the caller carries on. The calls in Start wait at most about 5 s
// each: 1000 checks 5 ms apart, or 100 checks 50 ms apart.
void Worker::waitSocket(const std::string& path, std::chrono::milliseconds step, int tries) {
  for (int i = 0; i < tries; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    std::this_thread::sleep_for(step);
  }
}

void Worker::Start(const std::string& readyFile) {
  const auto& setting = util::GetCloudSetting();

  // 1. The dispatchers.
  workerWg_.emplace_back([this] { desiredHandler(); });
  workerWg_.emplace_back([this] { reportedHandler(); });

  // 2-3. ExportEngine on its unix socket.
  engine_ = std::make_unique<Engine>(this);
  std::string ipcSock = seam::path(setting.RemoteCtrlUnixSock);
  // The server is given a plain pointer to the engine, so the engine is created first and must
  // stay alive as long as the server uses it.
  ipcServer_ = ipc::NewServer(ipcSock, engine_.get());
  std::error_code ec;
  if (ipcSock.find("tcp:") == std::string::npos) fs::remove(ipcSock, ec);
  workerWg_.emplace_back([this] {
    log_.Info("worker sock binding");
    auto r = ipcServer_->Connect();
    if (!r) log_.Panicf("worker sock bind failed, err:%v", r.error());
    log_.Debug("worker sock exited");
  });
  // Members' connections dial this socket as they start: let it be there.
  if (ipcSock.find("tcp:") == std::string::npos) waitSocket(ipcSock, std::chrono::milliseconds(5), 1000);

  // 4. The HTTP API.
  if (!externalRoute_) {
    router_.setPanicLog([](std::string_view text) { base::plainlog::print(text); });
    std::string sock = seam::path(setting.UnixSock);
    // A socket file left by an earlier run must not end the wait below early.
    fs::remove(sock, ec);
    apiServer_ = std::make_unique<server::Server>(router_);
    server::ServerOptions opt;
    opt.unixSocket = sock;
    opt.socketMode = 0660;
    opt.accessLog = server::StdoutAccessLog;  // one line per request
    if (!setting.TCPAddr.empty()) {
      // The API has no login: it is served on loopback only.
      if (auto a = server::parseLoopbackAddress(setting.TCPAddr); !a) {
        // A refused address leaves opt.tcpAddress unset, so the API still comes up on its unix
        // socket.
        log_.Errorf("tcpAddr %s refused: %s", setting.TCPAddr, a.error());
      } else {
        opt.tcpAddress = setting.TCPAddr;
        log_.Infof("Listening and serving HTTP on tcp:%s", opt.tcpAddress);
      }
    }
    auto r = apiServer_->start(opt);
    if (!r) {
      log_.Info(r.error());
      log_.Debug("api server exited");
    } else {
      log_.Infof("Listening and serving HTTP on unix:/%s", sock);
    }
    waitSocket(sock, std::chrono::milliseconds(50), 100);
  }

  // 5. The monitor switch.
  monitor_ = std::make_unique<SvcMonitor>(this);

  // 6. Plug-ins, then the hub's own routes, then the services.
  for (auto& [name, p] : plugins_) {
    auto r = p->Start();
    if (!r) {
      // A member that fails to start gets no routes and does not hold up the others. It stays in
      // the map, so Stop still calls its Stop.
      log_.Errorf("plugin %s start failed, err:%v", name, r.error());
      continue;
    }
    (void)p->InitAPIs(router_);
    log_.Infof("plugin %s started", name);
  }
  initAPIs(router_);
  for (auto& [name, s] : services_) {
    auto r = s->Start();
    if (!r) {
      log_.Errorf("service %s start failed, err:%v", name, r.error());
      continue;
    }
    (void)s->InitAPIs(router_);
    log_.Infof("service %s started", name);
  }

  // 9-10. The ready file.
  (void)util::WriteFile(readyFile, "", 0644);
  log_.Info("all started");
}

void Worker::Stop() {
  // The exchange lets only the first caller through, so a later call, such as the destructor's,
  // cannot tear things down twice.
  if (stopped_.exchange(true)) return;
  auto [deadline, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));

  std::vector<std::jthread> stopping;
  for (auto& [name, p] : plugins_) {
    log_.Infof("plugin %s stopping", name);
    // Each member stops on its own thread, so a slow one does not use up the others' share of the
    // deadline. The lambda holds its own shared_ptr, which keeps the member alive until its Stop
    // returns.
    stopping.emplace_back([this, name = name, p = p, deadline = deadline] {
      if (!p->Stop(deadline)) log_.Errorf("plugin %s stop failed", name);
      log_.Infof("plugin %s stopped", name);
    });
  }
  for (auto& [name, s] : services_) {
    log_.Infof("service %s stopping", name);
    stopping.emplace_back([this, name = name, s = s, deadline = deadline] {
      if (!s->Stop(deadline)) log_.Errorf("service %s stop failed", name);
      log_.Infof("service %s stopped", name);
    });
  }
  // Cancelled before the joins, so that work waiting on the hub's context can end while the
  // members are stopping.
  cancel_();
  for (auto& t : stopping) t.join();

  if (ipcServer_) {
    (void)ipcServer_->Disconnect();
    log_.Info("ipc service stopped");
  }
  if (apiServer_) {
    // The API server gets what remains of the shared deadline: if the steps before took 4 s, about
    // 6000 ms; if the deadline has passed, 0.
    auto left = std::chrono::milliseconds(0);
    if (auto d = deadline.deadline()) {
      auto now = base::Context::Clock::now();
      if (*d > now) left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now);
    }
    apiServer_->shutdown(left);
    log_.Debug("api server exited");
    log_.Info("api service stopped");
  }
  // One of these threads is the one that runs Connect, so they are joined only after Disconnect
  // and after the context was cancelled.
  for (auto& t : workerWg_)
    if (t.joinable()) t.join();
  workerWg_.clear();
  log_.Info("all stopped");
  release();
}

}  // namespace remote
