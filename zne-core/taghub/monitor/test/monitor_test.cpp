#include "zne-core/taghub/monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::monitor {
namespace {

TEST(TaghubMonitorDB, AddDelAndInit) {
  MonitorDB db;
  MonitorTable t;
  t.timeToLive = 0;
  t.watchList["a/b/c"].watcher = {{"$tagstream-1", 0}};
  t.watchList["a/b/d"].watcher = {{"$tagstream-2", 0}, {"user", 0}};
  db.Init(t, {kStreamPrefix});
  auto got = db.Get();
  EXPECT_EQ(got.timeToLive, 60);
  ASSERT_EQ(got.watchList.size(), 1u);
  EXPECT_EQ(got.watchList["a/b/d"].watcher.size(), 1u);
  EXPECT_EQ(*db.Add("u2", "a/b/d", 10000, 0), 2);
  EXPECT_EQ(*db.Del("user", "a/b/d"), 1);
  EXPECT_EQ(db.Del("user", "a/b/d").error().message(), "Cannot remove monitor because UserId(user) not exists");
  EXPECT_EQ(db.Del("u2", "x/y/z").error().message(), "Cannot remove monitor because Key(x/y/z) not exists");
  EXPECT_EQ(*db.Del("__super__", "a/b/d"), 0);
  EXPECT_TRUE(db.Get().watchList.empty());
  EXPECT_EQ(db.Add("", "t", 0, 0).error().message(), "key or id not allowed empty");
  auto m = db.Migrate(R"({"p/s/t": {"intervalMs": 5, "watcher": {"x": 0}}})");
  EXPECT_EQ(m.mode, "dx");
  EXPECT_EQ(m.watchList["p/s/t"].intervalMs, 5);
}

}  // namespace
}  // namespace taghub::monitor
