#pragma once
// A group of tasks that its owner can wait for. Tasks that have ended are
// reaped whenever a new one starts, so a long-lived group does not grow.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace internal {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  template <class F>
  void Go(F&& f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::forward<F>(f), done]() mutable {
      fn();
      done->store(true);
    });
    std::lock_guard lock(mu_);
    reap();
    tasks_.push_back({std::move(t), std::move(done)});
  }

  // Waits for every task started so far. Not to be called from one of them.
  void Wait() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        if (it->thread.joinable()) it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace internal
