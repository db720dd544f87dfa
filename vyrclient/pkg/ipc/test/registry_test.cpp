// Connection registry: map operations, compare-and-delete, atomic registration,
// serialised sends and detached streams.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vyrclient/pkg/ipc/registry.hpp"

namespace ipc {
namespace {

// A server-side Message stream that records writes and notices two writers
// inside Write at the same time.
class RecordingStream : public MessageServerStream {
 public:
  void SendInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 0;
    return false;
  }
  bool Read(MessageData*) override { return false; }
  bool Write(const MessageData& m, grpc::WriteOptions) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    // Write the message in pieces, so an interleaved writer would show.
    for (char c : m.data()) {
      std::lock_guard g(mu_);
      bytes_ += c;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    inside_.fetch_sub(1);
    return true;
  }
  std::string bytes() {
    std::lock_guard g(mu_);
    return bytes_;
  }
  std::atomic<bool> overlapped_{false};

 private:
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::string bytes_;
};

TEST(ClientPool, GetAddDelAndReplace) {
  ClientPool pool;
  EXPECT_EQ(pool.Get("c1"), nullptr);
  auto a = std::make_shared<ConnnectionCli>("c1", nullptr);
  pool.Add(a);
  EXPECT_EQ(pool.Get("c1"), a);
  EXPECT_FALSE(a->Status);
  auto b = std::make_shared<ConnnectionCli>("c1", nullptr);
  pool.Add(b);
  EXPECT_EQ(pool.Get("c1"), b);
  pool.Del("c1");
  EXPECT_EQ(pool.Get("c1"), nullptr);
  pool.Del("c1");  // nothing there: no effect

  pool.Add(a);
  EXPECT_EQ(pool.Swap("c1", b), a);
  EXPECT_FALSE(pool.CompareAndSwap("c1", a, a));
  EXPECT_TRUE(pool.CompareAndSwap("c1", b, a));
  EXPECT_EQ(pool.LoadAndDelete("c1"), a);
  EXPECT_EQ(pool.LoadAndDelete("c1"), nullptr);
  pool.Add(std::make_shared<ConnnectionCli>("x", nullptr));
  pool.Add(std::make_shared<ConnnectionCli>("y", nullptr));
  int visited = 0;
  pool.Range([&](const std::string&, const ClientPool::Entry&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  pool.Range([&](const std::string& k, const ClientPool::Entry&) {
    pool.Del(k);  // the visitor may change the pool
    return true;
  });
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(ClientPool, CompareAndDeleteKeepsANewerRegistration) {
  ClientPool pool;
  auto old = std::make_shared<ConnnectionCli>("c1", nullptr);
  pool.Add(old);
  pool.Del("c1");  // deregister-connection
  auto fresh = std::make_shared<ConnnectionCli>("c1", nullptr);
  auto [got, loaded] = pool.LoadOrStore("c1", fresh);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(got, fresh);
  // The old stream's end is noticed afterwards: the new entry stays.
  EXPECT_FALSE(pool.CompareAndDelete("c1", old));
  EXPECT_EQ(pool.Get("c1"), fresh);
  EXPECT_TRUE(pool.CompareAndDelete("c1", fresh));
  EXPECT_EQ(pool.Get("c1"), nullptr);
}

TEST(ClientPool, ConcurrentRegistrationsHaveOneWinner) {
  for (int round = 0; round < 50; ++round) {
    ClientPool pool;
    constexpr int kTasks = 8;
    std::barrier start(kTasks);
    std::atomic<int> winners{0};
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&] {
        auto mine = std::make_shared<ConnnectionCli>("c1", nullptr);
        start.arrive_and_wait();
        auto [got, loaded] = pool.LoadOrStore("c1", mine);
        if (!loaded) {
          EXPECT_EQ(got, mine);
          ++winners;
        }
      });
    }
    tasks.clear();
    EXPECT_EQ(winners, 1);
  }
}

TEST(ConnnectionCli, ConcurrentSendsDoNotInterleave) {
  RecordingStream stream;
  auto e = std::make_shared<ConnnectionCli>("c1", &stream);
  constexpr int kTasks = 6, kEach = 20;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        MessageData m;
        m.set_data(std::string(16, char('a' + t)));
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(e->SendMessage(m));
      });
    }
  }
  EXPECT_FALSE(stream.overlapped_);
  auto bytes = stream.bytes();
  ASSERT_EQ(bytes.size(), size_t(kTasks * kEach * 16));
  for (size_t i = 0; i < bytes.size(); i += 16) {
    EXPECT_EQ(bytes.substr(i, 16), std::string(16, bytes[i])) << "message at " << i << " was split";
  }
}

TEST(ConnnectionCli, ClosedStreamFailsWithoutTouchingIt) {
  RecordingStream stream;
  ConnnectionCli e("c1", &stream);
  MessageData m;
  m.set_data("x");
  ASSERT_TRUE(e.SendMessage(m));
  e.CloseStream();
  auto s = e.SendMessage(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stream closed");
  EXPECT_FALSE(e.RecvMessage(&m));
  EXPECT_EQ(stream.bytes(), "x");

  // Desired and monitor slots: not ready, live, ended.
  EXPECT_FALSE(e.HasDesiredStream());
  auto r = e.SendReported(ReportedReply());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream is not ready");
  EXPECT_EQ(e.MonitorResult(), nullptr);
  auto res = std::make_shared<MonitorResponse>();
  res->set_name("c1");
  e.SetMonitorResult(res);
  EXPECT_EQ(e.MonitorResult()->name(), "c1");
}

}  // namespace
}  // namespace ipc

namespace ipc {
namespace {

// A peer that stopped reading: each write blocks until the call is cancelled.
class StuckStream : public MessageServerStream {
 public:
  void SendInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 0;
    return false;
  }
  bool Read(MessageData*) override { return false; }
  bool Write(const MessageData&, grpc::WriteOptions) override {
    std::unique_lock l(mu_);
    if (passing > 0) {
      --passing;
      std::this_thread::sleep_for(passTime);
      return true;
    }
    cv_.wait(l, [&] { return cancelled_; });
    return false;
  }
  void Cancel() {
    {
      std::lock_guard g(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  // The hub's entry for this stream: its watchdog cancels the stuck call.
  std::shared_ptr<ConnnectionCli> entry(std::chrono::milliseconds sendTimeout) {
    auto e = std::make_shared<ConnnectionCli>("c1", this);
    e->SetCanceller([this] {
      ++cancels;
      Cancel();
    });
    e->SetSendTimeout(sendTimeout);
    return e;
  }
  int passing = 0;  // writes that go through before the peer sticks
  std::chrono::milliseconds passTime{0};  // how long each of them takes
  std::atomic<int> cancels{0};
};

TEST(ConnnectionCli, SendsToAPeerThatStopsReadingAreBounded) {
  StuckStream stream;
  auto e = stream.entry(std::chrono::milliseconds(300));
  MessageData m;
  m.set_data("x");
  base::Status first, second;
  {
    // The first write sticks; the second waits for the send lock no longer
    // than the timeout; the watchdog then ends the stuck call.
    std::jthread a([&] { first = e->SendMessage(m); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::jthread b([&] { second = e->SendMessage(m); });
  }
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("send timeout"), std::string::npos) << first.error().message();
  ASSERT_FALSE(second);
  EXPECT_EQ(stream.cancels.load(), 1);
  // The stream is not written again.
  auto third = e->SendMessage(m);
  ASSERT_FALSE(third);
  e->CloseStream();
}

// Each write has its own deadline: one that starts late in an earlier
// write's window is cut at its own deadline, not at the earlier one.
TEST(ConnnectionCli, AStuckWriteIsCutAtItsOwnDeadline) {
  StuckStream stream;
  stream.passing = 1;
  stream.passTime = std::chrono::milliseconds(100);  // the watchdog sees its deadline
  auto e = stream.entry(std::chrono::milliseconds(400));
  MessageData m;
  ASSERT_TRUE(e->SendMessage(m));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto began = std::chrono::steady_clock::now();
  auto stuck = e->SendMessage(m);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().message().find("send timeout"), std::string::npos) << stuck.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(stream.cancels.load(), 1);
  e->CloseStream();
}

// The handler clears the canceller before its call goes; a cancel the
// watchdog has begun still uses the call, so clearing waits for it.
TEST(ConnnectionCli, ClosingWaitsForACancelInFlight) {
  StuckStream stream;
  auto e = std::make_shared<ConnnectionCli>("c1", &stream);
  std::atomic<bool> cancelReturned{false};
  e->SetCanceller([&] {
    stream.Cancel();  // the stuck write returns at once ...
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ... while the cancel still runs
    cancelReturned = true;
  });
  e->SetSendTimeout(std::chrono::milliseconds(100));
  MessageData m;
  ASSERT_FALSE(e->SendMessage(m));
  e->CloseStream();  // the handler is about to return
  EXPECT_TRUE(cancelReturned) << "the canceller still ran after the stream was closed";
}

// A stream that hands out messages only when the test releases them.
class GatedStream : public MessageServerStream {
 public:
  void SendInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 0;
    return false;
  }
  bool Read(MessageData* m) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_ > 0 || ended_; });
    if (released_ == 0) return false;
    --released_;
    m->set_messageid(++next_);
    return true;
  }
  bool Write(const MessageData&, grpc::WriteOptions) override { return true; }
  void release() {
    {
      std::lock_guard g(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  bool ended_ = false;
  long long next_ = 0;
};

// A read waits no longer than its context; what arrives afterwards is kept
// for the next read, and closing the entry ends the reader task.
TEST(ConnnectionCli, AReadEndsWithItsContextAndLosesNothing) {
  GatedStream stream;
  auto e = std::make_shared<ConnnectionCli>("c1", &stream);
  MessageData m;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->RecvMessage(&m, ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stream.release();
  ASSERT_TRUE(e->RecvMessage(&m));
  EXPECT_EQ(m.messageid(), 1);
  stream.release();
  ASSERT_TRUE(e->RecvMessage(&m));
  EXPECT_EQ(m.messageid(), 2);
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  EXPECT_FALSE(e->RecvMessage(&m, ctx2));
  stream.end();  // the call is over: the reader's read returns
  e->CloseStream();
  EXPECT_FALSE(e->RecvMessage(&m));
}

}  // namespace
}  // namespace ipc
