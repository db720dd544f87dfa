#pragma once
// Plain TCP streams for the tunnel's two ends.
//
// A Conn may be read by one task, written by another and closed by a third:
// Close() shuts the socket down (waking a blocked read or write) and the
// descriptor itself is released with the object, so it is never reused
// under a task that still holds the Conn.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

namespace internal {

// The text of errors on a stream or listener that was closed here.
inline constexpr std::string_view kClosedText = "use of closed network connection";
// The text of a read at the end of the peer's stream.
inline constexpr std::string_view kEOFText = "EOF";

class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; at least one byte, or an error ("EOF" at the end
  // of the stream, "use of closed network connection" after Close()).
  base::Result<size_t> Read(char* buf, size_t n);
  // Writes every byte or fails.
  base::Status Write(std::string_view data);
  // Writes what the socket takes at once, without waiting: the number of
  // bytes written (0 when it takes none now), or an error.
  base::Result<size_t> TryWrite(std::string_view data);
  void Close();
  bool Closed() const { return closed_.load(); }
  std::string RemoteAddr() const;

 private:
  std::string errText(int err) const;
  int fd_;
  std::atomic<bool> closed_{false};
};

// Writes all of `data` if the socket takes it at once (true). Otherwise
// drops from `data` what was written and returns false: the rest is for a
// Write that may wait (which also reports an error).
bool TryWriteAll(Conn& conn, std::string& data);

// Dials "host:port"; each address tried gets `timeout` to connect (the
// system's own time-out when zero).
base::Result<std::shared_ptr<Conn>> Dial(std::string_view addr,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

class Listener {
 public:
  ~Listener();
  // Listens on "host:port" (an empty host means every address).
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  base::Result<std::shared_ptr<Conn>> Accept();
  void Close();
  int Port() const;

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
};

// Splits "host:port" at the last ":" ("[::1]:80" gives "::1").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace internal
