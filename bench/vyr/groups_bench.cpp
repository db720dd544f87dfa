// Message groups at their bound in the running daemon: 1,000 groups asked
// for (a PUT of all of them, the same as "message-policy-put", then one POST
// each over four connections), the accepted ones each with a jq format of its
// own, all delivering tag values to connection doubles. Prints what was
// accepted and refused, how long until every accepted group delivered, the
// values delivered per second, and the daemon's descriptors, threads and RSS
// running against the same daemon idle (the peer, measured in the same run)
// and after the groups are removed. zne-sim, dxctl and vyrclientd run as
// processes under a private root at production timing.
//
//   build-rel/bin/groups_bench [seconds]     (default 20: how long the groups run)
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "groups_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply call(const std::string& method, const std::string& connection, const std::string& body) {
  const auto& s = util::GetCloudSetting();
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  o.timeout = 60s;
  auto r = httpc::request(method, "http://unix" + s.PluginAPIPrefix + "/messages",
                          {{"Content-Type", "application/json"}, {"connectionid", connection}}, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

nlohmann::json group(int n) {
  return {{"outputTopic", fmt::format("plant/{}", n)},
          {"enable", true},
          {"samplingMode", "allValues"},
          {"format", fmt::format("{{g{}: .dataValue, at: .ts}}", n)},
          {"tags", {{"p", {{"s", {"t"}}}}}},
          {"sendOutThreshold", {{"mode", "immediately"}}}};
}

int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

struct Footprint {
  int fds = 0, threads = 0, children = 0;
  double rssMiB = 0;
};

Footprint footprint(pid_t pid) {
  Footprint f;
  f.fds = countEntries(fmt::format("/proc/{}/fd", pid));
  f.threads = static_cast<int>(vyrbench::statusField(pid, "Threads"));
  f.rssMiB = vyrbench::statusField(pid, "VmRSS") / 1024.0;
  std::ifstream kids(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (std::string k; kids >> k;) ++f.children;
  return f;
}

void print(const char* what, const Footprint& f, const Footprint& idle) {
  std::printf("%-22s fds %5d (%.2fx)  threads %4d (%.2fx)  RSS %7.1f MiB (%.2fx)  jq workers %d\n", what, f.fds,
              double(f.fds) / idle.fds, f.threads, double(f.threads) / idle.threads, f.rssMiB, f.rssMiB / idle.rssMiB,
              f.children);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  seam::testing::TempRoot root(1.0);
  root.mkdirs("/tmp/x");
  setenv("IOTEDGE_MODULEID", "vyrclient", 1);
  setenv("SECRET_ACCESS_KEY", "t", 1);
  sim::testing::Platform platform;
  platform.setToken("vyrclient", "t");
  const pid_t pid = vyrbench::spawnDaemon((root.dir() / "daemon.log").string());
  if (pid <= 0) fail("cannot start vyrclientd");
  if (!remote::testing::Eventually([] { return std::filesystem::exists(util::GetCloudSetting().UnixSock); }, 60s))
    fail("the daemon did not serve");
  std::this_thread::sleep_for(1s);

  const std::vector<std::string> ids{"vyr-1", "vyr-2", "vyr-3", "vyr-4"};
  std::vector<std::unique_ptr<remote::testing::ConnectionDouble>> conns;
  for (const auto& id : ids) {
    conns.push_back(std::make_unique<remote::testing::ConnectionDouble>(id));
    if (!conns.back()->Connect()) fail("connection double " + id);
  }
  std::this_thread::sleep_for(2s);
  const Footprint idle = footprint(pid);

  // 1,000 groups in one list, on the route and as the cloud's command.
  auto all = nlohmann::json::array();
  for (int i = 1; i <= 1000; ++i) all.push_back(group(i));
  auto t0 = Clock::now();
  auto put = call("PUT", "vyr-1", all.dump());
  const double putMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto cmd = conns[0]->client().DirectCmd("message-policy-put", nlohmann::json{{"groups", all}}.dump());
  std::printf("PUT of 1000 groups: %d in %.0f ms: %s\n", put.status, putMs, put.body.substr(0, 160).c_str());
  std::printf("message-policy-put of 1000 groups: %lld: %s\n", cmd ? static_cast<long long>(cmd->statecode()) : -1LL,
              cmd ? cmd->payload().substr(0, 160).c_str() : cmd.error().message().c_str());

  // Then one POST each, round the four connections.
  std::map<std::string, int> accepted;
  int refused = 0;
  std::string why;
  t0 = Clock::now();
  for (int i = 1; i <= 1000; ++i) {
    const auto& id = ids[static_cast<std::size_t>(i - 1) % ids.size()];
    auto r = call("POST", id, group(i).dump());
    if (r.status == 200) ++accepted[id];
    else if (r.status == 400) {
      ++refused;
      if (why.empty()) why = r.body;
    } else fail(fmt::format("POST {}: {} {}", i, r.status, r.body));
  }
  const double postMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  int total = 0;
  for (auto& [id, n] : accepted) total += n;
  std::printf("1000 POSTs in %.0f ms: %d accepted (", postMs, total);
  for (auto& [id, n] : accepted) std::printf("%s %d ", id.c_str(), n);
  std::printf("), %d refused: %s\n", refused, why.substr(0, 160).c_str());

  // Values on the tag every 50 ms; every accepted group delivers them.
  auto pub = proc::Spawn({(seam::testing::binDir() / "dxctl").string(), "publish", "p/s/t", "int32", "7", "--provide",
                          "--count", "1000000", "--interval-us", "50000"});
  if (!pub) fail("dxctl");
  std::map<std::string, std::set<long long>> seen;
  long long delivered = 0;
  t0 = Clock::now();
  double allMs = -1;
  Footprint peak = idle;
  while (Clock::now() - t0 < std::chrono::seconds(seconds) + 60s) {
    for (std::size_t c = 0; c < conns.size(); ++c)
      while (auto m = conns[c]->NextMessage(0ms)) {
        ++delivered;
        seen[ids[c]].insert(m->messageid() / 100000000000000000LL);
      }
    int groupsSeen = 0;
    for (auto& [id, s] : seen) groupsSeen += static_cast<int>(s.size());
    if (allMs < 0 && groupsSeen >= total) {
      allMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      delivered = 0;
      t0 = Clock::now();  // the rate is measured from here
    }
    if (allMs >= 0 && Clock::now() - t0 >= std::chrono::seconds(seconds)) break;
    auto f = footprint(pid);
    if (f.fds > peak.fds) peak.fds = f.fds;
    if (f.threads > peak.threads) peak.threads = f.threads;
    if (f.rssMiB > peak.rssMiB) peak.rssMiB = f.rssMiB;
    std::this_thread::sleep_for(20ms);
  }
  const double ran = std::chrono::duration<double>(Clock::now() - t0).count();
  const Footprint running = footprint(pid);
  kill(*pub, SIGTERM);
  waitpid(*pub, nullptr, 0);
  int groupsSeen = 0;
  for (auto& [id, s] : seen) groupsSeen += static_cast<int>(s.size());
  if (allMs < 0) std::printf("NOT every group delivered: %d of %d\n", groupsSeen, total);
  else std::printf("all %d groups delivered within %.0f ms; then %.0f messages/s over %.0f s\n", total, allMs,
                   delivered / ran, ran);

  print("idle (the peer)", idle, idle);
  print("running", running, idle);
  print("peak", peak, idle);
  for (const auto& id : ids) call("PUT", id, "[]");
  std::this_thread::sleep_for(5s);
  print("groups removed", footprint(pid), idle);
  conns.clear();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return allMs < 0 ? 1 : 0;
}
