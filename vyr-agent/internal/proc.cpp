#include "vyr-agent/internal/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"

extern char** environ;

namespace internal {

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int outFd,
                          const std::vector<std::string>& extraEnv) {
  if (argv.empty()) return base::fail("exec: no program");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = proc::MergedEnv(extraEnv);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  return pid;
}

base::Result<std::string> RunCombined(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{seam::program(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Exec(base::Context::Background(), argv);
  // Only a program that could not be started is a failure; its exit status is the caller's to judge.
  if (r.err && r.exitCode < 0 && !r.killed) return base::fail(*r.err);
  return std::move(r.output);
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A broker or local peer that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void Quit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace internal
