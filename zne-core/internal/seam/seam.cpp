/*
 * Maps production paths, origins, program names and long waits to what the VYR_ variables ask for.
 * Each function reads its variables afresh through env, so nothing is cached and a change shows up
 * in the next call. An unset variable and an empty one look the same here. The lock in env is the
 * one testing::SetEnv and testing::UnsetEnv take, which keeps a read from meeting a half-made
 * change.
 */
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"

#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <optional>

namespace seam {

namespace {
// The seam's variables are read under this lock; tests that change one while
// tasks run go through testing::SetEnv, which takes it too.
std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}

std::string env(const char* name) {
  // The value is copied while the lock is held, because a later setenv may invalidate the pointer
  // getenv returns.
  std::lock_guard lk(envMu());
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The value of `key` in a comma-separated list of "key=value" pairs.
std::optional<std::string> pairValue(std::string_view list, std::string_view key) {
  // The first matching pair wins, so "a=1,a=2" gives "1" for a. Only the first '=' splits a pair,
  // and a piece without one is skipped.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view pair = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}
}  // namespace

std::string root() {
  std::string r = env("VYR_ROOT");
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // A root of "/" counts as none; kept, it would turn "/x" into "//x".
  if (r == "/") r.clear();
  return r;
}

std::string path(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  // With root "/tmp/r", "/tmp/r/x" comes back unchanged, while "/tmp/rest" becomes
  // "/tmp/r/tmp/rest" because the match has to end at a slash.
  std::string r = root();
  if (r.empty()) return std::string(absolute);
  // Already relocated (a path built from another seam call).
  if (absolute.size() >= r.size() && absolute.substr(0, r.size()) == r &&
      (absolute.size() == r.size() || absolute[r.size()] == '/'))
    return std::string(absolute);
  return r + std::string(absolute);
}

std::string origin(std::string_view production) {
  auto to = pairValue(env("VYR_ORIGINS"), production);
  return to ? *to : std::string(production);
}

std::string program(std::string_view production) {
  std::string dir = env("VYR_BIN_DIR");
  if (!dir.empty()) {
    std::filesystem::path p(production);
    auto candidate = std::filesystem::path(dir) / p.filename();
    // With an error code, a failed lookup falls back to the production name instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::string(production);
}

double timeScale() {
  std::string s = env("VYR_TIME_SCALE");
  if (s.empty()) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Written as !(v > 0) so that NaN is turned down along with zero and negative factors.
  if (end == s.c_str() || !(v > 0)) return 1.0;
  return v;
}

std::chrono::nanoseconds timing(std::string_view name, std::chrono::nanoseconds production) {
  // An empty value is ruled out first, since strtoll would read "name=" as a valid 0 and remove
  // the wait.
  if (auto ms = pairValue(env("VYR_TIMINGS"), name); ms && !ms->empty()) {
    char* end = nullptr;
    long long v = std::strtoll(ms->c_str(), &end, 10);
    if (*end == '\0' && v >= 0) return std::chrono::milliseconds(v);
  }
  return scaled(production);
}

namespace testing {

void SetEnv(const char* name, const char* value, int overwrite) {
  std::lock_guard lk(envMu());
  ::setenv(name, value, overwrite);
}

void UnsetEnv(const char* name) {
  std::lock_guard lk(envMu());
  ::unsetenv(name);
}

}  // namespace testing

}  // namespace seam
