#include "zne-core/internal/base/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace base::signals {

namespace {

// Written by the handler, read by the waiter thread.
int gPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], &b, 1);
  errno = saved;
}

struct Entry {
  std::set<int> sigs;
  Callback cb;
};

class Waiter {
 public:
  static Waiter& get() {
    static Waiter* w = new Waiter();  // lives for the whole process, like the signal dispositions
    return *w;
  }

  unsigned long add(std::initializer_list<int> sigs, Callback cb) {
    std::lock_guard lk(mu_);
    ensureThread();
    unsigned long id = ++next_;
    Entry e{std::set<int>(sigs), std::move(cb)};
    for (int s : e.sigs) {
      if (counts_[s]++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        struct sigaction old {};
        sigaction(s, &sa, &old);
        previous_[s] = old;
      }
    }
    entries_.emplace(id, std::move(e));
    return id;
  }

  void remove(unsigned long id) {
    // Waits for a running callback unless called from inside one.
    std::unique_lock call(callMu_, std::defer_lock);
    if (std::this_thread::get_id() != threadId_) call.lock();
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    for (int s : it->second.sigs) {
      if (--counts_[s] == 0) {
        sigaction(s, &previous_[s], nullptr);
        counts_.erase(s);
        previous_.erase(s);
      }
    }
    entries_.erase(it);
  }

 private:
  Waiter() = default;

  void ensureThread() {
    if (started_) return;
    if (::pipe2(gPipe, O_CLOEXEC) != 0) return;
    ::fcntl(gPipe[1], F_SETFL, ::fcntl(gPipe[1], F_GETFL) | O_NONBLOCK);
    // The waiter thread itself takes no signal: they are all handled by
    // whichever thread the kernel picks, which only writes the pipe.
    std::thread t([this] { loop(); });
    threadId_ = t.get_id();
    t.detach();
    started_ = true;
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      dispatch(b);
    }
  }

  void dispatch(int sig) {
    std::lock_guard call(callMu_);
    std::vector<Callback> cbs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, e] : entries_)
        if (e.sigs.count(sig)) cbs.push_back(e.cb);
    }
    for (auto& cb : cbs) {
      try {
        cb(sig);
      } catch (...) {
      }
    }
  }

  std::mutex mu_;
  std::mutex callMu_;
  bool started_ = false;
  std::thread::id threadId_;
  unsigned long next_ = 0;
  std::map<unsigned long, Entry> entries_;
  std::map<int, int> counts_;
  std::map<int, struct sigaction> previous_;
};

}  // namespace

void Subscription::reset() {
  if (id_ == 0) return;
  Waiter::get().remove(id_);
  id_ = 0;
}

Subscription Subscribe(std::initializer_list<int> sigs, Callback cb) {
  return Subscription(Waiter::get().add(sigs, std::move(cb)));
}

}  // namespace base::signals
