// The running daemon against a platform that misbehaves on the wire (its
// application API replaced by a peer that answers huge, endless, silent or
// broken): the routes and commands that read platform answers end with a
// reason, the daemon's memory stays bounded, and its stop ends the calls in
// flight.
#include <future>

#include <nlohmann/json.hpp>

#include "sim/badpeer/badpeer.hpp"
#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

using namespace vyrtest;
using Clock = std::chrono::steady_clock;
using Peer = sim::testing::BadPeer;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

Reply get(const std::string& path) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = 60s;
  auto r = httpc::request("GET", "http://unix" + path, {}, {}, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

class DaemonPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "vyrclient", 1);
    setenv("SECRET_ACCESS_KEY", "t", 1);
    platform.setToken("vyrclient", "t");
    // The application API is the peer; every other service the stand-in.
    std::string origins = "http://127.0.0.1:59000=" + peer.origin() + "," + platform.origins();
    daemon = std::make_unique<Proc>(root, std::vector<std::string>{"daemon"},
                                    std::vector<std::string>{"VYR_ORIGINS=" + origins});
    ASSERT_TRUE(daemon->waitForOutput("all started", 60s)) << daemon->out() << daemon->err();
  }
  void TearDown() override {
    // pid() is -1 once the test waited the daemon out: nothing to signal then.
    if (!daemon || daemon->pid() <= 0 || !daemon->running()) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
  }
  // The daemon's peak memory since the last reset, in MiB above `base`.
  double peakMiB() const { return sim::testing::peakRssKiB(daemon->pid()) / 1024.0; }

  // Time scaled by a half: the platform calls' 60 s limits are 30 s, longer
  // than any test here waits, so only the bounds under test end a call.
  seam::testing::TempRoot root{0.5};
  sim::testing::Platform platform;
  Peer peer;
  std::unique_ptr<Proc> daemon;
};

TEST_F(DaemonPlatform, HugeAndEndlessAnswersLeaveTheMemoryBounded) {
  seam::testing::Watchdog dog("routes against huge platform answers", 120s);
  // Bounded by the peer too, so that a daemon without a bound ends as well.
  peer.on("/api/v1/device/general", {.kind = Peer::Kind::Endless, .bytes = 512u << 20});
  // 200,000 modules: about 14 MiB of JSON.
  std::string modules = R"({"data":[)";
  for (int i = 0; i < 200000; ++i)
    modules += (i ? "," : "") + nlohmann::json{{"name", "m" + std::to_string(i)}, {"version", "1.0"},
                                                {"status", "running"}}.dump();
  modules += "]}";
  peer.on("/api/v1/system/modules", {.kind = Peer::Kind::Answer, .status = 200, .body = modules});

  sim::testing::resetPeakRss(daemon->pid());
  const double before = peakMiB();
  auto t0 = Clock::now();
  auto general = get("/api/v1/vyr/general");
  EXPECT_EQ(general.status, 400) << general.body.substr(0, 300);
  EXPECT_NE(general.body.find("answer larger than 4 MiB"), std::string::npos) << general.body.substr(0, 300);

  auto apps = get("/api/v1/vyr/apps");
  EXPECT_EQ(apps.status, 200) << apps.body.substr(0, 300);
  auto list = nlohmann::json::parse(apps.body, nullptr, false);
  ASSERT_TRUE(list.is_object()) << apps.body.substr(0, 300);
  // Only the daemon's own entry: the platform's list was refused.
  EXPECT_EQ(list["data"].size(), 1u) << apps.body.substr(0, 300);
  EXPECT_TRUE(list["data"].contains("vyrclient"));
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_LT(peakMiB() - before, 100.0) << "MiB over the peak before";
  EXPECT_NE(daemon->out().find("failed to get modules info"), std::string::npos);
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonPlatform, StopEndsPendingPlatformCalls) {
  seam::testing::Watchdog dog("the daemon's stop during silent platform calls", 120s);
  peer.on("/api/v1/system/reboot", {.kind = Peer::Kind::Silent});
  peer.on("/api/v1/tags/slow", {.kind = Peer::Kind::Silent});
  remote::testing::ConnectionDouble conn("vyr-1");
  ASSERT_TRUE(conn.Connect());
  auto reboot = conn.client().DirectCmd("system-reboot", "");
  ASSERT_TRUE(reboot);
  EXPECT_EQ(reboot->payload(), "rebooting");
  // A pass-through call that the platform never answers, on a connection of its own.
  auto pending = std::async(std::launch::async, [] {
    remote::testing::ConnectionDouble other("vyr-2");
    if (!other.Connect()) return std::string("no connection");
    auto r = other.client().DirectCmd("zentrel-api-v1", R"({"path":"/tags/slow","method":"GET"})");
    return r ? std::to_string(r->statecode()) + " " + r->payload() : r.error().message();
  });
  ASSERT_TRUE(remote::testing::Eventually(
      [&] { return peer.requests("/api/v1/system/reboot") == 1 && peer.requests("/api/v1/tags/slow") == 1; }, 30s));

  auto t0 = Clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err().substr(0, 4000);
  // It waited for the peer to let go before (never, here).
  EXPECT_LT(Clock::now() - t0, 8s);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(pending.get().starts_with("200")) << "the pending call got an answer";
}

}  // namespace
