// The whole tag hub as processes: redis-server, `taghub daemon`, `taghub sub`/`pub`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "taglib/tagf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/taghub/core/json.hpp"
#include "zne-core/taghub/routekit/test/api_client.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"
#include "zne-core/taghub/engine/engine.hpp"

namespace taghub::engine {
namespace {

using namespace std::chrono_literals;
using core::Json;

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
      if (::getppid() != parent) ::_exit(1);
      ::dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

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

}  // namespace
}  // namespace taghub::engine
