/*
 * Moves messages over a connection's Message stream and keeps the shared map that finds
 * connections by id. A send writes on the caller's thread, while a watchdog thread ends a write
 * that outlasts its deadline. Receives go through a reader thread that hands over one message at a
 * time, so a caller can give up waiting without losing data. closed_ stops both directions, and
 * CloseStream must run before the stream object goes away.
 */
#include "vyrclient/pkg/ipc/registry.hpp"

#include <vector>

#include "zne-core/internal/seam/seam.hpp"

namespace ipc {

ConnnectionCli::ConnnectionCli(std::string name, MessageServerStream* stream)
    : Name(std::move(name)),
      stream_(stream),
      sendTimeout_(std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(10)))) {}

ConnnectionCli::~ConnnectionCli() {
  endReader();
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchCv_.notify_all();
    watchdog_.join();
  }
}

// The canceller must not call this or CloseStream itself: cancelling_ stays true until it returns,
// so the wait would never end.
void ConnnectionCli::SetCanceller(std::function<void()> cancel) {
  std::unique_lock g(watchMu_);
  cancelDone_.wait(g, [&] { return !cancelling_; });
  cancel_ = std::move(cancel);
}

// The timeout applies twice: at 10 s, a caller may wait nearly 10 s for the lock and then write
// for another 10 s. Without a canceller nothing cuts the write short.
base::Status ConnnectionCli::SendMessage(const MessageData& m) {
  std::unique_lock g(lock_, std::defer_lock);
  if (!g.try_lock_for(sendTimeout_)) return base::fail("send timeout: the connection is not reading its stream");
  auto* s = stream_.load();
  if (s == nullptr || closed_) return base::fail("stream closed");
  bool wake = false;
  {
    std::lock_guard w(watchMu_);
    if (cancel_ && !watchdog_.joinable()) watchdog_ = std::jthread([this](std::stop_token st) { watch(st); });
    writeDeadline_ = std::chrono::steady_clock::now() + sendTimeout_;
    // A watchdog asleep until an earlier deadline finds this one when it
    // wakes (deadlines only move later): only an idle one needs waking.
    wake = watchIdle_;
  }
  if (wake) watchCv_.notify_all();
  bool ok = s->Write(m);
  {
    std::lock_guard w(watchMu_);
    writeDeadline_.reset();
  }
  if (!ok) return base::fail(closed_ ? "send timeout: the connection is not reading its stream" : "stream closed");
  return {};
}

// With a 10 s timeout, a write at 0 s sets deadline 10. If it finishes and another starts at 4 s,
// the watchdog still wakes at 10, finds deadline 14 and sleeps again.
void ConnnectionCli::watch(std::stop_token st) {
  std::unique_lock l(watchMu_);
  while (!st.stop_requested()) {
    if (!writeDeadline_) {
      watchIdle_ = true;
      watchCv_.wait(l, st, [&] { return writeDeadline_.has_value(); });
      watchIdle_ = false;
      continue;
    }
    // Copied because the wait releases watchMu_, and a finishing send may then reset the optional.
    auto deadline = *writeDeadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      // Until the deadline of the write that runs now; a later write moves
      // the deadline on, and the next look sleeps until that one.
      watchCv_.wait_until(l, st, deadline, [] { return false; });
      continue;
    }
    // The peer stopped reading: end its call so the write returns; the
    // stream is not used again.
    closed_ = true;
    auto cancel = cancel_;
    // Cleared so the next pass goes idle instead of cancelling again.
    writeDeadline_.reset();
    cancelling_ = true;  // SetCanceller waits until the call below has returned
    l.unlock();
    if (cancel) cancel();
    l.lock();
    cancelling_ = false;
    cancelDone_.notify_all();
  }
}

bool ConnnectionCli::RecvMessage(MessageData* out, const base::Context& ctx) {
  std::unique_lock l(readMu_);
  // A message already held is still delivered after the stream has ended.
  if (!ahead_ && (readEnded_ || closed_)) return false;
  if (!reader_.joinable()) reader_ = std::jthread([this](std::stop_token st) { read(st); });
  // Stays set if ctx ends the wait, so the read goes on. Taking a held message also lets the
  // reader fetch the next one.
  readWanted_ = true;
  readCv_.notify_all();
  readCv_.wait(l, ctx.token(), [&] { return ahead_.has_value() || readEnded_; });
  if (!ahead_) return false;
  *out = std::move(*ahead_);
  ahead_.reset();
  return true;
}

void ConnnectionCli::read(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock l(readMu_);
      // Reading only while ahead_ is empty keeps an untaken message from being overwritten.
      readCv_.wait(l, st, [&] { return readWanted_ && !ahead_; });
      if (st.stop_requested()) return;
    }
    MessageData m;
    bool ok = false;
    {
      // readMu_ is free during the blocking read so callers can still time out; recvMu_ keeps
      // CloseStream from dropping the stream meanwhile.
      std::lock_guard g(recvMu_);
      auto* s = stream_.load();
      ok = s != nullptr && !closed_ && s->Read(&m);
    }
    {
      std::lock_guard l(readMu_);
      readWanted_ = false;
      if (ok) ahead_ = std::move(m);
      else readEnded_ = true;
    }
    readCv_.notify_all();
    if (!ok) return;
  }
}

void ConnnectionCli::endReader() {
  // Declared outside the lock so its destructor joins after readMu_ is released; read() needs that
  // mutex to finish. A second call finds reader_ empty and joins nothing.
  std::jthread r;
  {
    std::lock_guard l(readMu_);
    readEnded_ = true;
    r = std::move(reader_);
    if (r.joinable()) r.request_stop();
  }
  readCv_.notify_all();
  // A read in progress returns: the call is finished or cancelled by now.
}

void ConnnectionCli::CloseStream() {
  // Set first, so sends queued on lock_ fail when they get it, and ReadEnded doesn't take a local
  // close for the peer's end.
  closed_ = true;
  endReader();
  std::scoped_lock g(lock_, recvMu_);
  stream_ = nullptr;
  SetCanceller(nullptr);
}

bool ConnnectionCli::ReadEnded() const {
  std::lock_guard l(readMu_);
  return readEnded_ && !closed_;
}

bool ConnnectionCli::StreamLive() const { return !closed_ && stream_.load() != nullptr; }

std::shared_ptr<const MonitorResponse> ConnnectionCli::MonitorResult() const {
  std::lock_guard g(resultMu_);
  return result_;
}

void ConnnectionCli::SetMonitorResult(std::shared_ptr<const MonitorResponse> r) {
  std::lock_guard g(resultMu_);
  result_ = std::move(r);
}

ClientPool::Entry ClientPool::Load(const std::string& id) const {
  std::shared_lock g(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void ClientPool::Store(const std::string& id, Entry e) {
  std::unique_lock g(mu_);
  map_[id] = std::move(e);
}

void ClientPool::Delete(const std::string& id) {
  std::unique_lock g(mu_);
  map_.erase(id);
}

ClientPool::Entry ClientPool::LoadAndDelete(const std::string& id) {
  std::unique_lock g(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Moved out so that a last reference dies with the caller, outside mu_; the entry's destructor
  // joins threads.
  auto e = std::move(it->second);
  map_.erase(it);
  return e;
}

std::pair<ClientPool::Entry, bool> ClientPool::LoadOrStore(const std::string& id, Entry e) {
  std::unique_lock g(mu_);
  // try_emplace leaves the stored entry untouched when the id exists.
  auto [it, inserted] = map_.try_emplace(id, std::move(e));
  return {it->second, !inserted};
}

ClientPool::Entry ClientPool::Swap(const std::string& id, Entry e) {
  std::unique_lock g(mu_);
  auto& slot = map_[id];
  std::swap(slot, e);
  return e;
}

bool ClientPool::CompareAndSwap(const std::string& id, const Entry& old, Entry e) {
  std::unique_lock g(mu_);
  auto it = map_.find(id);
  // Compares pointers, not contents; a missing id fails even when `old` is null.
  if (it == map_.end() || it->second != old) return false;
  it->second = std::move(e);
  return true;
}

bool ClientPool::CompareAndDelete(const std::string& id, const Entry& old) {
  std::unique_lock g(mu_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second != old) return false;
  map_.erase(it);
  return true;
}

void ClientPool::Clear() {
  std::unique_lock g(mu_);
  map_.clear();
}

void ClientPool::Range(const std::function<bool(const std::string&, const Entry&)>& visit) const {
  std::vector<std::pair<std::string, Entry>> snapshot;
  {
    std::shared_lock g(mu_);
    // The copied pointers keep entries alive, so one deleted meanwhile may still be visited.
    snapshot.assign(map_.begin(), map_.end());
  }
  for (const auto& [k, v] : snapshot) {
    if (!visit(k, v)) return;
  }
}

size_t ClientPool::Size() const {
  std::shared_lock g(mu_);
  return map_.size();
}

}  // namespace ipc
