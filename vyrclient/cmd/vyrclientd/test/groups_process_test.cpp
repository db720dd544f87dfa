// Message groups and the hub's socket in the running daemon: the group
// bounds on every road in (routes and "message-policy-put"), the bound's
// groups all running and delivering with bounded descriptors and threads,
// and the hub's listener serving again after a descriptor shortage.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

using namespace vyrtest;
using remote::testing::Eventually;

namespace {

constexpr int kPerConnection = 16;  // the bounds the README gives
constexpr int kInAll = 32;

struct Reply {
  int status = 0;
  std::string body;
};

Reply groupsCall(const std::string& method, const std::string& connection, const std::string& body,
                 const std::string& path = "/messages") {
  const auto& s = util::GetCloudSetting();
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  o.timeout = std::chrono::seconds(60);
  auto r = httpc::request(method, "http://unix" + s.PluginAPIPrefix + path,
                          {{"Content-Type", "application/json"}, {"connectionid", connection}}, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

// One group on the tag "p/s/t", sent at once, with a jq format of its own.
nlohmann::json group(int n, const std::string& topic = "plant/1") {
  return {{"outputTopic", topic},
          {"enable", true},
          {"samplingMode", "allValues"},
          {"format", fmt::format("{{g{}: .dataValue}}", n)},
          {"tags", {{"p", {{"s", {"t"}}}}}},
          {"sendOutThreshold", {{"mode", "immediately"}}}};
}

nlohmann::json groups(int from, int count) {
  auto a = nlohmann::json::array();
  for (int i = 0; i < count; ++i) a.push_back(group(from + i));
  return a;
}

int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

int fdsOf(pid_t pid) { return countEntries(fmt::format("/proc/{}/fd", pid)); }
int threadsOf(pid_t pid) { return countEntries(fmt::format("/proc/{}/task", pid)); }

class DaemonGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "vyrclient", 1);
    setenv("SECRET_ACCESS_KEY", "t", 1);
    platform.setToken("vyrclient", "t");
  }
  void start(std::vector<std::string> env = {}) {
    daemon = std::make_unique<Proc>(root, std::vector<std::string>{"daemon"}, std::move(env));
    ASSERT_TRUE(daemon->waitForOutput("all started", 60s)) << daemon->out() << daemon->err();
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(60s), 0) << daemon->err().substr(0, 4000);
  }

  seam::testing::TempRoot root{0.05};
  sim::testing::Platform platform;
  std::unique_ptr<Proc> daemon;
};

TEST_F(DaemonGroups, BeyondTheBoundsRefusedOnEveryRoadAndTheBoundsGroupsAllDeliver) {
  start();
  remote::testing::ConnectionDouble one("vyr-1"), two("vyr-2");
  ASSERT_TRUE(one.Connect());
  ASSERT_TRUE(two.Connect());
  const pid_t pid = daemon->pid();
  const int idleFds = fdsOf(pid);

  // Too many for one connection, on the routes and as the cloud's command.
  auto put = groupsCall("PUT", "vyr-1", groups(1, 1000).dump());
  EXPECT_EQ(put.status, 400) << put.body.substr(0, 300);
  EXPECT_NE(put.body.find("at most 16 per connection"), std::string::npos) << put.body.substr(0, 300);
  put = groupsCall("PUT", "vyr-1", groups(1, kPerConnection + 1).dump());
  EXPECT_EQ(put.status, 400) << put.body.substr(0, 300);
  auto cmd = one.client().DirectCmd("message-policy-put", nlohmann::json{{"groups", groups(1, 948)}}.dump());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->statecode(), 400);
  EXPECT_NE(cmd->payload().find("at most 16 per connection"), std::string::npos) << cmd->payload().substr(0, 300);

  // Topics a broker drops the device for, on the same roads.
  for (const std::string& topic : {std::string("vyr/#"), std::string("vyr/+/x"), std::string("vyr/a\0b", 7)}) {
    auto body = nlohmann::json::array({group(1, topic)});
    auto r = groupsCall("PUT", "vyr-1", body.dump());
    EXPECT_EQ(r.status, 400) << topic << ": " << r.body;
    EXPECT_NE(r.body.find("outputTopic"), std::string::npos) << r.body;
    r = groupsCall("POST", "vyr-1", body[0].dump());
    EXPECT_EQ(r.status, 400) << topic << ": " << r.body;
    auto c = one.client().DirectCmd("message-policy-put", nlohmann::json{{"groups", body}}.dump());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->statecode(), 400) << topic;
    EXPECT_NE(c->payload().find("outputTopic"), std::string::npos) << c->payload();
  }
  ASSERT_EQ(groupsCall("GET", "vyr-1", "").body, R"({"data":[]})");

  // The bound in all: sixteen on each connection, then no more anywhere.
  ASSERT_EQ(groupsCall("PUT", "vyr-1", groups(1, kPerConnection).dump()).status, 200);
  ASSERT_EQ(groupsCall("PUT", "vyr-2", groups(1, kInAll - kPerConnection).dump()).status, 200);
  auto post = groupsCall("POST", "vyr-3", group(1).dump());
  EXPECT_EQ(post.status, 400) << post.body;
  EXPECT_NE(post.body.find("at most 32 in all"), std::string::npos) << post.body;
  post = groupsCall("POST", "vyr-1", group(99).dump());
  EXPECT_EQ(post.status, 400) << post.body;

  // Every one of them runs and delivers.
  {
    Publisher pub("p/s/t");
    for (auto* conn : {&one, &two}) {
      std::set<long long> seen;
      auto end = std::chrono::steady_clock::now() + 90s;
      while (seen.size() < static_cast<std::size_t>(kPerConnection) && std::chrono::steady_clock::now() < end) {
        auto m = conn->NextMessage(5s);
        if (m) seen.insert(m->messageid() / 100000000000000000LL);
      }
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPerConnection)) << conn->id() << "\n" << daemon->out().substr(0, 4000);
    }
  }
  // A group costs a bounded handful of descriptors and threads.
  const int runningFds = fdsOf(pid);
  EXPECT_LT(runningFds - idleFds, kInAll * 12) << idleFds << " -> " << runningFds;
  EXPECT_LT(threadsOf(pid), 600);

  // Removing them returns the descriptors.
  ASSERT_EQ(groupsCall("PUT", "vyr-1", "[]").status, 200);
  ASSERT_EQ(groupsCall("PUT", "vyr-2", "[]").status, 200);
  EXPECT_TRUE(Eventually([&] { return fdsOf(pid) <= idleFds + 8; }, 30s)) << idleFds << " -> " << fdsOf(pid);
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonGroups, TheHubsSocketServesAgainAfterADescriptorShortage) {
  // The daemon's accept4 fails with EMFILE while the flag file exists.
  const std::string flag = (root.dir() / "emfile").string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({"LD_PRELOAD=" ACCEPT_SHIM, "VYR_TEST_EMFILE=" + flag,
         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  std::ofstream(flag) << "";

  // A connection dialled during the shortage waits in the socket's queue.
  remote::testing::ConnectionDouble early("vyr-1");
  std::jthread dial([&] {
    auto [limit, cancel] = base::WithTimeout(base::Context(), 60s);
    EXPECT_TRUE(early.client().Connect({{"type", "connection"}, {"connectionid", "vyr-1"}}, 3s, limit));
  });
  ASSERT_TRUE(Eventually([&] { return (daemon->out() + daemon->err()).find("Too many open files") != std::string::npos; }, 20s))
      << daemon->out().substr(0, 4000);
  std::this_thread::sleep_for(1s);  // the listener meets the shortage again and again

  // Once descriptors are free, it is accepted, and so is a later one.
  fs::remove(flag);
  dial.join();
  remote::testing::ConnectionDouble later("vyr-2");
  auto [limit, cancel] = base::WithTimeout(base::Context(), 60s);
  ASSERT_TRUE(later.client().Connect({{"type", "connection"}, {"connectionid", "vyr-2"}}, 3s, limit));
  auto got = groupsCall("GET", "vyr-1", "");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(daemon->running());
}

}  // namespace
