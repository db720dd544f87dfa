#pragma once
// Outside programs and process signals of the tunnel agent.
#include <sys/types.h>

#include <string>
#include <vector>

#include "zne-core/internal/base/error.hpp"

namespace internal {

// Runs a program (looked up through the seam) with its arguments and
// returns its standard output and standard error together. The child is
// run by proc::Exec; only a program that cannot be started is an error.
base::Result<std::string> RunCombined(const std::string& program, const std::vector<std::string>& args);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards; call first thing in main.
void BlockStopSignals();
// Waits for SIGINT or SIGTERM (blocked before) and returns its number.
int WaitStopSignal();

// Ends the process at once with the status, after flushing standard output
// and standard error. Used where a mode ends the process from one of its
// tasks.
[[noreturn]] void Quit(int status);

}  // namespace internal
