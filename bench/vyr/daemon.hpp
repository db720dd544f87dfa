#pragma once
// Starts the built vyrclientd ("daemon") for a benchmark, stdout and stderr
// in one log file under the run's root.
#include <sys/types.h>

#include <fstream>
#include <string>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace vyrbench {

// A field of /proc/<pid>/status as its number ("Threads"; "VmRSS", "VmHWM" in KiB), 0 when absent.
inline long statusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == std::string(field) + ":") {
      in >> v;
      return v;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// The daemon's pid, or -1.
inline pid_t spawnDaemon(const std::string& log) {
  auto pid = proc::Spawn({(seam::testing::binDir() / "vyrclientd").string(), "daemon"}, {.out = log, .err = log});
  return pid ? *pid : -1;
}

}  // namespace vyrbench
