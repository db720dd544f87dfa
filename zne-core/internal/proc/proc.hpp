#pragma once
// Child processes, started with posix_spawn (the program looked up on PATH
// when it has no "/").
//
//   auto code = proc::Run({seam::program("systemctl"), "is-active", unit});
//
//   // A server with both output streams in one log, appended to:
//   auto pid = proc::Spawn({bin, "daemon"}, {.out = log, .err = log, .append = true});
//
//   // Collects the output, kills the child (SIGKILL) when ctx ends or the
//   // limit passes:
//   auto out = proc::Exec(ctx, {seam::program("logrotate"), rule}, {.timeout = std::chrono::seconds(30)});
//   if (!out.ok()) log(out.errText() + ": " + out.output);
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"

namespace proc {

// Where a child started by Spawn reads and writes, and how it starts. The
// defaults inherit everything from this process.
struct SpawnOptions {
  // Files for standard output and standard error, created when missing
  // (empty: inherited). The same file for both is opened once, so the two
  // streams share one offset.
  std::string out, err;
  bool append = false;          // append to the files, else they are truncated
  bool nullInput = false;       // standard input from /dev/null
  bool ownGroup = false;        // the child leads a process group of its own
  bool unblockSignals = false;  // the child starts with no signal blocked
  // "NAME=value" entries put in (replacing inherited ones of the same name).
  std::vector<std::string> extraEnv;
};

// Starts the program; its pid, or the failure ("fork/exec <prog>: <reason>",
// also when an output file cannot be opened).
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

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

// This process's environment with the "NAME=value" entries of `extra` put
// in (replacing inherited entries of the same name).
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

struct ExecOptions {
  // Whole-run limit (0: none). When it passes the child is killed and the
  // error is "context deadline exceeded".
  std::chrono::nanoseconds timeout{0};
  // Standard error apart from standard output (else both in `output`).
  bool separateStderr = false;
  // Bytes kept of each stream; more is read and dropped, so a chatty child
  // never blocks and never grows the caller's memory.
  std::size_t maxOutput = 1u << 20;
  // "NAME=value" entries put in (replacing inherited ones of the same name).
  std::vector<std::string> extraEnv;
};

struct ExecResult {
  std::string output;  // standard output (and standard error unless separated)
  std::string errors;  // standard error when separated
  // Exit status; -1 when the program did not start or did not exit normally.
  int exitCode = -1;
  bool killed = false;  // ended by a signal (also our SIGKILL on cancel)
  int signal = 0;       // that signal, when known
  // The errno of a program that could not be started (ENOENT, EACCES, ...);
  // 0 when it started.
  int startErrno = 0;
  // Absent when the program ran and exited with status 0. Otherwise
  // "fork/exec <prog>: <reason>", "exit status <n>", "signal: killed",
  // "context canceled" or "context deadline exceeded".
  std::optional<base::Error> err;

  bool ok() const { return !err; }
  std::string errText() const { return err ? err->message() : std::string(); }
};

// Runs argv[0] with its arguments, standard input from /dev/null, and
// collects its output. When `ctx` ends or the limit passes, the child gets
// SIGKILL; it is always waited for before returning.
ExecResult Exec(const base::Context& ctx, const std::vector<std::string>& argv, const ExecOptions& options = {});

}  // namespace proc
