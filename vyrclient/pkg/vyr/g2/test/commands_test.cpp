// Node Control commands against the platform stand-in and a stand-in of the
// daemon's own API; the managed metrics' write handlers.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"

#include "vyrclient/plugin/apps/apps.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "vyrclient/pkg/vyr/g2/testing/daemon_api.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;


class G2Commands : public ::testing::Test {
 protected:
  void SetUp() override { plugintest::PlatformEnv::fresh(); }
  void TearDown() override {
    // Release comes first: a route still held, for instance after a failed ASSERT ended the test
    // early, would keep its command task waiting until the 30 s below ran out.
    api.release();
    EXPECT_TRUE(g2device::WaitCommandTasks(30s));
    // Upgrades are waited for separately, up to 3000 x 10 ms = 30 s. One left running could make
    // the next test's OTA command answer 409.
    for (int i = 0; i < 3000 && apps::UpgradeInProgress(); ++i) std::this_thread::sleep_for(10ms);
  }
  static sim::testing::Platform& p() { return *plugintest::PlatformEnv::platform; }
  // Polls for up to 30 s until at least n requests for the path are recorded. It returns false on
  // timeout, so callers assert the result before indexing into the list.
  static bool waitRequests(std::string_view path, std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (p().requests("app", path).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  g2device::testing::DaemonAPI api;
};

// The command answers first and sends the request from a task behind it. At time scale 0.05 the 5
// s wait lasts 250 ms, so the answer must arrive in under 250 ms and the request no sooner than
// 250 ms after the start.
TEST_F(G2Commands, RebootAnswersAtOnceAndRebootsFiveSecondsLater) {
  // Taken before the call, so the command's own wait can't begin earlier than this and the lower
  // bound holds however slowly the threads are scheduled.
  std::int64_t before = nowMs();
  auto out = g2device::RebootCmd({"task-1", {}});
  std::int64_t answered = nowMs();
  EXPECT_EQ(out.TaskID, "task-1");
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "rebooting");
  EXPECT_EQ(out.Value, remoteagent::Value(true));
  EXPECT_LT(answered - before, 250);

  ASSERT_TRUE(waitRequests("/api/v1/system/reboot", 1));
  auto seen = p().requests("app", "/api/v1/system/reboot");
  EXPECT_GE(seen[0].atMs - before, 250);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(Json::parse(seen[0].body), Json({{"now", true}}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(seen[0].status, 200);
}

TEST_F(G2Commands, RebootRequestIsRepeatedOnceAfterAnyFailure) {
  p().script({{"service", "app"}, {"path", "/api/v1/system/reboot"}, {"status", 500}, {"body", "busy"}, {"times", 1}});
  (void)g2device::RebootCmd({"t", {}});
  ASSERT_TRUE(waitRequests("/api/v1/system/reboot", 2));
  // Two recorded requests alone would not rule out a third. Waiting for the task to end makes the
  // exact count below final.
  ASSERT_TRUE(g2device::WaitCommandTasks(30s));
  auto seen = p().requests("app", "/api/v1/system/reboot");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, 200);

  // Two failures: logged, nothing more is tried.
  p().clearRequests();
  // Both attempts are refused this time, with 401 instead of 500, so the repeat does not depend on
  // the kind of error status.
  p().script({{"service", "app"}, {"path", "/api/v1/system/reboot"}, {"status", 401}, {"body", "no"}, {"times", 2}});
  (void)g2device::RebootCmd({"t", {}});
  ASSERT_TRUE(g2device::WaitCommandTasks(30s));
  EXPECT_EQ(p().requests("app", "/api/v1/system/reboot").size(), 2u);
}

TEST_F(G2Commands, DeleteIsAnsweredWhileTheResetRouteHangs) {
  // The hold has to be in place before the command runs, or the task could finish before the test
  // sees it pending.
  api.hold("/vyr/reset");
  auto out = g2device::DeleteCmd({"task-9", std::string("ignored")});
  EXPECT_EQ(out.TaskID, "task-9");
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "success");
  EXPECT_EQ(out.Value, remoteagent::Value(true));
  ASSERT_TRUE(api.waitCalls("/vyr/reset", 1, 30s));
  // A zero timeout makes this a plain check. False means the task is unfinished, which proves the
  // answer above did not wait for the daemon.
  EXPECT_FALSE(g2device::WaitCommandTasks(0ms));  // still waiting on the held route
  api.release();
  EXPECT_TRUE(g2device::WaitCommandTasks(30s));
  auto calls = api.calls("/vyr/reset");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].body, "");

  // A failing reset route changes nothing in the answer.
  api.answer("/vyr/reset", 500, R"({"error":{"code":500,"message":"boom"}})");
  EXPECT_EQ(g2device::DeleteCmd({"t", {}}).Status, "success");
  // Recorded calls add up over the test, so the second delete is seen as a total of 2.
  EXPECT_TRUE(api.waitCalls("/vyr/reset", 2, 30s));
}

// A real boolean is needed to switch the group. The text "true", the number 1 and a missing value
// are not converted: they give 400 and an empty value.
TEST_F(G2Commands, PublishSystemMetricSwitchesTheDashboardGroup) {
  struct Row {
    remoteagent::Value value;
    int code;
    std::string status;
    remoteagent::Value out;
  };
  const std::vector<Row> rows{
      {true, 200, "Telemetry monitor started successfully", true},
      {false, 200, "Telemetry monitor stopped successfully", false},
      {std::string("true"), 400, "Invalid enable flag", {}},
      {std::int32_t{1}, 400, "Invalid enable flag", {}},
      {std::monostate{}, 400, "Invalid enable flag", {}},
  };
  // Counts the accepted rows. It goes to 1 for true and 2 for false, then stays at 2 through the
  // three refused rows.
  std::size_t sent = 0;
  for (const auto& r : rows) {
    auto out = g2device::PublishSystemMetric({"task-3", r.value, "{}"});
    EXPECT_EQ(out.TaskID, "task-3");
    EXPECT_EQ(out.Code, r.code) << r.status;
    EXPECT_EQ(out.Status, r.status);
    EXPECT_EQ(out.Value, r.out) << r.status;
    EXPECT_EQ(out.Data, "");
    // Refused rows made no call to inspect, and std::get<bool> below would throw on their values.
    if (r.code != 200) continue;
    auto calls = api.calls("/vyr/dashboard");
    // Read straight after the answer with no wait: unlike reboot and delete, this command must
    // finish its daemon call before it returns.
    ASSERT_EQ(calls.size(), ++sent);
    auto body = Json::parse(calls.back().body);
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    const Json& g = body[0];
    EXPECT_EQ(g["enable"], std::get<bool>(r.value));
    EXPECT_EQ(g["id"], 3);
    EXPECT_EQ(g["outputTopic"], "vyr/$deviceid$/dashboard");
    // Fixed indexes here and in the network tags pin the order of the entries as well as their
    // content.
    EXPECT_EQ(g["properties"][1], Json({{"key", "vyrType"}, {"value", "on-premise"}}));
    EXPECT_EQ(g["tags"]["system"]["network"][6], "wifi1NetworkRx");
    EXPECT_EQ(g["tags"]["system"]["storage"].size(), 3u);
    EXPECT_EQ(g["sendOutThreshold"]["sizeIdleTimer"], Json({{"enable", true}, {"time", 10}}));
    EXPECT_EQ(g["pollingInterval"], 10);
  }
  // Called without a path, so a refused flag that reached some other daemon route would be counted
  // too.
  EXPECT_EQ(api.calls().size(), sent);  // refused flags send nothing
}

TEST_F(G2Commands, PublishSystemMetricReportsAFailedDashboardCall) {
  const std::string body = R"({"error":{"code":100,"message":"empty topic"}})";
  api.answer("/vyr/dashboard", 417, body);
  auto out = g2device::PublishSystemMetric({"t", true, "{}"});
  EXPECT_EQ(out.Code, 500);
  // The daemon's body is passed on word for word after "msg:", as raw JSON; the inner message
  // "empty topic" is not picked out.
  EXPECT_EQ(out.Status, "Failed to update dashboard: code:417, msg:" + body);
  EXPECT_EQ(out.Value, remoteagent::Value());
  // Nothing reaches the platform: the route is the daemon's own.
  EXPECT_TRUE(p().requests("app", "/api/v1/vyr").empty());
}

TEST_F(G2Commands, OtaStartsOneUpgradeAtATime) {
  // Valid JSON without a url is refused with 400. This must not mark an upgrade as running, or the
  // t2 command below would get 409.
  auto out = g2device::OTAupdate({"t1", {}, R"({"version":"2"})"});
  EXPECT_EQ(out.Code, 400);
  EXPECT_EQ(out.Status, "empty downloadURL");
  EXPECT_EQ(out.Value, remoteagent::Value(false));
  EXPECT_EQ(out.Data, "empty downloadURL");

  // The platform holds the first upgrade request; a second command meanwhile is refused.
  p().script({{"service", "app"}, {"path", "/api/v1/system/upgrade"}, {"delayMs", 5000}, {"times", 1}});
  // Code 200 means the upgrade was accepted, not finished: the platform's reply is still being
  // delayed at this point.
  out = g2device::OTAupdate({"t2", {}, R"({"url":"https://files.example/fw.bin"})"});
  EXPECT_EQ(out.TaskID, "t2");
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Status, "OTA update accepted successfully");
  EXPECT_EQ(out.Value, remoteagent::Value(true));
  // A different url is used on purpose: the refusal depends on an upgrade being under way, not on
  // the same file being asked for twice.
  out = g2device::OTAupdate({"t3", {}, R"({"url":"https://files.example/fw2.bin"})"});
  EXPECT_EQ(out.Code, 409);
  EXPECT_EQ(out.Status, "upgrade in progress");
  EXPECT_EQ(out.Value, remoteagent::Value(false));
  EXPECT_EQ(out.Data, "upgrade in progress");

  // The upgrade request may go out after the command has answered, so it is awaited before seen[0]
  // is read.
  ASSERT_TRUE(waitRequests("/api/v1/system/upgrade", 1));
  auto seen = p().requests("app", "/api/v1/system/upgrade");
  ASSERT_EQ(seen.size(), 1u);
  auto body = Json::parse(seen[0].body);
  EXPECT_EQ(body["url"], "https://files.example/fw.bin");
  EXPECT_EQ(body["mode"], "file");
  EXPECT_EQ(body["insecure"], false);  // the download is verified unless appman's setting allows otherwise
  // The delayed reply has to come in before the flag clears. The loop is bounded at 30 s, so a
  // flag that stays set fails the check below instead of hanging.
  for (int i = 0; i < 3000 && apps::UpgradeInProgress(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(apps::UpgradeInProgress());
}

// Three of the six metrics take their starting value from the platform list passed in. The two
// cellular debug metrics and httpsEnable are not in that list and start at true, 600 and true.
TEST(G2Managed, SixMetricsWithPlatformInitialValuesAndWriteHandlers) {
  std::vector<std::vector<remoteagent::ReportedMetric>> sends;
  // Records what is published and then reports failure, so the handler checks below also show that
  // a failed send does not change what a write returns.
  auto send = [&sends](const std::vector<remoteagent::ReportedMetric>& m) -> base::Status {
    sends.push_back(m);
    return base::fail("service not initialized");  // ignored
  };
  std::vector<g2device::Metric> platform{
      {"services/sshserver/port", "int32", std::int32_t{2200}},
      {"services/sshserver/enable", "boolean", false},
      {"services/httpserver/httpsPort", "int32", std::int32_t{8443}},
  };
  auto managed = g2device::ManagedMetrics(platform, send);
  ASSERT_EQ(managed.size(), 6u);
  const std::vector<std::tuple<std::string, std::string, remoteagent::Value>> want{
      {"telemetryGroup/cellularPerformanceDebug/enabled", "boolean", true},
      {"telemetryGroup/cellularPerformanceDebug/interval", "int32", std::int32_t{600}},
      {"services/sshserver/port", "int32", std::int32_t{2200}},
      {"services/sshserver/enable", "boolean", false},
      {"services/httpserver/httpsPort", "int32", std::int32_t{8443}},
      {"services/httpserver/httpsEnable", "boolean", true},
  };
  // Entries are compared by position, so the order of the managed list is fixed here along with
  // its content.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, type, value] = want[i];
    EXPECT_EQ(managed[i].Name, name);
    EXPECT_EQ(managed[i].Type, type);
    EXPECT_EQ(managed[i].Value, value) << name;
    EXPECT_TRUE(g2device::IsManaged(name));
    // A write publishes the new value under the metric's own name and type.
    remoteagent::Value written = type == "boolean" ? remoteagent::Value(true) : remoteagent::Value(std::int32_t{2222});
    // The handler returns the written value and publishes before returning, so the i-th write must
    // leave exactly i + 1 sends, with one metric in the newest.
    EXPECT_EQ(managed[i].Handler(written), written);
    ASSERT_EQ(sends.size(), i + 1);
    ASSERT_EQ(sends[i].size(), 1u);
    EXPECT_EQ(sends[i][0].Name, name);
    EXPECT_EQ(sends[i][0].Type, type);
    EXPECT_EQ(sends[i][0].Value, written);
  }
  // A near miss of the managed httpsPort: the full name has to match, not just its group.
  EXPECT_FALSE(g2device::IsManaged("services/httpserver/httpPort"));
  EXPECT_FALSE(g2device::IsManaged("remoteConnect/services/ssh/enable"));
}

}  // namespace
