/*
 * Drives a hub from its outer edges: clients that play a cloud connection or a message group over
 * its sockets, and members that log the calls they receive. Both clients take their socket paths
 * from the settings record, so RootEnv::SetUp has to run before either is built. A
 * ConnectionDouble answers monitor requests by itself and hands out what it receives through
 * bounded waits. RecordingPlugin gathers calls and desired items under one mutex, for the test
 * thread to read back while the hub may still be adding more.
 */
#include "vyrclient/pkg/remote/test/doubles.hpp"

#include <thread>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace remote::testing {

using namespace std::chrono_literals;

RootEnv::RootEnv() = default;
RootEnv::~RootEnv() = default;

void RootEnv::SetUp() {
  // The variables and the root must be in place before GetCloudSetting is called below: the record
  // is built once per process, so later values would not reach it.
  setenv("IOTEDGE_MODULEID", "vyrclient", 1);
  setenv("SECRET_ACCESS_KEY", "test-token", 1);
  // The 0.01 is the time scale: the one-second monitor period passed through seam::scaled becomes
  // about 10 ms.
  root_ = std::make_unique<seam::testing::TempRoot>(0.01);
  root_->mkdirs("/tmp/x");
  (void)util::GetCloudSetting();
}

void RootEnv::TearDown() { root_.reset(); }

ipc::ClientOptions HubOptions() {
  const auto& s = util::GetCloudSetting();
  ipc::ClientOptions o;
  o.path = seam::path(s.RemoteCtrlUnixSock);
  o.unixSock = seam::path(s.UnixSock);
  o.remoteAPIPrefix = s.RemoteAPIPrefix;
  return o;
}

// Checks about every 5 ms in real time and once more after the deadline, so a condition met during
// the last sleep still counts and a zero wait still gets one check.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

bool ReportStatus(ipc::Client& client, std::int64_t status, const std::string& message) {
  return Eventually([&] { return client.UpdateStatus(status, message).has_value(); });
}

// ---------------------------------------------------------------------------

ConnectionDouble::ConnectionDouble(std::string id)
    : id_(std::move(id)), client_(std::make_unique<ipc::Client>(HubOptions())) {
  client_->SetMonitorHandler([this](base::Context ctx) {
    ++starts_;
    // The first record goes out before the first wait, so even a context that is cancelled at once
    // yields one record.
    do {
      ipc::MonitorResponse r;
      r.set_name(id_);
      r.set_type("connection");
      auto* it = r.add_items();
      it->set_name("connection state");
      it->set_type("enumValue");
      it->set_stringdata("connected");
      (void)client_->SendMonitor(r);
    } while (!ctx.wait_for(seam::scaled(std::chrono::seconds(1))));
    ++stops_;
  });
}

// Disconnects while the members are still alive: the monitor handler reaches client_ and both
// counters through this.
ConnectionDouble::~ConnectionDouble() { Disconnect(); }

base::Status ConnectionDouble::Connect() {
  return client_->Connect({{"type", "connection"}, {"connectionid", id_}}, std::chrono::seconds(3));
}

void ConnectionDouble::Disconnect() { (void)client_->Disconnect(); }

namespace {

// Pops one item, giving up after `wait`.
template <class T>
std::optional<T> popWithin(queue::Queue<T>& q, std::chrono::milliseconds wait) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
  auto item = q.Pop(ctx);
  cancel();
  return item;
}

}  // namespace

std::optional<ipc::MessageData> ConnectionDouble::NextMessage(std::chrono::milliseconds wait) {
  return popWithin(client_->RecvMsg(), wait);
}

std::optional<ipc::ReportedReply> ConnectionDouble::NextReported(std::chrono::milliseconds wait) {
  return popWithin(client_->RecvReported(), wait);
}

// ---------------------------------------------------------------------------

GroupDouble::GroupDouble(std::string connectionID, int groupID)
    : connectionID_(std::move(connectionID)), groupID_(groupID), client_(std::make_unique<ipc::Client>(HubOptions())) {}

GroupDouble::~GroupDouble() { (void)client_->Disconnect(); }

base::Status GroupDouble::Connect() {
  // Connection "c2" with group 1 gives the origin "message-group:c2:1".
  return client_->Connect({{"type", "plugin"},
                           {"connectionid", connectionID_},
                           {"origin", "message-group:" + connectionID_ + ":" + std::to_string(groupID_)}},
                          std::chrono::seconds(3));
}

base::Status GroupDouble::Send(long long messageID, const std::string& data) {
  return client_->SendMsg(messageID, 1700000000000LL, {}, "", data);
}

// ---------------------------------------------------------------------------

void RecordingPlugin::record(std::string s) {
  std::lock_guard g(mu_);
  calls_.push_back(std::move(s));
}

base::Status RecordingPlugin::DeleteConnection(const std::string& id) {
  record("delete:" + id);
  return {};
}

std::vector<ipc::MonitorResponse> RecordingPlugin::GetMonitor() {
  ipc::MonitorResponse r;
  r.set_name(name_);
  r.set_type("plugin");
  return {r};
}

base::Status RecordingPlugin::InitAPIs(server::Router& router) {
  record("routes");
  // Each route throws something different: a typed HTTP error, a bare std::string outside the
  // std::exception family, and the std::out_of_range that at(3) raises on an empty vector.
  auto g = router.group("/api/v1/remotectl/plugins/" + name_);
  g.get("/bad-request", [](server::Request&, server::Response&) {
    throw server::HttpError::badRequest("bad input given");
  });
  g.get("/text", [](server::Request&, server::Response&) { throw std::string("plain text raised"); });
  g.get("/index", [](server::Request&, server::Response& res) {
    std::vector<int> none;
    res.data(200, none.at(3));
  });
  return {};
}

base::Status RecordingPlugin::RestartConnection(const std::string& id) {
  record("restart:" + id);
  return {};
}

base::Status RecordingPlugin::Start() {
  record("start");
  if (failStart) return base::fail("start refused");
  return {};
}

base::Status RecordingPlugin::Stop(base::Context ctx) {
  record("stop");
  if (stopDelay.count() > 0) std::this_thread::sleep_for(stopDelay);
  // Set after the delay but before the failStop check, so a refused stop still counts as stopped.
  stopped_ = true;
  if (failStop) return base::fail("stop refused");
  return {};
}

void RecordingPlugin::DesiredHandler(const std::string& id, const std::string& key, const std::string& data) {
  int now = ++concurrent_;
  int seen = maxConcurrent_.load();
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now. Two
  // overlapping calls leave 2.
  while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
  }
  // Sleeps while counted but without the lock, so overlapping calls show in the maximum instead of
  // queueing on the mutex.
  if (desiredDelay.count() > 0) std::this_thread::sleep_for(desiredDelay);
  {
    std::lock_guard g(mu_);
    desired_.push_back(id + "|" + key + "|" + data);
  }
  --concurrent_;
}

CommandHandler RecordingPlugin::GetCommandHandler(std::string_view command) {
  // The match is exact, so "Twin-Clear" gets an empty handler, meaning the command is not taken
  // here.
  if (command != "twin-clear") return {};
  return [this](const std::string& id, const std::string& name, const std::string& payload) {
    record("cmd:" + name + ":" + id + ":" + payload);
    return CommandResult{200, "cleared", {}};
  };
}

std::vector<std::string> RecordingPlugin::desired() const {
  std::lock_guard g(mu_);
  return desired_;
}

std::vector<std::string> RecordingPlugin::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// ---------------------------------------------------------------------------

std::optional<ServiceInfo> FixedService::GetInfo() {
  ServiceInfo i;
  i.Name = name_;
  i.DisplayName = display_;
  i.ConnectionID = {name_ + "-1"};
  i.Path = "/api/v1/" + name_;
  i.Enable = true;
  return i;
}

base::Status FixedService::InitAPIs(server::Router& router) {
  auto g = router.group("/api/v1/remotectl/commands");
  g.put("/vyr-export", [](server::Request& req, server::Response& res) {
    res.data(200, "export:" + req.body);
  });
  return {};
}

}  // namespace remote::testing
