/*
 * Moves the agent's state from the callers that set it to independent readers through two levels
 * of queues. SetStatus stores the state and queues it; the machine's single task pops it and
 * offers it to the subscribers, whose own queues Next drains. The machine's mu_ is taken before a
 * subscription's mu_, so code holding the latter must not call back into the machine.
 */
#include "remoteagent/statemachine.hpp"

#include <cstdio>

namespace remoteagent {

std::string String(std::uint32_t s) {
  // Indexed by the enum's number, so the order must match State; 10 and above fall through to
  // "unknown".
  static const char* const kNames[] = {"init",           "pending approval", "provisioning",
                                       "connecting",     "connected",        "disconnected",
                                       "error",          "device deleted",   "enrollment not accepted",
                                       "certificate expired"};
  return s < std::size(kNames) ? kNames[s] : "unknown";
}
std::string String(State s) { return String(static_cast<std::uint32_t>(s)); }

std::optional<State> Subscription::Next(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, ctx.token(), [&] { return !items_.empty() || closed_; });
  // Tests the queue, not the reason for waking, so a state already queued is returned even after
  // cancellation.
  if (items_.empty()) return std::nullopt;
  State s = items_.front();
  items_.pop_front();
  return s;
}

bool Subscription::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Subscription::offer(State s) {
  std::lock_guard lk(mu_);
  if (closed_ || items_.size() >= kCapacity) return false;
  items_.push_back(s);
  cv_.notify_all();
  return true;
}

void Subscription::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

StateMachine::StateMachine() {
  task_ = std::jthread([this](std::stop_token st) {
    while (auto s = statusChan_.Pop(st)) broadcast(*s);
  });
}

StateMachine::~StateMachine() {
  task_.request_stop();
  // Assigning an empty jthread joins the task, so broadcast has finished before the members go.
  task_ = {};
}

void StateMachine::SetStatus(State s) {
  State old;
  {
    std::unique_lock lk(mu_);
    old = current_;
    current_ = s;
  }
  std::printf("State transition: %s -> %s\n", String(old).c_str(), String(s).c_str());
  // current_ has already changed here, so a dropped state still shows in Current().
  if (!statusChan_.Pushv2(s)) std::printf("Warning: Status channel is full, dropping status: %s\n", String(s).c_str());
  std::fflush(stdout);
}

std::string StateMachine::GetStatus() const { return String(Current()); }

State StateMachine::Current() const {
  std::shared_lock lk(mu_);
  return current_;
}

std::shared_ptr<Subscription> StateMachine::Subscribe() {
  auto s = std::make_shared<Subscription>();
  std::unique_lock lk(mu_);
  subscribers_.insert(s);
  return s;
}

void StateMachine::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::unique_lock lk(mu_);
  // A subscriber already dropped by broadcast is not found, making this call harmless.
  if (subscribers_.erase(s)) s->close();
}

void StateMachine::broadcast(State s) {
  // A subscriber that has fallen five states behind is dropped: its queue is
  // closed and it gets nothing more.
  std::unique_lock lk(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if ((*it)->offer(s)) {
      ++it;
    } else {
      (*it)->close();
      it = subscribers_.erase(it);
    }
  }
}

}  // namespace remoteagent
