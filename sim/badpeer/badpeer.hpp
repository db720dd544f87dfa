#pragma once
// Test support: an HTTP peer that misbehaves on the wire, for the bounds of
// the clients (answer sizes, stalls, redirects, broken answers). It listens on
// 127.0.0.1, reads each request (its body within 1 MiB) and answers by the
// request's path (without its query); any other path is answered 404.
//
//   sim::testing::BadPeer peer;
//   peer.on("/api/v1/device/general", {.kind = BadPeer::Kind::Endless});
//   ... point the client at peer.origin() ...
//   EXPECT_EQ(peer.requests("/api/v1/device/general"), 1);
//
// Every connection is served on a thread of its own; the destructor ends and
// joins them (silent and endless answers included).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace sim::testing {

class BadPeer {
 public:
  enum class Kind {
    Answer,    // `status` with `body` (raw bytes, any content) and a Content-Length
    Huge,      // 200 with a Content-Length of `bytes` and that many bytes of a JSON text's start
    Endless,   // 200 without a length, sending a JSON text's start until the client goes
               // (or `bytes` were sent, when not 0; then it holds the connection silently)
    Silent,    // reads the request and sends nothing
    Redirect,  // 302 to `location`, empty body
    Garbage,   // bytes that are no HTTP answer, then closes
    Close,     // reads the request and closes without a byte
  };
  struct Behaviour {
    Kind kind = Kind::Answer;
    int status = 200;
    std::string body;
    std::uint64_t bytes = 0;
    std::string location = "http://127.0.0.1:1/elsewhere";
  };

  BadPeer();
  ~BadPeer();
  BadPeer(const BadPeer&) = delete;
  BadPeer& operator=(const BadPeer&) = delete;

  // How a path is answered (set before the client calls, or between calls).
  void on(const std::string& path, Behaviour b);
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // Sends calls for the platform origin `from` to this peer (first among the
  // seam's origin replacements) until the returned guard goes.
  class Route {
   public:
    explicit Route(std::string before) : before_(std::move(before)) {}
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
    ~Route();

   private:
    std::string before_;
  };
  [[nodiscard]] Route route(const std::string& from) const;
  int port() const { return port_; }
  // Requests received for a path so far.
  int requests(const std::string& path) const;
  // Bytes of answer bodies sent so far, all paths.
  std::uint64_t bodyBytesSent() const { return sent_.load(); }

 private:
  void serve(int fd, std::stop_token st);
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Behaviour> table_;
  std::map<std::string, int> counts_;
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::jthread> conns_;  // under mu_
  std::jthread acceptor_;
};

// The memory of a process (0: this one) while a peer misbehaves: its peak
// resident size in KiB since the last reset ("VmHWM"), and a reset of that
// peak to the current size.
std::uint64_t peakRssKiB(pid_t pid = 0);
void resetPeakRss(pid_t pid = 0);

}  // namespace sim::testing
