#pragma once
// Test support: a loopback TCP relay that can be cut, and a listener that
// accepts connections and never answers.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace internal::testing {

// Forwards every connection on its own port to 127.0.0.1:target.
class Relay {
 public:
  explicit Relay(int target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  // Closes every relayed connection at once (both sides see the end); new
  // connections are still relayed.
  void Cut();

 private:
  void acceptLoop();
  void pump(int a, int b);
  int target_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port whose connections are accepted and then left without a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread acceptor_;
};

}  // namespace internal::testing
