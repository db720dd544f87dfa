#pragma once
// The in-process client of the hub's ExportEngine service.
//
// A cloud connection owns one of type "connection", a message group one of
// type "plugin". Connect opens the streams with the caller's metadata and
// returns once the hub answers; the client hands what the hub sends to its
// owner through two bounded queues (RecvMsg, RecvReported) and a monitor
// handler. Sends and commands toward the hub hold one send lock; a failed
// message or desired send reconnects (first after 3 s, the pause doubling
// up to 30 s, until the hub answers) and sends again. Each attempt opens one
// connection and closes it when it fails. The send lock is not held while the hub is dialled: meanwhile
// DirectCmd and SendMonitor fail at once ("client is not connected"), and
// UpdateStatus (its own lock, a 10 s limit) does not wait for the sends.
//
// Messages (SendMessageData, SendMsg) go through an outbox of 256: the call
// returns once its message is queued (it waits while the outbox is full) and
// the client's writer task puts them on the Message stream in order, one
// stream message each. While more are queued a write only buffers, so the
// transport sends several per socket write; the last queued one is flushed at
// once. Every other call first waits until the messages queued before it
// have been written (or dropped: no connection, or a resend that failed).
//
//   ipc::Client c;
//   c.Connect({{"type", "connection"}, {"connectionid", id}}, std::chrono::seconds(3));
//   c.SetMonitorHandler([&](base::Context ctx) { while (!ctx.wait_for(1s)) c.SendMonitor(rec()); });
//   auto m = c.RecvMsg().Pop(ctx);
//   c.Disconnect();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace ipc {

// Request metadata of every call and stream: "type", "connectionid",
// optional "origin", "messagedisable", "desireddisable". Keys are lower case;
// a key may carry several values.
using Metadata = std::multimap<std::string, std::string>;

// A monitor handler: runs from a monitor Start until its context ends.
using MonitorFunc = std::function<void(base::Context)>;

using MessageQueue = queue::Queue<MessageData>;
using ReportedQueue = queue::Queue<ReportedReply>;

// Where the client reaches the hub.
struct ClientOptions {
  std::string path;             // gRPC: unix socket path, or "tcp:host:port"
  std::string unixSock;         // the hub's HTTP API socket (status reports)
  std::string remoteAPIPrefix;  // the hub's route prefix
};
// The daemon's settings (remoteCtrlunixSock, unixSock, remoteAPIPrefix).
ClientOptions DefaultClientOptions();

class Client {
 public:
  // Not connected; queues of capacity 50.
  Client();
  explicit Client(ClientOptions options);
  Client(ClientOptions options, base::Logger log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetMonitorHandler(MonitorFunc handler);

  // Marks the client wanted and connects, retrying after `retry` (scaled by
  // the seam), the pause doubling up to 30 s (scaled), until the hub answers. Metadata without "type" or
  // "connectionid", or that gRPC cannot carry, is refused before any attempt.
  // Fails only when Disconnect intervenes or `limit` is done first.
  base::Status Connect(const Metadata& md, std::chrono::nanoseconds retry,
                       const base::Context& limit = base::Context::Background());
  // Marks the client unwanted, deregisters a "connection" client, closes the
  // channel and waits for the receive tasks. Always succeeds.
  base::Status Disconnect();
  // For a connection whose last messages go to the store: once what was
  // queued is written, ends the client's side of the Message stream and
  // waits, at most `limit`, until the hub has handed all of it on (the hub
  // then ends the call). Call it right before Disconnect; nothing can be
  // sent on the stream afterwards.
  void DrainMessages(std::chrono::nanoseconds limit);

  MessageQueue& RecvMsg() { return msgDone_; }
  ReportedQueue& RecvReported() { return desiredDone_; }
  // The cancellation context of the current connection (a cancelled one when
  // not connected).
  base::Context GetContext() const;

  // Queue one message for the Message stream (see above). Never fails; a
  // message given while the client is not connected is dropped.
  base::Status SendMessageData(const MessageData& m);
  base::Status SendMsg(int64_t messageID, int64_t created, const std::vector<MessageProperty>& properties,
                       const std::string& topic, const std::string& data);
  base::Status SendDesired(const std::string& key, const std::string& data);
  // One record on the Monitor stream; the stream's error, no reconnection.
  base::Status SendMonitor(const MonitorResponse& r);
  // Runs the hub's DirectCmd under a 60-second deadline.
  base::Result<CmdReply> DirectCmd(const std::string& name, const std::string& payload);
  // Reports the connection's status code over the hub's HTTP route.
  base::Status UpdateStatus(int64_t status, const std::string& message);

  const std::string& ClientType() const { return clientType_; }
  const std::string& ConnectionID() const { return connectionID_; }
  const std::string& Origin() const { return origin_; }

 private:
  struct Conn;
  struct Handler;

  // Keeps the metadata and what is taken from it; both locks held.
  void keepMetadata(const Metadata& md);
  // Dials until the hub answers (or `limit` ends, or the client is no longer
  // wanted); the state lock held, the send lock not (taken to install).
  base::Status connectLocked(std::chrono::nanoseconds retry, const base::Context* limit = nullptr);
  void disconnectLocked();
  // Called by a send that failed, holding the send lock through `send`.
  base::Status reconnect(std::unique_lock<std::mutex>& send);
  base::Result<CmdReply> directCmdLocked(const std::string& name, const std::string& payload);
  bool wanted() const;
  // Sleeps up to `d`; returns early (false) when the client is no longer wanted.
  bool sleepWhileWanted(std::chrono::nanoseconds d, const base::Context* limit = nullptr);
  template <class Make>
  void sendWithResend(const char* what, bool retryAfterFailedReconnect, Make write);
  base::Status queueMessage(MessageData m);
  // The writer task: takes queued messages and writes them under the send lock.
  void writeMessages(std::stop_token st);
  // Writes one message (buffered when `more`), reconnecting and writing it
  // again after a failed write; the send lock is held. False when it was
  // dropped (not connected, or the reconnect failed).
  bool writeMessageLocked(std::unique_lock<std::mutex>& send, const MessageData& m, bool more);
  // Waits until every message queued so far has been written or dropped;
  // with `orResending`, also stops waiting once a write has failed and the
  // writer is reconnecting (Disconnect ends that wait).
  void waitForQueued(bool orResending = false);

  template <class Stream, class Item>
  void receiveInto(Conn* c, Stream* stream, std::atomic<bool>* finished, queue::Queue<Item>* out, const char* name);
  void messageTask(Conn* c);
  void reportedTask(Conn* c);
  void monitorTask(Conn* c);
  // Joins monitor handlers: those that have returned (never waits), those
  // whose context has ended too (waits for them to notice), or all.
  enum class Reap { Returned, Cancelled, All };
  void reapHandlers(Reap which);
  void setConn(std::shared_ptr<Conn> c);

  const ClientOptions opt_;
  base::Logger log_;
  MessageQueue msgDone_;
  ReportedQueue desiredDone_;

  // Locks, taken in this order: gmux_ (state lock: connect, disconnect,
  // reconnect, held for their whole run) then mux_ (send lock: held by a
  // send or command, and briefly to replace the streams; never while the
  // hub is dialled).
  std::mutex gmux_;
  std::mutex mux_;
  std::mutex statusMu_;  // status reports, one at a time
  mutable std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool state_ = false;  // the owner wants the client connected
  base::Context currentCtx_;

  // Written under mux_ + gmux_; read by sends under mux_.
  std::shared_ptr<Conn> conn_;
  Metadata md_;
  std::string clientType_, connectionID_, origin_;
  std::vector<std::string> twinDisable_, msgDisable_;

  std::mutex monitorMu_;
  MonitorFunc monitorFunc_;
  std::vector<std::shared_ptr<Handler>> handlers_;

  // The outbox: queued_ counts messages queued, written_ those the writer
  // has finished with (written or dropped), under writtenMu_.
  queue::Queue<MessageData> outbox_;
  std::atomic<std::uint64_t> queued_{0};
  std::mutex writtenMu_;
  std::condition_variable writtenCv_;
  std::uint64_t written_ = 0;
  bool resending_ = false;
  bool buffered_ = false;  // the last write only buffered (writer task, send lock)
  std::jthread writer_;  // last member: stopped and joined first
};

std::unique_ptr<Client> NewClient();

// True when gRPC can carry the key and value as request metadata.
bool ValidMetadata(const std::string& key, const std::string& value);

}  // namespace ipc
