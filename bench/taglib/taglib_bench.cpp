// Tag values from a publisher process to a subscribing Tagf callback.
//
//   taglib_bench [--topics K] [--values N] [--latency-values M] [--interval-us U]
//
// Runs on a private bus folder (under $VYR_ROOT when set, else a fresh folder
// below the current directory, removed at the end). Two phases, each with a
// publisher child process (this program re-run with --publisher):
//   throughput  K topics, N int64 values published as fast as possible, round
//               robin; reports values published and delivered per second. The
//               bus keeps the latest value of a tag, so a subscriber that falls
//               behind sees fewer values than were published (coalesced). A
//               value lost otherwise shows as a tag whose last value never
//               arrived or whose values arrived out of order. The subscriber's
//               thread count is sampled during the run (min/max).
//   latency     one topic, M values one every U microseconds; reports the time
//               from publish (the value's timestamp) to the callback: median
//               and 99th percentile.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sim/dx/dx.h"
#include "taglib/tagf.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

long long argOf(int argc, char** argv, const char* name, long long def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return def;
}

std::string topicTag(long long k) { return fmt::format("v{}", k); }

// Child: provide K topics, publish N values, stay a little so the last values
// can be read, then withdraw.
int publisher(long long topics, long long values, long long intervalUs) {
  auto p = taglib::Tagf::NewClientProv("bench-pub");
  if (!p) return 1;
  for (long long k = 0; k < topics; ++k)
    if (!(*p)->NewTag("bench/src/" + topicTag(k), taglib::kInt64, 0)) return 1;
  std::this_thread::sleep_for(100ms);  // let the subscriber map the new topics
  auto next = std::chrono::steady_clock::now();
  for (long long n = 0; n < values; ++n) {
    taglib::Value v = taglib::NewValue(static_cast<int64_t>(n));
    if (!(*p)->Publish("bench", "src", topicTag(n % topics), &v, taglib::kInt64, 0)) return 1;
    if (intervalUs > 0) {
      next += std::chrono::microseconds(intervalUs);
      std::this_thread::sleep_until(next);
    }
  }
  std::this_thread::sleep_for(500ms);
  return 0;
}

// Threads of this process now.
int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

struct Collector {
  explicit Collector(long long topics) : last(static_cast<size_t>(topics), -1) {}
  std::vector<long long> last;  // per topic: the last value seen (the callback runs on one task)
  long long outOfOrder = 0;
  std::atomic<long long> count{0};
  std::atomic<uint64_t> firstUs{0}, lastUs{0};
  std::mutex mu;
  std::vector<uint64_t> latencies;
};

struct Phase {
  long long lostTags = 0;    // tags whose last published value never arrived
  long long outOfOrder = 0;  // values that arrived after a newer one of their tag
  int threadsMin = 0, threadsMax = 0;
  long long published;
  double pubSeconds;
  long long delivered;
  double deliverSeconds;
  std::vector<uint64_t> latencies;
};

Phase runPhase(const std::string& self, long long topics, long long values, long long intervalUs) {
  Collector col(topics);
  auto sub = taglib::Tagf::NewClient("bench-sub");
  if (!sub) {
    fmt::print(stderr, "cannot open a client: {}\n", sub.error().message());
    std::exit(1);
  }
  (void)(*sub)->SubscribeCallback([&col](const std::string&, const std::string&, const std::string& tag,
                                         taglib::Value v, uint16_t, uint64_t ts) {
    uint64_t now = dx_get_timestamp_us();
    auto k = static_cast<size_t>(std::atoll(tag.c_str() + 1));
    if (k < col.last.size()) {
      if (v.i <= col.last[k]) ++col.outOfOrder;
      col.last[k] = v.i;
    }
    uint64_t zero = 0;
    col.firstUs.compare_exchange_strong(zero, now);
    uint64_t last = col.lastUs.load();
    while (now > last && !col.lastUs.compare_exchange_weak(last, now)) {
    }
    {
      std::lock_guard lk(col.mu);
      col.latencies.push_back(now >= ts ? now - ts : 0);
    }
    col.count.fetch_add(1);
  });
  for (long long k = 0; k < topics; ++k) (void)(*sub)->Subscribe("bench", "src", topicTag(k));
  std::atomic<bool> sampling{true};
  int tMin = threadCount(), tMax = tMin;
  std::thread sampler([&] {
    while (sampling.load()) {
      int n = threadCount() - 1;  // the sampler itself is not the subscriber's
      tMin = std::min(tMin, n);
      tMax = std::max(tMax, n);
      std::this_thread::sleep_for(2ms);
    }
  });

  std::vector<std::string> args = {self, "--publisher", "--topics", std::to_string(topics), "--values",
                                   std::to_string(values), "--interval-us", std::to_string(intervalUs)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start the publisher\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  sampling = false;
  sampler.join();
  // The child spends 100 ms before and 500 ms after publishing.
  double pubSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.6;
  (void)(*sub)->Delete();  // delivers what was read before it returns
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "publisher failed ({})\n", status);
    std::exit(1);
  }
  Phase out;
  for (long long k = 0; k < topics && k < values; ++k) {
    long long lastPublished = (values - 1) - ((values - 1 - k) % topics);
    if (col.last[static_cast<size_t>(k)] != lastPublished) ++out.lostTags;
  }
  out.outOfOrder = col.outOfOrder;
  out.threadsMin = tMin;
  out.threadsMax = tMax;
  out.published = values;
  out.pubSeconds = pubSeconds;
  out.delivered = col.count.load();
  out.deliverSeconds = static_cast<double>(col.lastUs.load() - col.firstUs.load()) / 1e6;
  std::lock_guard lk(col.mu);
  out.latencies = col.latencies;
  return out;
}

double percentile(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]);
}

}  // namespace

int main(int argc, char** argv) {
  long long topics = argOf(argc, argv, "--topics", 64);
  long long values = argOf(argc, argv, "--values", 200000);
  long long latencyValues = argOf(argc, argv, "--latency-values", 5000);
  long long intervalUs = argOf(argc, argv, "--interval-us", 200);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--publisher") == 0) return publisher(topics, values, intervalUs);

  std::filesystem::path ownRoot;
  if (!std::getenv("VYR_ROOT")) {
    std::string tmpl = (std::filesystem::current_path() / "bench-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    ownRoot = tmpl;
    setenv("VYR_ROOT", tmpl.c_str(), 1);
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  Phase t = runPhase(self, topics, values, 0);
  fmt::print("throughput: {} topics, {} values published in {:.3f} s = {:.0f} values/s\n", topics, t.published,
             t.pubSeconds, static_cast<double>(t.published) / t.pubSeconds);
  fmt::print("            {} values reached the callback in {:.3f} s = {:.0f} values/s ({:.1f}% delivered, rest "
             "coalesced)\n",
             t.delivered, t.deliverSeconds, t.deliverSeconds > 0 ? static_cast<double>(t.delivered) / t.deliverSeconds : 0,
             100.0 * static_cast<double>(t.delivered) / static_cast<double>(t.published));

  fmt::print("            tags whose last value did not arrive: {}, values out of order: {}; subscriber threads "
             "during the run: {}..{}\n",
             t.lostTags, t.outOfOrder, t.threadsMin, t.threadsMax);

  Phase l = runPhase(self, 1, latencyValues, intervalUs);
  fmt::print("latency:    {} values, one every {} us, {} received: median {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
             latencyValues, intervalUs, l.delivered, percentile(l.latencies, 0.5), percentile(l.latencies, 0.99),
             percentile(l.latencies, 1.0));
  fmt::print("            tags whose last value did not arrive: {}, values out of order: {}; threads {}..{}\n",
             l.lostTags, l.outOfOrder, l.threadsMin, l.threadsMax);

  if (!ownRoot.empty()) std::filesystem::remove_all(ownRoot);
  return 0;
}
