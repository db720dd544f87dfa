#pragma once
// Test support: a loopback TCP relay that can be cut, and a listener that
// accepts connections and never answers.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace internal::testing {

// Forwards every connection on its own port to 127.0.0.1:target.
//
// With `mqtt31ClientIDLimit` it stands for a broker that holds MQTT 3.1's
// client-identifier limit (mosquitto does not): it reads each connection's
// CONNECT first, answers one at protocol level 3 whose identifier is empty or
// longer than 23 bytes with CONNACK 2 (identifier rejected) and closes it,
// and relays the others.
class Relay {
 public:
  explicit Relay(int target, bool mqtt31ClientIDLimit = false);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  // Closes every relayed connection at once (both sides see the end); new
  // connections are still relayed.
  void Cut();

  // The CONNECTs read (with mqtt31ClientIDLimit), in order.
  struct Connect {
    int level;
    std::string clientID;
    bool rejected;
  };
  std::vector<Connect> Connects();

 private:
  void acceptLoop();
  void serve(int in);
  void pump(int a, int b);
  void drop(int fd);
  int target_;
  bool mqtt31ClientIDLimit_;
  std::vector<Connect> connects_;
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
