// The whole tag hub as processes: redis-server, `taghub daemon`, `taghub sub`/`pub`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "sim/platform/testing.hpp"
#include "taglib/tagf.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/server/test/ws_client.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/taghub/core/json.hpp"
#include "zne-core/taghub/routekit/test/api_client.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"
#include "zne-core/taghub/engine/engine.hpp"
#include "zne-core/taghub/engine/test/child.hpp"
#include "zne-core/taghub/fieldbus/fieldbus.hpp"
#include "zne-core/taghub/monitor/monitor.hpp"
#include "zne-core/taghub/virtual/virtual.hpp"

namespace taghub::engine {
namespace {

using namespace std::chrono_literals;
using core::Json;

using taghub::testing::Child;

std::string bin() { return (seam::testing::binDir() / "taghub").string(); }

template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class TaghubDaemon : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  testing::RedisServer redis{root.dir().string()};
  std::string sock = root.at(kSocket);

  std::unique_ptr<Child> start() {
    auto d = std::make_unique<Child>(std::vector<std::string>{bin(), "daemon"});
    EXPECT_TRUE(eventually([&] { return call("GET", "tags/providers").first == 200; }));
    return d;
  }
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::CallApi(sock, method, target, body);
  }
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), bin());
    Child c(args);
    c.wait();
    return c.out();
  }
};

TEST_F(TaghubDaemon, PersistenceVirtualTagsStreamsAndRestart) {
  auto d = start();
  auto [st, j] = call("PUT", "tags/persistence", R"({"mode":"persistence","expirationTime":60})");
  ASSERT_EQ(st, 200) << j;
  for (const char* bad : {R"({"mode":"persistence","expirationTime":59})", R"({"mode":"cache","expirationTime":86401})",
                          R"({"mode":"dx","expirationTime":60})"})
    EXPECT_EQ(call("PUT", "tags/persistence", bad).first, 400) << bad;
  std::tie(st, j) = call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})");
  ASSERT_EQ(st, 200) << j;
  EXPECT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").second["message"],
            "tag already exists");
  auto probe = std::move(*taglib::Tagf::NewClient(""));
  auto onBus = [&] {
    auto all = probe->GetAllTags();
    return std::find(all.begin(), all.end(), "virtual/s/t") != all.end();
  };
  EXPECT_TRUE(onBus());
  std::tie(st, j) = call("POST", "tags/monitor/enable", R"({"id":"user1","list":{"virtual":{"s":["t"]}}})");
  ASSERT_EQ(st, 200) << j;

  Child sub({bin(), "sub", "-p", "virtual"});
  // A change stream over SSE, read line by line.
  std::mutex mu;
  std::vector<std::string> events;
  std::thread sse([&] {
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = 60s;
    o.onLine = [&](std::string_view line) {
      std::lock_guard lk(mu);
      if (line.starts_with("data:")) events.emplace_back(line.substr(5));
      return events.size() < 1;
    };
    (void)httpc::request("GET", "http://unix/api/v1/tags/monitor/virtual/s?tags=t&onChanged=1", {}, {}, o);
  });
  bool printed = eventually([&] {
    run({"pub", "-t", "virtual/s/t", "-d", "12", "-T", "int16"});
    std::lock_guard lk(mu);
    return sub.out().find("virtual/s/t, 12, ts: ") != std::string::npos && !events.empty();
  });
  sse.join();
  ASSERT_TRUE(printed) << sub.out();
  EXPECT_EQ(Json::parse(events[0])["dataValue"], 12);
  std::tie(st, j) = call("GET", "tags/monitor/virtual/s?tags=t");
  EXPECT_EQ(j["data"][0]["dataValue"], 12);
  {
    // The same route as a websocket interval stream: the first message at once.
    server::testing::WsClient ws(sock);
    auto head = ws.handshake("/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=1000");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    auto [op, msg] = ws.receive();
    ASSERT_EQ(op, 1);
    EXPECT_EQ(Json::parse(msg)[0]["dataValue"], 12);
  }
  EXPECT_EQ(call("GET", "tags/monitor/virtual/s?tags=t&limit=1").first, 400);
  EXPECT_EQ(call("GET", "tags/monitor/virtual/s?tags=t&streamInterval=999").first, 400);
  EXPECT_TRUE(eventually([&] { return !redis.zrange("virtual/s/t").empty(); }));
  sub.signal(SIGTERM);
  EXPECT_EQ(sub.wait(), 0);

  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);

  // Restarted: the mode, the virtual tag (on the bus again) and the watch list are kept.
  d = start();
  auto config = Json::parse(std::ifstream(root.at(monitor::kConfigFile)));
  EXPECT_EQ(config["mode"], "persistence");
  EXPECT_EQ(call("GET", "tags/list?provider=virtual").second["total"], 1);
  EXPECT_TRUE(onBus());
  EXPECT_EQ(call("GET", "tags/monitor/enable").second["data"]["virtual"]["s"], Json::array({"t"}));
  EXPECT_FALSE(redis.zrange("virtual/s/t").empty());

  // Redis away: the settings route fails, the running core still answers.
  redis.stop();
  std::tie(st, j) = call("PUT", "tags/persistence", R"({"mode":"persistence","expirationTime":120})");
  EXPECT_EQ(st, 500);
  EXPECT_EQ(j["message"], "taghubd create redis client failed");
  run({"pub", "-t", "virtual/s/t", "-d", "13", "-T", "int16"});
  EXPECT_TRUE(eventually([&] {
    return call("GET", "tags/monitor/virtual/s?tags=t").second["data"][0]["dataValue"] == 13;
  }));
  config = Json::parse(std::ifstream(root.at(monitor::kConfigFile)));
  EXPECT_EQ(config["timeToLive"], 60);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(TaghubDaemon, StreamWatchersOfAKilledDaemonAreGone) {
  auto d = start();
  ASSERT_EQ(call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})").first, 200);
  std::atomic<int> got{0};
  std::thread sse([&] {
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = 60s;
    o.onLine = [&](std::string_view line) {
      if (line.starts_with("id:1")) ++got;
      return true;  // open until the daemon goes
    };
    (void)httpc::request("GET", "http://unix/api/v1/tags/monitor/virtual/s?tags=t&streamInterval=1000", {}, {}, o);
  });
  bool streaming = eventually([&] { return got > 0; });
  auto config = Json::parse(std::ifstream(root.at(monitor::kConfigFile)));
  d->signal(SIGKILL);
  d->wait();
  sse.join();
  ASSERT_TRUE(streaming);
  ASSERT_TRUE(config["watchList"].contains("virtual/s/t")) << config;
  d = start();
  config = Json::parse(std::ifstream(root.at(monitor::kConfigFile)));
  EXPECT_FALSE(config["watchList"].contains("virtual/s/t")) << config;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

// SIGTERM while reads (dx mode: straight from the bus) and change and
// interval streams are running: serving ends first, the hub core and its
// reads end next, the bus client last. The daemon exits cleanly and in time
// (a watchdog kills it after 30 s), every client gets an answer or a closed
// connection.
TEST_F(TaghubDaemon, StopWhileRequestsAndDxReadsAreInFlight) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto d = start();
    (void)call("POST", "tags/virtual", R"({"srcName":"s","tagName":"t","dataType":"int16","access":"rw"})");
    ASSERT_EQ(call("POST", "tags/virtual/publish", R"({"srcName":"s","tagName":"t","dataValue":5})").first, 200);
    // Bulk reads of many names keep a read of the bus in flight for a while.
    std::string many = "tags/monitor/virtual/s?tags=t";
    for (int i = 0; i < 300; ++i) many += ",x" + std::to_string(i);
    std::atomic<bool> over{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        while (!over)
          if (call("GET", many).first == 200) ++answered;
      });
    for (const char* q : {"onChanged=1", "onChanged=1", "streamInterval=1000"})
      clients.emplace_back([&, q] {
        httpc::Options o;
        o.unixSocket = sock;
        o.timeout = 60s;
        o.onLine = [&](std::string_view) { return !over.load(); };
        (void)httpc::request("GET", std::string("http://unix/api/v1/tags/monitor/virtual/s?tags=t&") + q, {}, {}, o);
      });
    ASSERT_TRUE(eventually([&] { return answered > 20; }));
    std::atomic<bool> exited{false};
    std::thread watchdog([&] {
      auto end = std::chrono::steady_clock::now() + 30s;
      while (!exited && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
      if (!exited) d->signal(SIGKILL);
    });
    d->signal(SIGTERM);
    int code = d->wait();
    exited = true;
    watchdog.join();
    over = true;
    for (auto& c : clients) c.join();
    ASSERT_EQ(code, 0) << d->out();
  }
}

// A protocol service behind the platform's app origin: the tag hub reaches it
// through the app manager (zne-sim's forwards), and its writes without an own
// route come back to the tag hub through the app manager too.
TEST_F(TaghubDaemon, ProtocolServiceBehindTheAppOrigin) {
  server::Router router;
  router.get("/tags", [](server::Request&, server::Response& res) {
    res.headers.set("Content-Type", "application/json");
    res.body = R"({"data":[{"prvdName":"pp1","srcName":"s","tagName":"t","dataType":"int16","access":"rw"}]})";
  });
  router.get("/far/tags", [](server::Request&, server::Response& res) {
    res.headers.set("Content-Type", "application/json");
    res.body = R"({"data":[{"prvdName":"f1","srcName":"s","tagName":"u","dataType":"string","access":"r"}]})";
  });
  router.handle("PUT", "/read", [](server::Request&, server::Response& res) {
    res.headers.set("Content-Type", "application/json");
    res.body = R"({"data":12345678901234567890})";
  });
  server::Server proto(std::move(router));
  server::ServerOptions o;
  o.tcpAddress = "127.0.0.1:0";
  ASSERT_TRUE(proto.start(o));
  std::string protoOrigin = "http://127.0.0.1:" + std::to_string(proto.tcpPort());

  sim::testing::Platform platform;
  platform.forward("app", "/api/v1/proto", protoOrigin);
  // A registration file naming a host off the loopback address, which the
  // test's origins send to the platform's core origin (no token needed there).
  platform.forward("core", "/far", protoOrigin + "/far");
  root.mkdirs(std::string(fieldbus::kProtocolFolder) + "/far.json");
  std::ofstream(root.at(fieldbus::kProtocolFolder) + "/far.json")
      << R"({"protocolName":"far","domainName":"10.1.2.3:8080/far","providers":["f1"],"methods":{"tag-list":"tags"}})";
  ::setenv("VYR_ORIGINS", (platform.origins() + ",http://10.1.2.3:8080=" + platform.origin("core")).c_str(), 1);
  auto d = start();

  auto [st, j] = call("POST", "tags/prtcl/update",
                      R"({"protocolName":"pp","domainName":"proto","providers":["pp1"],)"
                      R"("methods":{"direct-read":"read","tag-list":"tags"}})");
  ASSERT_EQ(st, 200) << j;
  EXPECT_EQ(call("POST", "tags/prtcl/update", R"({"protocolName":"x","domainName":"..","providers":["x1"]})").first, 400);
  EXPECT_EQ(call("GET", "tags/providers").second["data"], Json::array({"f1", "pp1"}));

  std::tie(st, j) = call("GET", "tags/list?provider=pp1");
  ASSERT_EQ(st, 200) << j;
  EXPECT_EQ(j["total"], 1) << j;
  EXPECT_EQ(call("GET", "tags/list?provider=f1").second["data"][0]["tagName"], "u");
  // The file registration's tag list was fetched without the core token.
  auto far = platform.requests("core", "/far/tags");
  ASSERT_FALSE(far.empty());
  EXPECT_EQ(far.back().header("authorization"), "");
  EXPECT_EQ(far.back().status, 200);

  // A direct read PUTs to the service's read route with the current token,
  // also after the token was replaced.
  for (int round = 0; round < 2; ++round) {
    platform.clearRequests();
    std::tie(st, j) = call("GET", "tags/access/pp1/s/t");
    ASSERT_EQ(st, 200) << j;
    auto reads = platform.requests("app", "/api/v1/proto/read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().method, "PUT");
    EXPECT_EQ(reads.back().status, 200);
    EXPECT_EQ(reads.back().header("authorization"), "Bearer " + platform.token("core"));
    EXPECT_EQ(Json::parse(reads.back().body)["tagName"], "t");
    platform.rotateToken("core");
  }

  // A write without an own route goes to "tags/publish" through the app
  // origin, i.e. back to this tag hub, and answers the JSON it sent. The
  // protocol service provides its tag on the bus.
  auto prov = std::move(*taglib::Tagf::NewClientProv("pp"));
  ASSERT_TRUE(prov->NewTag("pp1/s/t", taglib::kInt16, 0));
  platform.clearRequests();
  std::tie(st, j) = call("PUT", "tags/access/pp1/s/t", R"({"dataType":"int16","dataValue":16})");
  ASSERT_EQ(st, 200) << j;
  auto pubs = platform.requests("app", "/api/v1/tags/publish");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].method, "POST");
  EXPECT_EQ(pubs[0].status, 200);
  EXPECT_EQ(Json::parse(pubs[0].body)["dataValue"], 16);
  EXPECT_EQ(j.value("dataValue", Json()), 16) << j;  // the JSON sent
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

// State files a gateway's disk may hold in place of the hub's: a FIFO for the
// virtual tags (with a good backup), a link to /dev/zero for the monitor
// configuration. The hub starts and serves, the backup's tags included, and
// sets both aside.
TEST_F(TaghubDaemon, ServesWhenStateFilesCannotBeRead) {
  root.mkdirs(virtualtag::kVirtualFile);
  root.mkdirs(monitor::kConfigFile);
  std::string tags = root.at(virtualtag::kVirtualFile);
  ASSERT_EQ(::mkfifo(tags.c_str(), 0644), 0);
  std::ofstream(tags + ".backup")
      << R"({"virtual/s/t": {"prvdName":"virtual","srcName":"s","tagName":"t","dataType":"int16","dataSize":0,"dataUnit":"","access":"rw"}})";
  std::filesystem::create_symlink("/dev/zero", root.at(monitor::kConfigFile));
  auto d = start();
  auto [st, j] = call("GET", "tags/list?provider=virtual");
  EXPECT_EQ(j["total"], 1) << j;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
  // Each set aside beside itself (an error line names both), a regular file in its place.
  for (const char* f : {virtualtag::kVirtualFile, monitor::kConfigFile}) {
    std::filesystem::path p = root.at(f);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(p))) << f;
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
      aside += e.path().filename().string().starts_with(p.filename().string() + ".bad-");
    EXPECT_EQ(aside, 1) << f;
  }
}

// `taghub sub` whose standard output is a pipe nobody reads: once the pipe
// is full its delivery waits on the output, and SIGTERM still ends it at once.
TEST(TaghubSub, EndsOnSigtermWithItsOutputUnread) {
  seam::testing::TempRoot root;
  auto prov = std::move(*taglib::Tagf::NewClientProv("pub"));
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(prov->NewTag("p/s/t" + std::to_string(k), taglib::kInt64, 0));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    std::string b = bin();
    ::execl(b.c_str(), b.c_str(), "sub", "-a", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  auto queued = [&] {
    int n = 0;
    ::ioctl(out[0], FIONREAD, &n);
    return n;
  };
  // Values until the pipe is (nearly) full.
  bool full = eventually([&] {
    for (int k = 0; k < 200; ++k) {
      auto v = taglib::NewValue(int64_t{k});
      (void)prov->Publish("p", "s", "t" + std::to_string(k), &v, taglib::kInt64, 0);
    }
    std::this_thread::sleep_for(5ms);
    return queued() >= 60000;  // 64 KiB less what the next line would need
  });
  ASSERT_TRUE(full) << queued();
  std::this_thread::sleep_for(200ms);  // the delivery is now blocked on the output
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  EXPECT_TRUE(ended) << "taghub sub did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace taghub::engine
