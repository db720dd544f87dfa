#pragma once
// A jq program compiled once and applied to many JSON texts.
//
//   auto vm = jq::VM::New("map( .a )");      // or the compile error
//   auto out = (*vm)->Apply("[{\"a\":1}]");  // text of the last output
//   (*vm)->Close();
//
// The result of Apply is the compact text of the program's last output;
// a program without outputs gives an empty text; a failing program (or an
// input that is not JSON) gives the error message. After Close, Apply fails
// with "null jq instance". One lock per VM serialises its use; different VMs
// run in parallel.
//
// Programs come from the cloud and the local API, and libjq cannot be
// interrupted, so each VM runs its program in a worker process of its own
// (the program `vyr-jq`, built from worker.cpp), started by New:
// - every compile and every run has a deadline (RunLimit); a run that passes
//   it fails with kTooLong and its worker is killed;
// - the worker's address space is bounded (kMemoryLimit); a program that
//   needs more fails with kTooLarge; an output over kMaxOutput fails with
//   kOutputTooLarge (the worker keeps it), all outputs of one ApplyEach
//   together over kMaxAnswer fail the call;
// - Interrupt (and Close) end a run in progress at once;
// - after a failed run the next Apply starts and compiles a fresh worker.
// Nothing of the daemon but the failing Apply notices any of it.
//
// Confinement of what a program sees:
// - `$ENV` and `env` show the process environment without the platform
//   token variables SECRET_ACCESS_KEY and IOTEDGE_MODULEID, with the values
//   given to SetEnv put in (the worker itself has an empty environment);
// - modules are refused: a program that begins with `import`, `include` or
//   `module` fails to compile with a clear error, the library search path is
//   empty, and any import further in fails as a syntax error.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vyrclient/internal/jq/engine.hpp"
#include "zne-core/internal/base/error.hpp"

namespace jq {

// The error of a program that uses modules.
inline constexpr const char* kModulesRefused = "jq modules are not supported: import, include and module are not allowed";
// The error of Apply after Close.
inline constexpr const char* kClosed = "null jq instance";
// The error of a run ended by Interrupt or Close.
inline constexpr const char* kInterrupted = "jq program interrupted: its group is stopping";
// The beginnings of the errors of a program over a bound (the rest says which bound).
inline constexpr const char* kTooLong = "jq program stopped: no result within";
inline constexpr const char* kTooLarge = "jq program stopped: it needed more than";
inline constexpr const char* kOutputTooLarge = engine::kOutputTooLarge;
// The error of a run whose output is nested deeper than libjq prints.
inline constexpr const char* kTooDeep = engine::kTooDeep;

// The address space of a worker (libjq, its libraries and the program's values).
inline constexpr std::size_t kMemoryLimit = std::size_t{128} << 20;
// The longest output text of one run. The daemon parses, merges and writes
// each result again, at some tens of bytes per byte of text for small values:
// a run must not cost it more than a few tens of MiB. A group program's
// output is split into messages of at most 256 KiB anyway.
inline constexpr std::size_t kMaxOutput = std::size_t{1} << 20;
// The longest answer of one ApplyEach (all its outputs together).
inline constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;

// The deadline of one compile or run: VYR_TIMINGS "jq.runLimit", else 5 s
// (a bound on work, not a wait, so not scaled by VYR_TIME_SCALE).
std::chrono::nanoseconds RunLimit();

// Sets a variable that programs see in `$ENV` and `env` (over a process
// variable of the same name; the hidden token variables stay hidden).
// Registration hands the project and the device serial number here instead
// of writing the process environment. Programs compiled afterwards see it.
void SetEnv(const std::string& name, const std::string& value);

class VM {
 public:
  // Starts a worker and compiles the program in it; on failure the error is
  // the last message the library reported while compiling (or why the
  // worker failed).
  static base::Result<std::unique_ptr<VM>> New(std::string_view program);

  base::Result<std::string> Apply(std::string_view input);
  // Applies the program to each input in one exchange with the worker (the
  // results in order, each as Apply would give it). The bounds hold for the
  // whole call: over one, the call fails as a whole.
  base::Result<std::vector<base::Result<std::string>>> ApplyEach(const std::vector<std::string>& inputs);
  // Ends a run in progress (its Apply fails with kInterrupted) and makes
  // every later Apply fail the same way. Takes no lock; for a stopping task.
  void Interrupt();
  // Ends the worker (a run in progress first, as Interrupt); a second call
  // does nothing. Always succeeds.
  base::Status Close();

  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // The worker's process id (-1 when none runs); for tests.
  pid_t workerPid();

 private:
  VM() = default;
  struct Answer;
  base::Status start();
  base::Status ready();
  base::Result<std::string> exchange(char type, std::string_view payload);
  void endWorker();
  std::string deathText(int status, bool killed);

  std::mutex lock;
  std::string program;
  std::string env;  // the JSON object the program was compiled with
  bool closed = false;
  std::atomic<bool> interrupted{false};
  pid_t pid = -1;
  int sock = -1;  // requests and answers
  int err = -1;   // the worker's standard error
};

}  // namespace jq
