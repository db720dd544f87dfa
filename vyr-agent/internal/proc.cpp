#include "vyr-agent/internal/proc.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace internal {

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
