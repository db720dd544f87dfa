#include "zne-core/taghub/monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>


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

#include "vyrclient/internal/server/test/ws_client.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/taghub/routekit/test/api_client.hpp"
#include "sim/platform/testing.hpp"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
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

  server::Router router;

  void SetUp() override {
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


template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

bool streamWatching(const Json& config, const std::string& topic) {
  if (!config["watchList"].contains(topic)) return false;
  for (auto& [id, n] : config["watchList"][topic]["watcher"].items())
    if (id.starts_with(kStreamPrefix)) return true;
  return false;
}

// The read route as a websocket: the "Origin" rule, an interval stream whose
// first message comes at once, a change stream, and the stream's watcher
// gone once the client leaves.
TEST_F(MonitorApi, StreamsOverAWebsocket) {
  using server::testing::WsClient;
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").first, 200);
  ASSERT_EQ(call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":12})").first, 200);
  const std::string interval = "/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=1000";
  for (const char* origin : {"http://evil.example", "http://gw.local.evil", "gw.local"}) {
    WsClient c(sock);
    auto head = c.handshake(interval, std::string("Host: gw.local\r\nOrigin: ") + origin + "\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 400")) << origin << ": " << head;
  }
  {
    // "Upgrade: websocket" without the rest of the handshake: a failed upgrade.
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = std::chrono::seconds(30);
    auto r = httpc::request("GET", "http://unix" + interval, {{"Upgrade", "websocket"}}, {}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    WsClient c(sock);
    auto head = c.handshake(interval, "Host: gw.local:80\r\nOrigin: http://GW.local:80/page\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    for (int i = 0; i < 2; ++i) {
      auto [op, msg] = c.receive();
      ASSERT_EQ(op, 1);
      EXPECT_TRUE(msg.ends_with("}]\n")) << msg;
      EXPECT_EQ(Json::parse(msg)[0]["dataValue"], 12);
    }
    EXPECT_TRUE(streamWatching(config(), "virtual/s/t"));
  }
  EXPECT_TRUE(eventually([&] { return !streamWatching(config(), "virtual/s/t"); }));

  auto c = std::make_unique<WsClient>(sock);
  ASSERT_TRUE(c->handshake("/api/v1/tags/monitor/virtual/s?tags=t&onChanged=1").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(eventually([&] { return streamWatching(config(), "virtual/s/t"); }));
  std::atomic<bool> got{false};
  std::thread publisher([&] {
    for (int i = 0; i < 1500 && !got; ++i) {
      (void)call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":13})");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto [op, msg] = c->receive();
  got = true;
  publisher.join();
  ASSERT_EQ(op, 1);
  EXPECT_TRUE(msg.ends_with("}\n")) << msg;
  EXPECT_EQ(Json::parse(msg)["dataValue"], 13);
  // The client closes (close frame, its answer, then the socket): the stream
  // ends and its watcher goes.
  c->send("", 8);
  EXPECT_EQ(c->receive().first, 8);
  c.reset();
  EXPECT_TRUE(eventually([&] { return !streamWatching(config(), "virtual/s/t"); }));
}

// In cache mode a publish answered 200 is what the next read returns, every
// time (not only once the bus has told the value back).
TEST_F(MonitorApi, AReadAfterAnAnsweredPublishSeesTheValue) {
  ASSERT_EQ(call("PUT", "tags/persistence", R"({"mode":"cache","expirationTime":60})").first, 200);
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int32","access":"rw"})").first, 200);
  int stale = 0;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":)" + std::to_string(i) + "}").first, 200);
    auto [st, j] = call("GET", "tags/monitor/virtual/s?tags=t");
    ASSERT_EQ(st, 200);
    if (j["data"].empty() || j["data"][0]["dataValue"] != i) ++stale;
  }
  EXPECT_EQ(stale, 0);
}

// A client that opens a websocket stream, closes it cleanly and opens the
// next: never two at once, so never refused for too many streams, even when
// the server allows one stream per route (and a spare).
TEST_F(MonitorApi, AClosedWebsocketFreesItsStreamSlotAtOnce) {
  using server::testing::WsClient;
  srv->shutdown();
  srv = std::make_unique<server::Server>(router);
  ASSERT_TRUE(srv->start({.unixSocket = sock, .maxStreamsPerRoute = 2}));
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").first, 200);
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    WsClient c(sock);
    auto head = c.handshake("/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=1000");
    if (!head.starts_with("HTTP/1.1 101")) {
      ++refused;
      EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
      continue;
    }
    ASSERT_EQ(c.receive().first, 1);
    c.send("", 8);  // close: its answer, then the socket ends
    ASSERT_EQ(c.receive().first, 8);
  }
  EXPECT_EQ(refused, 0);
}

// The websocket stream takes "Upgrade: WebSocket" in any case, answers
// pings, and takes no input: a message with data ends it with 1009.
TEST_F(MonitorApi, WebsocketStreamsTakeNoInput) {
  using server::testing::WsClient;
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").first, 200);
  ASSERT_EQ(call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":12})").first, 200);
  WsClient c(sock, 15);
  auto head = c.handshake("/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=1000", "", "WebSocket");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_EQ(c.receive().first, 1);  // the first readings
  // The answer to a ping comes before or after an event.
  auto until = [&](int opcode) {
    for (int i = 0; i < 5; ++i) {
      auto frame = c.receive();
      if (frame.first == opcode || frame.first == -1) return frame;
    }
    return std::pair<int, std::string>{-1, {}};
  };
  c.send("anyone", 9);
  EXPECT_EQ(until(10), (std::pair<int, std::string>{10, "anyone"}));
  c.send(std::string(300, 'x'));
  auto [op, payload] = until(8);
  EXPECT_EQ(op, 8);
  EXPECT_EQ(payload.substr(0, 2), "\x03\xf1");  // 1009
}

// Reads an HTTP answer from a raw unix-socket request until `window` has
// passed (or the server ends it).
std::string readFor(const std::string& sock, const std::string& target, std::chrono::milliseconds window) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: unix\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An interval too large for the clocks waits instead of writing without
// pause: over server-sent events and over a websocket, one event and then
// nothing. Trailing text after the number counts as 0 (one answer).
TEST_F(MonitorApi, IntervalStreamsWaitEvenForAHugeInterval) {
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").first, 200);
  ASSERT_EQ(call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":12})").first, 200);
  for (const char* huge : {"9223372036854775807", "9223372036855"}) {
    SCOPED_TRACE(huge);
    const std::string target = std::string("/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=") + huge;
    auto sse = readFor(sock, target, std::chrono::milliseconds(2000));
    EXPECT_NE(sse.find("text/event-stream"), std::string::npos) << sse.substr(0, 300);
    EXPECT_EQ(occurrences(sse, "event:message"), 1u) << sse.substr(0, 600);
    server::testing::WsClient ws(sock, 3);
    ASSERT_TRUE(ws.handshake(target).starts_with("HTTP/1.1 101"));
    EXPECT_EQ(ws.receive().first, 1);
    EXPECT_EQ(ws.receive().first, -1) << "a second message came without the interval's wait";
  }
  // ("%2B" is a "+" sign; a bare "+" in a query is a space.)
  struct Case {
    const char* interval;
    int status;
  } cases[] = {{"1000abc", 200}, {"abc", 200}, {"", 200}, {"%2B-1000", 200}, {"99999999999999999999", 200},
               {"%2B999", 400}, {"0999", 400}};
  for (const auto& c : cases) {
    auto [st, j] = call("GET", std::string("tags/monitor/virtual/s?tags=t&streamInterval=") + c.interval);
    EXPECT_EQ(st, c.status) << c.interval;
    if (c.status == 200) EXPECT_EQ(j["count"], 1) << c.interval;
  }
}

// The routed virtual-tag operations, the publish routes and the one-shot
// read, each success (and every way out of the source delete) posting the
// audit event CU01.
TEST_F(MonitorApi, VirtualTagRoutesPublishReadAndAudit) {
  sim::testing::installAuditProfiles();
  sim::testing::Platform platform;
  auto audits = [&] {
    size_t n = 0;
    for (const auto& r : platform.requests("audit", "/audits"))
      if (r.body.find("CU01") != std::string::npos && r.body.find("TagHub changed") != std::string::npos) ++n;
    platform.clearRequests();
    return n;
  };
  auto tag = [&](const char* name) { return prov->GetTag("virtual", "s", name); };
  for (const char* name : {"a", "b", "c", "x", "y"}) {
    auto [st, j] = call("POST", "tags/virtual",
                        std::string(R"({"srcName":"s","tagName":")") + name + R"(","dataType":"int16","access":"rw"})");
    ASSERT_EQ(st, 200) << name << j;
    EXPECT_EQ(j["data"]["prvdName"], "virtual");
  }
  EXPECT_EQ(audits(), 5u);

  // PUT: the definition and the stored type change; a missing tag is refused.
  auto [st, j] = call("PUT", "tags/virtual", R"({"srcName":"s","tagName":"a","dataType":"string","access":"rw"})");
  EXPECT_EQ(st, 200) << j;
  EXPECT_EQ(j["data"]["dataType"], "string");
  ASSERT_TRUE(tag("a"));
  EXPECT_EQ(tag("a")->DataType, "string");
  EXPECT_EQ(mon->Manager().ReadType("virtual/s/a"), 11);
  EXPECT_EQ(audits(), 1u);
  std::tie(st, j) = call("PUT", "tags/virtual", R"({"srcName":"s","tagName":"none","dataType":"string","access":"rw"})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["message"], "tag not exists");
  EXPECT_EQ(audits(), 0u);

  // "tags/publish" with an empty "dataType" takes the stored type (11:
  // string); the one-shot read answers the reading.
  std::tie(st, j) = call("POST", "tags/publish",
                         R"({"prvdName":"virtual","srcName":"s","tagName":"a","dataType":"","dataValue":"on"})");
  EXPECT_EQ(st, 200) << j;
  EXPECT_TRUE(j.is_null());
  std::tie(st, j) = call("GET", "tags/monitor/virtual/s?tags=a,%20none");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["data"].size(), 1u) << j;
  const auto& r = j["data"][0];
  EXPECT_EQ(r["prvdName"], "virtual");
  EXPECT_EQ(r["srcName"], "s");
  EXPECT_EQ(r["tagName"], "a");
  EXPECT_EQ(r["dataType"], "string");
  EXPECT_EQ(r["dataValue"], "on");
  EXPECT_GT(r["ts"].get<int64_t>(), 0);

  // "tags/virtual/publish" of a tag that is not defined: 404.
  std::tie(st, j) = call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"none","dataValue":1})");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["message"], "tag not exist");

  // DELETE "tags/virtual" (body), "tags/virtual/:source/:tag".
  std::tie(st, j) = call("DELETE", "tags/virtual", R"({"srcName":"s","tagName":"b"})");
  EXPECT_EQ(st, 204);
  EXPECT_FALSE(tag("b"));
  std::tie(st, j) = call("DELETE", "tags/virtual/s/c");
  EXPECT_EQ(st, 204);
  EXPECT_FALSE(tag("c"));
  EXPECT_EQ(audits(), 2u);
  // DELETE "tags/virtual/:source?tags=": the first failure answers, what
  // came before it is deleted, and the audit is posted anyway.
  std::tie(st, j) = call("DELETE", "tags/virtual/s?tags=x,y,none,a");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["message"], "tag not exist");
  EXPECT_FALSE(tag("x"));
  EXPECT_FALSE(tag("y"));
  EXPECT_TRUE(tag("a"));
  EXPECT_EQ(audits(), 1u);
  // Without "tags" nothing is deleted.
  std::tie(st, j) = call("DELETE", "tags/virtual/s");
  EXPECT_EQ(st, 204);
  EXPECT_TRUE(tag("a"));
  EXPECT_EQ(audits(), 1u);
}

// Settings PUTs two at a time: each builds a core and the bus client's one
// change callback goes to the last core built, which need not be the one
// swapped in last. Whichever wins, the running core gets the bus's values
// and its settings are the ones kept.
TEST_F(MonitorApi, ConcurrentSettingsPutsLeaveTheRunningCoreNotified) {
  auto prov = std::move(*taglib::Tagf::NewClientProv("prov"));
  ASSERT_TRUE(prov->NewTag("cp/s/t", taglib::kInt32, 0));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ok{0};
    auto put = [&](int ttl) {
      std::string body = R"({"mode":"cache","expirationTime":)" + std::to_string(ttl) + "}";
      if (call("PUT", "tags/persistence", body).first == 200) ++ok;
    };
    std::thread a(put, 100 + round), b(put, 200 + round);
    a.join();
    b.join();
    ASSERT_EQ(ok, 2);
    auto v = taglib::NewValue(int32_t{round});
    ASSERT_TRUE(prov->Publish("cp", "s", "t", &v, taglib::kInt32, 1000 + round));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mon->Manager().Read("cp/s/t").Value != round && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(mon->Manager().Read("cp/s/t").Value, round) << "the running core got no change notification";
    auto [mode, ttl] = mon->Manager().Settings();
    EXPECT_EQ(mode, "cache");
    EXPECT_EQ(config()["timeToLive"], ttl);
  }
}

// No hub core can be made (persistence without a reachable Redis): 13
// attempts, the warning after each but the last, then the error.
TEST(TaghubMonitorMgr, ThirteenAttemptsThenTheError) {
  seam::testing::TempRoot root;
  ::unsetenv("TAG_REDIS_HOST");
  auto tagf = std::move(*taglib::Tagf::NewClientProv("taghub", true));
  std::string logFile = root.at("/stderr.log");
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  auto mgr = MonitorMgr::New("persistence", 60, tagf.get());
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().message(), "taghubd create redis client failed");
  std::ifstream in(logFile);
  int warnings = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("failed to create hubd, retry after 1 second, err:taghubd create redis client failed") !=
        std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 12);
}

}  // namespace
}  // namespace taghub::monitor
