/*
 * Reads the wall clock and the environment; the clock follows changes to the system time, so a
 * later time stamp can be smaller than an earlier one.
 */
#include "zne-core/internal/utils/utils.hpp"

#include <cstdlib>

namespace utils {

std::chrono::system_clock::time_point GetUTCTime() { return std::chrono::system_clock::now(); }

std::int64_t GetTimeStampUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string GetEnv(std::string_view name, std::string_view def) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string(def);
}

}  // namespace utils
