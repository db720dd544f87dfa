// Starts the hub with no members (hub_idle, or a program named on the
// command line) under a private root several times and reports, as medians,
// the time from start to the ready file and the resident memory of the idle
// process one second later.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  fs::path bin = fs::canonical("/proc/self/exe").parent_path() / (argc > 2 ? argv[2] : "hub_idle");
  fs::path base = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bench-roots";
  std::vector<double> startMs;
  std::vector<long> rss;

  for (int i = 0; i < runs; ++i) {
    fs::path root = base / ("hub-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    fs::path ready = root / "tmp/.zne_module_vyrclient.ready";

    setenv("VYR_ROOT", root.c_str(), 1);
    setenv("IOTEDGE_MODULEID", "bench", 1);  // no token service on this machine
    setenv("SECRET_ACCESS_KEY", "bench", 1);
    std::string prog = bin.string();
    char* args[] = {prog.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, args, environ) != 0) {
      std::perror("spawn");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    while (!fs::exists(ready)) {
      if (steady_clock::now() - t0 > seconds(30)) {
        std::fprintf(stderr, "no ready file after 30 s\n");
        kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    startMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(seconds(1));
    rss.push_back(rssKiB(pid));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(root);
  }
  std::printf("program: %s\nruns: %d\nstart to ready file (median): %.1f ms\nidle resident memory (median): %ld KiB\n", bin.filename().c_str(), runs,
              median(startMs), median(rss));
  return 0;
}
