#pragma once
// Child processes of the platform library, started with posix_spawn (the
// program looked up on PATH when it has no "/"). The child inherits standard
// output and standard error.
//
//   auto code = proc::Run({seam::program("systemctl"), "is-active", unit});
#include <sys/types.h>

#include <string>
#include <vector>

#include "zne-core/internal/base/error.hpp"

namespace proc {

// Starts the program; its pid, or the failure ("fork/exec <prog>: <reason>").
base::Result<pid_t> Spawn(const std::vector<std::string>& argv);

// Waits for the child to end: its exit code, or -1 when it was ended by a
// signal or no status is available.
int Wait(pid_t pid);

// How a child ended: its exit code, or the signal that ended it.
struct ExitState {
  int code = -1;   // exit status; -1 when ended by a signal or unknown
  int signal = 0;  // the ending signal, 0 when it exited
  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 23", "signal: killed", "unknown".
  std::string Text() const;
};
// Waits for the child to end, keeping the signal's identity.
ExitState WaitState(pid_t pid);

// Spawn and Wait.
base::Result<int> Run(const std::vector<std::string>& argv);

// "exit status <code>" ("signal: killed" style for -1).
std::string ExitText(int code);

}  // namespace proc
