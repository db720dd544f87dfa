/*
 * Implements cancellation as a tree of shared states, each with a stop source and the reason it
 * ended. Cancelling a state stores the reason, then requests stop, which runs the callbacks its
 * children registered and so passes the reason down. Deadlines sit in one time-ordered map served
 * by a single detached thread, which cancels a state when its time comes. makeChild ties these
 * together: it links the child to its parent and adds a timer only when the child's own deadline
 * comes first.
 */
#include "zne-core/internal/base/context.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

const char* contextErrText(ContextErr e) {
  switch (e) {
    case ContextErr::Canceled: return "context canceled";
    case ContextErr::DeadlineExceeded: return "context deadline exceeded";
    case ContextErr::None: break;
  }
  return "";
}

namespace detail {

struct ContextState {
  std::stop_source source;
  // Guards err and timerId.
  mutable std::mutex mu;
  ContextErr err = ContextErr::None;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the parent's state alive
  // Declared after parent so that it is destroyed first: its destructor unregisters the callback,
  // or waits for one running on another thread, while the parent's state still exists.
  std::optional<std::stop_callback<std::function<void()>>> onParent;
  // 0 means no pending timer; Timers hands out ids from 1.
  std::uint64_t timerId = 0;

  void cancel(ContextErr why);
  ContextErr error() const {
    std::lock_guard lk(mu);
    return err;
  }
  ~ContextState();
};

namespace {

// One thread for every deadline of the process.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive statics
    return *t;
  }

  // The id in the key keeps two equal deadlines apart. The weak pointer lets a context die before
  // its deadline.
  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++nextId_;
    entries_.emplace(Key{at, id}, std::move(s));
    if (!thread_) {
      thread_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // The new entry may be due before the one the loop is waiting for.
    cv_.notify_one();
    return id;
  }

  // Needs no wake-up: the loop at worst wakes at the old time, finds nothing due and waits again.
  void remove(Context::Clock::time_point at, std::uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      const Context::Clock::time_point due = it->first.first;  // the node may go while we wait
      if (Context::Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      std::shared_ptr<ContextState> s = it->second.lock();
      entries_.erase(it);
      if (!s) continue;
      // cancel can call remove, for this state or a child, and remove takes mu_; holding it here
      // would deadlock.
      lk.unlock();
      s->cancel(ContextErr::DeadlineExceeded);
      // Released before locking again, since dropping the last reference can run a destructor that
      // calls remove.
      s.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::uint64_t nextId_ = 0;
  bool thread_ = false;
};

}  // namespace

// The first reason wins; later calls return without effect.
void ContextState::cancel(ContextErr why) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu);
    if (err != ContextErr::None) return;
    err = why;
    id = timerId;
    timerId = 0;
  }
  if (id != 0 && deadline) Timers::get().remove(*deadline, id);
  // Comes after err is set and mu is released, because each child's callback reads this state's
  // error(), which locks mu.
  source.request_stop();  // runs the children's callbacks
}

ContextState::~ContextState() {
  if (timerId != 0 && deadline) Timers::get().remove(*deadline, timerId);
}

}  // namespace detail

namespace {
std::shared_ptr<detail::ContextState> backgroundState() {
  static auto* s = new std::shared_ptr<detail::ContextState>(std::make_shared<detail::ContextState>());
  return *s;
}
}  // namespace

Context::Context() : state_(backgroundState()) {}

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::done() const { return state_->source.stop_requested(); }

ContextErr Context::err() const {
  // Gives None until stop is requested, so a reason is not seen before done() is true.
  if (!state_->source.stop_requested()) return ContextErr::None;
  return state_->error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::waitUntil(Clock::time_point t) const {
  std::stop_token tok = token();
  if (tok.stop_requested()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate stays false, so only a stop or the time limit ends the wait, and the token tells
  // which.
  return cv.wait_until(lk, tok, t, [] { return false; }) || tok.stop_requested();
}

void Context::wait() const {
  std::stop_token tok = token();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, tok, [] { return false; });
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ContextErr::Canceled);
}

std::pair<Context, CancelFunc> makeChild(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<detail::ContextState>();
  s->parent = parent.state_;
  auto pd = parent.deadline();
  // With a parent due in 5 s and a child asking for 10 s, the child reports 5 s and gets no timer;
  // the parent's callback ends it.
  if (pd && (!deadline || *pd <= *deadline)) {
    // The parent's deadline comes first: it alone decides.
    s->deadline = pd;
    deadline.reset();
  } else {
    s->deadline = deadline;
  }
  // Raw pointers, because a shared pointer to s inside its own callback would keep s alive
  // forever; s->parent keeps par valid.
  detail::ContextState* raw = s.get();
  detail::ContextState* par = parent.state_.get();
  // Runs at once when the parent is already done.
  s->onParent.emplace(parent.token(), std::function<void()>([raw, par] {
                        ContextErr why = par->error();
                        raw->cancel(why == ContextErr::None ? ContextErr::Canceled : why);
                      }));
  if (deadline && !s->source.stop_requested()) {
    if (Context::Clock::now() >= *deadline) {
      s->cancel(ContextErr::DeadlineExceeded);
    } else {
      // Held across add so that a timer firing at once waits in cancel until timerId is stored.
      std::lock_guard lk(s->mu);
      s->timerId = detail::Timers::get().add(*deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

}  // namespace base
