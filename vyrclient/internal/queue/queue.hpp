#pragma once
// Bounded first-in-first-out queue that one task uses to hand work to another.
//
//   queue::Queue<Job> q(50);
//   q.Push(job);                        // waits while full
//   if (!q.Pushv2(job)) ...             // error "full" at once
//   q.PushCtx(ctx, job);                // waits while full, drops the item when ctx ends
//   std::optional<Job> j = q.Pop(ctx);  // waits while empty, none when ctx ends
//   q.TryPop();                         // the oldest item, if any, at once
//   std::vector<Job> js = q.PopUpTo(st, 64);  // the oldest few at once
//
//   queue::Queue<Msg> b(1000, 8 << 20, [](const Msg& m) { return m.size(); });
//                                       // bounded by bytes as well
//
// Every operation is safe from any number of tasks. Lock/TryLock/Unlock
// expose a separate lock for users that group several operations; the
// queue's own operations never take it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"

namespace queue {

// The error text of Pushv2 on a full queue.
inline constexpr const char* kFull = "full";

namespace detail {

// The storage and waiting shared by the queues of this package: items under
// one lock, a condition for "not empty" and one for "room".
template <class T>
struct Core {
  mutable std::mutex mu;
  std::condition_variable_any notFull;
  std::condition_variable_any notEmpty;
  std::deque<T> data;
  // The bytes of the items held, when the queue counts bytes (sizeOf set).
  std::function<std::size_t(const T&)> sizeOf;
  std::size_t bytes = 0;
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();

  std::size_t sizeOfItem(const T& item) const { return sizeOf ? sizeOf(item) : 0; }
  // Room for an item of `n` bytes: below `capacity` items and within
  // maxBytes; an empty queue takes any one item.
  bool hasRoom(std::size_t capacity, std::size_t n) const {
    return data.empty() || (data.size() < capacity && bytes <= maxBytes && n <= maxBytes - bytes);
  }
  // Waits (lock held by `lk`) until an item is there; false when `st` ends first.
  bool waitItem(std::unique_lock<std::mutex>& lk, std::stop_token st) {
    return notEmpty.wait(lk, st, [&] { return !data.empty(); });
  }
  // Waits until there is room for an item of `n` bytes; false when `st` ends first.
  bool waitRoom(std::unique_lock<std::mutex>& lk, std::stop_token st, std::size_t capacity, std::size_t n = 0) {
    return notFull.wait(lk, st, [&] { return hasRoom(capacity, n); });
  }
  void append(T item) {
    bytes += sizeOfItem(item);
    data.push_back(std::move(item));
    notEmpty.notify_one();
  }
  // Removes the oldest item without waking anyone.
  T dropFront() {
    T item(std::move(data.front()));
    data.pop_front();
    bytes -= std::min(bytes, sizeOfItem(item));
    return item;
  }
  T takeFront() {
    T item = dropFront();
    notFull.notify_all();
    return item;
  }
};

}  // namespace detail

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : Capacity(capacity == 0 ? 1 : capacity) {}
  // Bounded by bytes as well: `sizeOf` gives an item's bytes, and a push
  // finds room only while the bytes held stay within `maxBytes` (an empty
  // queue takes any one item, so a waiting push never waits for ever).
  Queue(std::size_t capacity, std::size_t maxBytes, std::function<std::size_t(const T&)> sizeOf)
      : Queue(capacity) {
    c_.maxBytes = maxBytes;
    c_.sizeOf = std::move(sizeOf);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the item, waiting as long as the queue is full. Never fails.
  base::Status Push(T item) {
    std::unique_lock lk(c_.mu);
    c_.waitRoom(lk, std::stop_token(), Capacity, c_.sizeOfItem(item));
    c_.append(std::move(item));
    return {};
  }

  // Appends the item if there is room; "full" otherwise, queue unchanged.
  base::Status Pushv2(T item) {
    std::unique_lock lk(c_.mu);
    if (!c_.hasRoom(Capacity, c_.sizeOfItem(item))) return base::fail(kFull);
    c_.append(std::move(item));
    return {};
  }

  // Appends the item, waiting while the queue is full; when the token ends
  // first the item is dropped. Never fails either way.
  base::Status PushCtx(std::stop_token st, T item) {
    std::unique_lock lk(c_.mu);
    if (!c_.waitRoom(lk, st, Capacity, c_.sizeOfItem(item))) return {};
    c_.append(std::move(item));
    return {};
  }
  base::Status PushCtx(const base::Context& ctx, T item) { return PushCtx(ctx.token(), std::move(item)); }
  // As PushCtx, but the item comes back when the token ends first.
  std::optional<T> PushOrReturn(std::stop_token st, T item) {
    std::unique_lock lk(c_.mu);
    if (!c_.waitRoom(lk, st, Capacity, c_.sizeOfItem(item))) return item;
    c_.append(std::move(item));
    return std::nullopt;
  }

  // Takes the oldest item when there is one, without waiting.
  std::optional<T> TryPop() {
    std::unique_lock lk(c_.mu);
    if (c_.data.empty()) return std::nullopt;
    return c_.takeFront();
  }

  // Takes the oldest item, waiting while the queue is empty; none when the
  // token ends first.
  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock lk(c_.mu);
    if (!c_.waitItem(lk, st)) return std::nullopt;
    return c_.takeFront();
  }
  std::optional<T> Pop(const base::Context& ctx) { return Pop(ctx.token()); }

  // Takes the oldest items, at most `max`, waiting while the queue is empty;
  // none when the token ends first. One lock and one wake-up for all of them.
  std::vector<T> PopUpTo(std::stop_token st, std::size_t max) {
    std::vector<T> out;
    std::unique_lock lk(c_.mu);
    if (!c_.waitItem(lk, st)) return out;
    const std::size_t n = std::min(max == 0 ? 1 : max, c_.data.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(c_.dropFront());
    c_.notFull.notify_all();
    return out;
  }

  std::size_t Count() const {
    std::lock_guard lk(c_.mu);
    return c_.data.size();
  }
  // The bytes held (0 for a queue that counts only items).
  std::size_t Bytes() const {
    std::lock_guard lk(c_.mu);
    return c_.bytes;
  }

  void Lock() { user_.lock(); }
  bool TryLock() { return user_.try_lock(); }
  void Unlock() { user_.unlock(); }

  const std::size_t Capacity;

 private:
  detail::Core<T> c_;
  std::mutex user_;
};

template <class T>
std::unique_ptr<Queue<T>> New(std::size_t capacity) {
  return std::make_unique<Queue<T>>(capacity);
}

}  // namespace queue
