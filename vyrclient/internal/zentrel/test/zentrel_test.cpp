/*
 * Runs the zentrel calls against live peers in the test process. The Loopback tests start a remote
 * manager holding one plug-in, whose routes answer with fixed data, an error or a stored twin
 * record. The other tests use a simulated platform that serves app manager records, can be
 * scripted to refuse or stall, and keeps the requests it got for counting. Each fixture declares
 * its temp root first, so the root is built before the other members and destroyed after them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A twin settings record as the loopback helpers see it.
struct TwinSetting {
  std::string connectionID;
  bool enable = true;
  std::string name;
};
void to_json(Json& j, const TwinSetting& s) { j = {{"connectionID", s.connectionID}, {"enable", s.enable}, {"name", s.name}}; }
// A missing key gives the default named here, so an absent "enable" reads as false although the
// struct starts at true. A key that is present with the wrong type makes value() throw, which the
// decode failure case below relies on.
void from_json(const Json& j, TwinSetting& s) {
  s.connectionID = j.value("connectionID", "");
  s.enable = j.value("enable", false);
  s.name = j.value("name", "");
}

// A plug-in whose routes answer the loopback calls.
class EchoPlugin : public remote::Plugin {
 public:
  base::Status DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "echo"; }
  base::Status RestartConnection(const std::string&) override { return {}; }
  base::Status Start() override { return {}; }
  base::Status Stop(base::Context) override { return {}; }
  base::Status InitAPIs(server::Router& router) override {
    auto g = router.group(util::GetCloudSetting().PluginAPIPrefix);
    // Echoes the connection header inside an array, so one answer shows both that the header
    // arrived and that a value other than a string comes back as JSON text.
    g.get("/messages", [](server::Request& req, server::Response& res) {
      res.data(200, nlohmann::json::array({req.header("connectionid"), 1}));
    });
    // Succeeds without a "data" member, which callers must see as 200 with an empty text.
    g.get("/nodata", [](server::Request&, server::Response& res) { res.json(200, {{"x", 1}}); });
    g.get("/bad", [](server::Request&, server::Response&) { throw server::HttpError(400, "bad thing"); });
    // Parses the stored text on each GET, so a record put there by a PUT or by the test itself is
    // served next. While it is empty, the default record named "t" is served.
    g.get("/devicedb", [this](server::Request& req, server::Response& res) {
      std::lock_guard lk(mu);
      res.data(200, nlohmann::json::parse(stored.empty() ? R"({"connectionID":"c1","enable":true,"name":"t"})" : stored));
    });
    g.put("/devicedb", [this](server::Request& req, server::Response& res) {
      std::lock_guard lk(mu);
      stored = req.body;
      res.data(200, "ok");
    });
    return {};
  }
  std::mutex mu;
  std::string stored;
};

class Loopback : public ::testing::Test {
 protected:
  // Called by the tests rather than from SetUp, so that a test can first make calls while no
  // daemon is listening. The factory hands out the fixture's own plug-in, which lets the test
  // inspect what a route stored.
  void start() {
    hub = remote::Manager();
    hub->AddPlugin("echo", [p = plugin](base::Context, remote::RemoteWorker*) { return p; });
    hub->Start(remote::ReadyFile());
  }
  void TearDown() override {
    // The hub is null in a test that never called start().
    if (hub) hub->Stop();
  }
  seam::testing::TempRoot root{1.0};
  std::shared_ptr<EchoPlugin> plugin = std::make_shared<EchoPlugin>();
  std::unique_ptr<remote::Worker> hub;
};

TEST_F(Loopback, CallsReachTheRunningDaemonsRoutes) {
  // Nothing listens on the socket yet, so this 400 is made by the client side and has no body,
  // unlike the 400 from "/bad" further down.
  auto before = zentrel::PluginReq("c1", "GET", "/messages", "");
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, "");
  EXPECT_TRUE(before.err);

  start();
  auto msgs = zentrel::PluginReq("c1", "GET", "/messages", "");
  EXPECT_EQ(msgs.status, 200);
  EXPECT_FALSE(msgs.err);
  EXPECT_EQ(msgs.body, R"(["c1",1])");

  auto nodata = zentrel::PluginReq("c1", "GET", "/nodata", "");
  EXPECT_EQ(nodata.status, 200);
  EXPECT_EQ(nodata.body, "");

  auto bad = zentrel::PluginReq("c1", "GET", "/bad", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":{"code":400,"message":"bad thing"}})");
  ASSERT_TRUE(bad.err);
  // Outside 2xx the body is passed on whole, so the error text is the code followed by the same
  // JSON that the caller finds in the body.
  EXPECT_EQ(bad.err->message(), "code:400, msg:" + bad.body);

  auto services = zentrel::RemoteReq("GET", "/services", "");
  EXPECT_EQ(services.status, 200) << services.body;
  auto missing = zentrel::Req("GET", "/no/such/route", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.err);

  auto [s, err] = zentrel::GetProperties<TwinSetting>("c1");
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(s.name, "t");
  // The "devicedb" route does not look at the connection header, so another ID is answered just
  // the same.
  auto [none, derr] = zentrel::GetProperties<TwinSetting>("c1x");
  ASSERT_TRUE(derr);
  // A string where a bool belongs: the GET itself succeeds and only the conversion throws, so the
  // error must carry the decode prefix and not the "failed" one.
  plugin->stored = R"({"connectionID":"c1","enable":"yes"})";
  auto [partial, perr] = zentrel::GetProperties<TwinSetting>("c1");
  ASSERT_FALSE(perr);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // library's own wording open.
  EXPECT_EQ(perr.error().message().rfind("get twin setting, decode messages failed, error:", 0), 0u);
  s.name = "renamed";
  // The record read above holds "c1" and true. The arguments "c9" and false must replace both,
  // while the name set by the test is kept.
  ASSERT_TRUE(zentrel::UpdateTwinSetting("c9", s, false));
  auto sent = nlohmann::json::parse(plugin->stored);
  EXPECT_EQ(sent["connectionID"], "c9");
  EXPECT_EQ(sent["enable"], false);
  EXPECT_EQ(sent["name"], "renamed");
}

// The hub is not started here, so both calls fail at the socket and show the prefix that each adds
// to the underlying error.
TEST_F(Loopback, TwinSettingErrorsAreWrapped) {
  auto [s, err] = zentrel::GetProperties<TwinSetting>("c1");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("get twin setting failed, error:", 0), 0u);
  auto up = zentrel::UpdateTwinSetting("c1", TwinSetting{}, true);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message().rfind("set twin setting failed, error:", 0), 0u);
}

class AppManager : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{1.0};
  sim::testing::Platform platform;
};

TEST_F(AppManager, RetriesOnceAfter401WithANewToken) {
  platform.put("app", "/api/v1/device/gps", {{"lat", 1.5}});
  util::GetCloudSetting().APIToken.set(platform.token("vyrclient"));
  auto ok = zentrel::HTTPRequest("GET", "/device/gps", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"lat":1.5})");

  // Taken before the refusals, so that the later comparison counts only token requests caused by
  // the 401.
  auto asked = platform.requests("auth").size();
  // Two refusals cover the first send and its repeat. The second 401 must then be returned as the
  // result, with one new token request and no third send.
  platform.script({{"service", "app"}, {"status", 401}, {"body", "expired"}, {"times", 2}});
  auto r = zentrel::HTTPRequest("GET", "/device/gps", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "expired");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "code:401, msg:expired");
  EXPECT_EQ(platform.requests("auth").size(), asked + 1);
  auto calls = platform.requests("app", "/api/v1/device/gps");
  // One call that succeeded plus two that were refused make three; index 2 is the repeated send,
  // which must carry the same content type.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].header("content-type"), "application/json");
}

// Differs from AppManager in the factor given to the temp root: at 0.02 the 30 s stall limit
// becomes 0.6 s, so the test need not wait for the real one.
class SilentAppManager : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{0.02};
  sim::testing::Platform platform;
};

// A manager that accepts and never answers: the call ends at its stall limit
// (30 s, scaled here) with an error instead of holding its caller (a report).
TEST_F(SilentAppManager, CallEndsAtItsLimit) {
  using namespace std::chrono_literals;
  seam::testing::Watchdog dog("a call to a silent application manager", 60s);
  util::GetCloudSetting().APIToken.set(platform.token("vyrclient"));
  // The answer is delayed by 3600000 ms, one hour, so within the test's time only the call's own
  // limit can end it.
  platform.script({{"service", "app"}, {"path", "/api/v1/system/services/sshserver"}, {"status", 200},
                   {"delayMs", 3600000}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = zentrel::HTTPRequest("GET", "/system/services/sshserver", "");
  // 20 s is less than the unscaled 30 s limit, so passing also shows that the scaling was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(r.err);
  platform.releaseHeld();
}

TEST_F(AppManager, DeviceFactsReadTheRecordAfresh) {
  util::GetCloudSetting().APIToken.set(platform.token("vyrclient"));
  platform.put("app", "/api/v1/device/general", {{"hostName", "gw1"}, {"modelName", "M"}, {"firmwareVersion", "2.0"}});
  std::string logFile = (root.dir() / "plain.log").string();
  int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  base::plainlog::toFd(fd, false);
  EXPECT_EQ(zentrel::GetSystemHostname(), "gw1");
  EXPECT_EQ(zentrel::GetSystemModelName(), "M");
  EXPECT_EQ(zentrel::GetFirmwareVersion(), "2.0");
  // The record has no serial number. That gives an empty string but counts as no error, so nothing
  // is logged for it.
  EXPECT_EQ(zentrel::GetSerialNumber(), "");
  // Four getters make four requests: no record is kept between them.
  EXPECT_EQ(platform.requests("app", "/api/v1/device/general").size(), 4u);
  // With the platform gone the same getter fails for real, and this is the failure that must reach
  // the log.
  platform.stop();
  EXPECT_EQ(zentrel::GetSerialNumber(), "");
  // The log is pointed away from the descriptor before it is closed, so that no later line is
  // written to a closed one.
  base::plainlog::toStderr();
  ::close(fd);
  std::ifstream f(logFile);
  std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(log.rfind("get system serial number error:", 0), 0u) << log;
  // Exactly one line: the failed request wrote it, and the earlier missing member wrote none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
