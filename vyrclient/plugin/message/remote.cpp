/*
 * Polls delivered-message sizes per connection and turns them into periodic output records. Run
 * starts one thread that feeds snapshots into a channel and another that passes them to process,
 * while its own loop calls cycle and queues the result. Both sides share the records table under
 * mutex; runMu guards start and stop. Stop cancels the context that the threads and the loop
 * watch.
 */
#include "vyrclient/plugin/message/remote.hpp"

#include <ctime>

#include <fmt/format.h>

#include "vyrclient/internal/messages/events/events.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace message {

using namespace std::chrono_literals;

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void remoteMonitor::process(const remote::MonitorSnapshot& snapshot, TimePoint now) {
  std::map<std::string, outputRecord> t;
  for (const auto& r : snapshot) {
    if (r.type() != "connection" || r.name() == selfConnID) continue;
    std::int64_t size = 0;
    std::string when;
    bool ok = false;
    for (const auto& it : r.items()) {
      if (it.name() == "last D2C message size") size = it.intdata(), when = it.description();
      if (it.name() == "last D2C message state" && it.stringdata() == "success") ok = true;
    }
    // A connection without a successful, parseable, non-empty message still gets a zero entry, so
    // cycle reports it with 0 bytes.
    outputRecord rec{0, now};
    if (size != 0 && ok) {
      if (auto parsed = events::parseRFC3339(when)) rec = {size, *parsed};
      else log.Warnf("monitor get incorrect metric time format:%+v", when);
    }
    t[r.name()] = rec;
  }
  std::lock_guard lk(mutex);
  if (records.size() != t.size()) {
    std::map<std::string, outputRecord> kept;
    for (const auto& [c, _] : t)
      if (auto it = records.find(c); it != records.end()) kept.insert(*it);
    records = std::move(kept);
  }
  for (const auto& [c, r] : t) {
    auto it = records.find(c);
    if (it == records.end()) {
      records[c] = r;
      continue;
    }
    // Snapshots can repeat the same last message, so only a later whole second adds bytes. With
    // 300 stored at second 10, 200 at second 12 gives 500; seeing second 12 again adds nothing.
    if (unixSeconds(r.outTime) <= unixSeconds(it->second.outTime) || r.size == 0) continue;
    it->second = {it->second.size + r.size, r.outTime};
  }
}

// Takes no lock itself: the caller must hold mutex, as Run does.
output::Records remoteMonitor::cycle(TimePoint now) {
  output::Records list;
  for (auto& [c, r] : records) {
    auto when = r.size != 0 ? r.outTime : now;
    tagservice::TagfResponse rec;
    rec.PrvdName = "remote-ctrl";
    rec.SrcName = c;
    rec.TagName = "outputBytes";
    rec.Value = tagservice::DataValue(r.size);
    rec.Ts = static_cast<std::uint64_t>(unixSeconds(when)) * 1000000ULL;
    list.push_back(std::move(rec));
    // outTime stays, so process won't count an already reported message again.
    r.size = 0;
  }
  return list;
}

void remoteMonitor::Run(std::int64_t interval) {
  auto channel = std::make_shared<remote::SnapshotChannel>(100);
  {
    std::lock_guard lk(runMu);
    if (running || stopped) return;
    running = true;
    // Set before the threads start, since both use ctx.
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    if (worker) snapshots = std::jthread([this, channel] { worker->RemoteMonitor(ctx, *channel); });
    processing = std::jthread([this, channel] {
      while (auto s = channel->Pop(ctx)) process(*s, std::chrono::system_clock::now());
    });
  }
  // At interval 0 a cycle waits 1 s instead of following the last at once.
  auto period = seam::scaled(std::chrono::seconds(interval > 0 ? interval : 1));
  while (!ctx.done()) {
    auto begin = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mutex);
      Outq.PushCtx(ctx, cycle(std::chrono::system_clock::now()));
    }
    auto elapsed = std::chrono::steady_clock::now() - begin;
    if (elapsed > period) {
      log.Warnf("monitor interval(%s) <= cost(%s)", fmt::format("{}s", interval),
                fmt::format("{:.3f}s", std::chrono::duration<double>(elapsed).count()));
      continue;
    }
    // Waits only the rest of the period: after a 2 s cycle in a 5 s period, 3 s.
    if (ctx.wait_for(period - elapsed)) break;
  }
}

void remoteMonitor::Stop() {
  // Declared outside the locked block so that their destructors join after runMu is released.
  std::jthread a, b;
  {
    std::lock_guard lk(runMu);
    // Set even if Run never started, which makes a later Run return at once.
    stopped = true;
    if (!running) return;
    cancel();
    a = std::move(snapshots);
    b = std::move(processing);
  }
}

}  // namespace message
