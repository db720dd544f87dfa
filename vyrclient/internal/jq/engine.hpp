#pragma once
// One jq program over libjq, inside the worker process (and the fuzz
// harness): compiled once, applied to many JSON texts, the last output
// winning. Free of the rest of the tree (see frame.hpp).
#include <cctype>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

struct jq_state;

namespace jq::engine {

// The first word of a program after blanks and comments.
inline std::string_view firstWord(std::string_view p) {
  std::size_t i = 0;
  for (;;) {
    while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    if (i < p.size() && p[i] == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    break;
  }
  std::size_t j = i;
  while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
  return p.substr(i, j - i);
}

// A program that begins with a module directive (libjq 1.6 would abort on
// some, or read files named by a search path).
inline bool usesModules(std::string_view program) {
  auto w = firstWord(program);
  return w == "import" || w == "include" || w == "module";
}

// The longest error text a run or compile gives (longer ones are cut and
// marked with their length).
inline constexpr std::size_t kMaxErrorText = 4096;
// The error of a run whose output libjq cut at its print depth.
inline constexpr const char* kTooDeep = "jq program output is nested deeper than 256 levels";
// The beginning of the error of a run whose output is over the output bound.
inline constexpr const char* kOutputTooLarge = "jq program stopped: its output is larger than";

// The text of a bound in bytes: "1 MiB", "1000 bytes".
inline std::string bytesText(std::size_t n) {
  return n % (std::size_t{1} << 20) == 0 ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " bytes";
}

struct Outcome {
  bool ok = false;
  std::string text;  // the last output's compact text, or the error
};

class Program {
 public:
  // `maxOutput`: the longest output text a run may give.
  explicit Program(std::size_t maxOutput = std::numeric_limits<std::size_t>::max());
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Compiles the program inside a binding of `$ENV` and `env` to `envJson`
  // (a JSON object text); the library search path is empty, and a program
  // that usesModules is refused. On failure the
  // text is the last message the library reported.
  Outcome compile(std::string_view program, std::string_view envJson);
  // Applies the compiled program to a JSON text. Every way a run can fail
  // fails it: an error with any message but null (libjq 1.6 cannot tell
  // `error(null)` from the end of the outputs), `halt_error` with a non-zero
  // status, an output nested deeper than libjq prints, an output over the
  // bound.
  Outcome apply(std::string_view input);

 private:
  bool haltError(std::string& out);
  jq_state* jq_ = nullptr;
  std::size_t maxOutput_;
  bool compiled_ = false;
};

}  // namespace jq::engine
