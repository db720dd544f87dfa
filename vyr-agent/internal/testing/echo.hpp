#pragma once
// Test support: a TCP echo server on a free loopback port and a round trip
// through any TCP port.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace internal {
class Listener;
class Conn;
}  // namespace internal

namespace internal::testing {

// Echoes every connection's bytes back; counts the connections that ended.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  int ended() const { return ended_.load(); }
  size_t accepted();

 private:
  std::unique_ptr<internal::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<internal::Conn>> conns_;
  std::vector<std::thread> workers_;
  std::atomic<int> ended_{0};
};

// Writes `data` through a connection to 127.0.0.1:port and reads the same
// number of bytes back, both at once; an error text when the dial fails.
std::string RoundTrip(int port, const std::string& data);

}  // namespace internal::testing
