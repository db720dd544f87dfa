/*
 * Checks both queues with real threads: order, the bounds by count and by bytes, and how waiting
 * calls end. Blocking calls run on a helper thread while the test thread sleeps 10 or 20 ms, so
 * that the helper has most likely begun to wait, then makes room, adds an item or ends the token.
 * Joining the helper before reading its result makes the plain variables it writes readable
 * without a lock.
 */
#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/internal/queue/dropqueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// The refused 9 must leave no trace: after 0 is popped and 3 pushed, the order is 1, 2, 3.
TEST(Queue, Pushv2FullThenRoomAfterPopAndFifoOrder) {
  queue::Queue<int> q(3);
  base::Context bg;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Pushv2(i));
  auto full = q.Pushv2(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "full");
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.Pop(bg), 0);
  EXPECT_TRUE(q.Pushv2(3));
  EXPECT_EQ(q.Pop(bg), 1);
  EXPECT_EQ(q.Pop(bg), 2);
  EXPECT_EQ(q.Pop(bg), 3);
  EXPECT_EQ(q.Count(), 0u);
}

TEST(Queue, PopUpToTakesTheOldestAtMostMaxAndWakesEveryWaitingPusher) {
  queue::Queue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(i));
  // Two pushers wait on the full queue; one take of three makes room for both.
  std::jthread p1([&] { q.Push(4); }), p2([&] { q.Push(5); });
  // Gives both pushers time to block; if one starts later it finds room at once and the
  // expectations still hold.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.PopUpTo(std::stop_token(), 3), (std::vector<int>{0, 1, 2}));
  p1.join();
  p2.join();
  auto rest = q.PopUpTo(std::stop_token(), 10);
  ASSERT_EQ(rest.size(), 3u);
  // The item 3 was in the queue before the pushers got room, so it comes first; 4 and 5 may follow
  // in either order, hence no check of them.
  EXPECT_EQ(rest[0], 3);
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_TRUE(q.PopUpTo(stop.get_token(), 2).empty()) << "an empty queue waits until the token ends";
}

TEST(Queue, PopOnEmptyEndsWithItsToken) {
  queue::Queue<int> q(2);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Starts with a value, so that an empty result can come only from the Pop.
  std::optional<int> got = 1;
  std::jthread t([&, ctx = ctx] { got = q.Pop(ctx); });
  std::this_thread::sleep_for(10ms);
  cancel();
  t.join();
  EXPECT_FALSE(got.has_value());
  // Here nobody cancels: the 10 ms deadline itself has to end the wait.
  auto [dl, c2] = base::WithTimeout(base::Context(), 10ms);
  EXPECT_FALSE(q.Pop(dl).has_value());
}

TEST(Queue, PushCtxOnFullQueueDropsItemWhenCancelled) {
  queue::Queue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20ms);
  // The queue stays full for the whole 20 ms, so the 2 is discarded although the status reads as
  // success; the count and the next pop show it.
  EXPECT_TRUE(q.PushCtx(ctx, 2));  // gives up without an error
  EXPECT_EQ(q.Count(), 1u);
  EXPECT_EQ(q.Pop(base::Context()), 1);
  // With room it goes in.
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  EXPECT_TRUE(q.PushCtx(ctx2, 3));
  EXPECT_EQ(q.Pop(base::Context()), 3);
}

TEST(Queue, PushWaitsUntilRoomAndManyTasksKeepCount) {
  queue::Queue<int> q(50);
  for (int i = 0; i < 50; ++i) q.Push(i);
  std::atomic<bool> pushed{false};
  std::jthread t([&] {
    q.Push(50);  // the 51st waits
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(base::Context()), 0);
  t.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Count(), 50u);

  // Producers and consumers at once: nothing lost, never above capacity.
  queue::Queue<int> q2(5);
  std::atomic<int> sum{0};
  std::atomic<bool> over{false};
  {
    // Leaving this block joins the threads, so the checks after it see final values.
    std::vector<std::jthread> ts;
    for (int p = 0; p < 4; ++p)
      ts.emplace_back([&] {
        for (int i = 1; i <= 200; ++i) {
          q2.Push(i);
          if (q2.Count() > q2.Capacity) over = true;
        }
      });
    for (int c = 0; c < 4; ++c)
      ts.emplace_back([&] {
        // The consumers take 4 * 200 = 800 items, exactly what the producers push; with fewer
        // pushes a consumer would block for ever.
        for (int i = 0; i < 200; ++i) sum += *q2.Pop(base::Context());
      });
  }
  EXPECT_FALSE(over);
  // One producer adds 1 + ... + 200 = 20100, the four together 80400; a lost or doubled item would
  // change the sum.
  EXPECT_EQ(sum, 4 * 200 * 201 / 2);
  EXPECT_EQ(q2.Count(), 0u);
}

// A queue bounded by bytes too: pushes of strings of the given sizes into
// a queue of 10 items and 100 bytes; which ones go in, and the bytes held.
TEST(Queue, BytesBoundPushesAsWellAsTheCount) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<bool> taken;
    std::size_t bytes;
  } cases[] = {
      {"within the bound", {40, 60}, {true, true}, 100},
      {"one byte beyond", {40, 61, 60}, {true, false, true}, 100},
      {"larger than the bound alone into an empty queue", {500, 1}, {true, false}, 500},
      {"larger than the bound behind another", {1, 500}, {true, false}, 1},
      {"the count still bounds", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {true, true, true, true, true, true, true, true, true, true, false}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue::Queue<std::string> q(10, 100, [](const std::string& s) { return s.size(); });
    // In "one byte beyond", 40 goes in, 61 would make 101 and is refused, and 60 then fills the
    // queue to exactly 100: a refusal must not change the bytes held.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(static_cast<bool>(q.Pushv2(std::string(c.sizes[i], 'x'))), c.taken[i]) << i;
    EXPECT_EQ(q.Bytes(), c.bytes);
    while (q.TryPop()) {
    }
    EXPECT_EQ(q.Bytes(), 0u);
  }
  // A waiting push goes in once a pop has made room for its bytes.
  queue::Queue<std::string> q(10, 100, [](const std::string& s) { return s.size(); });
  // 80 bytes held leave room for 20, so the push of 30 waits on bytes while the count is far below
  // 10.
  ASSERT_TRUE(q.Pushv2(std::string(80, 'a')));
  std::atomic<bool> pushed{false};
  std::jthread t([&] {
    q.Push(std::string(30, 'b'));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.PopUpTo(std::stop_token(), 1).front().size(), 80u);
  t.join();
  EXPECT_EQ(q.Bytes(), 30u);
}

TEST(Queue, UserLockIsSeparateFromOperations) {
  queue::Queue<int> q(2);
  q.Lock();
  EXPECT_FALSE(q.TryLock());
  EXPECT_TRUE(q.Pushv2(1));  // the queue's own operations do not take it
  q.Unlock();
  EXPECT_TRUE(q.TryLock());
  q.Unlock();
}

TEST(DropQueue, FullPushDropsOldestAndNeverWaits) {
  queue::DropQueue<int> q(500);
  EXPECT_FALSE(q.Top().has_value());  // empty: no wait
  // Pushes 0 to 500, one more than fits, so that exactly one item is dropped.
  for (int i = 0; i < 501; ++i) q.Push(i);
  EXPECT_EQ(q.Count(), 500u);
  EXPECT_EQ(q.Top(), 1);  // 0 was dropped
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Count(), 499u);
}

TEST(DropQueue, WaitersEndWithTheirTokenAndWakeOnPush) {
  queue::DropQueue<int> q(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<int> got = 7;
  std::thread popper([&, ctx = ctx] { got = q.PopCtx(ctx); });
  std::this_thread::sleep_for(20ms);
  cancel();
  popper.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(q.PopCtx(ctx).has_value());  // an ended token: none at once

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  // Whether Wait starts before or after the push makes no difference, as it checks for an item
  // before it sleeps.
  std::thread waiter([&, ctx2 = ctx2] { q.Wait(ctx2); });
  q.Push(5);
  waiter.join();
  EXPECT_EQ(q.Count(), 1u);  // Wait takes nothing
  q.Push(6);
  auto [ctx3, cancel3] = base::WithCancel(base::Context::Background());
  // With 5 and 6 held the queue is full; unlike Push, PushCtx waits instead of dropping the
  // oldest, and reports an error once cancelled.
  std::thread pusher([&, ctx3 = ctx3] { EXPECT_FALSE(q.PushCtx(ctx3, 9).has_value()); });
  std::this_thread::sleep_for(20ms);
  cancel3();
  pusher.join();
  EXPECT_EQ(q.Count(), 2u);
  cancel2();
}
