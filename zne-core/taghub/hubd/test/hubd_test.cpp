/*
 * Drives whole hubs over a real tag bus in a temporary root, with separate publisher processes and
 * a Redis server where the case needs them. The fixture builds a hub for one mode, runs it on its
 * own thread and stops it at teardown. Values arrive asynchronously, so the tests poll until a
 * condition holds before they compare details. Between them they cover the modes, the conversion
 * of published values, time stamp units, expiry and recovery after a bus or Redis restart.
 */
#include "zne-core/taghub/hubd/hubd.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"

namespace taghub::hubd {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Stops a started tool; its exit code.
int end(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Waiting also reaps the child, so no zombie process stays behind.
  return proc::Wait(pid);
}

std::string dxctl() { return (seam::testing::binDir() / "dxctl").string(); }

// Waits (generously) for a condition.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// Member order matters: the root is made first, so both clients are created under it, and it is
// destroyed last, after the clients and the hub.
class HubTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::unique_ptr<taglib::Tagf> client = std::move(*taglib::Tagf::NewClientProv("taghub", true));
  std::unique_ptr<taglib::Tagf> prov = std::move(*taglib::Tagf::NewClientProv("prov"));
  std::shared_ptr<Taghubd> hub;
  std::thread runner;

  // `beforeRun` sees the hub made and not yet running.
  void start(const std::string& mode, int64_t ttlMs = 60000, const std::function<void()>& beforeRun = {}) {
    auto h = NewTaghubd(mode, client.get());
    ASSERT_TRUE(h) << h.error().message();
    hub = *h;
    // Runs on the test's thread before the runner exists, so it sees the state NewTaghubd left
    // without racing Run.
    if (beforeRun) beforeRun();
    runner = std::thread([this, ttlMs] { hub->Run(ttlMs); });
  }
  void TearDown() override {
    // Stop lets Run return, which the join needs. The hub is null when its creation failed, and
    // the thread is no longer joinable when a test has joined it itself.
    if (hub) hub->Stop();
    if (runner.joinable()) runner.join();
  }
  // Repeated calls for one topic are fine: the result of NewTag is ignored, and only the publish
  // has to succeed.
  void publish(const std::string& topic, int type, const taglib::Value& v, uint64_t ts) {
    auto parts = *dx::BreakTopic(topic);
    (void)prov->NewTag(topic, type, 0);
    ASSERT_TRUE(prov->Publish(parts[0], parts[1], parts[2], &v, type, ts));
  }
};

TEST_F(HubTest, CacheModeKeepsTheBusTimeStampOfAnotherProcessesValue) {
  start("cache");
  auto spawned = proc::Spawn({dxctl(), "publish", "xp/src/temp", "int32", "-42", "--provide", "--ts", "1234567",
                              "--hold-ms", "-1"});
  ASSERT_TRUE(spawned);
  pid_t tool = *spawned;
  // The result is kept and checked only after the tool has ended, so a timeout does not leave the
  // publisher running.
  bool arrived = eventually([&] { return !hub->Read("xp/src/temp").Value.is_null(); });
  EXPECT_EQ(end(tool), 0);
  ASSERT_TRUE(arrived);
  auto h = hub->Read("xp/src/temp");
  EXPECT_EQ(h.Value, -42);
  // Cache mode does not scale stamps, so this small number comes back unchanged.
  EXPECT_EQ(h.AtMs, 1234567u);
  EXPECT_EQ(h.DataType, "int32");
  EXPECT_EQ(hub->Keys("xp", "src"), (std::vector<std::string>{"xp/src/temp"}));
  EXPECT_EQ(hub->ReadBySource("xp", "src").size(), 1u);
  EXPECT_EQ(hub->ReadType("xp/src/temp"), taglib::kInt32);
}

// A restarted bus (its folder removed and made again by a new publisher): the
// cache follows the values of the new bus, learns its new topics, and the
// change listeners hear them, with the same hub.
TEST_F(HubTest, CacheModeFollowsARestartedBus) {
  start("cache");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ch = hub->TagOnChangedListener(ctx, {"rb/src/t"});
  auto before = proc::Spawn({dxctl(), "publish", "rb/src/t", "int32", "1", "--provide", "--hold-ms", "-1"});
  ASSERT_TRUE(before);
  bool first = eventually([&] { return hub->Read("rb/src/t").Value == 1; });
  EXPECT_EQ(end(*before), 0);
  ASSERT_TRUE(first);
  // Empties the wake-ups caused by the first bus, so that the Receive at the end can only be
  // answered by a later change.
  while (ch->Receive(0ms)) {
  }

  std::filesystem::remove_all(root.at("/dev/shm/bv-dx"));
  auto after = proc::Spawn({dxctl(), "publish", "rb/src/t", "int32", "2", "--provide", "--hold-ms", "-1"});
  auto fresh = proc::Spawn({dxctl(), "publish", "rb/new/t", "int32", "3", "--provide", "--hold-ms", "-1"});
  ASSERT_TRUE(after && fresh);
  bool followed = eventually([&] { return hub->Read("rb/src/t").Value == 2 && hub->Read("rb/new/t").Value == 3; });
  EXPECT_EQ(end(*after), 0);
  EXPECT_EQ(end(*fresh), 0);
  EXPECT_TRUE(followed);
  EXPECT_EQ(hub->Keys("rb", "new"), (std::vector<std::string>{"rb/new/t"}));
  EXPECT_TRUE(ch->Receive(20s).has_value());
  cancel();
}

TEST_F(HubTest, DxModeReadsTheBusAndOtherModesSetNoCallback) {
  start("dx");
  publish("d/s/t", taglib::kDouble, taglib::NewValue(1.5), 77);
  auto h = hub->Read("d/s/t");
  EXPECT_EQ(h.Value, 1.5);
  EXPECT_EQ(h.AtMs, 77u);
  // Only the caching modes fill the lists behind Keys and ReadBySource; in this mode values are
  // read from the bus alone.
  EXPECT_TRUE(hub->Keys("d", "s").empty());
  EXPECT_TRUE(hub->ReadBySource("d", "s").empty());
  // A listener is woken by the change callback.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ch = hub->TagOnChangedListener(ctx, {"d/s/t"});
  // This mode makes no "+/+/+" subscription of its own, so the test subscribes the client for the
  // callback to fire.
  ASSERT_TRUE(client->Subscribe("d", "s", "t"));
  publish("d/s/t", taglib::kDouble, taglib::NewValue(2.5), 78);
  EXPECT_TRUE(ch->Receive(20s).has_value());
  cancel();
  // Ended by hand, before a second hub is built on the same client; TearDown then skips the join.
  hub->Stop();
  runner.join();

  // A mode outside the table reads the bus as well and leaves no callback of its own.
  auto other = NewTaghubd("other", client.get());
  ASSERT_TRUE(other);
  // The value is the one published above, still on the bus after the first hub stopped.
  EXPECT_EQ((*other)->Read("d/s/t").Value, 2.5);
}

TEST_F(HubTest, PublishTable) {
  start("dx");
  struct Case {
    const char* type;
    Json value;
    std::string error;          // "" for success
    std::function<void(const taglib::ReadResult&)> check;
  };
  // Integers out of range are clamped (300 to 255 for uint8, -1000 to -128 for int8), and "1e+06"
  // is no plain integer, so it gives 0. Refusals come from three places: the null check in
  // Publish, the type rule in Translate, and the tag library for an unknown type name.
  std::vector<Case> cases = {
      {"int", core::NumberText("42"), "", [](auto& r) { EXPECT_EQ(r.value.i, 42); EXPECT_EQ(r.type, 4); }},
      {"uint8", core::NumberText("300"), "", [](auto& r) { EXPECT_EQ(r.value.u, 255u); EXPECT_EQ(r.type, 5); }},
      {"int8", core::NumberText("-1000"), "", [](auto& r) { EXPECT_EQ(r.value.i, -128); }},
      {"int64", core::NumberText("1e+06"), "", [](auto& r) { EXPECT_EQ(r.value.i, 0); }},
      {"uint64", core::NumberText("18446744073709551615"), "",
       [](auto& r) { EXPECT_EQ(r.value.u, 18446744073709551615ULL); }},
      {"float", core::NumberText("0.1"), "", [](auto& r) { EXPECT_EQ(r.value.f, 0.1f); }},
      {"double", Json(2.25), "", [](auto& r) { EXPECT_EQ(r.value.d, 2.25); }},
      {"raw", "0aff", "", [](auto& r) { EXPECT_EQ(r.value.b, (std::vector<uint8_t>{0x0a, 0xff})); }},
      {"boolean", true, "", [](auto& r) { EXPECT_EQ(r.value.i, 1); }},
      {"string", "hi", "", [](auto& r) { EXPECT_EQ(r.value.s, "hi"); }},
      {"double", nullptr, "publish nil data", nullptr},
      {"nosuch", core::NumberText("1"), "EncodeDxValue fail", nullptr},
      {"string", core::NumberText("1"), "publish data does not fit type string", nullptr},
      {"boolean", core::NumberText("1"), "publish data does not fit type boolean", nullptr},
      {"int16", "12", "publish data does not fit type int16", nullptr},
      {"raw", true, "publish data does not fit type raw", nullptr},
      {"int32", Json::array({1}), "publish data does not fit type int32", nullptr},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case has its own tag, so no case can read a value left by another.
    std::string tag = "t" + std::to_string(n++);
    int code = dx::GetDataTypeIdByName(c.type);
    // An unknown type name gets a code above the highest known one, and no tag can be declared for
    // it.
    if (code <= taglib::kMaxTypeCode) {
      ASSERT_TRUE(prov->NewTag("pub/s/" + tag, code, 0));
    }
    dx::HubData d;
    d.Module = "pub";
    d.Source = "s";
    d.Name = tag;
    d.DataType = c.type;
    d.Value = c.value;
    // Any stamp but zero keeps Publish from using the clock; this mode does not scale it, so 5 is
    // read back.
    d.AtMs = 5;
    auto st = hub->Publish(d);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.type;
      EXPECT_EQ(st.error().message(), c.error) << c.type;
      continue;
    }
    ASSERT_TRUE(st) << c.type << ": " << st.error().message();
    auto r = client->ReadTag("pub/s/" + tag);
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(r->ts, 5u);
    c.check(*r);
  }
}

TEST_F(HubTest, PersistenceScoresInMicrosecondsAndSurvivesARedisRestart) {
  // Must be up before the hub is made, because creating a persistence hub fails without a server.
  testing::RedisServer redis(root.dir().string());
  // The 64-bit factor comes first because the product, 315,360,000,000 ms, does not fit a 32-bit
  // int. Ten years keeps the fixed 2023 stamps below from expiring.
  start("persistence", int64_t{10} * 365 * 24 * 3600 * 1000);  // nothing expires here
  publish("ps/s/ms", taglib::kInt16, taglib::NewValue(int16_t{1}), 1'700'000'000'000ULL);
  publish("ps/s/us", taglib::kInt16, taglib::NewValue(int16_t{2}), 1'700'000'000'000'001ULL);
  ASSERT_TRUE(eventually([&] { return redis.zrange("ps/s/ms").size() == 1 && redis.zrange("ps/s/us").size() == 1; }));
  // The first stamp was in milliseconds and is multiplied by 1000; the second was already in
  // microseconds and keeps its final 1.
  EXPECT_EQ(redis.zrange("ps/s/ms")[0].second, 1.7e15);
  EXPECT_EQ(redis.zrange("ps/s/us")[0].second, 1700000000000001.0);
  pb::Tag rec;
  ASSERT_TRUE(rec.ParseFromString(redis.zrange("ps/s/ms")[0].first));
  // The stored record and the cached reading carry the scaled stamp too, not only the score.
  EXPECT_EQ(rec.at_ms(), 1'700'000'000'000'000ULL);
  EXPECT_EQ(hub->Read("ps/s/ms").AtMs, 1'700'000'000'000'000ULL);

  redis.restart();
  // The first batch after the restart may meet the dead connection; later ones arrive.
  int16_t i = 10;
  // Each attempt publishes a new value with a later stamp, so there is always something to send
  // once the connection is back.
  EXPECT_TRUE(eventually([&] {
    publish("ps/s/after", taglib::kInt16, taglib::NewValue(i), 1'800'000'000'000'000ULL + i);
    ++i;
    std::this_thread::sleep_for(50ms);
    return !redis.zrange("ps/s/after").empty();
  }));
}

TEST_F(HubTest, PersistenceRemovesEntriesOlderThanTheTimeToLive) {
  testing::RedisServer redis(root.dir().string());
  // Scans every 600 ms at this test's time scale; the expiry is set by Run.
  start("persistence", 60000, [&] { EXPECT_EQ(hub->Expiry(), 0); });
  // Run sets the expiry on the other thread, so the test waits for it: 60000 ms become 60,000,000
  // µs.
  ASSERT_TRUE(eventually([&] { return hub->Expiry() == 60'000'000; }));
  uint64_t now = static_cast<uint64_t>(core::NowUs());
  // Stamped 120 s back against a 60 s time to live, so it is past the cut-off at the first scan
  // that finds it.
  publish("old/s/t", taglib::kInt32, taglib::NewValue(int32_t{1}), now - 120'000'000ULL);
  publish("new/s/t", taglib::kInt32, taglib::NewValue(int32_t{2}), now);
  ASSERT_TRUE(eventually([&] { return redis.zrange("new/s/t").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return redis.zrange("old/s/t").empty(); }));
  // Looked at after the old entry is gone, to show that expiry spares the recent one.
  EXPECT_EQ(redis.zrange("new/s/t").size(), 1u);
}

TEST(HubCreate, PersistenceWithoutRedisFails) {
  seam::testing::TempRoot root;
  ::setenv("TAG_REDIS_HOST", (root.dir() / "none.sock").c_str(), 1);
  // The variable points to a socket path in the fresh root where no server listens, so creation
  // has to return an error and no hub.
  auto h = NewTaghubd("persistence", nullptr);
  ::unsetenv("TAG_REDIS_HOST");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "taghubd create redis client failed");
}

}  // namespace
}  // namespace taghub::hubd
