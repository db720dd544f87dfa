/*
 * Supplies the running parts of the tag hub: message channels, the process context and a
 * supervisor with its worker and timer. Senders and receivers meet in a Chan, which ChannelContext
 * looks up by name and then uses without holding its own lock. A Service runs each child on a
 * thread of its own, waits for its context to end, stops the children in reverse order and gives
 * them a limited time to return. Contexts are derived from one another, so ending the process
 * context also ends a service made without a parent.
 */
#include "zne-core/taghub/core/core.hpp"

#include <signal.h>

#include <thread>

#include "zne-core/internal/base/signals.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/basics/basics.hpp"

namespace taghub::core {

using namespace std::chrono_literals;

base::Logger Log() { return basics::Logger().WithField("origin", "taghub"); }

// Wall-clock time, which can jump when the clock is set; Timer uses it only to stamp ticks and
// schedules by the context's clock.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Chan ----

bool Chan::Send(std::any v, std::stop_token st) {
  std::unique_lock lk(mu_);
  // The wait returns false only when the stop request came while the channel was still full and
  // open.
  if (!cv_.wait(lk, st, [&] { return closed_ || q_.size() < cap_; })) return false;
  if (closed_) return false;
  q_.push_back(std::move(v));
  // Senders and receivers wait on the same condition, so waking just one could pick the wrong kind
  // and leave the other asleep.
  cv_.notify_all();
  return true;
}

bool Chan::TrySend(std::any v) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(v));
  cv_.notify_all();
  return true;
}

// A wait of zero or less skips both waits and just looks at the queue. Values queued before Close
// are still handed out.
std::optional<std::any> Chan::Receive(std::optional<std::chrono::nanoseconds> wait, bool* closed, std::stop_token st) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !q_.empty(); };
  if (!wait)
    cv_.wait(lk, st, ready);
  else if (wait->count() > 0)
    cv_.wait_for(lk, st, *wait, ready);
  // Taken before the pop: with one value left in a closed channel, this call returns it with
  // `closed` false, and the next returns nothing with `closed` true.
  if (closed) *closed = closed_ && q_.empty();
  if (q_.empty()) return std::nullopt;
  std::any v = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return v;
}

void Chan::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Chan::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Chan::Len() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ---- ChannelContext ----

std::shared_ptr<Chan> ChannelContext::find(const std::string& name) {
  // The returned pointer shares ownership, so a caller can go on waiting on the channel after it
  // has been removed from the map.
  std::shared_lock lk(chsLock_);
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    Log().Errorf("Failed to get channel, type:%s", name);
    return nullptr;
  }
  return it->second;
}

void ChannelContext::Add(const std::string& name) {
  std::unique_lock lk(chsLock_);
  channels_[name] = std::make_shared<Chan>(kChannelCapacity);
}

void ChannelContext::Remove(const std::string& name) {
  std::shared_ptr<Chan> ch;
  {
    std::unique_lock lk(chsLock_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return;
    ch = std::move(it->second);
    channels_.erase(it);
  }
  // Closed outside the map lock, so chsLock_ is not held while the channel's own lock is taken.
  ch->Close();
}

void ChannelContext::RemoveAll() {
  std::map<std::string, std::shared_ptr<Chan>> all;
  {
    std::unique_lock lk(chsLock_);
    all.swap(channels_);
  }
  for (auto& [name, ch] : all) ch->Close();
}

base::Result<std::shared_ptr<Chan>> ChannelContext::ReceiveAsync(const std::string& name) {
  auto ch = find(name);
  if (!ch) return base::fail(base::sprintf("failed to get channel for module(%s)", name));
  return ch;
}

// A wait of zero, as RecvMessage passes, gives the time-out error at once when nothing is queued.
// A closed and drained channel is reported like an unknown name.
base::Result<std::any> ChannelContext::ReceiveSync(const std::string& name, std::chrono::nanoseconds wait) {
  auto ch = find(name);
  if (!ch) return base::fail(base::sprintf("failed to get channel for module(%s)", name));
  bool closed = false;
  auto v = ch->Receive(wait, &closed);
  if (v) return std::move(*v);
  if (closed) return base::fail(base::sprintf("failed to get channel for module(%s)", name));
  return base::fail("timeout to receive");
}

// Blocks without a time limit while the channel holds 512 values; room or a Close ends the wait.
base::Status ChannelContext::SendSync(const std::string& name, std::any value) {
  auto ch = find(name);
  if (!ch || !ch->Send(std::move(value)))
    return base::fail(base::sprintf("Get bad module name :%s when send message, do nothing", name));
  return {};
}

base::Result<std::any> ChannelContext::SendWaitResp(const std::string& own, const std::string& target,
                                                    std::any value, std::chrono::nanoseconds timeout) {
  // SendnRecv passes 0 and so gets these 5 s. They cover only the wait for the reply, not the send
  // before it.
  if (timeout.count() <= 0) timeout = 5s;
  std::shared_ptr<Chan> mine;
  {
    std::shared_lock lk(chsLock_);
    auto it = channels_.find(own);
    if (it != channels_.end()) mine = it->second;
  }
  if (!mine) return base::fail(base::sprintf("bad request parent module name(%s)", own));
  // The send may wait for room in the target; it runs on a task of its own
  // and is waited for, as a request must be out before its reply can come.
  base::Status sent;
  std::thread sender([&] { sent = SendSync(target, std::move(value)); });
  sender.join();
  if (!sent) return base::fail(sent.error());
  bool closed = false;
  // The next value in the caller's own channel counts as the reply, whoever sent it.
  auto v = mine->Receive(timeout, &closed);
  if (!v) return base::fail("timeout to get response");
  return std::move(*v);
}

// ---- the process context ----

void Context::Cancel() {
  cancel_();
  // Closing the channels releases threads blocked in SendSync, which do not watch the context.
  messageCtx_->RemoveAll();
}

Context& InitContext() {
  // A local static is initialised once even when several threads call first. The object is never
  // deleted, so threads still running at exit can go on using it.
  static Context* pctx = [] {
    auto* c = new Context();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    c->ctx_ = ctx;
    c->cancel_ = cancel;
    c->messageCtx_ = std::make_unique<ChannelContext>();
    // Lives as long as the process; the first signal ends the context.
    static base::signals::Subscription sub =
        base::signals::Subscribe({SIGINT, SIGTERM, SIGHUP}, [cancel = cancel](int) { cancel(); });
    return c;
  }();
  return *pctx;
}

// ---- Worker ----

Worker::Worker(std::optional<base::Context> parent) : jobQueue_(kJobQueueCapacity) {
  auto [c, cancel] = base::WithCancel(parent.value_or(base::Context::Background()));
  ctx_ = c;
  cancel_ = cancel;
}

// Pushing under the worker's context lets a caller blocked on a full queue go when the worker
// ends.
void Worker::AddJob(Job job) { (void)jobQueue_.PushCtx(ctx_, std::move(job)); }

// Runs the jobs one after another on the calling thread. Once the context has ended, the current
// job finishes and those still queued are not run.
void Worker::Start() {
  while (!ctx_.done()) {
    auto job = jobQueue_.Pop(ctx_);
    if (!job) break;
    if (job->hnd) job->hnd(job->content);
  }
}

// ---- Timer ----

base::Result<std::shared_ptr<Timer>> Timer::New(std::optional<base::Context> parent, std::string name,
                                                std::chrono::nanoseconds period) {
  // With a period of zero the next tick would always be due, and Start would spin.
  if (period.count() <= 0) return base::fail("timer period must be positive");
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Timer> t(new Timer());
  auto [c, cancel] = base::WithCancel(parent.value_or(base::Context::Background()));
  t->ctx_ = c;
  t->cancel_ = cancel;
  t->name_ = std::move(name);
  t->period_ = period;
  return t;
}

void Timer::OnTimerHook(std::function<void(int64_t)> hook) {
  std::lock_guard lk(hookMu_);
  onTimeHook_ = std::move(hook);
}

void Timer::Start() {
  auto period = std::chrono::duration_cast<base::Context::Clock::duration>(period_);
  auto next = base::Context::Clock::now() + period;
  while (!ctx_.wait_until(next)) {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lk(hookMu_);
      // The hook is copied and called without the lock, so it may replace itself through
      // OnTimerHook without a deadlock.
      hook = onTimeHook_;
    }
    if (hook) hook(NowUs());
    // Counts from the planned time, not from the hook's end, so ticks do not drift. With a 100 ms
    // period and a tick at 1000, a hook ending at 1030 gives 1100; one ending at 1250 gives 1350.
    next += period;
    auto now = base::Context::Clock::now();
    if (next <= now) next = now + period;  // ticks missed by a slow hook are dropped
  }
}

// ---- Service ----

std::shared_ptr<Service> NewService(std::optional<base::Context> parent) {
  std::shared_ptr<Service> s(new Service());
  base::Context base = parent ? *parent : InitContext().ctx();
  auto [c, cancel] = base::WithCancel(base);
  s->ctx_ = c;
  s->cancel_ = cancel;
  // The worker hangs on the parent, not on the service's own token: a stop
  // of the service reaches it last, after the other children, which may still
  // queue work while they stop.
  s->worker_ = std::make_shared<Worker>(base);
  // First in the list, so the reverse order of StopChildren reaches it last.
  s->children_.push_back(s->worker_);
  return s;
}

Service::~Service() { cancel_(); }

// Add children before StartChildren, which starts only those in the list at that moment.
void Service::AddChild(const std::string&, std::shared_ptr<ChildProcess> child) {
  std::lock_guard lk(mu_);
  children_.push_back(std::move(child));
}

void Service::StartChildren() {
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    std::lock_guard lk(mu_);
    children = children_;
    // Counted before the threads exist; otherwise GracefulShutDown could see zero while children
    // are still about to start.
    running_ += static_cast<int>(children.size());
  }
  // Works only for a service owned by a shared_ptr, as NewService returns it.
  auto self = shared_from_this();
  for (auto& child : children) {
    // A child that does not end within the grace period is left running on
    // its own; it keeps itself and the service's count alive.
    std::thread([self, child] {
      // An exception leaving a thread function would end the whole process.
      try {
        child->Start();
      } catch (const std::exception& e) {
        Log().Errorf("child failed: %s", e.what());
      }
      std::lock_guard lk(self->mu_);
      --self->running_;
      self->cv_.notify_all();
    }).detach();
  }
}

void Service::StopChildren() {
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    std::lock_guard lk(mu_);
    // Stop is called on a copy without the lock, because a child that ends needs mu_ to lower the
    // count.
    children = children_;
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->Stop();
}

void Service::Serve() {
  StartChildren();
  ctx_.wait();
  StopChildren();
  GracefulShutDown();
}

void Service::GracefulShutDown() {
  std::unique_lock lk(mu_);
  // The wait gives up mu_, so ending children can count down. It returns silently when the time is
  // over, even if some are still running.
  cv_.wait_for(lk, seam::scaled(5s), [&] { return running_ == 0; });
}

}  // namespace taghub::core
