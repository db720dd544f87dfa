/*
 * Checks score formatting, client creation and the batched, monitoring and reconnecting behaviour
 * of the client against a real server. Where a server is used, the fixture comes before
 * NewRediser, because its constructor sets the socket path the client looks up. Start() then runs
 * on its own thread until the context is cancelled or Stop() is called, and that thread is joined
 * before the client goes away.
 */
#include "zne-core/taghub/dx/rediser.hpp"

#include <gtest/gtest.h>

#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"

namespace taghub::dx {
namespace {

using namespace std::chrono_literals;

TEST(TaghubRedis, ScoreBoundInExponentForm) {
  EXPECT_EQ(FormatScoreE(1.5e15), "1.5E+15");
  // All 16 digits must survive: rounding the mantissa would move the bound.
  EXPECT_EQ(FormatScoreE(1700000000123456.0), "1.700000000123456E+15");
  EXPECT_EQ(FormatScoreE(1), "1E+00");
}

TEST(TaghubRedis, NoServerGivesNoClient) {
  seam::testing::TempRoot root;
  ::setenv(kRedisHostEnv, (root.dir() / "none.sock").c_str(), 1);
  EXPECT_EQ(NewRediser(base::Context::Background()), nullptr);
  ::unsetenv(kRedisHostEnv);
  // With the variable unset the path falls back to the default inside the temporary root, where no
  // server listens either.
  EXPECT_EQ(RedisSocketPath(), root.at(kRedisDefaultSocket));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(NewRediser(ctx), nullptr);
}

// The monitor commands answer the server's error reply as their error.
TEST(TaghubRedis, MonitorCommandsReportAnErrorReply) {
  seam::testing::TempRoot root;
  testing::RedisServer redis(root.dir().string());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = NewRediser(ctx);
  ASSERT_NE(r, nullptr);
  std::thread run([&] { r->Start(); });
  // Succeeds while the server is still a master, so the failures below come from the role change
  // alone.
  ASSERT_TRUE(r->EnableMonitorCmd("mon:p/s/t", 3));
  // A replica refuses writes (its master need not be reachable).
  redis.cli({"REPLICAOF", "127.0.0.1", "1"});
  auto set = r->EnableMonitorCmd("mon:p/s/t", 4);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("READONLY")) << set.error().message();
  auto del = r->DisableMonitorCmd("mon:p/s/t");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().message().starts_with("READONLY")) << del.error().message();
  // The same delete works once the server is a master again, so an error reply does not spoil the
  // client.
  redis.cli({"REPLICAOF", "NO", "ONE"});
  EXPECT_TRUE(r->DisableMonitorCmd("mon:p/s/t"));
  // Start() must be told to end first, or join() would wait forever.
  cancel();
  run.join();
}

TEST(TaghubRedis, BatchesRecycleReconnectAndFlushOnStop) {
  seam::testing::TempRoot root;
  testing::RedisServer redis(root.dir().string());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = NewRediser(ctx);
  ASSERT_NE(r, nullptr);
  std::thread run([&] { r->Start(); });

  r->AppendAddCmd("a/b/c", "one", 1.0e15);
  r->AppendAddCmd("a/b/c", "two", 1.7e15);
  r->AppendAddCmd("x/y/z", "three", 5);
  r->ExecCmds();
  EXPECT_EQ(r->Queued(), 0u);
  auto keys = r->GetKeys("*/*/*");
  // Redis returns matching keys in no fixed order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b/c", "x/y/z"}));
  // The bound lies between the two scores: "one" at 1.0e15 is dropped, "two" at 1.7e15 stays.
  r->AppendRecycleCmd("a/b/c", 1.5e15);
  r->ExecCmds();
  auto set = redis.zrange("a/b/c");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].first, "two");
  EXPECT_EQ(set[0].second, 1.7e15);

  // Reads offered beside the writes.
  ASSERT_TRUE(r->AppendReadCmd({"a/b/c", "x/y/z"}));
  auto members = r->ExecReadCmds();
  ASSERT_TRUE(members);
  // Members come back in the order the keys were asked for, not sorted.
  EXPECT_EQ(*members, (std::vector<std::string>{"two", "three"}));

  // Keyspace notices on a connection of their own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notices;
  r->Subscribe("mon", [&](const std::string& topic, const std::string& ev) {
    std::lock_guard lk(mu);
    notices.push_back(topic + " " + ev);
    cv.notify_all();
  });
  ASSERT_TRUE(r->EnableMonitorCmd("mon:p/s/t", 3));
  {
    std::unique_lock lk(mu);
    // The predicate also covers a notice that arrived before the wait began.
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return !notices.empty(); }));
    if (!notices.empty()) {
      // The key mon:p/s/t is reported without its "mon:" prefix, followed by the event name.
      EXPECT_EQ(notices[0], "p/s/t set");
    }
  }

  // A server restart: the batch sent on the dead connection is lost, the
  // next one goes out on a new connection.
  redis.restart();
  r->AppendAddCmd("a/b/c", "lost-or-not", 1);
  r->ExecCmds();
  r->AppendAddCmd("a/b/c", "after", 2);
  r->ExecCmds();
  bool found = false;
  // Looks for "after" alone, since the earlier member may or may not have arrived.
  for (auto& [m, s] : redis.zrange("a/b/c")) found |= m == "after";
  EXPECT_TRUE(found);

  // What is queued when the client stops still goes out.
  r->AppendAddCmd("q/q/q", "last", 9);
  // No ExecCmds() comes before this, so only the stopping client can send the queued add.
  r->Stop();
  run.join();
  // Read after the join, when the final flush is over.
  EXPECT_EQ(redis.zrange("q/q/q").size(), 1u);
}

}  // namespace
}  // namespace taghub::dx
