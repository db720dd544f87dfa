// zne-sim: serves the gateway platform's local services for development and
// tests, under the seam root (VYR_ROOT).
//
//   zne-sim [--root DIR] [--port SERVICE=PORT]... [--parent PID]
//
// Once every listener is up it writes the VYR_ORIGINS value to
// /run/zne/sim/origins (under the root) and prints "VYR_ORIGINS=..." on
// standard output; it runs until SIGINT or SIGTERM, or until process PID
// (given with --parent: the test that started it) has gone.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sim/platform/platform.hpp"
#include "sim/platform/serve.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

int usage(const char* prog, int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: %s [--root DIR] [--port SERVICE=PORT]... [--parent PID]\n"
               "  --root DIR           serve under DIR (sets VYR_ROOT)\n"
               "  --port SERVICE=PORT  fixed loopback port for a REST service (core, app); default: a free one\n"
               "  --parent PID         stop when process PID has gone\n",
               prog);
  return code;
}

bool writeAtomically(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!(f << text)) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Platform platform;
  pid_t parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return usage(argv[0], 0);
    if ((a == "--root" || a == "--port" || a == "--parent") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--parent") {
        parent = static_cast<pid_t>(std::atoi(v.c_str()));
      } else if (a == "--root") {
        std::filesystem::create_directories(v);
        setenv("VYR_ROOT", std::filesystem::absolute(v).c_str(), 1);
      } else {
        auto eq = v.find('=');
        if (eq == std::string::npos) return usage(argv[0], 2);
        platform.requestedPorts[v.substr(0, eq)] = std::atoi(v.c_str() + eq + 1);
      }
      continue;
    }
    return usage(argv[0], 2);
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  sim::addControl(platform);
  for (const auto& [name, init] : sim::modules()) init(platform);

  sim::Servers servers(platform);
  if (std::string err = servers.start(); !err.empty()) {
    std::fprintf(stderr, "zne-sim: cannot listen: %s\n", err.c_str());
    return 1;
  }
  std::string origins = platform.originsValue();
  std::string originsFile = seam::path(sim::kOriginsFile);
  if (!writeAtomically(originsFile, origins + "\n")) {
    std::fprintf(stderr, "zne-sim: cannot write %s\n", originsFile.c_str());
    servers.stop();
    return 1;
  }
  for (const auto& l : platform.listeners())
    std::printf("zne-sim: %-8s %s\n", l.service.c_str(),
                l.unixPath.empty()
                    ? ((l.tlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(l.port)).c_str()
                    : l.unixPath.c_str());
  std::printf("VYR_ORIGINS=%s\n", origins.c_str());
  std::fflush(stdout);

  // A test that ends without stopping its stand-in (a crash) does not leave it behind.
  std::jthread watch;
  if (parent > 0)
    watch = std::jthread([parent](std::stop_token st) {
      while (!st.stop_requested() && getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!st.stop_requested()) kill(getpid(), SIGTERM);
    });

  int sig = 0;
  sigwait(&sigs, &sig);
  watch = {};
  platform.stop();
  servers.stop();
  std::error_code ec;
  std::filesystem::remove(originsFile, ec);
  return 0;
}
