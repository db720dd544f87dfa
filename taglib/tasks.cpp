#include "taglib/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace taglib {

namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> handed;  // tasks handed to idle threads, not yet taken
  size_t idle = 0;
};

// Shared with every thread, so threads still running at exit keep it alive.
std::shared_ptr<Pool> pool() {
  static auto* p = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *p;
}

void work(const std::shared_ptr<Pool>& p, std::function<void()> task) {
  while (true) {
    task();
    task = nullptr;
    std::unique_lock lk(p->mu);
    ++p->idle;
    bool got = p->cv.wait_for(lk, kIdleLife, [&] { return !p->handed.empty(); });
    --p->idle;
    if (!got) return;
    task = std::move(p->handed.front());
    p->handed.pop_front();
  }
}

}  // namespace

bool runTask(std::function<void()> task) {
  auto p = pool();
  {
    std::lock_guard lk(p->mu);
    // Each idle thread takes one handed task; hand over only to a free one.
    if (p->idle > p->handed.size()) {
      p->handed.push_back(std::move(task));
      p->cv.notify_one();
      return true;
    }
  }
  try {
    std::thread(work, p, std::move(task)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace taglib
