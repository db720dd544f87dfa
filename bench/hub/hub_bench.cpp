// Idle footprint and start-up of the daemon against a bare ExportEngine
// server linked the same way (the peer, measured in the same run).
//
//   hub_bench [runs]          (default 7)
//
// Each program starts under a fresh private root; the time from spawn to its
// ready file is start→ready; one second later /proc/<pid>/smaps_rollup gives
// the resident set (RSS), the private pages (USS) and the proportional share
// (PSS). Figures are min/median/max over the runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zne-core/internal/proc/proc.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct Sample {
  double startMs = 0;
  double rss = 0, uss = 0, pss = 0;  // MiB
};

// Rss, Pss and Private_Clean+Private_Dirty of the process, in MiB.
bool footprint(pid_t pid, Sample& s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kib = 0;
  std::string unit;
  bool any = false;
  s.uss = 0;
  while (in >> key) {
    if (key == "Rss:" || key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> kib >> unit;
      double mib = kib / 1024.0;
      if (key == "Rss:") s.rss = mib, any = true;
      else if (key == "Pss:") s.pss = mib;
      else s.uss += mib;
    }
    in.ignore(1 << 20, '\n');
  }
  return any;
}

struct Program {
  std::string label;
  std::vector<std::string> args;  // "{root}" is replaced by the run's root
  std::string ready;              // relative to the root
};

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<Sample> measure(const Program& p, int runs, const fs::path& base) {
  std::vector<Sample> out;
  for (int i = 0; i < runs; ++i) {
    fs::path root = base / ("hub-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    fs::path ready = root / p.ready;

    setenv("VYR_ROOT", root.c_str(), 1);
    setenv("IOTEDGE_MODULEID", "bench", 1);  // no token service on this machine
    setenv("SECRET_ACCESS_KEY", "bench", 1);
    std::vector<std::string> args = p.args;
    for (auto& a : args)
      if (auto at = a.find("{root}"); at != std::string::npos) a.replace(at, 6, root.string());
    auto t0 = steady_clock::now();
    auto spawned = proc::Spawn(args, {.out = "/dev/null", .err = "/dev/null"});
    if (!spawned) {
      std::fprintf(stderr, "%s\n", spawned.error().message().c_str());
      std::exit(1);
    }
    pid_t pid = *spawned;
    while (!fs::exists(ready)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::fprintf(stderr, "%s ended before it was ready\n", p.label.c_str());
        std::exit(1);
      }
      if (steady_clock::now() - t0 > seconds(30)) {
        std::fprintf(stderr, "%s: no ready file after 30 s\n", p.label.c_str());
        kill(pid, SIGKILL);
        std::exit(1);
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    Sample s;
    s.startMs = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(seconds(1));
    if (!footprint(pid, s)) std::fprintf(stderr, "%s: no smaps_rollup\n", p.label.c_str());
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(root);
    out.push_back(s);
  }
  return out;
}

template <class F>
Stats column(const std::vector<Sample>& v, F f) {
  std::vector<double> x;
  for (auto& s : v) x.push_back(f(s));
  return stats(x);
}

void row(const char* what, Stats s, const char* unit) {
  std::printf("  %-14s %8.1f %8.1f %8.1f %s\n", what, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  ::sync();  // a freshly linked program's pages would count as dirty until written back
  fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  fs::path base = bin.parent_path() / "bench-roots";
  const char* readyFile = "tmp/.zne_module_vyrclient.ready";
  std::vector<Program> programs = {
      {"vyrclientd (default members)", {(bin / "vyrclientd").string(), "daemon"}, readyFile},
      {"hub_idle (no members)", {(bin / "hub_idle").string()}, readyFile},
      {"exportengine_bare (peer)",
       {(bin / "exportengine_bare").string(), "{root}/tmp/ee.sock", "{root}/tmp/bare.ready"},
       "tmp/bare.ready"},
  };
  std::vector<double> medRss, medUss, medStart;
  std::printf("runs: %d; figures min / median / max\n", runs);
  for (auto& p : programs) {
    if (!fs::exists(p.args[0])) {
      std::printf("%s: not built, skipped\n", p.label.c_str());
      continue;
    }
    auto v = measure(p, runs, base);
    std::printf("%s\n", p.label.c_str());
    Stats st = column(v, [](auto& s) { return s.startMs; });
    Stats rss = column(v, [](auto& s) { return s.rss; });
    Stats uss = column(v, [](auto& s) { return s.uss; });
    row("start->ready", st, "ms");
    row("idle RSS", rss, "MiB");
    row("idle USS", uss, "MiB");
    row("idle PSS", column(v, [](auto& s) { return s.pss; }), "MiB");
    medStart.push_back(st.median);
    medRss.push_back(rss.median);
    medUss.push_back(uss.median);
  }
  if (medRss.size() == programs.size()) {
    std::printf("vyrclientd / peer (medians): RSS %.2fx, USS %.2fx, start %.2fx\n", medRss[0] / medRss[2],
                medUss[0] / medUss[2], medStart[0] / medStart[2]);
    std::printf("goals for vyrclientd: RSS <= 12 MiB %s, USS <= 4 MiB %s, start->ready <= 100 ms %s\n",
                medRss[0] <= 12 ? "met" : "MISSED", medUss[0] <= 4 ? "met" : "MISSED",
                medStart[0] <= 100 ? "met" : "MISSED");
  }
  return 0;
}
