// Tag values through `taghub daemon` in persistence mode to a change stream,
// beside a plain Redis peer doing the same work.
//
//   taghub_bench [--values N] [--latency-values M] [--interval-us U]
//
// Runs under a private root (VYR_ROOT; a fresh folder below the current
// directory unless set, removed at the end) with its own redis-server on a
// unix socket and `taghub daemon` from this program's folder.
//
//   hub   a publisher process (this program re-run with --publisher) provides
//         64 topics and publishes N int64 values round robin as fast as it
//         can; the hub stores each value it receives in Redis and signals it
//         to the change stream (server-sent events, read on the hub's socket),
//         which counts arrivals. The bus keeps the latest value of a tag, so a
//         hub that falls behind skips values (coalesced): the delivered share
//         tells how many reached the stream.
//   peer  one hiredis client SETs and PUBLISHes the same serialized records
//         (topic key, one channel), sending both commands and waiting for both
//         replies before the next value (as redis-benchmark does with one
//         client); one subscriber counts arrivals.
//
// values/s: for the hub the values it stored in Redis per second (first
// publish to the last stored), for the peer the values that reached its
// subscriber per second (each one SET and PUBLISHed); the ratio is hub / peer. The latency
// phase sends M values on one topic, one every U microseconds, and reports
// the time from the value's timestamp to its arrival (median, p99) for both.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include "sim/dx/dx.h"
#include "taglib/tagf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/taghub/dx/dx.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr long long kTopics = 64;

long long argOf(int argc, char** argv, const char* name, long long def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return def;
}

std::string tagOf(long long k) { return fmt::format("v{}", k); }
std::string topicOf(long long k) { return "bench/src/" + tagOf(k); }

[[noreturn]] void fail(const std::string& text) {
  fmt::print(stderr, "taghub_bench: {}\n", text);
  std::exit(1);
}

double percentile(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// Its output goes to `log`.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  auto pid = proc::Spawn(args, {.out = log, .err = log, .append = true});
  if (!pid) fail(pid.error().message());
  return *pid;
}

// Child: provide the topics, wait for a line on standard input, publish,
// stay a little so the last values can be read, then withdraw.
int publisher(long long topics, long long values, long long intervalUs) {
  auto p = taglib::Tagf::NewClientProv("bench-pub");
  if (!p) return 1;
  for (long long k = 0; k < topics; ++k)
    if (!(*p)->NewTag(topicOf(k), taglib::kInt64, 0)) return 1;
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  auto next = std::chrono::steady_clock::now();
  for (long long n = 0; n < values; ++n) {
    taglib::Value v = taglib::NewValue(static_cast<int64_t>(n));
    if (!(*p)->Publish("bench", "src", tagOf(n % topics), &v, taglib::kInt64, 0)) return 1;
    if (intervalUs > 0) {
      next += std::chrono::microseconds(intervalUs);
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(1s);
  return 0;
}

// ---- the hub ----

class Hub {
 public:
  Hub(std::string self, std::string bin, const std::string& redisSocket) : self_(std::move(self)) {
    redis_ = redisConnectUnix(redisSocket.c_str());
    if (!redis_ || redis_->err) fail("cannot reach redis");
    sock_ = seam::path("/run/zne/taghub/taghub.sock");
    pid_ = spawn({bin, "daemon"}, seam::path("/taghub.log"));
    auto until = std::chrono::steady_clock::now() + 30s;
    while (call("GET", "tags/providers").status != 200)
      if (std::chrono::steady_clock::now() > until) fail("taghub daemon did not answer");
    auto r = call("PUT", "tags/persistence", R"({"mode":"persistence","expirationTime":3600})");
    if (r.status != 200) fail("persistence mode refused: " + r.body);
  }
  ~Hub() {
    redisFree(redis_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }

  struct Result {
    double seconds = 0;  // first publish to the last arrival
    long long arrived = 0;
    long long stored = 0;       // values the hub wrote to Redis
    double storedSeconds = 0;   // first publish to the last of them
    std::vector<uint64_t> latencies;
  };

  // Runs a publisher child over `topics` and reads the change stream until
  // arrivals stop.
  Result run(long long topics, long long values, long long intervalUs) {
    int in[2];
    if (::pipe(in) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<std::string> args = {self_, "--publisher", "--topics", std::to_string(topics), "--values",
                                     std::to_string(values), "--interval-us", std::to_string(intervalUs)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self_.c_str(), &fa, nullptr, argv.data(), environ) != 0) fail("cannot start the publisher");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);

    // The topics exist once the publisher provides them; then the stream opens.
    taglib::Tagf* probe = nullptr;
    auto client = taglib::Tagf::NewClient("bench-probe");
    if (client) probe = client->get();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (probe && probe->GetAllTags().size() < static_cast<size_t>(topics)) {
      if (std::chrono::steady_clock::now() > until) fail("the publisher's topics did not appear");
      std::this_thread::sleep_for(10ms);
    }

    Result out;
    std::atomic<long long> arrived{0};
    std::atomic<uint64_t> lastUs{0};
    std::mutex mu;
    std::stop_source stop;
    std::string names;
    for (long long k = 0; k < topics; ++k) names += (k ? "," : "") + tagOf(k);
    std::jthread reader([&] {
      httpc::Options o;
      o.unixSocket = sock_;
      o.stop = stop.get_token();
      o.timeout = std::chrono::hours(1);
      o.onLine = [&](std::string_view line) {
        if (!line.starts_with("data:")) return true;
        uint64_t now = dx_get_timestamp_us();
        auto j = nlohmann::json::parse(line.substr(5), nullptr, false);
        if (j.is_object() && j.contains("ts")) {
          uint64_t ts = j["ts"].get<uint64_t>();
          std::lock_guard lk(mu);
          out.latencies.push_back(now >= ts ? now - ts : 0);
        }
        lastUs = now;
        ++arrived;
        return true;
      };
      (void)httpc::request("GET", "http://unix/api/v1/tags/monitor/bench/src?onChanged=1&tags=" + names, {}, {}, o);
    });
    // The stream's watcher is in the hub's settings file once it listens.
    streamWatcher(true);
    std::this_thread::sleep_for(100ms);  // the listener follows the watcher

    long long base = stored(topics);
    uint64_t startUs = dx_get_timestamp_us();
    if (::write(in[1], "go\n", 3) != 3) fail("publisher pipe");
    ::close(in[1]);
    // Done once the publisher has ended and neither the stored count nor the
    // arrivals moved for a second.
    int st = 0;
    bool running = true;
    long long seenStored = -1, seenArrived = -1;
    uint64_t storedUs = startUs, quietSince = dx_get_timestamp_us();
    for (;;) {
      if (running && ::waitpid(pid, &st, WNOHANG) == pid) {
        running = false;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fail("publisher failed");
      }
      long long now = stored(topics);
      uint64_t t = dx_get_timestamp_us();
      if (now != seenStored || arrived.load() != seenArrived) {
        if (now != seenStored) storedUs = t;
        seenStored = now;
        seenArrived = arrived.load();
        quietSince = t;
      } else if (!running && t - quietSince > 1'000'000) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    out.stored = seenStored - base;
    out.storedSeconds = static_cast<double>(storedUs - startUs) / 1e6;
    stop.request_stop();
    reader.join();
    streamWatcher(false);  // the stream has ended in the hub too
    out.arrived = arrived.load();
    out.seconds = lastUs.load() > startUs ? static_cast<double>(lastUs.load() - startUs) / 1e6 : 0;
    return out;
  }

 private:
  // Values in the topics' sorted sets.
  long long stored(long long topics) {
    for (long long k = 0; k < topics; ++k) redisAppendCommand(redis_, "ZCARD %s", topicOf(k).c_str());
    long long n = 0;
    for (long long k = 0; k < topics; ++k) {
      void* r = nullptr;
      if (redisGetReply(redis_, &r) != REDIS_OK) fail("redis");
      n += static_cast<redisReply*>(r)->integer;
      freeReplyObject(r);
    }
    return n;
  }
  // Waits until a stream watcher is (or is no longer) in the settings file.
  static void streamWatcher(bool present) {
    std::string config = seam::path("/var/zentrel/tmp/tag/monitor/configuration.json");
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::ifstream f(config);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      if ((text.find("$tagstream-") != std::string::npos) == present) return;
      if (std::chrono::steady_clock::now() > until) fail("the change stream did not open or end");
      std::this_thread::sleep_for(10ms);
    }
  }
  httpc::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpc::Options o;
    o.unixSocket = sock_;
    o.timeout = 10s;
    auto r = httpc::request(method, "http://unix/api/v1/" + path, {}, body, o);
    return r ? *r : httpc::Response{};
  }
  std::string self_, sock_;
  pid_t pid_ = -1;
  redisContext* redis_ = nullptr;
};

// ---- the peer ----

struct PeerResult {
  double seconds = 0;
  long long sent = 0, arrived = 0;
  std::vector<uint64_t> latencies;
};

PeerResult runPeer(const std::string& socket, long long topics, long long values, long long intervalUs) {
  redisContext* sub = redisConnectUnix(socket.c_str());
  redisContext* pub = redisConnectUnix(socket.c_str());
  if (!sub || sub->err || !pub || pub->err) fail("cannot reach redis");
  auto* ok = static_cast<redisReply*>(redisCommand(sub, "SUBSCRIBE bench"));
  if (!ok) fail("subscribe");
  freeReplyObject(ok);
  std::vector<uint64_t> sentUs(static_cast<size_t>(values));
  PeerResult out;
  std::atomic<uint64_t> lastUs{0};
  std::jthread reader([&] {
    for (long long i = 0; i < values; ++i) {
      void* r = nullptr;
      if (redisGetReply(sub, &r) != REDIS_OK) return;
      uint64_t now = dx_get_timestamp_us();
      freeReplyObject(r);
      out.latencies.push_back(now - sentUs[static_cast<size_t>(i)]);
      lastUs = now;
      out.arrived = i + 1;
    }
  });
  uint64_t startUs = dx_get_timestamp_us();
  auto next = std::chrono::steady_clock::now();
  for (long long n = 0; n < values; ++n) {
    std::string topic = topicOf(n % topics);
    uint64_t ts = dx_get_timestamp_us();
    taglib::Value v = taglib::NewValue(static_cast<int64_t>(n));
    std::string rec = taghub::dx::Serialize(topic, &v, taglib::kInt64, ts);
    sentUs[static_cast<size_t>(n)] = ts;
    redisAppendCommand(pub, "SET %b %b", topic.data(), topic.size(), rec.data(), rec.size());
    redisAppendCommand(pub, "PUBLISH bench %b", rec.data(), rec.size());
    for (int k = 0; k < 2; ++k) {
      void* r = nullptr;
      if (redisGetReply(pub, &r) != REDIS_OK) fail("peer reply");
      freeReplyObject(r);
    }
    ++out.sent;
    if (intervalUs > 0) {
      next += std::chrono::microseconds(intervalUs);
      std::this_thread::sleep_until(next);
    }
  }
  reader.join();
  out.seconds = static_cast<double>(lastUs.load() - startUs) / 1e6;
  redisFree(pub);
  redisFree(sub);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long long values = argOf(argc, argv, "--values", 200000);
  long long latencyValues = argOf(argc, argv, "--latency-values", 2000);
  long long intervalUs = argOf(argc, argv, "--interval-us", 1000);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--publisher") == 0)
      return publisher(argOf(argc, argv, "--topics", kTopics), values, argOf(argc, argv, "--interval-us", 0));

  std::filesystem::path ownRoot;
  if (!std::getenv("VYR_ROOT")) {
    std::string tmpl = (std::filesystem::current_path() / "taghub-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    ownRoot = tmpl;
    setenv("VYR_ROOT", tmpl.c_str(), 1);
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string bin = (std::filesystem::path(self).parent_path() / "taghub").string();
  {
    std::filesystem::create_directories(seam::path("/var/tag/dx-engine"));
    taghub::testing::RedisServer redis(seam::path("/var/tag/dx-engine"));  // sets TAG_REDIS_HOST
    PeerResult pt, pl;
    Hub::Result ht, hl;
    {
      Hub hub(self, bin, redis.socket());
      ht = hub.run(kTopics, values, 0);
      hl = hub.run(1, latencyValues, intervalUs);
    }
    pt = runPeer(redis.socket(), kTopics, values, 0);
    pl = runPeer(redis.socket(), 1, latencyValues, intervalUs);

    double hubRate = ht.storedSeconds > 0 ? static_cast<double>(ht.stored) / ht.storedSeconds : 0;
    double peerRate = pt.seconds > 0 ? static_cast<double>(pt.arrived) / pt.seconds : 0;
    auto share = [&](long long n) { return 100.0 * static_cast<double>(n) / static_cast<double>(values); };
    fmt::print("throughput: {} topics, {} values\n", kTopics, values);
    fmt::print("  hub:  {:.0f} values/s stored ({} in {:.3f} s, {:.1f}% of those published); change stream: {} "
               "arrived ({:.1f}% delivered, rest coalesced)\n",
               hubRate, ht.stored, ht.storedSeconds, share(ht.stored), ht.arrived, share(ht.arrived));
    fmt::print("  peer: {:.0f} values/s to the subscriber ({} of {} arrived in {:.3f} s)\n", peerRate, pt.arrived,
               pt.sent, pt.seconds);
    fmt::print("  ratio hub/peer: {:.2f} (goal >= 1.0)\n", peerRate > 0 ? hubRate / peerRate : 0);
    fmt::print("latency: {} values on one topic, one every {} us\n", latencyValues, intervalUs);
    fmt::print("  hub:  p50 {:.0f} us, p99 {:.0f} us ({} arrived; goal p50 < 1000 us)\n", percentile(hl.latencies, 0.5),
               percentile(hl.latencies, 0.99), hl.arrived);
    fmt::print("  peer: p50 {:.0f} us, p99 {:.0f} us ({} arrived)\n", percentile(pl.latencies, 0.5),
               percentile(pl.latencies, 0.99), pl.arrived);
  }
  if (!ownRoot.empty()) std::filesystem::remove_all(ownRoot);
  return 0;
}
