// End to end with processes: vyrclientd, zne-sim, mosquitto over TLS and the
// aws-connection runner, with the AWS IoT responder on the broker and a
// message group's client in the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "sim/awsiot/responder.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "vyrclient/plugin/store/test/platform_env.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

using namespace std::chrono_literals;
using internal::testing::Broker;
using internal::testing::TestCA;
using remote::testing::Eventually;
using Json = nlohmann::json;
using Env = plugintest::PlatformEnv;

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(1.0));

constexpr const char* kThing = "thing-e2e";
constexpr const char* kID = "vyr-1";

size_t count(const std::vector<awsiot::Published>& all, const std::string& topic) {
  return std::count_if(all.begin(), all.end(), [&](auto& p) { return p.topic == topic; });
}

int putPlugin(const std::string& path, const std::string& body) { return vyrtest::putPlugin(kID, path, body); }

// The twin of one property, "ntp", kept at the platform's "device/ntp".
std::string ntpTwin() {
  devicedb::Setting s;
  s.connectionID = kID;
  s.enable = true;
  devicedb::Property p;
  p.name = "ntp";
  p.eventKey = "device/ntp";
  p.source = {"device/ntp", "GET"};
  p.desired = {"device/ntp", "PUT"};
  s.properties = {devicedb::PropertyTable{"device app", {p}}};
  devicedb::RelativePath rp;
  rp.desiredPath = "ntp";
  rp.reportedPath = "ntp";
  s.selections = devicedb::Selection{{"device app", {{"ntp", {rp}}}}};
  return devicedb::Json(s).dump();
}

// The reported "ntp.server" values the device published on the classic shadow.
std::vector<std::string> reportedNtp(const std::vector<awsiot::Published>& all) {
  std::vector<std::string> out;
  for (auto& p : all) {
    if (p.topic != std::string("$aws/things/") + kThing + "/shadow/update") continue;
    auto j = Json::parse(p.payload, nullptr, false);
    if (!j.is_object()) continue;
    auto v = j["state"]["reported"]["ntp"]["server"];
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// PUT of the store's configuration for the connection.
int configureStore(const Json& conf) {
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 10s;
  auto r = httpc::request("PUT", "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/stores",
                          {{"Content-Type", "application/json"}, {"connectionid", kID}}, conf.dump(), o);
  return r ? r->status : 0;
}

// Message ids in the store's SQLite file of the connection.
std::vector<long long> storedRows() {
  std::vector<long long> out;
  const auto path = seam::path(std::string("/host/media/sdcard/zentrel_cloud_store/") + kID + ".db");
  if (!std::filesystem::exists(path)) return out;
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 2000);
    SQLite::Statement q(db, "SELECT mid FROM messages ORDER BY julianday(created), id");
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  } catch (const std::exception&) {
  }
  return out;
}

// The daemon's monitor stream until a record of the connection shows up.
Json monitorRecord() {
  Json found;
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 30s;
  o.onLine = [&](std::string_view line) {
    if (line.rfind("data:", 0) != 0) return true;
    auto snap = Json::parse(line.substr(5), nullptr, false);
    if (!snap.is_array()) return true;
    for (auto& r : snap) {
      if (r.value("Name", "") == kID) found = r;
    }
    return found.is_null();
  };
  (void)httpc::request("GET", "http://unix/api/v1/remotectl/info", {}, {}, o);
  return found;
}

TEST(AwsEndToEnd, MessagesJobsAndMonitorThroughTheDaemon) {
  auto& platform = Env::fresh();
  const auto dir = Env::root->dir() / "e2e";
  std::filesystem::create_directories(dir);
  TestCA ca = TestCA::Make(dir / "ca");
  Broker broker(Broker::Options{.dir = dir / "broker", .tls = &ca, .requireCertificate = true});
  setenv("VYR_ORIGINS",
         (platform.origins() + ",ssl://iot.e2e:8883=ssl://localhost:" + std::to_string(broker.port())).c_str(), 1);

  std::filesystem::create_directories(Env::root->at("/var/zentrel/tmp"));
  std::ofstream(Env::root->at("/var/zentrel/tmp/.debug")) << "";
  vyrtest::Proc daemon(*Env::root, {"daemon"});
  ASSERT_TRUE(Eventually([] { return std::filesystem::exists(remote::ReadyFile()); }, 30s)) << daemon.out();

  // The twin of one property; the cloud wants another value than the platform has.
  platform.put("app", "/api/v1/device/ntp", {{"server", "pool"}});
  ASSERT_EQ(putPlugin("/devicedb", ntpTwin()), 200);

  awsiot::Responder responder({.serverURI = "ssl://localhost:" + std::to_string(broker.port()),
                               .caFile = ca.caCert, .certFile = ca.clientCert, .keyFile = ca.clientKey});
  ASSERT_TRUE(responder.Connect());
  responder.SetDesired(kThing, "", {{"ntp", {{"server", "cloud"}}}});

  // The record as the device-lifecycle service fills it.
  const auto record = dir / "record.json";
  std::ofstream(record) << Json{{"Host", "iot.e2e"}, {"Port", 8883}, {"DeviceID", kThing},
                               {"RootCaPath", ca.caCert}, {"CertPath", ca.clientCert}, {"KeyPath", ca.clientKey},
                               {"RetrySec", 1}, {"KeepAlive", 60}, {"SupportTwin", true},
                               {"ConnectionID", kID}, {"Origin", "VYR App"}, {"Category", "vyr"},
                               {"Shadows", {{{"Name", "applications"},
                                             {"PropertiesPath", {"applications", "application-vyr-dashboard"}}}}}}
                                  .dump();
  pid_t runner = internal::testing::Spawn({(seam::testing::binDir() / "aws-connection").string(), record.string()},
                                          dir / "aws-connection.log");
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      internal::testing::WaitExit(pid);
    }
  } reap{runner};
  const std::string prefix = std::string("$aws/things/") + kThing + "/";
  ASSERT_TRUE(responder.WaitFor([&](auto& all) { return count(all, prefix + "jobs/$next/get") >= 1; }, 60s))
      << vyrtest::slurp(dir / "aws-connection.log");

  // The classic shadow's desired document is applied on the platform and
  // answered by the twin's full report.
  ASSERT_TRUE(Eventually([&] {
    auto v = platform.get("app", "/api/v1/device/ntp");
    return v && (*v)["server"] == "cloud";
  }, 30s));
  ASSERT_TRUE(responder.WaitFor([](auto& all) {
    auto r = reportedNtp(all);
    return std::find(r.begin(), r.end(), "cloud") != r.end();
  }, 30s)) << daemon.out();
  // A delta changes the property on the platform; a change there comes back.
  responder.SetDesired(kThing, "", {{"ntp", {{"server", "delta"}}}});
  ASSERT_TRUE(Eventually([&] {
    auto v = platform.get("app", "/api/v1/device/ntp");
    return v && (*v)["server"] == "delta";
  }, 30s));
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    // The platform's change stream is served in rounds: repeat the change.
    platform.put("app", "/api/v1/device/ntp", {{"server", "local-" + std::to_string(++n)}});
    return responder.WaitFor([](auto& all) {
      for (auto& v : reportedNtp(all)) {
        if (v.rfind("local-", 0) == 0) return true;
      }
      return false;
    }, 500ms);
  }, 30s));

  // A message group's message reaches its topic at the broker.
  ipc::Client group(ipc::DefaultClientOptions(), base::Logger());
  ASSERT_TRUE(group.Connect({{"type", "plugin"}, {"connectionid", kID}, {"origin", "message-group:vyr-1:1"}}, 3s));
  ASSERT_TRUE(group.SendMsg(1, 1700000000000, {}, "vyr/thing-e2e/data", R"({"v":1})"));
  ASSERT_TRUE(responder.WaitFor([&](auto& all) { return count(all, "vyr/thing-e2e/data") >= 1; }));

  // A job runs once through the hub's command table, also when delivered twice.
  platform.put("app", "/api/v1/system/update", {{"updates", {"fw-2.0"}}});
  responder.QueueJob(kThing, "job-e2e", {{"name", "zentrel-software-upgrade-check"}, {"payload", Json::object()}});
  ASSERT_TRUE(responder.WaitFor([&](auto& all) { return count(all, prefix + "jobs/job-e2e/update") >= 1; }));
  auto update = Json::parse(responder.Received(prefix + "jobs/job-e2e/update")[0].payload);
  EXPECT_EQ(update["status"], "SUCCEEDED");
  EXPECT_EQ(update["statusDetails"], Json({{"data", R"({"data":{"updates":["fw-2.0"]}})"}}));
  responder.Redeliver(kThing, "job-e2e");
  ASSERT_TRUE(responder.WaitFor([&](auto& all) { return count(all, prefix + "jobs/job-e2e/update") >= 2; }));
  EXPECT_EQ(platform.requests("app", "/api/v1/system/update").size(), 1u);

  // The daemon's monitor shows the seven items of the connection.
  auto rec = monitorRecord();
  ASSERT_TRUE(rec.is_object()) << daemon.out();
  EXPECT_EQ(rec["Type"], "connection");
  ASSERT_EQ(rec["Items"].size(), 7u) << rec.dump();
  EXPECT_EQ(rec["Items"][0]["Name"], "connection state");
  EXPECT_EQ(rec["Items"][0]["StringData"], "connected");
  EXPECT_EQ(rec["Items"][4]["Name"], "D2C message queue");

  // Broker gone: messages land in the store's SQLite file, and reach the
  // broker in order once the runner has reconnected.
  ASSERT_EQ(configureStore({{"enable", true}, {"targetDiskName", "sdcard"}, {"desiredDiskCacheSizeMB", 10},
                            {"timeToLiveSec", 3600}, {"dropBehavior", "oldest"}}),
            200);
  ASSERT_TRUE(Eventually([] { return std::filesystem::exists(seam::path(std::string("/host/media/sdcard/zentrel_cloud_store/") + kID + ".db")); }, 20s));
  // The store has registered with the connection.
  ASSERT_TRUE(Eventually([&] {
    return vyrtest::slurp(dir / "aws-connection.log").find("start store message") != std::string::npos;
  }, 30s));
  broker.Stop();
  const long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long mid = 10; mid < 13; ++mid) {
    ASSERT_TRUE(group.SendMsg(mid, nowMs + mid, {}, "vyr/thing-e2e/data", "{\"v\":" + std::to_string(mid) + "}"));
  }
  ASSERT_TRUE(Eventually([] { return storedRows() == std::vector<long long>{10, 11, 12}; }, 60s))
      << vyrtest::slurp(dir / "aws-connection.log") << daemon.out();
  broker.Start();
  ASSERT_TRUE(responder.Connect());
  ASSERT_TRUE(responder.WaitFor([&](auto& all) {
    std::vector<std::string> seen;
    for (auto& p : all) {
      if (p.topic == "vyr/thing-e2e/data" && p.payload != R"({"v":1})") seen.push_back(p.payload);
    }
    return seen == std::vector<std::string>{R"({"v":10})", R"({"v":11})", R"({"v":12})"};
  }, 90s)) << vyrtest::slurp(dir / "aws-connection.log");
  EXPECT_TRUE(Eventually([] { return storedRows().empty(); }, 20s));
  group.Disconnect();
}

}  // namespace
