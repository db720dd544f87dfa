#pragma once
// Runs bv-connect-mgmt as a process against the stand-in library, with a
// fixture of the connection manager's state, and reads what it printed and
// what it asked the library.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/seam/testing.hpp"

namespace bvcm_test {

using Json = nlohmann::json;
using V = std::vector<std::string>;

// Display pieces: the separator line and the colour sequences.
inline const std::string kSep = "------------------------------------------------\n";
inline const std::string kGreen = "\x1b[;32;1m";
inline const std::string kYellow = "\x1b[;33;1m";
inline const std::string kRed = "\x1b[;31;1m";
inline const std::string kReset = "\x1b[0m";

struct Result {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// One library call as the stand-in recorded it.
struct Call {
  std::string fn;
  Json args;
};

// A test's own folder with a fixture, a call log and a run helper.
class Bench {
 public:
  explicit Bench(const Json& fixture = Json::object());

  // Replaces the fixture.
  void fixture(const Json& fixture);
  // Runs the program with the arguments and waits for it to end.
  Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const;
  // Runs the program with standard output sent to `path` (e.g. "/dev/full").
  Result runTo(const std::string& path, const std::vector<std::string>& args) const;
  // Every library call so far, in order; and those of one function.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& fn) const;
  const std::filesystem::path& dir() const { return root_.dir(); }
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const;

 private:
  seam::testing::TempRoot root_;
  std::filesystem::path fixture_;
  std::filesystem::path log_;
};

// A running program whose output is read as it comes.
class Running {
 public:
  Running(const Bench& bench, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& stdoutPath = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Waits until standard output holds `text`; false after `limit`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig);
  // User and system CPU time used so far, in clock ticks.
  long cpuTicks() const;
  // Waits for the end (killing the program after `limit`) and returns all.
  Result finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& out() const { return out_; }

 private:
  bool pump(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// One run of the program against a fixture, with what it must print and ask.
struct Case {
  std::string name;
  Json fixture;
  std::vector<std::string> args;
  int status = 0;
  std::string out;                                // standard output, exactly
  std::string err;                                // standard error, exactly
  std::optional<std::vector<std::string>> calls;  // library calls as "fn [args]", when checked
};

// Runs a case and checks its exit status, both outputs and its calls.
void check(const Case& c);
void PrintTo(const Case& c, std::ostream* os);

// The calls the bench recorded, as "fn [args]" lines.
std::vector<std::string> callLines(const Bench& bench);

// A test name from an index and the arguments ("3_nwk_info_J").
std::string caseName(size_t index, const std::vector<std::string>& args);

// The built program.
std::string program();

}  // namespace bvcm_test
