/*
 * Runs an agent's life: it registers the device, starts a node service with the credentials
 * received, and forwards metrics, events and command statuses to that service. Start runs the
 * registration loop in the caller's thread, then leaves a background task that repeats the loop
 * when the service asks for a reset. Stop cancels the context on which these waits depend. Paths,
 * configuration and the metrics handler are read by the loop without a lock, so set them before
 * Start. Separate mutexes cover the start/stop state, the reset queue and the registered lists;
 * the service pointer is exchanged atomically.
 */
#include "remoteagent/remoteagent.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "remoteagent/agent/service.hpp"
#include "remoteagent/logging/logging.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remoteagent {

namespace fs = std::filesystem;

RegisterIn NewRegisterIn() {
  RegisterIn in;
  in.Path = "/api/v1/devices/registrations";
  return in;
}

// A key that is absent leaves the member as it was, so defaults survive a partial document. A
// value of the wrong JSON type throws.
void from_json(const nlohmann::json& j, Config& c) {
  if (j.contains("target")) j.at("target").get_to(c.Target);
  if (j.contains("verifySkip")) j.at("verifySkip").get_to(c.VerifySkip);
}

RemoteAgent::RemoteAgent()
    : registerIn_(NewRegisterIn()),
      dataDir_(seam::path(kDefaultDataDir)),
      state_(std::make_shared<StateMachine>()),
      log_(logging::NewWithField("origin", "enrollment")) {}

// The reset task uses `this`, so it has to be joined while the members still exist.
RemoteAgent::~RemoteAgent() { Stop(); }

base::Status RemoteAgent::Start(const base::Context& parent) {
  base::Context ctx;
  {
    // The lock is released before the run loop, which may wait for minutes; Stop needs it to reach
    // cancel_.
    std::lock_guard lk(lifeMu_);
    std::tie(ctx, cancel_) = base::WithCancel(parent);
    ctx_ = ctx;
    // A disabled agent reports success without being marked as started.
    if (!enable_) return {};
    started_ = true;
    working_ = true;
  }
  auto r = runLoop(ctx);
  if (!r) working_ = false;  // a final outcome: nothing runs until the next start
  // Held across the check and the thread start: a concurrent Stop is either noticed here, or finds
  // reset_ afterwards and joins it.
  std::lock_guard lk(lifeMu_);
  // A Stop during the run (a pending enrolment ended by its owner) has
  // already ended this start: no reset task then.
  if (started_ && !ctx.done()) reset_ = std::jthread([this, ctx] { resetTask(ctx); });
  return r;
}

// Safe while a Start waits in the run loop on another task: it ends the
// loop's waits.
base::Status RemoteAgent::Stop() {
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(lifeMu_);
    if (!started_) return {};
    ctx = ctx_;
    cancel = cancel_;
  }
  // The context ends first: a run loop that publishes its service later
  // sees it ended and stops that service itself.
  cancel();
  working_ = false;
  if (auto svc = Service()) svc->Stop(ctx);
  // The local thread object joins when the function returns, after the lock is released. Stop
  // therefore must not be called from the reset task itself.
  std::jthread reset;
  {
    std::lock_guard lk(lifeMu_);
    reset = std::move(reset_);
    started_ = false;
  }
  return {};
}

void RemoteAgent::resetTask(base::Context ctx) {
  while (!ctx.done()) {
    std::shared_ptr<queue::Queue<bool>> signal;
    {
      // Read again each round, because every service the loop builds comes with its own queue.
      std::lock_guard lk(resetMu_);
      signal = resetAgent_;
    }
    // Without a queue no service exists that could ask for a reset, so the task just waits for the
    // end.
    if (!signal) {
      ctx.wait();
      return;
    }
    if (!signal->Pop(ctx)) return;
    if (auto svc = Service()) svc->Stop(ctx);
    if (ctx.wait_for(seam::scaled(std::chrono::seconds(1)))) return;
    // Registering again after the node gave up on every broker; a final
    // outcome leaves the agent idle (its owner starts it again).
    if (!runLoop(ctx)) working_ = false;
  }
}

// Success means either that a service was started or that the context ended during a wait, and
// Start checks the context to tell these apart. An error is a final outcome: the enrollment was
// deleted or the certificate expired. Other failures are retried here.
base::Status RemoteAgent::runLoop(const base::Context& ctx) {
  int n = 0;
  bool renewedLast = false;
  state_->SetStatus(State::Init);
  for (;;) {
    // The files are read in each round, so a certificate saved by a renewal is in registerIn_
    // before the next Register. A failed read does not stop the round; Register then works with
    // what registerIn_ already holds.
    state_->SetStatus(State::PendingApproval);
    (void)loadEnrollFiles();
    auto r = Register();
    if (r) {
      state_->SetStatus(State::Provisioning);
      agent::Service::Options o;
      o.ctx = ctx;
      o.in = agent::In{registerOut_.DeviceID, registerOut_.HostName, static_cast<int>(registerOut_.Port),
                       registerOut_.AuthData.Certificate, registerOut_.AuthData.PrivateKey, registerOut_.AuthData.CA,
                       registerIn_.VerifySkip};
      for (const auto& b : registerOut_.Backups)
        o.in.Backups.push_back({b.HostName, static_cast<int>(b.Port), b.AuthData.Certificate, b.AuthData.PrivateKey,
                                b.AuthData.CA});
      // Commands and metrics are copied into the options, so one registered later is picked up
      // only when the loop builds the next service.
      for (const auto& c : Commands()) {
        auto h = c.Handler;
        o.commands.push_back({c.Name, [h](const agent::CommandIn& in) {
                                // A command without a handler answers with a default result, since
                                // calling an empty function would throw.
                                auto out = h ? h(command::In{in.TaskID, in.Value, in.Data}) : command::Out{};
                                return agent::CommandResult{out.Code, out.Status, {}};
                              }});
      }
      for (const auto& m : Metrics()) o.metrics.push_back(agent::Metric{m.Name, m.Type, m.Value, 0, m.Handler});
      o.state = state_;
      o.dataDir = dataDir_;
      o.certName = certName_;
      // With a queue per service, a late signal from an older service cannot reset the newer one.
      auto reset = std::make_shared<queue::Queue<bool>>(1);
      o.resetAgent = reset;
      auto svc = std::make_shared<agent::Service>(std::move(o));
      if (metricsHandler_) svc->SetMetricsHandler(metricsHandler_);
      {
        std::lock_guard lk(resetMu_);
        resetAgent_ = reset;
      }
      // Published once started: senders find a service whose context,
      // queues and started flag are written.
      svc->Start();
      SetService(svc);
      // A Stop that came meanwhile ended the context before it looked for
      // the service, so it may not have seen this one.
      if (ctx.done()) svc->Stop(ctx);
      return {};
    }
    if (Is(r, ErrRenewCertificate)) {
      // One retry at once after a saved renewal; a second renewal in a row
      // or a failed save waits like any other failure.
      bool saved = static_cast<bool>(saveEnrollFiles());
      // Takes the flag's value from the previous round before it is set. Two renewals in a row
      // give false, then true, so only the first skips the wait.
      bool again = renewedLast;
      renewedLast = true;
      if (saved && !again) continue;
    } else {
      renewedLast = false;
    }
    if (Is(r, ErrEnrollmentDeleted)) {
      // Delete sets the state to DeviceDeleted, so the more exact final state has to be set after
      // it; the same holds for the expired certificate below.
      Delete();
      state_->SetStatus(State::EnrollmentNotAccepted);
      return r;
    }
    if (Is(r, ErrCertificateExpired)) {
      Delete();
      state_->SetStatus(State::CertificateExpired);
      return r;
    }
    // The waits run 10, 30, 60, 60 and so on, because n stops at 2. They are scaled by the seam.
    auto wait = n == 0 ? std::chrono::seconds(10) : n == 1 ? std::chrono::seconds(30) : std::chrono::seconds(60);
    if (ctx.wait_for(seam::scaled(wait))) return {};
    if (n < 2) ++n;
  }
}

base::Status RemoteAgent::SetConfig(const Config& c) {
  registerIn_.Target = c.Target;
  registerIn_.VerifySkip = c.VerifySkip;
  return {};
}

base::Status RemoteAgent::SetCACertificate(std::string pem) {
  registerIn_.EnrollCA = std::move(pem);
  return {};
}

base::Status RemoteAgent::SetDirPath(std::string dir) {
  // Used exactly as given, unlike the default, which goes through the seam. Delete may remove this
  // whole tree, so it should hold nothing but the agent's own data.
  dataDir_ = std::move(dir);
  return {};
}

base::Status RemoteAgent::SetCertName(const std::string& name) {
  // The underscore separates the prefix from the file name: "gw" leads to "gw_enroll.crt" and
  // "gw_enroll.key".
  certName_ = name + "_";
  return {};
}

namespace {
// Puts `item` in place of the entry of the same name, else at the end.
template <class T>
void replaceOrAppend(std::vector<T>& list, T item) {
  // The caller holds regMu_. A replaced entry keeps its place in the list, and names stay unique.
  for (auto& e : list)
    if (e.Name == item.Name) {
      e = std::move(item);
      return;
    }
  list.push_back(std::move(item));
}
}  // namespace

base::Status RemoteAgent::RegisterBasicCommand(BasicCommand c) {
  auto h = c.Handler;
  std::lock_guard lk(regMu_);
  replaceOrAppend(commands_, command::Command{command::Basic, c.Name, [h](const command::In& in) {
                                                // A basic command without a handler still answers,
                                                // with the request's task id and code 0.
                                                if (!h) return command::Out{in.TaskID, 0, {}, {}, {}};
                                                BasicCommandOut o = h(BasicCommandIn{in.TaskID, in.Value});
                                                return command::Out{o.TaskID, o.Code, o.Status, o.Value, {}};
                                              }});
  return {};
}

base::Status RemoteAgent::RegisterAdvancedCommand(AdvancedCommand c) {
  std::lock_guard lk(regMu_);
  replaceOrAppend(commands_, command::Command{command::Advanced, c.Name, std::move(c.Handler)});
  return {};
}

base::Status RemoteAgent::SetManagedMetric(ManagedMetric m) {
  std::lock_guard lk(regMu_);
  replaceOrAppend(metrics_, metric::Metric{m.Name, metric::Managed, m.Type, m.Value, std::move(m.Handler)});
  return {};
}

base::Status RemoteAgent::SetReportedMetric(ReportedMetric m) {
  std::lock_guard lk(regMu_);
  replaceOrAppend(metrics_, metric::Metric{m.Name, metric::Reported, m.Type, m.Value, nullptr});
  return {};
}

// Returns a copy, so the caller can walk the list without holding the lock while others register.
std::vector<command::Command> RemoteAgent::Commands() const {
  std::lock_guard lk(regMu_);
  return commands_;
}

std::vector<metric::Metric> RemoteAgent::Metrics() const {
  std::lock_guard lk(regMu_);
  return metrics_;
}

base::Status RemoteAgent::SetMetricsHandler(MetricsHandler h) {
  // The wrapper calls the user's handler on each use, so both lists are produced afresh every
  // time. runLoop installs it when it builds a service, so a change reaches the next service, not
  // the running one.
  metricsHandler_ = [h = std::move(h)]() {
    auto [managed, reported] = h();
    std::vector<agent::Metric> out;
    out.reserve(managed.size() + reported.size());
    for (auto& m : managed) {
      auto handler = m.Handler;
      // A managed metric gets a callable even when the user gave none; it then returns an empty
      // Value. Reported metrics pass a null handler instead.
      out.push_back(agent::Metric{m.Name, m.Type, m.Value, 0,
                                  [handler](const Value& v) { return handler ? handler(v) : Value{}; }});
    }
    for (auto& m : reported) out.push_back(agent::Metric{m.Name, m.Type, m.Value, 0, nullptr});
    return out;
  };
  return {};
}

// Senders on other threads may load the pointer while the loop replaces it, so svc_ must be
// reached only through this pair. The shared pointer a sender holds keeps its service alive during
// the call.
void RemoteAgent::SetService(std::shared_ptr<agent::Node> svc) { std::atomic_store(&svc_, std::move(svc)); }
std::shared_ptr<agent::Node> RemoteAgent::Service() const { return std::atomic_load(&svc_); }

base::Status RemoteAgent::SendMetrics(const std::vector<ReportedMetric>& metrics) {
  auto svc = Service();
  // Fails until the run loop has published its first service. Stop does not clear the pointer, so
  // later calls still go to the stopped service.
  if (!svc) return base::fail(ErrServiceNotInitialized);
  std::vector<agent::Metric> out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) out.push_back(agent::Metric{m.Name, m.Type, m.Value, 0, nullptr});
  return svc->SendMetrics(out);
}

base::Status RemoteAgent::SendEvent(const Event& e) {
  auto svc = Service();
  if (!svc) return base::fail(ErrServiceNotInitialized);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  agent::Event ev;
  ev.prvdName = e.PrvdName;
  ev.srcName = e.SrcName;
  ev.tagName = e.TagName;
  ev.dataValue = e.Value;
  // Microseconds, but only with millisecond precision: 5 ms becomes 5000.
  ev.ts = static_cast<std::uint64_t>(ms.count()) * 1000u;
  ev.eventSeverity = e.Severity;
  return svc->SendEvent(ev);
}

base::Status RemoteAgent::SendCommandStatus(const CommandStatus& s) {
  auto svc = Service();
  if (!svc) return base::fail(ErrServiceNotInitialized);
  return svc->SendCommandStatus(s.Name, s.TaskID, s.Code, s.Value, s.data);
}

base::Result<metric::Metric> RemoteAgent::GetMetric(const std::string& name) {
  auto svc = Service();
  if (!svc) return base::fail(ErrServiceNotInitialized);
  auto m = svc->GetMetric(name);
  if (!m) return std::unexpected(m.error());
  // The kind is fixed to Managed and the handler left out, so the result does not tell how the
  // metric was registered.
  return metric::Metric{m->Name, metric::Managed, m->Type, m->Value, nullptr};
}

std::string RemoteAgent::certsDir() const { return (fs::path(dataDir_) / "certs").string(); }
std::string RemoteAgent::EnrollCertPath() const { return certsDir() + "/" + certName_ + "enroll.crt"; }
std::string RemoteAgent::EnrollKeyPath() const { return certsDir() + "/" + certName_ + "enroll.key"; }

// Only the certificate is looked for, which relies on saveEnrollFiles writing the key before it. A
// stat failure of another kind, such as denied access, also counts as not enrolled.
bool RemoteAgent::IsEnroll() const {
  struct stat st {};
  std::string p = EnrollCertPath();
  if (::stat(p.c_str(), &st) != 0) {
    log_.Infof("enroll cert not found: %s", base::errnoError("stat", p, errno));
    return false;
  }
  log_.Debugf("enroll cert found: %s", p);
  return true;
}

base::Status RemoteAgent::saveEnrollFiles() {
  std::string dir = certsDir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    // Set explicitly because the process umask can narrow the mode of a new directory. A directory
    // that already exists keeps its mode.
    if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    if (ec) {
      log_.Errorf("create %s error: %v", dir, ec.message());
      return base::fail(ec.message());
    }
  }
  // The key goes first: the certificate alone marks the gateway enrolled,
  // so it must never exist beside a missing or torn key.
  for (auto [path, data, mode] : {std::tuple{EnrollKeyPath(), &enrollOut_.EnrollPK, mode_t(0600)},
                                  std::tuple{EnrollCertPath(), &enrollOut_.EnrollCert, mode_t(0644)}}) {
    if (auto ok = util::WriteFile(path, *data, mode); !ok) {
      log_.Errorf("write %s error: %v", path, ok.error());
      // Returning at the first failure keeps the certificate from being written after a failed key
      // write.
      return ok;
    }
  }
  log_.Debugf("enroll file saved: %s, %s", EnrollCertPath(), EnrollKeyPath());
  return {};
}

base::Status RemoteAgent::loadEnrollFiles() {
  for (auto [path, into, what] : {std::tuple{EnrollCertPath(), &registerIn_.EnrollCert, "enroll cert found: %s"},
                                  std::tuple{EnrollKeyPath(), &registerIn_.EnrollPK, "enroll pk found: %s"}}) {
    std::error_code ec;
    // A missing file is no error, as on a first enrollment, and registerIn_ keeps its earlier
    // value.
    if (!fs::exists(path, ec)) continue;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // an error too. Streams need not set errno, hence the fallback to EIO.
    if (!f || !(ss << f.rdbuf())) {
      auto err = base::errnoError("read", path, errno ? errno : EIO);
      log_.Errorf("read %s error: %v", path, err);
      return base::fail(err);
    }
    log_.Debugf(what, path);
    *into = ss.str();
  }
  log_.Debugf("enroll file loaded: %s, %s", EnrollCertPath(), EnrollKeyPath());
  return {};
}

// With a service the removal is left to DeleteThing. Without one the data directory is wiped and
// an empty certs folder put back.
base::Status RemoteAgent::Delete() {
  if (auto svc = Service()) {
    svc->DeleteThing();
  } else {
    // Passing an error code keeps the filesystem calls from throwing; the cleanup is best effort.
    std::error_code ec;
    fs::remove_all(dataDir_, ec);
    fs::create_directories(certsDir(), ec);
    fs::permissions(certsDir(), fs::perms(0755), ec);
  }
  state_->SetStatus(State::DeviceDeleted);
  return {};
}

}  // namespace remoteagent
