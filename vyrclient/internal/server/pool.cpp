/*
 * Queues jobs behind one mutex and runs them on threads that submit starts when the waiting
 * workers can't cover the queue. mu_ guards the queue, the counters and the done flags, and is
 * released while a job runs. A worker marks itself done as it leaves, and a later submit or stop
 * joins it.
 */
#include "vyrclient/internal/server/pool.hpp"

#include <system_error>

namespace server::detail {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : max_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();  // it has left its loop; only the return is left
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  reap();
  jobs_.push_back(std::move(job));
  // A notified worker counts as idle until it wakes: with idle_ 1 and two jobs queued, 1 < 2
  // starts another thread.
  if (idle_ < jobs_.size() && live_ < max_) {
    auto done = std::make_shared<bool>(false);
    try {
      threads_.push_back({std::thread([this, done] { loop(done); }), done});
      ++live_;
    } catch (const std::system_error&) {
      // Out of threads: a running worker takes the job later, if there is one.
      if (live_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

void WorkerPool::loop(std::shared_ptr<bool> done) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Jobs are checked before stopping_, so stop() lets the queue run empty.
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // its captures go on this thread, outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idleExit_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --live_;
  *done = true;
}

void WorkerPool::stop() {
  std::list<Thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need in order to finish.
  for (auto& t : all) t.thread.join();
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace server::detail
