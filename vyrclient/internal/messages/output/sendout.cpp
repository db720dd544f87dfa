/*
 * Gathers items from queued record lists into one batch and sends its text by time, by size or
 * item by item. Start runs the receive loop on the calling thread, while a timer thread, if a
 * period is set, passes each timeout to a short flush task. Both paths end in flush, which asks
 * the strategy for the text, spaces the sends and resets the batch. Once running, batch work is
 * done under the semaphore `lock`; `timerMu` may be taken while `lock` is held, never the reverse.
 * Stop cancels first, then waits for the threads.
 */
#include <algorithm>
#include <utility>

#include "vyrclient/internal/messages/output/output.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace output {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The modes are read from `conf` because `c` is already moved from; this relies on `conf` being
// declared before them.
SendoutControl::SendoutControl(base::Logger log, group::ConfEntry c)
    : conf(std::move(c)),
      SamplingMode(group::SamplingMode2Flag(conf.SamplingMode)),
      sendOutMode(group::SendOutMode2Flag(conf.Threshold.Mode)),
      Log(std::move(log)) {}

// After Stop neither thread is joinable and this does nothing.
SendoutControl::~SendoutControl() {
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  if (flushTask.joinable()) flushTask.join();
}

std::int64_t SendoutControl::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SendoutControl::formatFailed(const std::string& what, const std::string& error) {
  // The error text comes from the program (and so from outside): one line, cut.
  std::string text = what + base::clipText(error);
  if (error == jq::kInterrupted) {  // the group is stopping: not the program's fault
    Log.Debugf("%s", text);
    return;
  }
  std::int64_t held = 0;
  {
    std::lock_guard lk(formatErrorMu);
    // Kept before the rate test, so the monitor shows the newest failure even when its log line is
    // held back.
    lastFormatError = text;
    lastFormatErrorTime = std::chrono::system_clock::now();
    auto now = Steady::now();
    if (formatErrorLogged && now - *formatErrorLogged < seam::scaled(kFormatErrorLogPeriod)) {
      ++formatErrorsHeld;
      return;
    }
    formatErrorLogged = now;
    // With 200 failures in one period the first is logged and 199 are held; the next line after
    // the period reports 199 and the count restarts at 0.
    held = std::exchange(formatErrorsHeld, 0);
  }
  if (held > 0) Log.Errorf("%s (%d more format errors since the last line)", text, held);
  else Log.Errorf("%s", text);
}

std::pair<std::string, SendoutControl::TimePoint> SendoutControl::GetLastFormatError() const {
  std::lock_guard lk(formatErrorMu);
  return {lastFormatError, lastFormatErrorTime};
}

void SendoutControl::runtimeInit() {
  using group::SamplingFlag;
  using group::SendOutFlag;
  bool latestMode = SamplingMode == SamplingFlag::LatestValues || SamplingMode == SamplingFlag::LatestChangedValues;
  std::int64_t seconds = 0;
  const auto& t = conf.Threshold;
  if (sendOutMode == SendOutFlag::ByTime) {
    if (latestMode && !conf.CustomSamplingRate) {
      // No timer runs in this case, and latestEnable stays false, so flush sends the batch itself
      // rather than the latest records.
      perListFlush = true;
    } else {
      seconds = t.Time;
      latestEnable = latestMode;
    }
  } else if (sendOutMode == SendOutFlag::BySize) {
    if (t.SizeIdleTimer.Enable) seconds = t.SizeIdleTimer.Time;
  }
  if (seconds > 0) timerPeriod = seam::scaled(std::chrono::seconds(seconds));
  auto maxSize = conf.Threshold.GetMaxSize();
  if (sendOutMode == SendOutFlag::ByTime) conf.Threshold.Size = maxSize;
  else conf.Threshold.Size = std::min(conf.Threshold.Size, maxSize);
  checkPoint = 0;
}

// Waits in 20 ms slices because the semaphore cannot be woken by the context. On true the caller
// owns the batch lock and must release it or leave that to the flush task.
bool SendoutControl::lockBatch() {
  while (!lock.try_acquire_for(20ms))
    if (ctx.done()) return false;
  return true;
}

void SendoutControl::Start() {
  {
    std::lock_guard lk(stateMu);
    if (started || stopped) return;
    started = true;
    loopRunning = true;
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    runtimeInit();
    if (timerPeriod.count() > 0) {
      {
        std::lock_guard tl(timerMu);
        nextFire = Steady::now() + timerPeriod;
      }
      timer = std::jthread([this](std::stop_token st) { timerHandler(st); });
    }
  }
  for (;;) {
    auto lists = queue.PopUpTo(ctx.token(), kListsAtOnce);
    if (lists.empty()) break;
    auto waiting = queue.Count() + lists.size() - 1;
    if (waiting > 900) Log.Warnf("buffer is almost full(%d/1000)", waiting);
    receive(std::move(lists));
  }
  Log.Debug("outputservice exit");
  std::lock_guard lk(stateMu);
  loopRunning = false;
  loopDone.notify_all();
}

void SendoutControl::receive(std::vector<Records> lists) {
  // The latest records and the on-change memory are shared with the timer's
  // flush task, so the lists are turned into items under the batch lock too.
  if (!lockBatch()) return;
  InputItemsEach(std::move(lists), [this](std::vector<AppendDataType> items) {
    if (!ctx.done() && !items.empty()) receiveItems(items);
  });
  lock.release();
}

// One list's items into the batch (batch lock held).
void SendoutControl::receiveItems(const std::vector<AppendDataType>& items) {
  for (std::size_t i = 0; i < items.size() && !ctx.done(); ++i) {
    bool repeat = false;
    for (;;) {
      auto item = InputItemCheck(items[i], repeat);
      if (!item) break;
      if (auto s = Append(*item); !s) {
        Log.Errorf("append item failed, err:%s", s.error().message());
        break;
      }
      ++tagCount;
      if (sendOutMode == group::SendOutFlag::Immediately) {
        flush(false, false);
        break;
      }
      // Items below the check point skip building the text, which would otherwise be done for each
      // item of a growing batch.
      if (checkPoint > 0 && tagCount < checkPoint) break;
      auto text = Bytes();
      if (!IsFull(text)) {
        SaveLastData(std::move(text));
        break;
      }
      if (tagCount <= 1) {
        flush(false, false);
        break;
      }
      if (lastDataLen == 0) {
        SaveLastData(std::move(text));
        break;
      }
      // The item that overflowed is not in the saved text, so it leaves the count. After the flush
      // has reset the batch, the loop appends the same item again with `repeat` set, now as the
      // first of a new batch.
      std::int64_t n = --tagCount;
      flush(true, false);
      sizeCheckPointSet(n);
      repeat = true;
      if (ctx.done()) break;
    }
  }
  if (perListFlush && !ctx.done()) flush(false, false);
}

void SendoutControl::rearm() {
  std::lock_guard lk(timerMu);
  nextFire = Steady::now() + timerPeriod;
  timerCv.notify_all();
}

void SendoutControl::flush(bool useSaved, bool byTimer) {
  struct Rearm {
    SendoutControl* self;
    bool on;
    // Runs on each way out, so a flush not caused by the timer, even one that sends nothing, puts
    // the next timeout a full period away.
    ~Rearm() {
      if (on) self->rearm();
    }
  } rearmAtEnd{this, timerPeriod.count() > 0 && !byTimer};

  std::string text = latestEnable ? toFlushData(GetLatestRecord()) : GetFlushData(useSaved);
  auto size = static_cast<std::int64_t>(text.size());
  Log.Debugf("tag count: %d/%d, buffer size: %d/%d", tagCount.load(), checkPoint.load(), size, conf.Threshold.Size);
  text = PreSendHandle(std::move(text));
  if (ctx.done()) return;  // stopped (its send-out program ended by the stop): nothing is sent
  if (IsEmpty(text)) {
    Log.Debug("buffer empty, skip flush");
    if (useSaved) {
      // The overflowing batch reshaped to nothing: drop it so that the item
      // that overflowed opens a new batch instead of overflowing again.
      tagCount = 0;
      lastDataLen = 0;
      Reset();
    }
    return;
  }
  if (conf.MinPublishInterval > 0 && lastUploadMono) {
    auto wait = seam::scaled(std::chrono::seconds(conf.MinPublishInterval)) - (Steady::now() - *lastUploadMono);
    if (wait > 0ns && ctx.wait_for(wait)) return;  // stopped: nothing is sent
  }
  // Spacing uses the steady clock, so setting the wall clock cannot stretch or shorten the
  // interval.
  lastUploadMono = Steady::now();
  lastUploadTime = nowNs();
  lastUploadSize = size;
  Out(text);
  tagCount = 0;
  lastDataLen = 0;
  Reset();
}

std::string SendoutControl::toFlushData(Records records) {
  auto items = InputItems(std::move(records), false);
  if (items.empty()) return {};
  for (auto& it : items) {
    auto item = InputItemCheck(std::move(it), false);
    if (!item) continue;
    if (auto s = Append(*item); !s) Log.Errorf("append item failed, err:%s", s.error().message());
  }
  return Bytes();
}

void SendoutControl::timerHandler(std::stop_token st) {
  std::unique_lock lk(timerMu);
  for (;;) {
    auto due = nextFire;
    timerCv.wait_until(lk, st, due, [&] { return nextFire != due; });
    if (st.stop_requested() || ctx.done()) return;
    if (nextFire != due || Steady::now() < due) continue;  // re-armed, or woke early
    // Must be released before waiting for the batch lock: its holder may be in flush, whose end
    // calls rearm and needs timerMu.
    lk.unlock();
    bool locked = lockBatch();
    if (!locked) return;
    rearm();
    // The previous task released the batch lock as its last step, so this join is short. It is
    // needed because assigning to a joinable std::thread ends the process.
    if (flushTask.joinable()) flushTask.join();
    flushTask = std::thread([this] {
      lastTimeout = nowNs();
      // Read before flush, which sets the count back to 0.
      std::int64_t n = tagCount;
      flush(false, true);
      timeCheckPointSet(n);
      lock.release();
    });
    lk.lock();
  }
}

// Only lowers a check point already set: 7 items that fitted give 2, and a later 9 (giving 4)
// leaves it at 2. Five items or fewer give 0, which turns the skipping off.
void SendoutControl::sizeCheckPointSet(std::int64_t n) {
  std::int64_t c = n - 5;
  std::int64_t cur = checkPoint;
  if (cur <= 0 || cur > c) {
    std::int64_t next = std::max<std::int64_t>(c, 0);
    checkPoint = next;
    if (next != cur) Log.Debugf("size check point update: %d", next);
  }
}

// The counterpart for timeouts only raises it: with 2 set, a timeout at 12 items gives 7.
void SendoutControl::timeCheckPointSet(std::int64_t n) {
  std::int64_t c = n - 5;
  std::int64_t cur = checkPoint;
  if (cur <= 0 || cur < c) {
    std::int64_t next = std::max<std::int64_t>(c, 0);
    checkPoint = next;
    if (next != cur) Log.Debugf("time check point update: %d", next);
  }
}

base::Status SendoutControl::Stop() {
  bool wasStarted;
  {
    std::unique_lock lk(stateMu);
    if (stopped) return {};
    stopped = true;
    wasStarted = started;
  }
  if (wasStarted) {
    cancel();
    // A jq program that never ends would hold the loop (or a timer flush)
    // until its run limit: end it now.
    Interrupt();
    std::jthread t;
    {
      std::lock_guard lk(stateMu);
      t = std::move(timer);
    }
    if (t.joinable()) {
      t.request_stop();
      t.join();
    }
    // Joined after the timer thread, since that thread is the one that assigns flushTask.
    if (flushTask.joinable()) flushTask.join();
    {
      std::unique_lock lk(stateMu);
      loopDone.wait(lk, [&] { return !loopRunning; });
    }
    Log.Debug("timer stopped");
  }
  Deinit();
  return {};
}

}  // namespace output
