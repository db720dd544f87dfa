#pragma once
// The tag hub's runtime kit: the process context (cancelled by SIGINT, SIGTERM
// or SIGHUP), named in-process message channels, a supervisor of long-running
// children (Service), a periodic Timer and a single-task job runner (Worker).
//
//   auto& pctx = taghub::core::InitContext();     // once per process
//   auto svc = taghub::core::NewService();        // ends with the process context
//   svc->AddChild("store", store);
//   svc->Serve();                                 // until svc->Stop() or a signal
//
// Nothing here busy-waits: every wait blocks on a condition or a stop token.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace taghub::core {

// The logger of the tag hub (origin "taghub").
base::Logger Log();

// A bounded first-in-first-out channel of values of any type. Closing it
// releases every waiting sender and receiver.
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  // Waits while full; false when the channel is (or gets) closed or `st` is requested.
  bool Send(std::any v, std::stop_token st = {});
  // Without waiting; false when full or closed.
  bool TrySend(std::any v);
  // Waits up to `wait` (forever when nullopt). Empty optional on time-out;
  // `closed` is set when the channel was closed and is drained.
  std::optional<std::any> Receive(std::optional<std::chrono::nanoseconds> wait, bool* closed = nullptr,
                                  std::stop_token st = {});
  void Close();
  bool Closed() const;
  size_t Len() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::any> q_;
  bool closed_ = false;
};

constexpr size_t kChannelCapacity = 512;

class MessageContext {
 public:
  virtual ~MessageContext() = default;
  virtual void Add(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<Chan>> ReceiveAsync(const std::string& name) = 0;
  virtual base::Result<std::any> ReceiveSync(const std::string& name, std::chrono::nanoseconds wait) = 0;
  virtual void Remove(const std::string& name) = 0;
  virtual void RemoveAll() = 0;
  virtual base::Status SendSync(const std::string& name, std::any value) = 0;
  virtual base::Result<std::any> SendWaitResp(const std::string& own, const std::string& target, std::any value,
                                              std::chrono::nanoseconds timeout) = 0;
};

class ChannelContext : public MessageContext {
 public:
  void Add(const std::string& name) override;
  base::Result<std::shared_ptr<Chan>> ReceiveAsync(const std::string& name) override;
  base::Result<std::any> ReceiveSync(const std::string& name, std::chrono::nanoseconds wait) override;
  void Remove(const std::string& name) override;
  void RemoveAll() override;
  base::Status SendSync(const std::string& name, std::any value) override;
  base::Result<std::any> SendWaitResp(const std::string& own, const std::string& target, std::any value,
                                      std::chrono::nanoseconds timeout) override;

 private:
  std::shared_ptr<Chan> find(const std::string& name);
  std::shared_mutex chsLock_;
  std::map<std::string, std::shared_ptr<Chan>> channels_;
};

// The process context: one per process, ended by the first SIGINT, SIGTERM or
// SIGHUP, or by Cancel.
class Context {
 public:
  base::Context ctx() const { return ctx_; }
  // Blocks until the context has ended.
  void Done() const { ctx_.wait(); }
  bool IsDone() const { return ctx_.done(); }
  // "" while running, else "context canceled".
  std::string Err() const { return ctx_.errText(); }
  // Cancels the context, then removes every message channel.
  void Cancel();

  void AddMessageListener(const std::string& name) { messageCtx_->Add(name); }
  base::Status SendMessage(const std::string& name, std::any v) { return messageCtx_->SendSync(name, std::move(v)); }
  base::Result<std::any> RecvMessage(const std::string& name) {
    return messageCtx_->ReceiveSync(name, std::chrono::nanoseconds(0));
  }
  base::Result<std::shared_ptr<Chan>> GetMessageReceiver(const std::string& name) {
    return messageCtx_->ReceiveAsync(name);
  }
  base::Result<std::any> SendnRecv(const std::string& own, const std::string& target, std::any v) {
    return messageCtx_->SendWaitResp(own, target, std::move(v), std::chrono::nanoseconds(0));
  }
  MessageContext& Messages() { return *messageCtx_; }

 private:
  friend Context& InitContext();
  Context() = default;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<MessageContext> messageCtx_;
};

// The process context, made on the first call (once, whoever calls first).
Context& InitContext();

// ---- supervisor, timer, job runner ----

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Runs until the child is stopped.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct Content {
  std::string Key;
  std::any Value;
  int64_t Timestamp = 0;
};

struct Job {
  Content content;
  std::function<void(const Content&)> hnd;
};

constexpr size_t kJobQueueCapacity = 1024;

class Worker : public ChildProcess {
 public:
  // Derived from `parent` (the background context when none).
  explicit Worker(std::optional<base::Context> parent = std::nullopt);
  // Waits while 1024 jobs are queued; a job offered after the worker ended is dropped.
  void AddJob(Job job);
  void Start() override;
  void Stop() override { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  queue::Queue<Job> jobQueue_;
};

class Timer : public ChildProcess {
 public:
  // Fails with "timer period must be positive" for a period of 0 or less.
  static base::Result<std::shared_ptr<Timer>> New(std::optional<base::Context> parent, std::string name,
                                                  std::chrono::nanoseconds period);
  // Called on each tick with the tick's time in microseconds since the epoch.
  void OnTimerHook(std::function<void(int64_t)> hook);
  // Blocks: calls the hook on each tick until stopped; missed ticks are not made up.
  void Start() override;
  void Stop() override { cancel_(); }
  const std::string& Name() const { return name_; }

 private:
  Timer() = default;
  std::string name_;
  std::chrono::nanoseconds period_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex hookMu_;
  std::function<void(int64_t)> onTimeHook_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();
  void AddChild(const std::string& name, std::shared_ptr<ChildProcess> child);
  void AddJobToWorkerQueue(Job job) { worker_->AddJob(std::move(job)); }
  void StartChildren();
  void StopChildren();
  base::Context GetContext() const { return ctx_; }
  // Starts the children, waits for the service's end, stops the children
  // last-first and waits for them within the grace period.
  void Serve();
  void Stop() { cancel_(); }
  // Waits until every child's Start has returned, at most 5 s (scaled).
  void GracefulShutDown();

 private:
  friend std::shared_ptr<Service> NewService(std::optional<base::Context>);
  Service() = default;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Worker> worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::shared_ptr<ChildProcess>> children_;
};

// A service ending with `parent` (the process context when none), with a new
// worker as its first child.
std::shared_ptr<Service> NewService(std::optional<base::Context> parent = std::nullopt);

// Microseconds since the Unix epoch.
int64_t NowUs();

}  // namespace taghub::core
