#pragma once
// Bounded first-in-first-out queue that never holds up its producers: a
// push into a full queue drops the oldest item.
//
//   queue::DropQueue<Msg> q(500);
//   q.Push(m);                                 // never waits
//   std::optional<Msg> m = q.PopCtx(ctx);      // none when ctx ends
//   q.Wait(ctx);                               // an item is there, or ctx ended
#include "vyrclient/internal/queue/queue.hpp"

namespace queue {

template <class T>
class DropQueue {
 public:
  explicit DropQueue(std::size_t capacity) : Capacity(capacity == 0 ? 1 : capacity) {}
  DropQueue(const DropQueue&) = delete;
  DropQueue& operator=(const DropQueue&) = delete;

  // Appends the item; while full, the oldest items are removed first.
  void Push(T item) {
    std::unique_lock lk(c_.mu);
    while (c_.data.size() >= Capacity) c_.dropFront();
    c_.append(std::move(item));
  }

  // Appends the item when there is room, waiting for room while full; when
  // the token ends first nothing is appended and the token's error returned.
  base::Status PushCtx(const base::Context& ctx, T item) {
    std::unique_lock lk(c_.mu);
    if (!c_.waitRoom(lk, ctx.token(), Capacity)) return base::fail(ctx.errText());
    c_.append(std::move(item));
    return {};
  }

  // Takes the oldest item, waiting while empty.
  T Pop() {
    std::unique_lock lk(c_.mu);
    c_.waitItem(lk, std::stop_token());
    return c_.takeFront();
  }
  // The same; none as soon as the token has ended (also before the call).
  std::optional<T> PopCtx(const base::Context& ctx) {
    std::unique_lock lk(c_.mu);
    if (ctx.done() || !c_.waitItem(lk, ctx.token())) return std::nullopt;
    return c_.takeFront();
  }

  // The oldest item without taking it; none when empty. Never waits.
  std::optional<T> Top() const {
    std::lock_guard lk(c_.mu);
    if (c_.data.empty()) return std::nullopt;
    return c_.data.front();
  }

  // Returns once an item is there or the token has ended; takes nothing.
  void Wait(const base::Context& ctx) {
    std::unique_lock lk(c_.mu);
    c_.waitItem(lk, ctx.token());
  }

  std::size_t Count() const {
    std::lock_guard lk(c_.mu);
    return c_.data.size();
  }

  const std::size_t Capacity;

 private:
  mutable detail::Core<T> c_;
};

}  // namespace queue
