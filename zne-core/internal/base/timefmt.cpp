/*
 * Turns a system clock time point into local-time text. Each public function breaks the time down
 * through local() and formats the fields, with tm_mon counting from 0 both as a number and as an
 * index into months. The zone offset comes from the same broken-down time.
 */
#include "zne-core/internal/base/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace base {

namespace {
std::tm local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct, so concurrent calls do not share a static buffer.
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = local(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive: -12600 seconds gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

namespace {
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}

std::string stamp(std::chrono::system_clock::time_point t) {
  std::tm tm = local(t);
  return fmt::format("{} {:>2d} {:02d}:{:02d}:{:02d}", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string stampMilli(std::chrono::system_clock::time_point t) {
  std::tm tm = local(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{} {:>2d} {:02d}:{:02d}:{:02d}.{:03d}", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, ms);
}

}  // namespace base
