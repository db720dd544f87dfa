// The hosted service end to end, as a new user meets it: vyrclientd with
// zne-sim (the platform and the HTTPS "cloud") and mosquitto over TLS with
// client certificates. PUT .../vyr/login enrols, the supervision task
// registers with the enrolment certificate and reaches the broker with the
// device certificate, the state stream shows the way there and the
// first-connect set-up fills the uploader and the store.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "sim/awsiot/responder.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

using namespace std::chrono_literals;
using hostedtest::modeOf;
using hostedtest::slurp;
using hostedtest::Stream;
using hostedtest::daemonCall;
using hostedtest::framesUntil;
using hostedtest::statusOf;
using remote::testing::Eventually;
using Json = nlohmann::json;
namespace fs = std::filesystem;

int auditCount(sim::testing::Platform& platform, const std::string& id) {
  int n = 0;
  for (const auto& r : platform.requests("audit", "/audits")) n += r.body.find("\"" + id + "\"") != std::string::npos ? 1 : 0;
  return n;
}

// The connection audit events posted so far, in order.
std::vector<std::string> connectionEvents(sim::testing::Platform& platform) {
  std::vector<std::string> out;
  for (const auto& r : platform.requests("audit", "/audits"))
    for (const char* id : {"CI06", "CI07"})
      if (r.body.find("\"" + std::string(id) + "\"") != std::string::npos) out.push_back(id);
  return out;
}

// The software-update result list read by the first-connect set-up.
constexpr const char* kOtaQuery = "names=softwarePackageUpdate*";
int otaReads(sim::testing::Platform& platform) {
  int n = 0;
  for (const auto& r : platform.requests("app", "/api/v1/audits")) n += r.query.rfind("names=softwarePackageUpdate", 0) == 0;
  return n;
}

// Message ids in the store's SQLite file of "vyr-1" on the gateway's
// "System" disk.
std::vector<long long> storedRows() {
  std::vector<long long> out;
  const auto path = seam::path("/host/boot_device/p4/zentrel_cloud_store/vyr-1.db");
  if (!fs::exists(path)) return out;
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 2000);
    SQLite::Statement q(db, "SELECT mid FROM messages ORDER BY id");
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  } catch (const std::exception&) {
  }
  return out;
}

// The first monitor snapshot of the daemon's "/info" stream that holds a
// record named `name` for which `want` holds (null when none in `limit`).
Json monitorRecord(const std::string& name, const std::function<bool(const Json&)>& want,
                   std::chrono::seconds limit = 30s) {
  Json found;
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = limit;
  o.onLine = [&](std::string_view line) {
    if (line.rfind("data:", 0) != 0) return true;
    auto snap = Json::parse(line.substr(5), nullptr, false);
    if (!snap.is_array()) return true;
    for (auto& r : snap)
      if (r.value("Name", "") == name && want(r)) found = r;
    return found.is_null();
  };
  (void)httpc::request("GET", "http://unix" + util::GetCloudSetting().RemoteAPIPrefix + "/info", {}, {}, o);
  return found;
}

// The item of a monitor record by its name.
Json monitorItem(const Json& record, const std::string& name) {
  if (record.is_object() && record["Items"].is_array())
    for (const auto& i : record["Items"])
      if (i.value("Name", "") == name) return i;
  return Json();
}

class HostedDaemon : public hostedtest::Hosted {
 protected:
  void TearDown() override {
    daemon_.reset();
    Hosted::TearDown();
  }
  void startDaemon() {
    vyr_ = util::GetCloudSetting().APIPrefix + "/vyr";
    daemon_.emplace(*root_, std::vector<std::string>{"daemon"});
    ASSERT_TRUE(Eventually([] { return fs::exists(remote::ReadyFile()); }, 60s)) << daemon_->out();
  }
  // With the state stream open: logs in and reads frames until "connected".
  std::vector<Json> loginUntilConnected(Stream& stream) {
    auto first = Json::parse(stream.next(), nullptr, false);
    EXPECT_TRUE(first.is_object());
    auto login = daemonCall("PUT", vyr_ + "/login?project=Factory",
                            R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
    EXPECT_EQ(login.status, 200) << login.body;
    return framesUntil(stream, "connected");
  }
  std::optional<vyrtest::Proc> daemon_;
  std::string vyr_;  // the service group, once the root is up
};

TEST_F(HostedDaemon, ARefusedLoginChangesNothingThatWorked) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  Stream stream(vyr_ + "/monitor");
  ASSERT_EQ(statusOf(loginUntilConnected(stream)), "connected") << daemon_->out();
  const fs::path dir = certFolder();
  const std::string crt = slurp(dir / "enroll.crt"), key = slurp(dir / "enroll.key");
  ASSERT_FALSE(crt.empty());
  const auto before = Json::parse(daemonCall("GET", vyr_).body)["data"]["certificates"];
  struct Case {
    const char* name;
    Json rule;  // for the key link of the next enrolment
    const char* message;
  };
  for (const Case& c : {Case{"key link fails", {{"status", 500}}, "download key failed"},
                        Case{"key of another pair", {{"status", 200}, {"body", key}}, "do not match"}}) {
    SCOPED_TRACE(c.name);
    // Each enrolment of the stand-in adds the next two links.
    Json rule = c.rule;
    rule["service"] = "cloud";
    rule["path"] = "/files/enroll-" + std::to_string(2 * cloudView()["enrolls"].get<int>()) + ".key";
    platform_->script(Json::array({rule}));
    const int registers = cloudView()["registers"].get<int>();
    auto r = daemonCall("PUT", vyr_ + "/login?project=Factory",
                        R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
    platform_->clearScripts();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    // The pair, the record and the connection are as they were.
    EXPECT_EQ(slurp(dir / "enroll.crt"), crt);
    EXPECT_EQ(slurp(dir / "enroll.key"), key);
    EXPECT_EQ(modeOf(dir / "enroll.key"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "enroll.crt.new"));
    EXPECT_FALSE(fs::exists(dir / "enroll.key.new"));
    auto rec = Json::parse(daemonCall("GET", vyr_).body)["data"];
    EXPECT_EQ(rec["certificates"], before);
    EXPECT_TRUE(rec["connection"]["enable"].get<bool>());
    ASSERT_EQ(statusOf(framesUntil(stream, "connected")), "connected") << daemon_->out();
    EXPECT_GT(cloudView()["registers"].get<int>(), registers);
  }
}

TEST_F(HostedDaemon, LoginEnrolsRegistersConnectsAndSetsUp) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string vyr = util::GetCloudSetting().APIPrefix + "/vyr";

  // Without an upgrade the monitor route answers the record.
  auto plain = daemonCall("GET", vyr + "/monitor");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(Json::parse(plain.body)["data"]["connection"]["enable"].get<bool>());

  Stream stream(vyr + "/monitor");
  ASSERT_NE(stream.head().find("101"), std::string::npos) << stream.head();
  auto first = Json::parse(stream.next(), nullptr, false);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["status"], "");

  // A wrong password keeps what is stored and enables nothing.
  auto refused = daemonCall("PUT", vyr + "/login?project=Factory",
                            R"({"email":"user@example.com","password":"wrong","vyrType":"saas"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("login failed, err:"), std::string::npos) << refused.body;

  auto login = daemonCall("PUT", vyr + "/login?project=Factory",
                          R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
  ASSERT_EQ(login.status, 200) << login.body << daemon_->out();
  auto rec = Json::parse(login.body)["data"];
  EXPECT_TRUE(rec["connection"]["enable"].get<bool>());
  EXPECT_FALSE(rec["certificates"]["caCertID"].get<std::string>().empty());

  std::vector<std::string> states;
  for (std::string f = stream.next(); !f.empty(); f = stream.next()) {
    auto j = Json::parse(f, nullptr, false);
    states.push_back(j.value("status", ""));
    if (states.back() == "connected") break;
  }
  ASSERT_FALSE(states.empty()) << daemon_->out();
  EXPECT_EQ(states.front(), "connecting");
  ASSERT_EQ(states.back(), "connected") << daemon_->out();
  // The project is the registration's (the login's answer may come while the
  // connection it started has cleared it for its registration).
  auto now = Json::parse(daemonCall("GET", vyr).body, nullptr, false);
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now["data"]["connectionStatus"]["projectID"], "prj-1");

  // The enrolment: the nine keys, and the registration presented the
  // enrolment certificate.
  auto view = cloudView();
  EXPECT_EQ(view["enrolls"], 1);
  EXPECT_EQ(view["lastEnroll"]["vyrClientOSType"], "Linux");
  EXPECT_GE(view["registers"].get<int>(), 1);

  // Key files are private; the kept answer holds no private key.
  const fs::path certs = certFolder();
  EXPECT_EQ(modeOf(certs / "enroll.key"), 0600u);
  EXPECT_EQ(modeOf(certs / "vyr_device.key"), 0600u);
  EXPECT_EQ(modeOf(certs / "vyr_register_response.json"), 0600u);
  std::string kept = slurp(certs / "vyr_register_response.json");
  EXPECT_NE(kept.find("registerCert"), std::string::npos);
  EXPECT_EQ(kept.find("PRIVATE KEY"), std::string::npos);

  // The set-up: three groups with the device id, store-and-forward on, CI06 once.
  std::string device;
  ASSERT_TRUE(Eventually(
      [&] {
        auto g = daemonCall("GET", util::GetCloudSetting().PluginAPIPrefix + "/messages", "", {{"connectionid", "vyr-1"}});
        auto j = Json::parse(g.body, nullptr, false);
        if (!j.is_object() || !j["data"].is_array() || j["data"].size() != 3) return false;
        device = j["data"][0].value("outputTopic", "");
        return true;
      },
      60s))
      << daemon_->out();
  EXPECT_EQ(device.rfind("vyr/dev-", 0), 0u) << device;
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = daemonCall("GET", util::GetCloudSetting().PluginAPIPrefix + "/stores", "", {{"connectionid", "vyr-1"}});
        auto j = Json::parse(s.body, nullptr, false);
        return j.is_object() && j["data"].is_object() && j["data"].value("enable", false) &&
               j["data"].value("desiredDiskCacheSizeMB", 0) == 10;
      },
      60s));
  EXPECT_TRUE(Eventually([&] { return auditCount(*platform_, "CI06") == 1; }, 30s)) << [&] {
    std::string all;
    for (const auto& r : platform_->requests()) all += r.service + " " + r.path + " " + r.body.substr(0, 200) + "\n";
    return all + daemon_->out();
  }();
}

// The on-premise service through the running daemon: registration with
// server verification, the switch, "pending approval" until the cloud
// approves, "connected", the set-up, and the on-premise dashboard's
// cellular polling switched by PUT "/dashboard".
class OnPremiseDaemon : public HostedDaemon {
 protected:
  void SetUp() override {
    HostedDaemon::SetUp();
    root_->mkdirs("/var/log");
    platform_->control("POST", "/sim/cloud",
                       {{"token", ""}, {"state", "pending"}, {"hostName", "127.0.0.1"}, {"port", broker_->port()},
                        {"deviceId", "gw-node-1"}, {"email", "admin@plant.example"}, {"password", "secret"}});
    host_ = std::make_unique<sphost::Host>(sphost::Options{"ssl://127.0.0.1:" + std::to_string(broker_->port()),
                                                           ca_.caCert, ca_.clientCert, ca_.clientKey});
    host_->state(true);
  }
  void TearDown() override {
    daemon_.reset();
    host_.reset();
    HostedDaemon::TearDown();
  }
  std::unique_ptr<sphost::Host> host_;
};

TEST_F(OnPremiseDaemon, PendingApprovalConnectedAndCellularPolling) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string vyr = util::GetCloudSetting().APIPrefix + "/vyr";
  const std::string target = platform_->origin("cloud").substr(std::string("https://").size());
  Json reg{{"email", "admin@plant.example"}, {"password", "secret"}, {"vyrType", "on-premise"},
           {"onpremUrl", target}, {"verifyServer", true}, {"rootCaCertFile", slurp(ca_.caCert)}};
  auto r = daemonCall("PUT", vyr + "/registration", reg.dump());
  ASSERT_EQ(r.status, 200) << r.body << daemon_->out();
  EXPECT_EQ(Json::parse(r.body)["data"]["connectionStatus"]["vyrType"], "on-premise");

  Stream stream(vyr + "/monitor");
  ASSERT_NE(stream.head().find("101"), std::string::npos) << stream.head();
  (void)stream.next();  // the present record
  r = daemonCall("PATCH", vyr, R"({"connection":{"enable":true,"retryDelaySec":20}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto waitFor = [&](const std::string& want) {
    for (std::string f = stream.next(); !f.empty(); f = stream.next())
      if (Json::parse(f, nullptr, false).value("status", "") == want) return true;
    return false;
  };
  ASSERT_TRUE(waitFor("pending approval")) << daemon_->out();
  platform_->control("POST", "/sim/cloud", {{"state", "approved"}});
  ASSERT_TRUE(waitFor("connected")) << daemon_->out();

  // The set-up: the three groups, under the on-premise device id.
  const std::string device = Json::parse(daemonCall("GET", vyr + "/_/device").body)["data"].get<std::string>();
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(Eventually(
      [&] {
        auto j = Json::parse(daemonCall("GET", vyr + "/messages").body, nullptr, false);
        return j.is_object() && j["data"].is_array() && j["data"].size() == 3 &&
               j["data"][0].value("outputTopic", "") == "vyr/" + device + "/sysmsg";
      },
      60s))
      << daemon_->out();

  // An enabled on-premise dashboard starts the cellular polling, a disabled one stops it.
  auto dashboard = [&](bool enable) {
    Json g{{"outputTopic", "vyr/x/dashboard"},
           {"enable", enable},
           {"tags", {{"system", {{"status", {"cpuUsage"}}}}}},
           {"properties", Json::array({{{"key", "class"}, {"value", "dashboard"}}, {{"key", "edition"}, {"value", "on-premise"}}})},
           {"sendOutThreshold", {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 30}}}}},
           {"samplingMode", "allValues"},
           {"pollingInterval", 5}};
    return daemonCall("PUT", vyr + "/dashboard", Json::array({g}).dump());
  };
  r = dashboard(true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([&] { return daemon_->out().find("Cellular signal polling started") != std::string::npos; }, 30s));
  r = dashboard(false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([&] { return daemon_->out().find("Cellular signal polling stopped") != std::string::npos; }, 30s));
}

// The broker goes away while the set-up sends the software-update result:
// "disconnect" with "failed", the report is not written off as sent, and the
// connection comes back once the broker does. The next start of the
// connection sends the report; a connection taken over at the broker
// ("connecting", "connected", "disconnect", "connected" after that start)
// posts CI06, CI07, CI06 and sets up once.
TEST_F(HostedDaemon, BrokerLossFailedReportAndReconnect) {
  platform_->put("app", "/api/v1/audits",
                 Json::parse(R"([{"id":7,"name":"softwarePackageUpdate","time":"2026-12-01T10:00:00Z",
                                  "createdAt":"2026-12-01T10:00:00Z","message":"upgrade ok","source":"admin",
                                  "severity":"info","category":"Maintenance","detail":"a 1.2"}])"));
  // The set-up's read of that list is held until released.
  platform_->script(Json{{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/audits"}, {"query", kOtaQuery},
                         {"delayMs", 120000}, {"times", 1}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  Stream stream(vyr_ + "/monitor");
  ASSERT_EQ(statusOf(loginUntilConnected(stream)), "connected") << daemon_->out();
  ASSERT_TRUE(Eventually([&] { return otaReads(*platform_) == 1; }, 60s)) << daemon_->out();

  broker_->Stop();
  auto lost = framesUntil(stream, "disconnect");
  ASSERT_EQ(statusOf(lost), "disconnect") << daemon_->out();
  EXPECT_EQ(lost.back()["message"], "failed");
  platform_->releaseHeld();
  ASSERT_TRUE(Eventually([&] { return daemon_->out().find("software update result not sent") != std::string::npos; }, 60s))
      << daemon_->out();
  const std::string otaFile = seam::path("/var/zentrel/tmp/.vyrclient_ota_state.json");
  EXPECT_FALSE(fs::exists(otaFile));
  broker_->Start();
  ASSERT_EQ(statusOf(framesUntil(stream, "connected")), "connected") << daemon_->out();

  // A new start: the set-up runs again and the report goes out.
  const auto before = connectionEvents(*platform_).size();
  auto patch = daemonCall("PATCH", vyr_, R"({"connection":{"enable":true}})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  ASSERT_EQ(statusOf(framesUntil(stream, "connected")), "connected") << daemon_->out();
  ASSERT_TRUE(Eventually([&] { return fs::exists(otaFile); }, 60s)) << daemon_->out();
  EXPECT_EQ(slurp(otaFile), "7,upgrade ok");

  // Another client with the device's id takes the session over; the next
  // pass connects again.
  auto device = Json::parse(daemonCall("GET", vyr_ + "/_/device").body, nullptr, false);
  ASSERT_TRUE(device.is_object() && device["data"].is_string()) << device;
  const fs::path pubLog = dir_ / "takeover.log";
  pid_t pub = internal::testing::Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                                        "--cafile", ca_.caCert, "--cert", ca_.clientCert, "--key", ca_.clientKey, "-i",
                                        device["data"].get<std::string>(), "-t", "takeover", "-m", "x", "-d"},
                                       pubLog);
  ASSERT_EQ(internal::testing::WaitExit(pub), 0) << slurp(pubLog);
  auto taken = framesUntil(stream, "disconnect");
  ASSERT_EQ(statusOf(taken), "disconnect") << daemon_->out();
  EXPECT_EQ(taken.back()["message"], "failed");
  auto again = framesUntil(stream, "connected");
  ASSERT_EQ(statusOf(again), "connected") << daemon_->out();
  EXPECT_EQ(again.front()["status"], "connecting");
  ASSERT_TRUE(Eventually([&] { return connectionEvents(*platform_).size() >= before + 4; }, 30s));
  auto events = connectionEvents(*platform_);
  std::vector<std::string> sinceStart(events.begin() + static_cast<long>(before), events.end());
  // The stop of the restart posts CI07; then "connecting", "connected",
  // "disconnect", "connected" post CI06, CI07, CI06. (Under a loaded machine
  // the reconnect's TLS connect may outlast its scaled limit: it then
  // reports a failure, the attempt is ended and a later retry connects, so
  // more CI07 stand between.)
  if (again.size() == 2) {
    EXPECT_EQ(sinceStart, (std::vector<std::string>{"CI07", "CI06", "CI07", "CI06"})) << Json(again).dump();
  } else {
    ASSERT_GE(sinceStart.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(sinceStart.begin(), sinceStart.begin() + 3),
              (std::vector<std::string>{"CI07", "CI06", "CI07"}));
    EXPECT_EQ(sinceStart.back(), "CI06") << Json(again).dump();
  }
  EXPECT_EQ(otaReads(*platform_), 2);  // once per start, not at a reconnect
}

// A broker outage on the hosted road loses nothing: the first-connect set-up
// switches store-and-forward on with the service's own settings (the
// "System" disk), the messages a group sends while the broker is gone are
// kept in the store's file, and all of them reach the broker, in order, once
// the connection is back.
TEST_F(HostedDaemon, BrokerOutageLosesNothing) {
  // Debug lines on: a message the connection drops says "skip send message".
  root_->mkdirs("/var/zentrel/tmp/x");
  std::ofstream(root_->at("/var/zentrel/tmp/.debug")) << "";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // Reconnect attempts 5 s (scaled) apart: the broker's watcher is back on it
  // before the connection is, so it misses nothing the store sends again.
  auto patch = daemonCall("PATCH", vyr_, R"({"connection":{"retryDelaySec":50}})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  Stream stream(vyr_ + "/monitor");
  ASSERT_EQ(statusOf(loginUntilConnected(stream)), "connected") << daemon_->out();
  const std::string stores = util::GetCloudSetting().PluginAPIPrefix + "/stores";
  ASSERT_TRUE(Eventually(
      [&] {
        auto j = Json::parse(daemonCall("GET", stores, "", {{"connectionid", "vyr-1"}}).body, nullptr, false);
        return j.is_object() && j["data"].is_object() && j["data"].value("enable", false) &&
               j["data"].value("targetDiskName", "") == "System";
      },
      60s))
      << daemon_->out();
  // The store has opened its file on that disk and registered with the connection.
  ASSERT_TRUE(Eventually([] { return fs::exists(seam::path("/host/boot_device/p4/zentrel_cloud_store/vyr-1.db")); }, 30s))
      << daemon_->out();
  ASSERT_TRUE(daemon_->waitForOutput("start store message", 30s)) << daemon_->out();
  auto state = Json::parse(daemonCall("GET", stores, "", {{"connectionid", "vyr-1"}}).body, nullptr, false);
  EXPECT_FALSE(state["data"].contains("state")) << state;

  const std::string device = Json::parse(daemonCall("GET", vyr_ + "/_/device").body)["data"].get<std::string>();
  const std::string topic = "vyr/" + device + "/data";
  awsiot::Responder watcher({.serverURI = "ssl://localhost:" + std::to_string(broker_->port()),
                             .caFile = ca_.caCert, .certFile = ca_.clientCert, .keyFile = ca_.clientKey,
                             .clientID = "outage-watcher"});
  ASSERT_TRUE(watcher.Connect());
  ipc::Client group(ipc::DefaultClientOptions(), base::Logger());
  ASSERT_TRUE(group.Connect({{"type", "plugin"}, {"connectionid", "vyr-1"}, {"origin", "message-group:vyr-1:9"}}, 3s));
  const long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto send = [&](long long mid) {
    return group.SendMsg(mid, nowMs + mid, {}, topic, "{\"v\":" + std::to_string(mid) + "}");
  };
  auto payloads = [&](const std::vector<awsiot::Published>& all) {
    std::vector<std::string> seen;
    for (const auto& p : all)
      if (p.topic == topic) seen.push_back(p.payload);
    return seen;
  };
  ASSERT_TRUE(send(1));
  ASSERT_TRUE(watcher.WaitFor([&](auto& all) { return payloads(all).size() == 1; }, 30s)) << daemon_->out();
  // The broker hands it on before the daemon has its acknowledgement: a stop
  // in between would send it again (at least once), so wait for that too.
  ASSERT_TRUE(daemon_->waitForOutput("MID:1, send success", 30s)) << daemon_->out();

  broker_->Stop();
  ASSERT_EQ(statusOf(framesUntil(stream, "disconnect")), "disconnect") << daemon_->out();
  constexpr long long kOutage = 40;
  for (long long mid = 100; mid < 100 + kOutage; ++mid) ASSERT_TRUE(send(mid));
  std::vector<long long> want;
  for (long long mid = 100; mid < 100 + kOutage; ++mid) want.push_back(mid);
  ASSERT_TRUE(Eventually([&] { return storedRows() == want; }, 60s)) << ::testing::PrintToString(storedRows())
                                                                      << daemon_->out();
  EXPECT_NE(daemon_->out().find("data because connection disconnect"), std::string::npos);
  EXPECT_EQ(daemon_->out().find("skip send message"), std::string::npos);

  // Right after a failed attempt: the next one is 5 s (scaled) away.
  ASSERT_EQ(statusOf(framesUntil(stream, "connectFailure")), "connectFailure") << daemon_->out();
  broker_->Start();
  ASSERT_TRUE(watcher.Connect());
  ASSERT_EQ(statusOf(framesUntil(stream, "connected")), "connected") << daemon_->out();
  std::vector<std::string> expected{"{\"v\":1}"};
  for (long long mid : want) expected.push_back("{\"v\":" + std::to_string(mid) + "}");
  EXPECT_TRUE(watcher.WaitFor([&](auto& all) { return payloads(all).size() >= expected.size(); }, 90s))
      << daemon_->out();
  EXPECT_EQ(payloads(watcher.Received()), expected);
  EXPECT_TRUE(Eventually([] { return storedRows().empty(); }, 30s));
  group.Disconnect();
}

// A store switched on for a disk the gateway does not have is reported: an
// error-level line at every attempt to open it, "unavailable" with the reason
// in the GET of its settings and in its monitor record.
TEST_F(HostedDaemon, StoreWithoutItsDiskIsReported) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string stores = util::GetCloudSetting().PluginAPIPrefix + "/stores";
  auto put = daemonCall("PUT", stores,
                        R"({"enable":true,"targetDiskName":"usb","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,"dropBehavior":"oldest"})",
                        {{"connectionid", "vyr-1"}});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string why = "failed to connect database, err:empty store path of storage:usb";
  Json got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = Json::parse(daemonCall("GET", stores, "", {{"connectionid", "vyr-1"}}).body, nullptr, false);
        return got.is_object() && got["data"].is_object() && got["data"].value("state", "") == "unavailable";
      },
      30s))
      << got << daemon_->out();
  EXPECT_EQ(got["data"]["error"], why);
  EXPECT_TRUE(got["data"]["enable"].get<bool>());

  auto rec = monitorRecord("store", [](const Json& r) {
    return monitorItem(r, "connection state").value("StringData", "") == "unavailable";
  });
  ASSERT_TRUE(rec.is_object()) << daemon_->out();
  EXPECT_EQ(monitorItem(rec, "connection id")["StringData"], "vyr-1");
  EXPECT_EQ(monitorItem(rec, "connection state")["Description"], why);

  // Loud, and at every attempt (every 3 s, scaled by 0.1).
  auto errorLines = [&] {
    int n = 0;
    std::istringstream in(daemon_->out());
    for (std::string line; std::getline(in, line);)
      n += line.rfind("[ERRO]", 0) == 0 && line.find(why) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return errorLines() >= 3; }, 30s)) << daemon_->out();

  // Given a disk it has, the store opens and the state goes.
  put = daemonCall("PUT", stores, R"({"enable":true,"targetDiskName":"System","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,"dropBehavior":"oldest"})",
                   {{"connectionid", "vyr-1"}});
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(Eventually(
      [&] {
        got = Json::parse(daemonCall("GET", stores, "", {{"connectionid", "vyr-1"}}).body, nullptr, false);
        return got.is_object() && got["data"].is_object() && !got["data"].contains("state") &&
               fs::exists(seam::path("/host/boot_device/p4/zentrel_cloud_store/vyr-1.db"));
      },
      30s))
      << got;
}

// Registration answered 105: "connectFailure" with "Renewing certificate",
// then, one retry delay later, registration with the renewed enrolment
// pair, and the connection comes up.
TEST_F(HostedDaemon, RenewalRegistersWithTheNewPair) {
  platform_->control("POST", "/sim/cloud", {{"hostedMode", "105"}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  Stream stream(vyr_ + "/monitor");
  auto frames = loginUntilConnected(stream);
  ASSERT_EQ(statusOf(frames), "connected") << daemon_->out();
  bool renewing = false;
  for (const auto& f : frames)
    renewing |= f.value("status", "") == "connectFailure" && f.value("message", "") == "Renewing certificate";
  EXPECT_TRUE(renewing);

  auto registers = platform_->requests("cloud", "/api/v1/register");
  ASSERT_EQ(registers.size(), 2u);
  // The retry delay (10 s, scaled by 0.1) lies between the two attempts.
  EXPECT_GE(registers[1].atMs - registers[0].atMs, 1000);
  auto subjects = cloudView()["registerSubjects"];
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_NE(subjects[0], subjects[1]) << subjects;
  EXPECT_EQ(hostedtest::modeOf(certFolder() / "enroll.key"), 0600u);
}

}  // namespace
