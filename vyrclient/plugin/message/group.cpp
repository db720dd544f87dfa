/*
 * Runs one message group: it waits for the target connection, opens a client of its own and sends
 * the output service's batches as numbered messages. The calls go init, launch (start on a
 * thread), then stop, which the destructor also calls. The tag, event and remote sources run on
 * task threads and feed the output's queue; the output hands text back to send. ctx_ ends the
 * waits in start, and mu_ guards what other threads read.
 */
#include <chrono>

#include "vyrclient/internal/util/jobs.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace message {

using namespace std::chrono_literals;

namespace {
constexpr std::int64_t kIDBase = 100000000000000000LL;  // 10^17
}

std::int64_t GroupEntry::messageID(std::int64_t groupID, std::int64_t mid) {
  // Computed unsigned and kept below 2^63, so no group id overflows or turns
  // the id negative (negative ids are control words).
  auto v = static_cast<std::uint64_t>(groupID) * static_cast<std::uint64_t>(kIDBase) + static_cast<std::uint64_t>(mid);
  // Group 3 with mid 7 gives 300000000000000007: the digits below 10^17 hold the counter, those
  // above hold the group id. This stays exact for ids up to 91; beyond that the mask keeps the
  // number from turning negative.
  return static_cast<std::int64_t>(v & 0x7fffffffffffffffULL);
}

// 10^17 - 3 is followed by 10^17 - 2, and that by 1, so the counter never spills into the digits
// of the group id.
std::int64_t GroupEntry::nextMid(std::int64_t mid) { return mid + 1 >= kIDBase - 1 ? 1 : mid + 1; }

GroupEntry::~GroupEntry() { stop(); }

void GroupEntry::init(const std::string& connectionID, std::int64_t groupID, remote::RemoteWorker* worker) {
  connID_ = connectionID;
  name_ = fmt::format("message-group:{}:{}", connectionID, groupID);
  id_ = groupID;
  mid = 0;
  log_ = util::LogNew().WithField("origin", name_);
  worker_ = worker;
  // client_ doubles as the mark of a prepared group: launch and stop return at once while it is
  // null.
  client_ = std::make_unique<ipc::Client>(ipc::DefaultClientOptions(), log_);
  properties_.clear();
  for (const auto& p : Conf.Properties) {
    ipc::MessageProperty m;
    m.set_key(p.Key);
    m.set_value(p.Value);
    properties_.push_back(std::move(m));
  }
  if (Conf.Format == group::kDefaultFormat) Conf.Format.clear();
  // Set here, before the start task runs, so the monitor reads a settled value.
  Conf.Threshold.SetMaxSize(connID_);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  startRan_ = false;
  stopped_ = false;
  std::lock_guard lk(mu_);
  state_.clear();
}

bool GroupEntry::hasTags() const {
  for (const auto& [prvd, _] : Conf.Tags)
    if (prvd != "events") return true;
  return false;
}

void GroupEntry::setState(std::string s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}

std::string GroupEntry::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::shared_ptr<output::Service> GroupEntry::outsvc() const {
  std::lock_guard lk(mu_);
  return outsvc_;
}

void GroupEntry::task(const char* closing, std::function<void()> body) {
  std::lock_guard lk(mu_);
  // The bodies hold raw pointers to the services, which works only because stop joins all tasks
  // before it resets those services.
  tasks_.emplace_back([this, closing, body = std::move(body)] {
    body();
    log_.Debug(closing);
  });
}

void GroupEntry::start() {
  std::lock_guard ready(readyMu_);
  if (ctx_.done() || startRan_.exchange(true)) return;
  log_.Info("waiting target connection ready");
  setState("waiting");
  // Looks again every three seconds (scaled by the seam). A cancel here leaves the state at
  // "waiting", so stop skips its shutdown steps.
  while (!worker_ || !worker_->GetClientPool().Get(connID_)) {
    if (ctx_.wait_for(seam::scaled(3s))) return;
  }
  log_.Info("next state connection ready");
  // Set before Connect, so stop still runs the disconnect step when Connect fails.
  setState("ready");
  ipc::Metadata md{{"type", "plugin"}, {"origin", name_}, {"connectionid", connID_}};
  if (auto s = client_->Connect(md, seam::scaled(3s)); !s) {
    log_.Error(s.error().message());
    return;
  }
  if (ctx_.done()) return;
  setState("ready");
  log_.Info("outputservice state: running");
  auto out = output::JSONNew([this](std::string text) { send(text); }, log_, Conf);
  {
    std::lock_guard lk(mu_);
    outsvc_ = out;
  }
  task("outputservice state: stopped", [out] { out->Start(); });
  if (hasTags()) {
    log_.Info("tagservice state: running");
    {
      std::lock_guard lk(mu_);
      ts_ = std::make_unique<tagservice::TagsEntry>(out->GetQueue(), log_, Conf.Tags, name_);
    }
    auto* ts = ts_.get();
    auto interval = Conf.Interval;
    task("tagservice state: stopped", [ts, interval] { ts->Run(interval); });
  }
  if (Conf.Tags.contains("events")) {
    log_.Info("events state: running");
    {
      std::lock_guard lk(mu_);
      events_ = std::make_unique<events::Context>(Conf.Tags, 30, name_, connID_, log_, out->GetQueue());
    }
    auto* ev = events_.get();
    auto interval = Conf.Interval;
    // Run starts the listeners and returns; the task lives until the source stops.
    task("events state: stopped", [this, ev, interval] {
      ev->Run(interval);
      ctx_.wait();
    });
  }
  if (Conf.Tags.contains("remote-ctrl")) {
    log_.Info("remotectl state: running");
    {
      std::lock_guard lk(mu_);
      remote_ = std::make_unique<remoteMonitor>(log_, out->GetQueue(), worker_, connID_);
    }
    auto* rm = remote_.get();
    auto interval = Conf.Interval;
    task("remotectl state: stopped", [rm, interval] { rm->Run(interval); });
  }
  ctx_.wait_for(seam::scaled(3s));
}

void GroupEntry::launch() {
  if (!client_) return;  // not prepared: beyond the bounds
  starter_ = std::jthread([this] { start(); });
}

void GroupEntry::stop() {
  if (!client_ || stopped_.exchange(true)) return;  // never initialised, or stopped already
  log_.Info("stopping");
  // The cancel must come before the join: start may be waiting for a connection that never
  // appears, and only the cancel ends that loop.
  cancel_();
  if (starter_.joinable()) starter_.join();  // a start not yet begun ends at once
  { std::lock_guard wait(readyMu_); }
  log_.Info("main function stopped, start shutdown process");
  std::shared_ptr<output::Service> out;
  tagservice::TagsEntry* ts = nullptr;
  remoteMonitor* rm = nullptr;
  events::Context* ev = nullptr;
  {
    std::lock_guard lk(mu_);
    out = outsvc_;
    ts = ts_.get();
    rm = remote_.get();
    ev = events_.get();
  }
  // The flags mark which services exist, since a start that was cut short may have made none or
  // only some of them.
  if (state() == "ready") {
    bool hasOut = out != nullptr, hasTs = ts != nullptr, hasRemote = rm != nullptr, hasEvents = ev != nullptr;
    util::Jobs jobs;
    jobs.Steps = {
        {"stop ipc connection", [&] { return client_->Disconnect(); }},
        {"stop output control service", [&] { return out->Stop(); }, &hasOut},
        {"stop tag service",
         [&] {
           ts->Stop();
           return base::Status{};
         },
         &hasTs},
        {"stop event service",
         [&] {
           ev->Stop();
           return base::Status{};
         },
         &hasEvents},
        {"stop remote monitor service",
         [&] {
           rm->Stop();
           return base::Status{};
         },
         &hasRemote},
    };
    jobs.Run(log_, false);
  }
  // The threads are moved out and joined without mu_; otherwise state() and outsvc() would block
  // until the last task had ended.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
  {
    std::lock_guard lk(mu_);
    ts_.reset();
    remote_.reset();
    events_.reset();
    outsvc_.reset();
    state_ = "exited";
  }
  log_.Info("stopped");
}

void GroupEntry::send(const std::string& text) {
  // Text such as "{}" or "[]" carries no data and is dropped before it uses up a message number.
  if (text.size() < 3) {
    log_.Warnf("data empty,%s", text);
    return;
  }
  auto m = nextMid(mid.load());
  mid = m;
  auto created = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A failed send is only logged: the text is not kept for another try here, and its number stays
  // used.
  if (auto s = client_->SendMsg(messageID(id_, m), created, properties_, Conf.Topic, text); !s)
    log_.Warnf("send MID:%d, data:%s, err:%v", m, text, s.error().message());
}

}  // namespace message
