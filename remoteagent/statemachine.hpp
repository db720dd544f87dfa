#pragma once
// The agent's progress: ten named states, broadcast in order to every
// subscriber by one task of the state machine.
//
//   auto sub = sm.Subscribe();
//   while (auto s = sub->Next(ctx)) report(*s);   // none: dropped or cancelled
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"

namespace remoteagent {

enum class State : std::uint32_t {
  Init = 0,
  PendingApproval = 1,
  Provisioning = 2,
  Connecting = 3,
  Connected = 4,
  Disconnected = 5,
  Error = 6,
  DeviceDeleted = 7,
  EnrollmentNotAccepted = 8,
  CertificateExpired = 9,
};

// "init", "pending approval", ...; "unknown" for any other number.
std::string String(State s);
std::string String(std::uint32_t s);

// A subscriber's queue of states (capacity 5). Closed by the state machine
// when the subscriber is removed; states already queued are still read.
class Subscription {
 public:
  static constexpr std::size_t kCapacity = 5;
  // The next state; none once closed and drained, or when `ctx` ends.
  std::optional<State> Next(const base::Context& ctx);
  bool Closed() const;

 private:
  friend class StateMachine;
  bool offer(State s);  // false when full or closed
  void close();
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<State> items_;
  bool closed_ = false;
};

class StateMachine {
 public:
  static constexpr std::size_t kStatusQueue = 10;
  StateMachine();  // state "init"; starts the broadcast task
  ~StateMachine();
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Records the state, prints "State transition: <old> -> <new>" and queues
  // it for broadcasting (dropped with a warning when 10 are waiting).
  void SetStatus(State s);
  std::string GetStatus() const;
  State Current() const;
  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& s);

 private:
  void broadcast(State s);
  mutable std::shared_mutex mu_;
  State current_ = State::Init;
  std::set<std::shared_ptr<Subscription>> subscribers_;
  queue::Queue<State> statusChan_{kStatusQueue};
  std::jthread task_;
};

}  // namespace remoteagent
