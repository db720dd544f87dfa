// The plug-in "appman" against the application manager of the platform stand-in.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/apps/apps.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the plug-in against a simulated application manager and checks both what the caller gets
// back and what reaches the manager. A test gets a fresh environment and a newly started plug-in,
// scripts the manager's answers where it needs special ones, issues commands or direct calls, then
// looks at the recorded requests. Accepted upgrades go on in the background behind one
// process-wide flag, so a test waits for that flag to clear before it counts upgrade requests or
// expects another upgrade to be accepted.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.01));
using Env = plugintest::PlatformEnv;

class Appman : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::fresh();
    plugin = std::make_shared<apps::Plugin>(base::Context(), nullptr);
    ASSERT_TRUE(plugin->Start());
  }
  // The wait comes before Stop because an upgrade still on its way keeps the flag set, and the
  // next test's first upgrade would then be refused.
  void TearDown() override {
    waitIdle();
    ASSERT_TRUE(plugin->Stop(base::Context()));
  }
  static sim::testing::Platform& p() { return *Env::platform; }
  // Polls at most 500 times at 10 ms, about 5 s, and returns even if the flag is still set; a test
  // that depends on the end has to check the flag itself.
  static void waitIdle() {
    for (int i = 0; i < 500 && apps::UpgradeInProgress(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Takes the same route as a cloud command, so the result carries the command path's own codes.
  // The name must be one the plug-in handles, since an empty handler cannot be called.
  remote::CommandResult run(const std::string& name, const std::string& payload = {}) {
    return plugin->GetCommandHandler(name)("aws-1", name, payload);
  }
  std::shared_ptr<apps::Plugin> plugin;
};

TEST_F(Appman, CheckAsksTheApplicationManagerWithTheToken) {
  p().put("app", "/api/v1/system/update", {{"updates", {"fw-2.0"}}});
  auto r = run("zentrel-software-upgrade-check");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.response, R"({"data":{"updates":["fw-2.0"]}})");
  auto seen = p().requests("app", "/api/v1/system/update");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "scan=true&patches=false");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer test-token");

  // An empty 204 counts as success and comes back as 200 with an empty response.
  p().script({{"service", "app"}, {"path", "/api/v1/system/update"}, {"status", 204}, {"body", ""}, {"times", 1}});
  r = run("zentrel-software-upgrade-check");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.response, "");

  // A failure other than 401 is reported as 400 with the manager's text kept, so 503 "busy"
  // becomes 400 "busy". The script is used up by then, and the direct check after it succeeds.
  p().script({{"service", "app"}, {"path", "/api/v1/system/update"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
  r = run("zentrel-software-upgrade-check");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.response, "busy");
  EXPECT_EQ(plugin->upgradeCheck().code, 200);
}

TEST_F(Appman, RefusedTokenIsRenewedOnce) {
  p().script({{"service", "app"}, {"path", "/api/v1/system/update"}, {"status", 401}, {"body", "no"}, {"times", 1}});
  EXPECT_EQ(plugin->upgradeCheck().code, 200);
  EXPECT_EQ(p().requests("app", "/api/v1/system/update").size(), 2u);

  p().clearRequests();
  // Now the repeat is refused too. The count stays at 2, which shows that renewal does not loop,
  // and the 401 itself reaches the caller.
  p().script({{"service", "app"}, {"path", "/api/v1/system/update"}, {"status", 401}, {"body", "no"}, {"times", 2}});
  auto r = plugin->upgradeCheck();
  EXPECT_EQ(r.code, 401);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(p().requests("app", "/api/v1/system/update").size(), 2u);
}

TEST_F(Appman, OneUpgradeAtATime) {
  // The 400 ms delay keeps the first request open while the next two calls are made; without it
  // the flag could clear too early.
  p().script({{"service", "app"}, {"path", "/api/v1/system/upgrade"}, {"status", 0}, {"delayMs", 400}, {"times", 1}});
  const std::string payload = R"({"runInstallation":false,"downloadURL":"https://dl.example/fw.bin"})";
  auto first = run("zentrel-software-upgrade", payload);
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.response, R"({"data":"upgrade request accepted"})");
  EXPECT_TRUE(apps::UpgradeInProgress());
  // The command path answers the refusal with 400, the direct call below with 409; the text is the
  // same.
  auto second = run("zentrel-software-upgrade", payload);
  EXPECT_EQ(second.code, 400);
  EXPECT_EQ(second.response, "upgrade in progress");
  auto direct = plugin->UpgradeInstall(payload, false);
  EXPECT_EQ(direct.code, 409);
  EXPECT_EQ(direct.response, "upgrade in progress");

  waitIdle();
  EXPECT_FALSE(apps::UpgradeInProgress());
  auto seen = p().requests("app", "/api/v1/system/upgrade");
  // Three calls but one request: a refused upgrade never reaches the manager.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"mode":"file","url":"https://dl.example/fw.bin","allowReboot":true,"insecure":false})");
  EXPECT_EQ(run("zentrel-software-upgrade", payload).code, 200);
}

// A manager that accepts the upgrade request and never answers: the request
// ends at its stall limit (scaled) and the flag is cleared.
TEST_F(Appman, SilentManagerDoesNotKeepTheUpgradeInProgress) {
  seam::testing::Watchdog dog("an upgrade against a silent manager", 60s);
  // The answer is held for an hour, far beyond the 30 s the loop waits, so the flag can clear in
  // time only if the request gives up by itself.
  p().script({{"service", "app"}, {"path", "/api/v1/system/upgrade"}, {"status", 200}, {"delayMs", 3600000}});
  // The destructor also runs when an ASSERT leaves the body early, so the held answer is released
  // before TearDown waits.
  struct Release {
    ~Release() { p().releaseHeld(); }
  } release;
  const std::string payload = R"({"runInstallation":false,"downloadURL":"https://dl.example/fw.bin"})";
  ASSERT_EQ(run("zentrel-software-upgrade", payload).code, 200);
  EXPECT_TRUE(apps::UpgradeInProgress());
  auto t0 = std::chrono::steady_clock::now();
  while (apps::UpgradeInProgress() && std::chrono::steady_clock::now() - t0 < 30s) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(apps::UpgradeInProgress()) << "the upgrade request never ended";
}

TEST_F(Appman, PayloadErrors) {
  auto r = run("zentrel-software-upgrade", R"({"runInstallation":true})");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.response, "empty downloadURL");
  r = run("zentrel-software-upgrade", R"({"downloadURL":""})");
  EXPECT_EQ(r.response, "empty downloadURL");
  r = run("zentrel-software-upgrade", "not json");
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.response.find("invalid"), std::string::npos);
  // Valid JSON with a number where text belongs fails like text that does not decode.
  r = run("zentrel-software-upgrade", R"({"downloadURL":5})");
  EXPECT_EQ(r.code, 400);
  r = plugin->DoSoftwareUpgrade("aws-1", "zentrel-software-upgrade-now", "{}");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.response, "unknow command");
  EXPECT_FALSE(plugin->GetCommandHandler("twin-clear"));
  EXPECT_FALSE(apps::UpgradeInProgress());
}

TEST_F(Appman, CloudInsecureFlagNeedsTheLocalSetting) {
  const std::string payload = R"({"downloadURL":"https://dl.example/fw.bin"})";
  ASSERT_EQ(plugin->UpgradeInstall(payload, true).code, 200);
  waitIdle();
  std::string file = util::GetCloudSetting().ConfigFolderPath + "/appman.json";
  std::filesystem::create_directories(util::GetCloudSetting().ConfigFolderPath);
  std::ofstream(file) << R"({"allowInsecureDownload": true})";
  // The same plug-in object picks up the file without a restart, so the setting is not fixed at
  // Start.
  ASSERT_EQ(plugin->UpgradeInstall(payload, true).code, 200);
  waitIdle();
  // A value of another type allows nothing (and throws nothing).
  std::ofstream(file) << R"({"allowInsecureDownload": "yes"})";
  ASSERT_EQ(plugin->UpgradeInstall(payload, true).code, 200);
  waitIdle();
  std::filesystem::remove(file);
  auto seen = p().requests("app", "/api/v1/system/upgrade");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body, seen[0].body);
  EXPECT_EQ(seen[0].body, R"({"mode":"file","url":"https://dl.example/fw.bin","allowReboot":true,"insecure":false})");
  EXPECT_EQ(seen[1].body, R"({"mode":"file","url":"https://dl.example/fw.bin","allowReboot":true,"insecure":true})");
}

}  // namespace
