#pragma once
// Cancellation token that can carry a deadline.
//
// A Context is a cheap, copyable view of one cancellation state. The owner
// of a task makes a child context with WithCancel / WithTimeout /
// WithDeadline, hands the Context to the task and keeps the CancelFunc;
// to stop, it calls the CancelFunc and then joins the task. Cancelling a
// context cancels every context derived from it; a deadline cancels it by
// itself when the time has come.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
//   std::jthread t([ctx] { while (!ctx.wait_for(std::chrono::seconds(1))) work(); });
//   ...
//   cancel(); t.join();
//
// The underlying std::stop_token (token()) works with std::jthread and
// std::condition_variable_any.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace base {

enum class ContextErr {
  None,              // not cancelled
  Canceled,          // cancelled by its owner (or a parent's owner)
  DeadlineExceeded,  // its deadline (or a parent's) has passed
};

// "context canceled", "context deadline exceeded", "" for None.
const char* contextErrText(ContextErr e);

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  std::stop_token token() const;
  bool done() const;
  ContextErr err() const;
  std::string errText() const { return contextErrText(err()); }
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> deadline() const;

  // Waits up to `d`; true as soon as the context is done, false on timeout.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  bool wait_until(Clock::time_point t) const { return waitUntil(t); }
  // Blocks until the context is done.
  void wait() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> makeChild(const Context&, std::optional<Clock::time_point>);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  bool waitUntil(Clock::time_point t) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (and every context derived from it). Copyable; calling
// it more than once, or after the deadline passed, changes nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> makeChild(const Context&, std::optional<Context::Clock::time_point>);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace base
