#pragma once
// Test support: a hang fails the test instead of stopping the run. A Watchdog
// armed for `limit` (real time, not scaled) ends the process with a message
// naming what hung unless it is destroyed first.
//
//   seam::testing::Watchdog dog("edits while the monitor runs", 60s);
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace seam::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds limit)
      : thread_([what = std::move(what), limit](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock l(m);
          cv.wait_for(l, st, limit, [] { return false; });
          if (st.stop_requested()) return;
          std::fprintf(stderr, "watchdog: %s did not end within %lld ms\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::abort();
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace seam::testing
