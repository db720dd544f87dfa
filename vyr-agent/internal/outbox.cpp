/*
 * Passes a session's received bytes to its TCP peer through a buffer that the receiving thread
 * fills and one writer task empties. Buffered bytes count against the session and the process from
 * their append until the write has ended or Close drops them.
 */
#include "vyr-agent/internal/outbox.hpp"

namespace internal {

bool HeldBytes::Take(std::size_t n) {
  std::size_t held = held_.load();
  do {
    // Subtracting avoids an overflow of held + n: with max_ 100 and 90 held, 10 fit and 11 are
    // refused.
    if (held > max_ || n > max_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

void HeldBytes::Give(std::size_t n) { held_.fetch_sub(n); }

Outbox::Put Outbox::appendLocked(std::string_view data) {
  if (closed_) return Put::Closed;
  if (data.empty()) return Put::Taken;
  const std::size_t held = held_.size() + writing_;
  if (held > max_ || data.size() > max_ - held) return Put::SessionFull;
  if (!all_.Take(data.size())) return Put::AllFull;
  held_.append(data);
  cv_.notify_one();
  return Put::Taken;
}

Outbox::Put Outbox::Append(std::string_view data) {
  std::lock_guard lk(mu_);
  return appendLocked(data);
}

bool Outbox::TryWrite(Conn& conn, std::string& data) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk || closed_) return false;
  // Straight to the socket only when nothing earlier waits: order holds.
  if (held_.empty() && writing_ == 0 && TryWriteAll(conn, data)) return true;
  return appendLocked(data) == Put::Taken;
}

base::Status Outbox::Drain(Conn& conn) {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return closed_ || !held_.empty(); });
    if (closed_) return {};
    std::string chunk;
    chunk.swap(held_);
    writing_ = chunk.size();
    // Unlocked during the write, so Append does not wait for the peer; writing_ still counts the
    // chunk.
    lk.unlock();
    auto w = conn.Write(chunk);
    lk.lock();
    writing_ = 0;
    all_.Give(chunk.size());
    if (!w) return closed_ ? base::Status{} : w;
  }
}

void Outbox::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // A chunk being written is not included; Drain gives that back itself.
  all_.Give(held_.size());
  std::string().swap(held_);
  cv_.notify_all();
}

std::size_t Outbox::Held() const {
  std::lock_guard lk(mu_);
  return held_.size() + writing_;
}

}  // namespace internal
