// TaskGroup: threads owned by one owner, which joins them before it goes.
//
// Each task runs on a thread of its own; ended threads are joined by the
// next spawn, the rest by stop (or the destructor), which first cancels the
// group's context so that tasks waiting with it end promptly. A task must
// not stop or destroy its own group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "zne-core/internal/base/context.hpp"

namespace base {

class TaskGroup {
 public:
  TaskGroup() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancelled by stop: tasks wait with it (or a child of it).
  const Context& context() const { return ctx_; }

  // Starts `fn` on a thread of its own; throws std::system_error when no
  // thread can be started.
  void spawn(std::function<void()> fn) {
    std::vector<std::jthread> ended;  // joined on return, after the lock
    std::lock_guard lk(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->ended) {
        ended.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.reserve(threads_.size() + 1);  // no throw once the thread runs
    auto flag = std::make_shared<bool>(false);  // under mu_
    std::jthread th([this, flag, fn = std::move(fn)] {
      fn();
      std::lock_guard l(mu_);
      *flag = true;
      --running_;
      cv_.notify_all();
    });
    ++running_;  // the task takes mu_ to end: counted before it can
    threads_.push_back({flag, std::move(th)});
  }

  // True once no task runs, false when `limit` passed first.
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return running_ == 0; });
  }

  // Cancels the context and joins every task (outside the lock).
  void stop() {
    cancel_();
    std::vector<Owned> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    all.clear();
  }

 private:
  struct Owned {
    std::shared_ptr<bool> ended;
    std::jthread thread;
  };
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<Owned> threads_;
};

}  // namespace base
