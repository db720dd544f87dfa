#pragma once
// What a tunnel session has received for its TCP peer and not yet written:
// kept in order, bounded in bytes per session and for all sessions of the
// process, and written by the session's own writer task, so a peer that
// stops reading holds up its own session only.
//
//   internal::HeldBytes all(kHeldBytes);
//   internal::Outbox out(kSessionHeldBytes, all);
//   out.Append(data);         // never waits; Full... when a bound is passed
//   out.TryWrite(conn, data); // on the receiving thread: straight to the socket when idle
//   out.Drain(conn);          // the writer: until Close or a write error
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "vyr-agent/internal/tcp.hpp"
#include "zne-core/internal/base/error.hpp"

namespace internal {

// Bytes one session may hold for its peer, and all sessions of a process.
inline constexpr std::size_t kSessionHeldBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kHeldBytes = 32 * 1024 * 1024;

// The bytes held by every outbox of a process, against one bound.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t max) : max_(max) {}
  // Takes `n` bytes when they fit under the bound.
  bool Take(std::size_t n);
  void Give(std::size_t n);
  std::size_t Held() const { return held_.load(); }
  std::size_t Max() const { return max_; }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t max_;
};

class Outbox {
 public:
  enum class Put {
    Taken,        // appended (or written)
    SessionFull,  // beyond the session's bound: nothing appended
    AllFull,      // beyond the process's bound: nothing appended
    Closed,       // the outbox was closed: nothing appended
  };
  Outbox(std::size_t maxBytes, HeldBytes& all) : max_(maxBytes), all_(all) {}
  ~Outbox() { Close(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends `data` for the writer; never waits.
  Put Append(std::string_view data);
  // Never waits: while nothing is held or being written, writes what the
  // socket takes at once and appends the rest; otherwise appends. False
  // (with what is left of `data`) when the lock is busy, the outbox closed
  // or a bound passed: the caller then takes the way that reports it.
  bool TryWrite(Conn& conn, std::string& data);
  // The writer: writes the held bytes to `conn` in order as they come,
  // until Close (no error) or a failed write (its error).
  base::Status Drain(Conn& conn);
  // Drops what is held and ends Drain; later appends are refused.
  void Close();
  // Bytes held or being written.
  std::size_t Held() const;
  std::size_t Max() const { return max_; }

 private:
  Put appendLocked(std::string_view data);
  const std::size_t max_;
  HeldBytes& all_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  std::size_t writing_ = 0;  // bytes the writer took and has not finished
  bool closed_ = false;
};

}  // namespace internal
