#pragma once
// The daemon routine of vyrclientd: banner, start, wait for SIGINT or
// SIGTERM, stop.
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

#include "zne-core/internal/base/context.hpp"

namespace vyrclientd {

inline constexpr std::string_view kVersion = "3.1.0+368-368";

// Printed at start: 588 bytes, no formatting directives.
inline constexpr std::string_view kBanner =
    "\n"
    "*************************************************************************\n"
    "*************************************************************************\n"
    "**     +---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+      **\n"
    "**     | B | R | E | N | V | O |   | C | L | O | U | D |   | S | E | R | V | I | C | E |      **\n"
    "**     +---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+---+      **\n"
    "*************************************************************************\n"
    "*************************************************************************\n";

// What the routine drives: started before it waits for the stop signal,
// stopped after. The hub is one; until it is built in, an idle one holds
// the daemon's cancellation token.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Makes the runner from the daemon's cancellation token and its cancel
// function (the runner cancels it while it stops).
using RunnerFactory = std::function<std::unique_ptr<Runner>(const base::Context&, base::CancelFunc)>;

// A runner with nothing inside: Stop cancels the token.
std::unique_ptr<Runner> IdleRunner(const base::Context& ctx, base::CancelFunc cancel);

// Prints the banner, the version and the start time to out, points the
// plain log at standard output, starts the runner, blocks until SIGINT or
// SIGTERM (from then on the first one starts the stop and later ones are
// ignored), stops the runner and returns 0.
int DaemonRoutine(std::ostream& out, const RunnerFactory& make = IdleRunner);

}  // namespace vyrclientd
