#pragma once
// One jq program over libjq, inside the worker process (and the fuzz
// harness): compiled once, applied to many JSON texts, the last output
// winning. Free of the rest of the tree (see frame.hpp).
#include <cctype>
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

struct Outcome {
  bool ok = false;
  std::string text;  // the last output's compact text, or the error
};

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Compiles the program inside a binding of `$ENV` and `env` to `envJson`
  // (a JSON object text); the library search path is empty, and a program
  // that usesModules is refused. On failure the
  // text is the last message the library reported.
  Outcome compile(std::string_view program, std::string_view envJson);
  // Applies the compiled program to a JSON text.
  Outcome apply(std::string_view input);

 private:
  jq_state* jq_ = nullptr;
  bool compiled_ = false;
};

}  // namespace jq::engine
