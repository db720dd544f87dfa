// Requests per second of GET <apiPrefix>/vyr/messages, which the service
// rewrites and hands back to the daemon's router, against the message
// plug-in's route called directly with the header "connectionid", both over
// the daemon's unix socket in one run (zne-sim and vyrclientd as processes).
//
//   build-rel/bin/vyr_bench [requests-per-round] [rounds] [groups]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/vyr/daemon.hpp"
#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"


namespace {

using Clock = std::chrono::steady_clock;

// The socket path is read from the cloud settings on each call. Both the timed GETs and the PUT in
// main build their options here, so they reach the same daemon with the same 30-second limit.
httpc::Options socketOptions() {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = std::chrono::seconds(30);
  return o;
}

// Returns 0 when no response came back, so callers need just one test against 200. The options are
// static: the first call fixes the socket path for the rest of the run, so it must come after main
// has set up the platform.
int get(const std::string& path, const httpc::HeaderList& headers) {
  static const httpc::Options o = socketOptions();
  auto r = httpc::request("GET", "http://unix" + path, headers, {}, o);
  return r ? r->status : 0;
}

// Sends n requests one after another, so the figure reflects the time per request and not parallel
// throughput: 2000 requests in 0.5 s give 4000. The first answer other than 200 ends the run,
// because a failed request would distort the rate.
double rate(const std::string& path, const httpc::HeaderList& headers, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (get(path, headers) != 200) {
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
      std::exit(1);
    }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Works on its own copy, since sorting reorders the values. Five values give index 2, the true
// middle; four also give index 2, the upper of the two middle ones. The vector must not be empty,
// so at least one round is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  int groups = argc > 3 ? std::atoi(argv[3]) : 10;
  seam::testing::TempRoot root(1.0);
  sim::testing::Platform platform;

  const std::string log = (root.dir() / "daemon.log").string();
  pid_t pid = vyrbench::spawnDaemon(log);
  if (pid < 0) return 1;
  const auto& s = util::GetCloudSetting();
  const std::string edition = s.APIPrefix + "/vyr/edition";
  // Polls until the daemon answers: up to 300 tries with 100 ms between them, about 30 s of
  // waiting plus the time of the requests.
  for (int i = 0; i < 300 && get(edition, {}) != 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This id must equal the "connectionid" header sent with the PUT and with the direct GETs.
  remote::testing::ConnectionDouble conn("vyr-1");
  if (!conn.Connect()) return 1;

  nlohmann::json list = nlohmann::json::array();
  // With 10 groups the topics run from plant/0/x to plant/9/x. The nested braces for "tags" become
  // an object holding an object holding an array: {"p":{"s":["t"]}}.
  for (int g = 0; g < groups; ++g)
    list.push_back({{"outputTopic", fmt::format("plant/{}/x", g)}, {"enable", false}, {"samplingMode", "allValues"},
                    {"tags", {{"p", {{"s", {"t"}}}}}}, {"sendOutThreshold", {{"mode", "immediately"}}}});
  auto o = socketOptions();
  auto put = httpc::request("PUT", "http://unix" + s.PluginAPIPrefix + "/messages",
                            {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}}, list.dump(), o);
  if (!put || put->status != 200) return 1;

  const std::string via = s.APIPrefix + "/vyr/messages";
  const std::string direct = s.PluginAPIPrefix + "/messages";
  (void)rate(via, {}, n / 10 + 1);  // warm-up
  (void)rate(direct, {{"connectionid", "vyr-1"}}, n / 10 + 1);
  std::vector<double> a, b;
  // The two routes take turns within a round, so a slow drift in machine load touches both series
  // alike.
  for (int r = 0; r < rounds; ++r) {
    a.push_back(rate(via, {}, n));
    b.push_back(rate(direct, {{"connectionid", "vyr-1"}}, n));
  }
  double ma = median(a), mb = median(b);
  fmt::print("GET {} (re-dispatched): {:.0f} req/s (median of {} rounds of {}, {} groups)\n", via, ma, rounds, n, groups);
  fmt::print("GET {} with connectionid (direct): {:.0f} req/s\n", direct, mb);
  // A ratio of 900 to 1000 req/s prints 0.90x. The goal is only printed; the exit status does not
  // depend on it.
  fmt::print("ratio re-dispatched/direct: {:.2f}x (goal >= 0.8x)\n", ma / mb);
  conn.Disconnect();  // before the daemon goes, so its deregistration is answered
  // Waiting here means the daemon has ended before the platform and the temporary root are
  // destroyed at the end of main.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
