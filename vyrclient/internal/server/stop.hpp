#pragma once
// What a connection is doing, as a stopping server sees it; shared by the
// plain listeners (wire.hpp) and the HTTPS listener (tls.cpp). Private to
// this package.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace server::detail {

// How long an answer that has started to leave may go on once the server
// stops: a client that reads has it at once, one that does not is cut.
inline constexpr std::chrono::milliseconds kStopWriteGrace{250};

// Running handlers get this share of a stop's deadline; the rest is left to
// the teardown that follows (threads to join, the caller's own steps).
inline std::chrono::milliseconds handlerShare(std::chrono::milliseconds deadline) { return deadline / 2; }

class Activity {
 public:
  // A handler runs (or waits for a worker) for the connection's request.
  void handling(bool on) { handling_ = on; }
  // An answer, a stream chunk or a websocket frame is being written.
  void writing(bool on) { writeSince_ = on ? now() : 0; }
  // A stop waits for the connection while its handler runs, or while its
  // answer has been leaving for less than the grace. A connection reading a
  // request, idle, or with a write (an answer, or a stream's chunk or frame)
  // blocked on a client that does not read is cut.
  bool holdsStop() const {
    auto since = writeSince_.load();
    if (since != 0) return now() - since < std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStopWriteGrace).count();
    return handling_.load();
  }

 private:
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::atomic<bool> handling_{false};
  std::atomic<std::int64_t> writeSince_{0};
};

// A stop's wait: every round cuts each connection that does not hold the
// stop, until none holds it or `until` passes. `each(visit)` calls
// visit(activity, cut) for every open connection.
template <class Each>
void waitForHandlers(std::chrono::steady_clock::time_point until, Each each) {
  for (;;) {
    bool holding = false;
    each([&holding](const Activity& a, auto&& cut) {
      if (a.holdsStop())
        holding = true;
      else
        cut();
    });
    if (!holding || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace server::detail
