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

#include "zne-core/taghub/routekit/test/api_client.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::monitor {
namespace {

class MonitorApi : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string sock = root.mkdirs("/run/zne/taghub") + "/m.sock";
  std::unique_ptr<taglib::Tagf> tagf = std::move(*taglib::Tagf::NewClientProv("taghub", true));
  std::shared_ptr<providers::Providers> prov = std::make_shared<providers::Providers>(tagf.get());
  std::unique_ptr<routekit::Routekit> kit;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<Monitor> mon;

  void SetUp() override {
    server::Router router;
    kit = routekit::BuildWithRouter(router, "/api/v1");
    mon = Monitor::New(prov->GetSystemTagsDB(), prov->Virtual(), prov->Fieldbus(), tagf.get());
    ASSERT_NE(mon, nullptr);
    kit->Register("monitor", mon);
    srv = std::make_unique<server::Server>(router);
    ASSERT_TRUE(srv->start({.unixSocket = sock}));
  }
  void TearDown() override {
    srv->shutdown();
    mon.reset();
  }
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::CallApi(sock, method, target, body);
  }
  Json config() { return Json::parse(std::ifstream(root.at(kConfigFile))); }
};

TEST_F(MonitorApi, FirstStartWatchListsAndWebMonitored) {
  EXPECT_EQ(core::Marshal(config()), R"({"mode":"dx","timeToLive":60,"watchList":{}})");
  EXPECT_EQ(Json::parse(std::ifstream(root.at(kWebMonitFile))), Json::object());
  const char* list = R"("list":{"p":{"s":["a","b"]}})";
  ASSERT_EQ(call("POST", "tags/monitor/enable", std::string(R"({"id":"u1",)") + list + "}").first, 200);
  ASSERT_EQ(call("POST", "tags/monitor/enable", std::string(R"({"id":"u2",)") + list + "}").first, 200);
  ASSERT_EQ(call("POST", "tags/monitor/enable", R"({"id":"x-tagstream-1","list":{"q":{"s":["c"]}}})").first, 200);
  auto [st, j] = call("GET", "tags/monitor/enable");
  EXPECT_EQ(core::Marshal(j), R"({"data":{"p":{"s":["a","b"]}}})");  // a tagstream id is not listed
  ASSERT_EQ(call("POST", "tags/monitor/disable", std::string(R"({"id":"u1",)") + list + "}").first, 200);
  EXPECT_EQ(config()["watchList"]["p/s/a"]["watcher"], (Json{{"u2", 0}}));
  std::tie(st, j) = call("POST", "tags/monitor/disable", std::string(R"({"id":"nobody",)") + list + "}");
  EXPECT_EQ(st, 200);  // only logged
  ASSERT_EQ(call("POST", "tags/monitor/disable", R"({"id":"__super__","list":{"p":{"s":["a"]}}})").first, 200);
  EXPECT_FALSE(config()["watchList"].contains("p/s/a"));
  EXPECT_TRUE(config()["watchList"].contains("p/s/b"));
  EXPECT_EQ(call("POST", "tags/monitor/enable", R"({"list":{}})").first, 400);
  EXPECT_EQ(call("POST", "tags/monitor/enable", R"({"id":"u"})").first, 400);

  std::tie(st, j) = call("PUT", "tags/_/monitored", R"({"system":{"cpu":["load"]},"other":{"s":["t"]}})");
  EXPECT_EQ(st, 200);
  EXPECT_TRUE(config()["watchList"]["system/cpu/load"]["watcher"].contains("__Monitord"));
  EXPECT_FALSE(config()["watchList"].contains("other/s/t"));
  std::tie(st, j) = call("DELETE", "tags/_/monitored", R"({"system":{"cpu":["load"]}})");
  EXPECT_EQ(core::Marshal(j), R"({"data":{"other":{"s":["t"]}}})");
  EXPECT_FALSE(config()["watchList"].contains("system/cpu/load"));
  EXPECT_EQ(call("PUT", "tags/_/monitored", R"({"system":[1]})").first, 400);
}

TEST_F(MonitorApi, SettingsAndReadRouteRefusals) {
  for (const char* bad : {R"({"mode":"cache","expirationTime":59})", R"({"mode":"cache","expirationTime":86401})",
                          R"({"mode":"dx","expirationTime":60})", R"({"expirationTime":60})", "{"})
    EXPECT_EQ(call("PUT", "tags/persistence", bad).first, 400) << bad;
  auto [st, j] = call("PUT", "tags/persistence", R"({"mode":"cache","expirationTime":120})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(core::Marshal(config()), R"({"mode":"cache","timeToLive":120,"watchList":{}})");
  EXPECT_EQ(mon->Manager().Mode(), "cache");
  std::tie(st, j) = call("GET", "tags/monitor/p/s?tags=a&limit=2");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["message"], "invalid input, err: invalid query key (limit)");
  std::tie(st, j) = call("GET", "tags/monitor/p/s?tags=a&streamInterval=999");
  EXPECT_EQ(j["message"], "steaming interval has to be larger than 1000ms");
  std::tie(st, j) = call("GET", "tags/monitor/p/s?tags=a,%20b&streamInterval=-5");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["count"], 0);  // names that do not exist give no readings
}

}  // namespace
}  // namespace taghub::monitor
