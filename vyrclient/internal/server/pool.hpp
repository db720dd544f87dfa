#pragma once
// The threads that run the server's handlers: started on demand up to a cap,
// ended again after a while without work. Jobs beyond the cap wait in order.
// Private to this package.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace server::detail {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleExit);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. False when no thread runs and none could be started (the
  // job is dropped then); a job that throws is ended quietly.
  bool submit(std::function<void()> job);
  // Runs the queued jobs to the end and joins every thread.
  void stop();
  std::size_t threads();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mu_
  };
  void loop(std::shared_ptr<bool> done);
  void reap();  // joins ended threads; caller holds mu_

  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Thread> threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace server::detail
