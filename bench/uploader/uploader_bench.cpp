// Message uploader throughput: values per second from the bus to a cloud
// connection double through a subscribing message group, the hub and
// ExportEngine, against the bus alone (a Tagf callback that counts).
//
// A publisher process (this program with "publish K N GAP") puts K tags x N
// values on the bus, GAP microseconds between rounds of K. The bus keeps the
// latest value of a tag, so values that follow each other faster than a
// reader takes them are coalesced. Each run prints delivered values/s, the
// CPU time this process spends per delivered value (hub, group, connection
// double; the publisher is another process) and its ratio to the bus alone,
// and how many values were coalesced (published but never delivered).
//
//   uploader_bench [K] [N] [GAP]      (default 10 x 2000, 200 us)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "taglib/tagf.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string self;

std::string tagName(int k) { return fmt::format("t{:03d}", k); }

int gapUs = 200;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int publish(int k, int n, int gap) {
  auto p = taglib::Tagf::NewClientProv("bench-publisher");
  if (!p) return 2;
  for (int t = 0; t < k; ++t) (*p)->SetTagType("bench/src/" + tagName(t), taglib::kInt32, 0);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < k; ++t) {
      auto v = taglib::NewValue(int32_t(i));
      (*p)->Publish("bench", "src", tagName(t), &v, taglib::kInt32, 0);
      if (t == k - 1 && gap > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap));
    }
  (*p)->Delete();
  return 0;
}

// Runs the publisher process and waits for it.
void runPublisher(int k, int n) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string ks = std::to_string(k), ns = std::to_string(n), gs = std::to_string(gapUs);
    execl(self.c_str(), self.c_str(), "publish", ks.c_str(), ns.c_str(), gs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
}

// Waits until `count` stops growing for `quiet` or reaches `want`; the time
// from `t0` to the last growth.
template <class F>
Clock::duration settle(F count, long long want, Clock::time_point t0, std::chrono::milliseconds quiet = 1500ms) {
  long long last = -1;
  auto lastGrowth = Clock::now();
  for (;;) {
    long long c = count();
    if (c != last) last = c, lastGrowth = Clock::now();
    if (c >= want || Clock::now() - lastGrowth > quiet) return lastGrowth - t0;
    std::this_thread::sleep_for(1ms);
  }
}

struct Result {
  double cpu = 0;
  double seconds = 0;
  long long got = 0;
  long long messages = 0;
};

Result busAlone(int k, int n) {
  std::atomic<long long> got{0};
  auto c = taglib::Tagf::NewClient("bench-bus");
  (*c)->SubscribeCallback([&](const std::string&, const std::string&, const std::string&, taglib::Value, uint16_t,
                              uint64_t) { ++got; });
  runPublisher(k, 1);  // the tags exist before they are subscribed
  for (int t = 0; t < k; ++t) (*c)->Subscribe("bench", "src", tagName(t));
  runPublisher(k, 1);
  settle([&] { return got.load(); }, k, Clock::now());
  got = 0;
  auto c0 = cpuSeconds();
  auto t0 = Clock::now();
  runPublisher(k, n);
  auto d = settle([&] { return got.load(); }, static_cast<long long>(k) * n, t0);
  auto cpu = cpuSeconds() - c0;
  (*c)->Delete();
  return {cpu, std::chrono::duration<double>(d).count(), got.load(), 0};
}

long long valuesIn(const std::string& data, bool dataArray) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (dataArray) return j.is_array() ? static_cast<long long>(j.size()) : 0;
  long long n = 0;
  if (j.is_object() && j.contains("tags"))
    for (auto& [p, srcs] : j["tags"].items())
      for (auto& [s, tags] : srcs.items())
        for (auto& [t, v] : tags.items()) n += static_cast<long long>(v["values"].size());
  return n;
}

Result throughGroup(remote::testing::ConnectionDouble& conn, int k, int n, const std::string& mode,
                    const std::string& format, int groupNo) {
  const auto& s = util::GetCloudSetting();
  nlohmann::json tags = nlohmann::json::array();
  for (int t = 0; t < k; ++t) tags.push_back(tagName(t));
  nlohmann::json g = {{"outputTopic", "bench"},
                      {"enable", true},
                      {"samplingMode", "allValues"},
                      {"tags", {{"bench", {{"src", tags}}}}},
                      {"sendOutThreshold", {{"mode", mode}, {"size", 65536}, {"sizeIdleTimer", {{"enable", true}, {"time", 1}}}}}};
  if (!format.empty()) g["format"] = format;
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  httpc::request("PUT", "http://unix" + s.PluginAPIPrefix + "/messages",
                 {{"Content-Type", "application/json"}, {"connectionid", "bench"}}, nlohmann::json::array({g}).dump(), o);
  bool dataArray = !format.empty();
  std::atomic<long long> got{0}, messages{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      auto m = conn.NextMessage(50ms);
      if (!m) continue;
      got += valuesIn(m->data(), dataArray);
      ++messages;
    }
  });
  // Warm-up until the subscription delivers.
  for (int i = 0; i < 200 && got.load() == 0; ++i) {
    runPublisher(k, 1);
    settle([&] { return got.load(); }, k, Clock::now(), 300ms);
  }
  settle([&] { return got.load(); }, 1LL << 60, Clock::now(), 1500ms);
  got = 0;
  messages = 0;
  auto c0 = cpuSeconds();
  auto t0 = Clock::now();
  runPublisher(k, n);
  auto d = settle([&] { return got.load(); }, static_cast<long long>(k) * n, t0, 3000ms);
  auto cpu = cpuSeconds() - c0;
  stop = true;
  reader.join();
  (void)groupNo;
  return {cpu, std::chrono::duration<double>(d).count(), got.load(), messages.load()};
}

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  if (argc == 5 && std::string(argv[1]) == "publish")
    return publish(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  const int k = argc > 1 ? std::atoi(argv[1]) : 10;
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  gapUs = argc > 3 ? std::atoi(argv[3]) : 200;
  const long long total = static_cast<long long>(k) * n;
  setenv("IOTEDGE_MODULEID", "uploader-bench", 1);
  setenv("SECRET_ACCESS_KEY", "bench-token", 1);
  seam::testing::TempRoot root(0.1);
  root.mkdirs("/tmp/x");
  sim::testing::Platform platform;
  platform.setToken("vyrclient", "bench-token");
  (void)util::GetCloudSetting();
  util::GetCloudSetting();

  auto bus = busAlone(k, n);
  auto hub = remote::Manager();
  hub->AddPlugin("message uploader", message::New);
  hub->Start(remote::ReadyFile());
  remote::testing::ConnectionDouble conn("bench");
  if (!conn.Connect()) return 1;

  std::printf("values: %d tags x %d = %lld, %d us between rounds\n", k, n, total, gapUs);
  std::printf("%-30s %10s %10s %9s %10s %9s %10s\n", "path", "values/s", "delivered", "messages", "cpu us/val", "ratio",
              "coalesced");
  double busPer = bus.cpu / static_cast<double>(std::max<long long>(bus.got, 1));
  std::printf("%-30s %10.0f %10lld %9s %10.2f %9s %10lld\n", "bus alone (Tagf callback)", bus.got / bus.seconds, bus.got,
              "-", busPer * 1e6, "1.00", total - bus.got);
  struct Run {
    const char* name;
    const char* mode;
    const char* format;
  } runs[] = {{"group immediately", "immediately", ""},
              {"group bySize 64 KiB", "bySize", ""},
              {"group bySize 64 KiB + format", "bySize", "[{t: .tagName, v: .dataValue}]"}};
  int no = 0;
  for (const auto& r : runs) {
    auto g = throughGroup(conn, k, n, r.mode, r.format, ++no);
    double per = g.cpu / static_cast<double>(std::max<long long>(g.got, 1));
    std::printf("%-30s %10.0f %10lld %9lld %10.2f %9.2f %10lld\n", r.name, g.got / g.seconds, g.got, g.messages,
                per * 1e6, per / busPer, total - g.got);
  }
  std::printf("ratio: CPU per delivered value against the bus alone (extra cost = ratio - 1)\n");
  conn.Disconnect();
  hub->Stop();
  return 0;
}
