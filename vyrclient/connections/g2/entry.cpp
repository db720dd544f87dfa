// The second-generation connection: creation with login and enrolment,
// start, stop, reconnect and the status watch.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vyrclient/connections/cloud/text.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "remoteagent/httpwrap/httpwrap.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace g2vyr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {
// What the start hands the device-twin plug-in: a complete desired document
// of five empty sections, which asks it for a full report.
constexpr const char* kCompleteDesired =
    R"({"state":{"desired":{"general":{},"wan":{},"cellulars":{},"ethernets":{},"wifi":{}}}})";
}  // namespace

std::string GetToken(const std::string& host, const std::string& email, const std::string& password, bool verify,
                     const std::string& rootCA) {
  // The password goes into this body only: never logged, printed or kept.
  std::string body = Json{{"email", email}, {"password", password}}.dump();
  if (!verify)
    util::LogNew().WithField("origin", "vyr").Warnf("login: the certificate of %s is not verified (no enrolment root CA)",
                                                    host);
  auto r = remoteagent::httpwrap::HTTPRequest("POST", base::sprintf("https://%s/api/vyr/login", host), body, {},
                                              verify, verify ? rootCA : std::string());
  if (!r.Err) {
    std::fputs(base::sprintf("failed to login to vyr: %s", r.Err.error().message()).c_str(), stdout);
    std::fflush(stdout);
  }
  auto j = cloud::ParseBounded(r.Body);
  if (!j || !j->is_object()) return "";
  auto data = j->find("data");
  if (data == j->end() || !data->is_object()) return "";
  auto token = data->find("token");
  if (token == data->end() || !token->is_string()) return "";
  return token->get<std::string>();
}

std::string MetricType(const std::string& type) { return g2device::MetricType(type); }

// ---------------------------------------------------------------------------

VYRG2::VYRG2(g2vyr::Connection conn, std::string version, ipc::ClientOptions hub)
    : conn_(std::move(conn)),
      version_(std::move(version)),
      log_(util::LogNew().WithField("origin", conn_.ConnectionID)),
      vendor_(std::make_shared<provider>()) {
  callbacks_ = std::make_unique<cloud::Callbacks>(log_, vendor_, conn_.ConnectionID, conn_.Origin, std::move(hub));
  callbacks_->SetReportedFunc([this](const std::string& r) { return Report(r); });
  callbacks_->SetD2CMessageFunc([this](const ipc::MessageData& m) { return SendMessage(m); });
  callbacks_->SetMsgCallbackCheck(true);
  callbacks_->SetSupportTwin(true);
  callbacks_->SetSupportCommands(conn_.SupportCommands);
  agent_ = std::make_unique<remoteagent::RemoteAgent>();
  agent_->SetDirPath(conn_.CertDir);
}

VYRG2::~VYRG2() {
  (void)Stop();
  // A stop during a pending enrolment left the watch to end on its own; it
  // uses the members below, so it ends before they go.
  joinWatch();
  std::vector<Poller> pollers;
  {
    std::lock_guard lk(pollMu_);
    pollers.swap(pollers_);
  }
  pollers.clear();  // joins (every one is cancelled by the stop)
}

void VYRG2::SetOnStatusChangeCallback(cloud::OnStatusChangeFunc f) {
  callbacks_->SetOnStatusChangeCallback(std::move(f));
}

std::string VYRG2::GetStatus() const {
  std::lock_guard lk(statusMu_);
  return status_;
}

bool VYRG2::IsPending() const { return pending_.load(); }

std::string VYRG2::rootCAPath() const { return (fs::path(conn_.CertDir) / kEnrollRootCAFile).string(); }

base::Status VYRG2::enroll(const std::string& host, const std::string& email, const std::string& password,
                           const std::string& ip, const std::string& mac) {
  log_.Infof("device not enroll");
  std::string token = GetToken(host, email, password, conn_.VerifyServer, conn_.RootCaCert);
  auto req = remoteagent::NewEnrollRequest(host, kEnrollPath, token, !conn_.VerifyServer, conn_.RootCaCert,
                                           zentrel::GetSystemModelName(), zentrel::GetSerialNumber(),
                                           {{"mac", mac}, {"ip", ip}});
  auto out = agent_->Enroll(req);
  if (!out) return std::unexpected(out.error());
  return {};
}

base::Result<std::unique_ptr<VYRG2>> New(const g2vyr::Connection& conn, const std::string& version,
                                         const std::string& host, const std::string& email,
                                         const std::string& password, const std::string& ip, const std::string& mac) {
  return NewWithHub(conn, version, host, email, password, ip, mac, ipc::DefaultClientOptions());
}

base::Result<std::unique_ptr<VYRG2>> NewWithHub(const g2vyr::Connection& conn, const std::string& version,
                                                const std::string& host, const std::string& email,
                                                const std::string& password, const std::string& ip,
                                                const std::string& mac, ipc::ClientOptions hub) {
  auto c = std::make_unique<VYRG2>(conn, version, std::move(hub));
  if (c->agent_->IsEnroll()) return c;
  if (auto ok = c->enroll(host, email, password, ip, mac); !ok) return std::unexpected(ok.error());
  return c;
}

// ---------------------------------------------------------------------------

base::Status VYRG2::Start() {
  std::lock_guard lk(lock_);
  base::Context ctx;
  {
    std::lock_guard c(ctxMu_);
    cancel_();  // a start without a stop ends the earlier watch
    std::tie(ctx, cancel_) = base::WithCancel(base::Context());
    ctx_ = ctx;
  }
  bool wasConnected = false;
  util::Jobs jobs;
  jobs.Steps = {
      {"start vendor", [&] { return vendor_->Start(); }},
      {"init callbacks",
       [&] {
         auto r = callbacks_->Start(ctx);  // a Stop ends a wait for an absent hub
         wasConnected = callbacks_->Connected();
         return r;
       }},
      {"disconnect last session", [&] { return agent_->Stop(); }, &wasConnected},
      {"init remote sdk agent", [&] { return initAgent(ctx); }},
      {"start remote sdk agent", [&] { return startAgent(ctx); }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

base::Status VYRG2::initAgent(const base::Context& ctx) {
  auto ca = base::readFile(rootCAPath());
  std::string caText = ca ? *ca : std::string();
  conn_.VerifyServer = !caText.empty();
  log_.Infof(conn_.VerifyServer ? "verify server" : "skip verify server");
  agent_->SetConfig({.Target = conn_.Target, .VerifySkip = !conn_.VerifyServer});
  agent_->SetCACertificate(caText);
  registerCommands();
  setManagedMetrics();
  setReportedMetrics();
  joinWatch();
  // The complete desired document goes to the twin plug-in once the agent
  // is connected (see monitorStatus): the hub drops the full report that
  // answers it while the connection is down.
  watch_ = std::jthread([this, ctx] { monitorStatus(ctx); });
  return {};
}

base::Status VYRG2::startAgent(const base::Context& ctx) {
  if (!agent_) {
    log_.Errorf("agent not initialized");
    return base::fail("agent not initialized");
  }
  // Once the agent has deleted its enrolment it would still present the
  // deleted pair it holds in memory on every retry.
  if (!agent_->IsEnroll()) {
    log_.Errorf("start agent failed: %s", ErrDeviceNotEnrolled);
    return base::fail(ErrDeviceNotEnrolled);
  }
  agent_->Enable(true);
  // The start's token: a Stop that comes before the agent's own start has
  // begun still ends its wait for approval.
  auto r = agent_->Start(ctx);
  if (!r) {
    log_.Errorf("start agent failed: %v", r.error());
    return r;
  }
  // A stop while the enrolment waited for approval ends the start unfinished.
  if (ctx.done()) {
    log_.Errorf("start agent failed: %s", "start stopped while waiting for approval");
    return base::fail("start stopped while waiting for approval");
  }
  return {};
}

void VYRG2::registerCommands() {
  agent_->RegisterBasicCommand({"Node Control/Reboot", g2device::RebootCmd});
  agent_->RegisterBasicCommand({"Node Control/Delete", g2device::DeleteCmd});
  agent_->RegisterAdvancedCommand({"Node Control/OTA", g2device::OTAupdate});
  agent_->RegisterAdvancedCommand({"Node Control/Publish System Metric", g2device::PublishSystemMetric});
}

void VYRG2::setManagedMetrics() {
  auto* agent = agent_.get();
  g2device::SendMetricsFunc send = [agent](const std::vector<remoteagent::ReportedMetric>& m) {
    return agent->SendMetrics(m);
  };
  for (auto& m : g2device::ManagedMetrics(conn_.Metrics, send)) agent_->SetManagedMetric(std::move(m));
}

void VYRG2::setReportedMetrics() {
  agent_->SetReportedMetric({"properties/vyrAgentVersion", "string", version_});
  for (const auto& m : conn_.Metrics) {
    // A managed metric keeps its write function; its platform value became
    // its initial value.
    if (g2device::IsManaged(m.Name)) continue;
    agent_->SetReportedMetric(g2device::Reported(m));
  }
  std::lock_guard lk(generalMu_);
  for (const auto& [name, m] : general_) agent_->SetReportedMetric(m);
}

base::Status VYRG2::Stop() {
  // While the enrolment waits for approval, Start holds the lock inside the
  // agent's start; the stop must reach the agent to end it.
  // The start's token goes first, before the lock, so that whatever the
  // start waits on with it ends.
  {
    std::lock_guard c(ctxMu_);
    cancel_();
  }
  std::unique_lock lk(lock_, std::defer_lock);
  bool locked = !pending_.load();
  if (locked) lk.lock();
  util::Jobs jobs;
  jobs.Steps = {
      {"stopping",
       [&] {
         {
           std::lock_guard c(ctxMu_);
           cancel_();
         }
         {
           std::lock_guard p(pollMu_);  // also a poller begun before the first start
           extendCancel_();
         }
         return callbacks_->Stop();
       }},
      {"stop sparkplug agent", [&] { return agent_->Stop(); }},
      {"update connection state",
       [&] {
         if (callbacks_->Connected()) callbacks_->OnConnectionCallback(cloud::StatusDisconnected, 0);
         return base::Status{};
       }},
  };
  jobs.Run(log_, true);
  if (locked) joinWatch();
  pending_.store(false);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

base::Status VYRG2::Reconnect() {
  if (auto r = Stop(); !r) return r;
  std::error_code ec;
  bool present = fs::exists(rootCAPath(), ec);
  if (ec) {
    log_.Infof("can't check onprem enroll cert");
    log_.Errorf("%s", ec.message());
    return {};
  }
  conn_.VerifyServer = present;
  return Start();
}

void VYRG2::joinWatch() {
  // The watch runs the owner's status callback, which may stop or
  // reconnect this connection from that very task.
  // A watch that cannot join itself is kept in `ownWatch_` and joined by
  // the next call from another thread, at the latest by the destructor.
  const auto self = std::this_thread::get_id();
  if (ownWatch_.joinable() && ownWatch_.get_id() != self) ownWatch_.join();
  if (!watch_.joinable()) return;
  if (watch_.get_id() == self) {
    ownWatch_ = std::move(watch_);  // empty: it was joined above or is this thread
    return;
  }
  watch_.join();
}

// ---------------------------------------------------------------------------

void VYRG2::monitorStatus(base::Context ctx) {
  auto& sm = agent_->GetState();
  bool again = false;
  bool asked = false;  // the complete desired document of this start
  auto on = [&](remoteagent::State s) {
    onState(s);
    if (asked || s != remoteagent::State::Connected) return;
    asked = true;
    callbacks_->OnTwinCallback(cloud::kCompleteDesired, kCompleteDesired);
  };
  while (!ctx.done()) {
    auto sub = sm.Subscribe();
    // After a closed subscription the states in between are lost; the
    // current one stands for them.
    if (again) on(sm.Current());
    while (auto s = sub->Next(ctx)) on(*s);
    sm.Unsubscribe(sub);
    if (ctx.done()) break;
    log_.Warnf("g2 monitor status: subscription closed, subscribing again");
    again = true;
  }
  log_.Infof("g2 monitor status done");
}

void VYRG2::onState(remoteagent::State s) {
  std::string text = remoteagent::String(s);
  {
    std::lock_guard lk(statusMu_);
    status_ = text;
  }
  log_.Infof("g2 monitor status: %s", text);
  pending_.store(s == remoteagent::State::PendingApproval);
  callbacks_->OnConnectionCallback(
      s == remoteagent::State::Connected ? cloud::StatusConnected : cloud::StatusDisconnected, 0);
}

}  // namespace g2vyr
