#include "zne-core/internal/base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  base::Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.err(), base::ContextErr::None);
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.wait_for(5ms));
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = base::WithCancel(base::Context());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cancelGrand] = base::WithTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), base::ContextErr::Canceled);
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.errText(), "context canceled");
  EXPECT_FALSE(parent.done());

  // A child made from a cancelled parent is born cancelled.
  auto [late, cancelLate] = base::WithCancel(child);
  EXPECT_TRUE(late.done());
  cancelParent();
  cancelChild();  // second call changes nothing
  EXPECT_EQ(child.err(), base::ContextErr::Canceled);
}

TEST(Context, DeadlineCancelsByItselfAndWakesWaiters) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  auto [child, cancelChild] = base::WithCancel(ctx);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_EQ(child.deadline(), ctx.deadline());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ctx.err(), base::ContextErr::DeadlineExceeded);
  EXPECT_EQ(child.errText(), "context deadline exceeded");
  cancel();  // after the deadline: stays "deadline exceeded"
  EXPECT_EQ(ctx.err(), base::ContextErr::DeadlineExceeded);
}

TEST(Context, PastDeadlineAndEarlierParentDeadline) {
  auto [past, c1] = base::WithDeadline(base::Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_EQ(past.err(), base::ContextErr::DeadlineExceeded);

  auto [parent, c2] = base::WithTimeout(base::Context(), 20ms);
  auto [child, c3] = base::WithTimeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.wait();
  EXPECT_EQ(child.err(), base::ContextErr::DeadlineExceeded);
}

TEST(Context, CancelWakesWaiterOnAnotherThreadAndStopTokenWorks) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> woke{false};
  std::jthread t([ctx = ctx, &woke] {
    ctx.wait();
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ctx.token().stop_requested());
}

TEST(Context, ManyShortLivedDeadlinesCancelledEarly) {
  // Contexts cancelled before their deadline leave no timer behind and the
  // contexts still alive keep working.
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = base::WithTimeout(base::Context(), 1h);
    cancel();
    EXPECT_EQ(c.err(), base::ContextErr::Canceled);
  }
  auto [c, cancel] = base::WithTimeout(base::Context(), 5ms);
  EXPECT_TRUE(c.wait_for(10s));
}
