#pragma once
// The process-wide signal waiter. Every part of a process that wants to hear
// of SIGINT, SIGTERM or SIGHUP subscribes here; each arriving signal is handed
// to every subscriber of that signal, on the waiter's own thread.
//
//   auto sub = base::signals::Subscribe({SIGINT, SIGTERM}, [&](int sig) { stop(); });
//   ...            // sub's destructor unsubscribes
//
// While a signal has at least one subscriber its disposition is the waiter's
// handler; when the last subscriber leaves, the disposition it replaced comes
// back. Callbacks run one after another and must not block for long; a
// subscription may be ended from inside its own callback.
#include <functional>
#include <initializer_list>
#include <memory>

namespace base::signals {

using Callback = std::function<void(int sig)>;

class Subscription {
 public:
  Subscription() = default;
  ~Subscription() { reset(); }
  Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription; when its callback is running on another thread,
  // waits for it to return first.
  void reset();
  bool active() const { return id_ != 0; }

 private:
  friend Subscription Subscribe(std::initializer_list<int>, Callback);
  explicit Subscription(unsigned long id) : id_(id) {}
  unsigned long id_ = 0;
};

// Subscribes `cb` to the given signals.
[[nodiscard]] Subscription Subscribe(std::initializer_list<int> sigs, Callback cb);

}  // namespace base::signals
