#pragma once
// Starts the built vyrclientd ("daemon") for a benchmark, stdout and stderr
// in one log file under the run's root.
#include <fcntl.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "zne-core/internal/seam/testing.hpp"

extern char** environ;

namespace vyrbench {

// The daemon's pid, or -1.
inline pid_t spawnDaemon(const std::string& log) {
  std::string bin = (seam::testing::binDir() / "vyrclientd").string();
  std::vector<std::string> args{bin, "daemon"};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, av.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace vyrbench
