#pragma once
// Starts the built vyrclientd ("daemon") for a benchmark, stdout and stderr
// in one log file under the run's root.
#include <sys/types.h>

#include <string>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace vyrbench {

// The daemon's pid, or -1.
inline pid_t spawnDaemon(const std::string& log) {
  auto pid = proc::Spawn({(seam::testing::binDir() / "vyrclientd").string(), "daemon"}, {.out = log, .err = log});
  return pid ? *pid : -1;
}

}  // namespace vyrbench
