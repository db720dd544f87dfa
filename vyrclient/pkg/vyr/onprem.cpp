// On-premise service: login and enrolment through the second-generation
// connection (registration route), its build and start (supervision task,
// under the service lock), the status callback, and the switch of the
// on-premise dashboard's cellular polling.
#include <atomic>
#include <thread>
#include <vector>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace vyr {

using namespace std::chrono_literals;

namespace {

constexpr auto kCellularInterval = 10s;

bool deletedInCloud(const std::string& text) {
  return text == "device deleted" || text == "enrollment deleted" || text.find("UUID is required") != std::string::npos;
}

// Runs a start or reconnect of `c` and stops `c` when the task ends or the
// limit passes first: a start that waits (for the cloud's approval, for the
// hub) ends when its connection stops. A stop that comes while the start has
// not yet reached its wait queues behind the start; a later one, once the
// start waits, ends it. So the stop is repeated each second until the call
// has returned.
base::Status bounded(cloud::Connection& c, const base::Context& task, std::chrono::nanoseconds limit,
                     const std::function<base::Status()>& call) {
  // A limit of 0 (or less) leaves the task's token alone.
  auto [ctx, cancel] = limit.count() > 0 ? base::WithTimeout(task, limit) : base::WithCancel(task);
  auto [watching, finish] = base::WithCancel(ctx);
  auto [ended, markEnded] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false}, stopped{false};
  std::jthread watch([&, watching = watching, ended = ended] {
    watching.wait();
    if (returned.load()) return;
    stopped = true;
    std::vector<std::jthread> stops;
    do {
      stops.emplace_back([&c] { (void)c.Stop(); });
    } while (!ended.wait_for(seam::scaled(1s)));
  });
  auto r = call();
  returned = true;
  markEnded();
  finish();
  watch.join();
  const bool stoppedByTask = task.done();
  cancel();
  if (!stopped) return r;
  return base::fail(stoppedByTask ? "connection stopped" : "no answer within the cloud-call limit");
}

}  // namespace

base::Status Vyr::g2Register(const RegistrationRequest& req) {
  auto [ip, mac] = getEth1Mac();
  makePrivateDir(onpremFolder());
  const std::string version = getVYRVersion();
  if (!req.verifyServer) log_.Warn("on-premise registration: the server's certificate is not verified (verifyServer is false)");
  g2vyr::Connection rec;
  rec.CertDir = onpremFolder();
  rec.VerifyServer = req.verifyServer;
  rec.RootCaCert = req.rootCaCertFile;
  // Logs in and enrols when the agent holds no enrolment yet; the
  // connection itself is neither kept nor started.
  auto conn = g2vyr::New(rec, version, req.onpremUrl.value_or(""), req.email, req.password, ip, mac);
  if (!conn) return base::fail(conn.error());
  conn->reset();

  auto c = setting().certificates;
  (void)loadOnpremEnrollCerts(c, onpremFolder() + "/certs/enroll.crt", onpremFolder() + "/certs/enroll.key");
  if (auto ok = check(c); !ok) log_.Error("load enroll cert failed, err:" + ok.error().message());
  updateSetting([&](conf::Setting& s) { s.certificates = c; });
  if (req.verifyServer)
    return util::WriteFile(onpremFolder() + "/" + g2vyr::kEnrollRootCAFile, req.rootCaCertFile, 0644);
  return {};
}

base::Status Vyr::g2Connect() {
  const base::Context ctx = attemptContext();
  dropHeldConnection();
  g2vyr::Connection rec;
  rec.Target = setting().connectionStatus.onpremUrl;
  rec.ConnectionID = std::string(ConnectionID);
  rec.Metrics = g2device::GetMetrics();
  rec.CertDir = onpremFolder();
  auto [ip, mac] = getEth1Mac();
  const std::string version = getVYRVersion();
  auto rootCA = base::readFile(onpremFolder() + "/" + g2vyr::kEnrollRootCAFile);
  if (!rootCA || rootCA->empty())
    log_.Warn("on-premise connection: the server's certificate is not verified (no root certificate was given)");

  auto made = g2vyr::New(rec, version, "", "", "", ip, mac);
  if (!made) {
    log_.Error("Onprem connect failed, err:" + made.error().message());
    return base::fail(made.error());
  }
  cloud::Connection* c = made->get();
  c->SetOnStatusChangeCallback([this](int code) { g2connectionStatusCallback(code); });
  {
    std::lock_guard lk(connMu_);
    // Stopped meanwhile: no connection outlives the stop.
    if (ctx.done()) return base::fail("connection stopped");
    cloud_ = std::move(*made);
  }
  // Held before it starts, so a stop reaches a start that waits for the
  // cloud's approval; freed only under the service lock.
  if (auto ok = bounded(*c, ctx, cloudCallLimit(), [c] { return c->Start(); }); !ok) {
    log_.Error("Onprem connect Start failed, err:" + ok.error().message());
    return ok;
  }
  CheckDashboardPolling();
  return {};
}

base::Status Vyr::g2connectionHandler() { return startSupervision(&Vyr::superviseOnPremise); }

void Vyr::superviseOnPremise(base::Context ctx) {
  std::optional<base::Error> last;
  bool leftToAgent = false;  // the last pass found the agent at work
  while (!ctx.done()) {
    std::uint64_t seq;
    bool agentWorks = false;
    {
      std::unique_lock lk(mu_);
      if (ctx.done()) return;
      if (setting().connectionStatus.status != "connected" || firstConnect_) {
        if (firstConnect_) {
          auto r = g2Connect();
          last = r ? std::nullopt : std::optional(r.error());
          if (!r) updateConnectionStatus("connectFailure", r.error());
          firstConnect_ = false;
        } else {
          cloud::Connection* c;
          {
            std::lock_guard h(connMu_);
            c = cloud_.get();
          }
          if (!c) {
            log_.Error("create cloud client failed, error: " + (last ? last->message() : std::string("no connection is held")));
            return;
          }
          // While the agent works through its broker list (and registers
          // again once every broker failed) a reconnect would only register
          // anew and start the list over at its first broker: left to it.
          auto* g = dynamic_cast<g2vyr::VYRG2*>(c);
          agentWorks = g && g->AgentWorking();
          if (agentWorks) {
            if (!leftToAgent) log_.Info("the agent works through its brokers, no reconnect");
            last.reset();
          } else {
            // The connection reports its own states through its callback.
            log_.Error("cloud isn't nil, retrying g2Connect");
            auto r = bounded(*c, ctx, cloudCallLimit(), [c] { return c->Reconnect(); });
            last = r ? std::nullopt : std::optional(r.error());
          }
        }
        if (last && deletedInCloud(last->message())) {
          log_.Info("device already deleted!");
          spawnTask([this] { deleteThing(true); });
          return;
        }
        if (last) log_.Infof("reconnect after %d sec ...", setting().connection.retryDelaySec);
        else if (!agentWorks) renewCerts_ = false;
      }
      std::lock_guard s(seqMu_);
      seq = statusSeq_;
    }
    leftToAgent = agentWorks;
    if (ctx.done()) return;
    waitNextPass(ctx, seq, agentWorks);
  }
}

void Vyr::g2connectionStatusCallback(int code) {
  if (code == cloud::StatusConnected) return updateConnectionStatus("connected", std::nullopt);
  std::string state;
  bool held;
  {
    std::lock_guard lk(connMu_);
    auto* g = dynamic_cast<g2vyr::VYRG2*>(cloud_.get());
    held = g != nullptr;
    if (g) state = g->GetStatus();
  }
  if (!held) {
    log_.Info("g2 connection status callback");
    return updateConnectionStatus("disconnect", std::nullopt);
  }
  log_.Info("g2 connection status callback, status:" + state);
  updateConnectionStatus(state, std::nullopt);
}

bool Vyr::cellularPolling(bool on) {
  // Starting and stopping the poller never waits for a poller that runs, so
  // the handle's lock is held only briefly.
  std::lock_guard lk(connMu_);
  auto* g = dynamic_cast<g2vyr::VYRG2*>(cloud_.get());
  if (!g) return false;
  if (on) g->StartCellularPolling(kCellularInterval);
  else g->StopCellularPolling();
  return true;
}

bool Vyr::sendThroughConnection(const std::shared_ptr<ipc::MessageData>& data, std::string_view vyrType) {
  std::lock_guard lk(connMu_);
  if (vyrType == conf::TypeSaaS) {
    if (auto* a = dynamic_cast<aws::DmEntry*>(cloud_.get())) return static_cast<bool>(a->GetCallBacks().SendD2CMessage(data));
  } else if (vyrType == conf::TypeOnPremise) {
    if (auto* g = dynamic_cast<g2vyr::VYRG2*>(cloud_.get())) return static_cast<bool>(g->GetCallBacks().SendD2CMessage(data));
  }
  return false;
}

}  // namespace vyr
