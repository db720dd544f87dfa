#pragma once
// The hub's registry of connected cloud connections.
//
// ClientPool maps a connection id to its ConnnectionCli. An entry holds the
// server side of the connection's three streams; every send on its Message
// stream goes through SendMessage, under the entry's send lock.
//
// The stream objects belong to the hub's call handlers and live only while the
// handler runs. A handler attaches its stream to the entry and detaches it
// before it returns; from then on sends and reads through the entry fail with
// an error instead of touching a finished call, so holders of an old entry
// (the store keeps the one it found) are safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <grpcpp/support/sync_stream.h>

#include "vyrclient/pkg/ipc/msg.pb.h"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"

namespace ipc {

// Server sides of the three streams (hub writes the first type, reads the second).
using MessageServerStream = grpc::ServerReaderWriterInterface<MessageData, MessageData>;
using DesiredServerStream = grpc::ServerReaderWriterInterface<ReportedReply, DesiredRequest>;
using MonitorServerStream = grpc::ServerReaderWriterInterface<MonitorRequest, MonitorResponse>;

// One stream slot of an entry: none -> live -> ended.
template <class Stream>
class StreamSlot {
 public:
  // Attaches a live stream (replacing whatever was there).
  void attach(Stream* s) {
    std::lock_guard g(mu_);
    stream_ = s;
    ever_ = true;
  }
  // Detaches `s` if it is the live stream; waits for a write in progress.
  void detach(Stream* s) {
    std::lock_guard g(mu_);
    if (stream_ == s) stream_ = nullptr;
  }
  // True once a stream has been attached, even if it has ended since.
  bool present() const {
    std::lock_guard g(mu_);
    return ever_;
  }
  bool live() const {
    std::lock_guard g(mu_);
    return stream_ != nullptr;
  }
  template <class W>
  base::Status write(const W& msg) {
    std::lock_guard g(mu_);
    if (stream_ == nullptr) return base::fail(ever_ ? "stream closed" : "stream is not ready");
    if (!stream_->Write(msg)) return base::fail("stream closed");
    return {};
  }

 private:
  mutable std::mutex mu_;
  Stream* stream_ = nullptr;
  bool ever_ = false;
};

class ConnnectionCli {
 public:
  // A new entry for a connection whose Message stream is `stream` (may be null
  // in tests that never send); Status false.
  ConnnectionCli(std::string name, MessageServerStream* stream);
  ConnnectionCli(const ConnnectionCli&) = delete;
  ConnnectionCli& operator=(const ConnnectionCli&) = delete;

  // The connection is up (status 0 reported).
  std::atomic<bool> Status{false};
  // The connection id, the entry's key.
  const std::string Name;

  ~ConnnectionCli();

  // Sends one message on the Message stream under the send lock. Bounded: a
  // caller waits at most the send timeout for the lock, and a write that is
  // still blocked after it (the connection stopped reading its stream) ends
  // the call through the canceller, so the write fails and the stream is
  // closed for good.
  base::Status SendMessage(const MessageData& m);
  // How a stuck write is ended (the registering handler cancels its call).
  // Waits for a cancel in flight: once it returns, the previous canceller is
  // not running and is not called again, so what it refers to may go.
  void SetCanceller(std::function<void()> cancel);
  // Default 10 s, scaled by the test seam.
  void SetSendTimeout(std::chrono::milliseconds t) { sendTimeout_ = t; }
  // Reads what the connection sends on its Message stream (one reader at a
  // time). False when the stream has ended or was detached, or when `ctx`
  // ends first: the read is then left to the entry's reader task, and a
  // message it brings is kept for the next call. The reader task reads one
  // message ahead at most, only while a caller asks; CloseStream joins it.
  bool RecvMessage(MessageData* out, const base::Context& ctx);
  bool RecvMessage(MessageData* out) { return RecvMessage(out, base::Context::Background()); }
  // Called by the registering handler before it returns: later sends and
  // reads fail. Waits for a send or read in progress (the call must already
  // be finished or cancelled, so those return promptly).
  void CloseStream();
  bool StreamLive() const;
  // True once the reader task met the end of the stream: the connection has
  // finished writing and everything it wrote has been taken by RecvMessage.
  bool ReadEnded() const;

  // Desired stream: attached by the hub's Desired handler, written by the
  // reported dispatcher.
  void AttachDesiredStream(DesiredServerStream* s) { desired_.attach(s); }
  void DetachDesiredStream(DesiredServerStream* s) { desired_.detach(s); }
  bool HasDesiredStream() const { return desired_.present(); }
  base::Status SendReported(const ReportedReply& r) { return desired_.write(r); }

  // Monitor stream: attached by the hub's Monitor handler, written by the
  // monitor switch.
  void AttachMonitorStream(MonitorServerStream* s) { monitor_.attach(s); }
  void DetachMonitorStream(MonitorServerStream* s) { monitor_.detach(s); }
  bool HasMonitorStream() const { return monitor_.present(); }
  base::Status SendMonitorRequest(const MonitorRequest& r) { return monitor_.write(r); }

  // The last monitor record received, or null.
  std::shared_ptr<const MonitorResponse> MonitorResult() const;
  void SetMonitorResult(std::shared_ptr<const MonitorResponse> r);

 private:
  void watch(std::stop_token st);  // the write watchdog, started with the first write
  void read(std::stop_token st);   // the reader task, started with the first read
  void endReader();

  mutable std::timed_mutex lock_;  // send lock of the Message stream
  mutable std::mutex recvMu_;   // held by the reader while it reads
  std::atomic<MessageServerStream*> stream_;
  std::atomic<bool> closed_{false};
  StreamSlot<DesiredServerStream> desired_;
  StreamSlot<MonitorServerStream> monitor_;
  mutable std::mutex resultMu_;
  std::shared_ptr<const MonitorResponse> result_;

  std::chrono::milliseconds sendTimeout_;
  std::mutex watchMu_;
  std::condition_variable_any watchCv_;
  std::function<void()> cancel_;
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_;  // while a write runs
  bool watchIdle_ = false;  // the watchdog waits for a write to start
  bool cancelling_ = false;  // the watchdog runs the canceller (without watchMu_)
  std::condition_variable cancelDone_;

  mutable std::mutex readMu_;
  std::condition_variable_any readCv_;
  bool readWanted_ = false;  // a caller waits for a message
  bool readEnded_ = false;   // the stream ended or was closed
  std::optional<MessageData> ahead_;  // read, not yet taken
  std::jthread reader_;

  std::jthread watchdog_;  // last member: stopped and joined first
};

// A concurrent map from connection id to entry. Safe from any task.
class ClientPool {
 public:
  using Entry = std::shared_ptr<ConnnectionCli>;

  // The entry of an id, or null.
  Entry Get(const std::string& id) const { return Load(id); }
  // Stores the entry under its Name, replacing any entry of that name.
  void Add(const Entry& e) { Store(e->Name, e); }
  // Removes the entry of an id (nothing when there is none).
  void Del(const std::string& id) { Delete(id); }

  Entry Load(const std::string& id) const;
  void Store(const std::string& id, Entry e);
  void Delete(const std::string& id);
  // Removes and returns the entry (null when there was none).
  Entry LoadAndDelete(const std::string& id);
  // The entry already stored and true, or stores `e` and gives it and false.
  std::pair<Entry, bool> LoadOrStore(const std::string& id, Entry e);
  // Stores `e`, returns the previous entry (null when none).
  Entry Swap(const std::string& id, Entry e);
  // Replaces the entry only when the stored one is `old`.
  bool CompareAndSwap(const std::string& id, const Entry& old, Entry e);
  // Removes the entry only when the stored one is `old`.
  bool CompareAndDelete(const std::string& id, const Entry& old);
  void Clear();
  // Visits a snapshot of the entries; the visitor returns false to stop. The
  // map is not locked while visiting, so the visitor may use the pool.
  void Range(const std::function<bool(const std::string&, const Entry&)>& visit) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace ipc
