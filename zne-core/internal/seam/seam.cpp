#include "zne-core/internal/seam/seam.hpp"

#include <cstdlib>
#include <filesystem>

namespace seam {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string root() {
  std::string r = env("VYR_ROOT");
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  return r;
}

std::string path(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string r = root();
  if (r.empty()) return std::string(absolute);
  // Already relocated (a path built from another seam call).
  if (absolute.size() >= r.size() && absolute.substr(0, r.size()) == r &&
      (absolute.size() == r.size() || absolute[r.size()] == '/'))
    return std::string(absolute);
  return r + std::string(absolute);
}

std::string origin(std::string_view production) {
  std::string map = env("VYR_ORIGINS");
  std::string_view rest = map;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == production) return std::string(pair.substr(eq + 1));
  }
  return std::string(production);
}

std::string program(std::string_view production) {
  std::string dir = env("VYR_BIN_DIR");
  if (!dir.empty()) {
    std::filesystem::path p(production);
    auto candidate = std::filesystem::path(dir) / p.filename();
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
  if (end == s.c_str() || !(v > 0)) return 1.0;
  return v;
}

}  // namespace seam
