/*
 * Checks named channels, the service with its children and worker, the process context and the
 * timer. Calls that block run on other threads, and the test waits for them with limits of 10 to
 * 30 seconds, which only keep a hang from lasting and are not expected to run out. Short waits of
 * 20 or 50 ms are used where a timeout is itself the expected result, or to let another thread get
 * going. Child is the shared helper: its Start blocks until it is stopped or released, which lets
 * a test decide when a child ends.
 */
#include "zne-core/taghub/core/core.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::core {
namespace {

using namespace std::chrono_literals;

TEST(Channels, SendReceiveAndErrors) {
  seam::testing::TempRoot root;
  ChannelContext c;
  c.Add("a");
  // Nothing waiting: a zero wait fails at once; a missing name fails too.
  auto r = c.ReceiveSync("a", 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout to receive");
  r = c.ReceiveSync("nope", 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to get channel for module(nope)");
  EXPECT_EQ(c.SendSync("nope", 1).error().message(), "Get bad module name :nope when send message, do nothing");
  // An unknown own name sends nothing.
  c.Add("t");
  auto w = c.SendWaitResp("ghost", "t", 7, 10ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "bad request parent module name(ghost)");
  // The zero wait finds the channel of "t" empty, which proves that the refused request left no
  // value behind.
  EXPECT_FALSE(c.ReceiveSync("t", 0ns));

  ASSERT_TRUE(c.SendSync("a", std::string("x")));
  r = c.ReceiveSync("a", 0ns);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::any_cast<std::string>(*r), "x");

  // Request and reply: the reply is the next value on the own channel.
  std::thread replier([&] {
    // Takes 21 and sends back 42. The long wait makes it unimportant whether this thread or the
    // request below comes first.
    auto req = c.ReceiveSync("t", 10s);
    if (req) (void)c.SendSync("a", std::any_cast<int>(*req) * 2);
  });
  w = c.SendWaitResp("a", "t", 21, 10s);
  replier.join();
  ASSERT_TRUE(w);
  EXPECT_EQ(std::any_cast<int>(*w), 42);
  // The replier has been joined, so nobody answers and the 20 ms run out while waiting for the
  // reply.
  w = c.SendWaitResp("a", "t", 1, 20ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "timeout to get response");

  // Removing a missing name changes nothing.
  c.Remove("zzz");
  EXPECT_TRUE(c.SendSync("a", 1));
}

TEST(Channels, RemoveReleasesWaitingSenderAndReceiver) {
  ChannelContext c;
  c.Add("full");
  // Fills the channel to its capacity, so that the next send has to wait.
  for (size_t i = 0; i < kChannelCapacity; ++i) ASSERT_TRUE(c.SendSync("full", int(i)));
  auto sender = std::async(std::launch::async, [&] { return c.SendSync("full", 1); });
  c.Add("empty");
  auto receiver = std::async(std::launch::async, [&] { return c.ReceiveSync("empty", 60s); });
  // Still unfinished after 50 ms: the sender is held by the full channel.
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  c.Remove("full");
  c.RemoveAll();
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  // The receiver's own limit is 60 s, so finishing within 10 s shows that the removal ended its
  // wait. The error is the one for a missing name, whether it was already waiting or came after
  // the removal.
  ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
  auto r = receiver.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to get channel for module(empty)");
}

// A child whose Start blocks on a condition variable. The flags are set under the mutex and tested
// by the wait's predicate, so a Stop or Release that comes before Start is not lost.
struct Child : ChildProcess {
  Child(std::string n, std::function<void(const std::string&)> onStop) : name(std::move(n)), onStop(std::move(onStop)) {}
  void Start() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped || released; });
  }
  void Stop() override {
    // Runs before the lock and before the flag is set, so Start is still blocked while the
    // callback works, and a slow callback does not hold the mutex.
    if (onStop) onStop(name);
    // Leaves Start waiting; from here on only Release can end it.
    if (ignoreStop) return;
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::string name;
  std::function<void(const std::string&)> onStop;
  bool ignoreStop = false;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false, released = false;
};

TEST(ServiceTest, StopsChildrenLastFirstWithTheWorkerLast) {
  seam::testing::TempRoot root;
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto svc = NewService(parent);
  std::mutex mu;
  std::vector<std::string> order;
  // The lock is needed because children may be stopped on a different thread from the one that
  // reads the list.
  auto record = [&](const std::string& n) {
    std::lock_guard lk(mu);
    order.push_back(n);
  };
  auto a = std::make_shared<Child>("A", [&](const std::string& n) {
    // A records itself before it queues the job, so "worker alive" can only follow "A", and it
    // appears only if the worker really ran the job.
    record(n);
    // The worker still runs jobs while A stops.
    std::promise<void> ran;
    auto f = ran.get_future();
    svc->AddJobToWorkerQueue(Job{{}, [&](const Content&) { ran.set_value(); }});
    if (f.wait_for(10s) == std::future_status::ready) record("worker alive");
  });
  auto b = std::make_shared<Child>("B", record);
  svc->AddChild("A", a);
  svc->AddChild("B", b);
  auto served = std::async(std::launch::async, [&] { svc->Serve(); });
  // Gives Serve a moment to get going before it is told to stop.
  std::this_thread::sleep_for(20ms);
  svc->Stop();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  // The children were added as A, B, so the stops must come as B, A.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "worker alive"}));
}

TEST(ServiceTest, ChildIgnoringItsStopDoesNotHoldServe) {
  seam::testing::TempRoot root(0.01);  // grace period 50 ms
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto svc = NewService(parent);
  auto stubborn = std::make_shared<Child>("S", nullptr);
  stubborn->ignoreStop = true;
  svc->AddChild("S", stubborn);
  auto served = std::async(std::launch::async, [&] { svc->Serve(); });
  cancelParent();  // the parent's end stops the service
  // Nothing has released the child yet, so Serve can only have returned by giving up on it.
  EXPECT_EQ(served.wait_for(30s), std::future_status::ready);
  // Lets a Start that is still blocked return, so that its thread can finish.
  stubborn->Release();
}

TEST(ServiceTest, SighupEndsTheProcessContextAndEveryService) {
  auto& pctx = InitContext();
  EXPECT_EQ(&pctx, &InitContext());
  pctx.AddMessageListener("m");
  auto svc = NewService();
  svc->AddChild("A", std::make_shared<Child>("A", nullptr));
  auto served = std::async(std::launch::async, [&] { svc->Serve(); });
  // An empty error means the context is still live, so the "context canceled" seen later comes
  // from the signal.
  EXPECT_EQ(pctx.Err(), "");
  // The signal goes to the whole test process. SIGHUP ends a process by default, so this relies on
  // InitContext having set up its handling beforehand.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pctx.IsDone());
  EXPECT_EQ(pctx.Err(), "context canceled");
  // Cancel also removes the channels.
  pctx.Cancel();
  EXPECT_FALSE(pctx.RecvMessage("m"));
}

TEST(TimerTest, TicksWithMicrosecondTimesAndRefusesNonPositivePeriods) {
  EXPECT_FALSE(Timer::New(std::nullopt, "zero", 0ns));
  EXPECT_EQ(Timer::New(std::nullopt, "neg", -1s).error().message(), "timer period must be positive");
  auto t = Timer::New(std::nullopt, "tick", 20ms);
  ASSERT_TRUE(t);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> ticks;
  (*t)->OnTimerHook([&](int64_t us) {
    std::lock_guard lk(mu);
    ticks.push_back(us);
    cv.notify_all();
  });
  // Taken before the thread starts, so it is a true lower bound for the first tick.
  int64_t before = NowUs();
  std::thread run([&] { (*t)->Start(); });
  {
    std::unique_lock lk(mu);
    // Three ticks of 20 ms need about 60 ms; the predicate also covers ticks that came before the
    // wait began.
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ticks.size() >= 3; }));
  }
  (*t)->Stop();
  run.join();
  std::lock_guard lk(mu);
  ASSERT_GE(ticks.size(), 3u);
  // The period is 20 ms and the bound 15 ms, which leaves 5 ms of tolerance yet still fails if a
  // tick is sent at the very start.
  EXPECT_GE(ticks[0], before + 15000);  // a full period after the start, in microseconds
  EXPECT_GT(ticks[1], ticks[0]);
  // The added 1 lets a tick carry the same microsecond as the current time.
  EXPECT_LT(ticks.back(), NowUs() + 1);
}

}  // namespace
}  // namespace taghub::core
