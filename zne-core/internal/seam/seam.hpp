#pragma once
// The one place where the system meets the machine it runs on.
//
// Every absolute path, platform origin, outside program and long timing of
// the system goes through these functions, so a developer or a test can run
// the whole system under a temporary root with scaled-down time:
//
//   VYR_ROOT        prefix put in front of every absolute path ("/run/zne/x"
//                   becomes "$VYR_ROOT/run/zne/x"). Unset: paths are used as is.
//   VYR_ORIGINS     comma-separated "from=to" pairs that replace platform
//                   origins, e.g. "http://127.0.0.1:8082=http://127.0.0.1:41001".
//   VYR_BIN_DIR     folder searched first for outside programs (openssl,
//                   openvpn, hoptunnel, systemctl, clear, logrotate, cp, bash).
//   VYR_TIME_SCALE  factor applied to long waits (retries, watchdogs, delays);
//                   0.01 makes a 5 s wait 50 ms. Unset: 1.
//
// With none of them set, every value is the production default.
#include <chrono>
#include <string>
#include <string_view>

namespace seam {

// The root prefix ("" in production).
std::string root();

// An absolute production path relocated under the root. Relative paths are
// returned unchanged.
std::string path(std::string_view absolute);

// A production origin ("http://127.0.0.1:8082") or its replacement.
std::string origin(std::string_view production);

// An outside program: "$VYR_BIN_DIR/<basename>" when that file exists,
// else the production name or path as given.
std::string program(std::string_view production);

// The time-scale factor (1 in production).
double timeScale();

// A long wait scaled by the time-scale factor, never below 1 ms unless zero.
template <class Rep, class Period>
std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (ns.count() == 0) return ns;
  double s = timeScale();
  if (s == 1.0) return ns;
  auto out = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ns.count()) * s));
  return out < std::chrono::milliseconds(1) ? std::chrono::nanoseconds(std::chrono::milliseconds(1)) : out;
}

}  // namespace seam
