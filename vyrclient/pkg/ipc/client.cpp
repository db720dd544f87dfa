#include "vyrclient/pkg/ipc/client.hpp"

#include <algorithm>
#include <stop_token>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "vyrclient/pkg/ipc/stream_error.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace ipc {
namespace {

constexpr std::size_t kQueueCapacity = 50;
// Messages waiting for the writer task, and the most it takes at once (one
// socket write for them, one hold of the send lock).
constexpr std::size_t kOutboxCapacity = 256;
constexpr int kMessagesPerFlush = 64;
constexpr auto kReconnectInterval = std::chrono::seconds(3);
// The longest pause between two attempts to reach the hub.
constexpr auto kMaxReconnectInterval = std::chrono::seconds(30);
constexpr auto kCmdTimeout = std::chrono::seconds(60);
constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr const char* kDeregisterConnection = "deregister-connection";

std::vector<std::string> allValues(const Metadata& md, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = md.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::string firstValue(const Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

void addMetadata(grpc::ClientContext& ctx, const Metadata& md) {
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
}

// Percent-encodes everything but the unreserved characters, for one path segment.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Waits until the channel is ready; "" then, else why not.
std::string waitReady(const std::shared_ptr<grpc::Channel>& ch, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::system_clock::now() + limit;
  auto st = ch->GetState(true);
  while (st != GRPC_CHANNEL_READY) {
    if (st == GRPC_CHANNEL_TRANSIENT_FAILURE) return "connection refused or socket missing";
    if (st == GRPC_CHANNEL_SHUTDOWN) return "channel shut down";
    if (!ch->WaitForStateChange(st, deadline)) return "timed out connecting";
    st = ch->GetState(true);
  }
  return {};
}

base::Logger defaultLogger() { return util::LogNew(); }

}  // namespace

bool ValidMetadata(const std::string& key, const std::string& value) {
  if (key.empty() || key.starts_with("grpc-") || key.ends_with("-bin")) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// One connection to the hub: channel, streams and receive tasks.
struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ExportEngine::Stub> stub;
  base::Context ctx;
  base::CancelFunc cancel;
  grpc::ClientContext msgCtx, desiredCtx, monitorCtx;
  std::unique_ptr<grpc::ClientReaderWriter<MessageData, MessageData>> msg;
  std::unique_ptr<grpc::ClientReaderWriter<DesiredRequest, ReportedReply>> desired;
  std::unique_ptr<grpc::ClientReaderWriter<MonitorResponse, MonitorRequest>> monitor;
  // Set by a receive task once it has taken the stream's final status.
  std::atomic<bool> msgFinished{false}, desiredFinished{false}, monitorFinished{false};
  std::vector<std::thread> tasks;

  // Cancels every call, waits for the receive tasks and collects the
  // streams' final status.
  void close() {
    cancel();
    msgCtx.TryCancel();
    desiredCtx.TryCancel();
    monitorCtx.TryCancel();
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
    tasks.clear();
    if (msg && !msgFinished) msg->Finish();
    if (desired && !desiredFinished) desired->Finish();
    if (monitor && !monitorFinished) monitor->Finish();
    msgFinished = desiredFinished = monitorFinished = true;
  }
};

struct Client::Handler {
  std::thread thread;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
};

ClientOptions DefaultClientOptions() {
  const auto& s = util::GetCloudSetting();
  return ClientOptions{s.RemoteCtrlUnixSock, s.UnixSock, s.RemoteAPIPrefix};
}

Client::Client() : Client(DefaultClientOptions()) {}

Client::Client(ClientOptions options) : Client(std::move(options), defaultLogger()) {}

Client::Client(ClientOptions options, base::Logger log)
    : opt_(std::move(options)),
      log_(std::move(log)),
      msgDone_(kQueueCapacity),
      desiredDone_(kQueueCapacity),
      outbox_(kOutboxCapacity) {
  setConn(nullptr);
  writer_ = std::jthread([this](std::stop_token st) { writeMessages(st); });
}

Client::~Client() {
  Disconnect();
  reapHandlers(Reap::All);
  writer_.request_stop();
  writer_.join();
}

std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(); }

void Client::SetMonitorHandler(MonitorFunc handler) {
  std::lock_guard g(monitorMu_);
  monitorFunc_ = std::move(handler);
}

bool Client::wanted() const {
  std::lock_guard g(stateMu_);
  return state_;
}

bool Client::sleepWhileWanted(std::chrono::nanoseconds d, const base::Context* limit) {
  std::unique_lock g(stateMu_);
  stateCv_.wait_for(g, d, [&] { return !state_ || (limit && limit->done()); });
  return state_ && !(limit && limit->done());
}

base::Context Client::GetContext() const {
  std::lock_guard g(stateMu_);
  return currentCtx_;
}

void Client::setConn(std::shared_ptr<Conn> c) {
  conn_ = std::move(c);
  std::lock_guard g(stateMu_);
  if (conn_) {
    currentCtx_ = conn_->ctx;
  } else {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    currentCtx_ = ctx;
  }
}

base::Status Client::Connect(const Metadata& md, std::chrono::nanoseconds retry, const base::Context& limit) {
  if (firstValue(md, "type").empty() || md.find("type") == md.end()) return base::fail("metadata has no \"type\"");
  if (md.find("connectionid") == md.end() || firstValue(md, "connectionid").empty()) {
    return base::fail("metadata has no \"connectionid\"");
  }
  for (const auto& [k, v] : md) {
    if (!ValidMetadata(k, v)) return base::fail(fmt::format("metadata entry \"{}\" cannot be sent", k));
  }
  waitForQueued();
  // The rounds run under the state lock only: the send lock is taken to
  // install the new streams, so other calls fail at once meanwhile ("client
  // is not connected") instead of waiting for the hub.
  std::lock_guard g(gmux_);
  {
    std::lock_guard s(stateMu_);
    state_ = true;
  }
  {
    std::lock_guard m(mux_);
    if (conn_) disconnectLocked();
    keepMetadata(md);
  }
  // The end of `limit` wakes the wait between two attempts.
  std::stop_callback wake(limit.token(), [this] {
    std::lock_guard s(stateMu_);
    stateCv_.notify_all();
  });
  return connectLocked(seam::scaled(retry), &limit);
}

void Client::keepMetadata(const Metadata& md) {
  md_ = md;
  clientType_ = firstValue(md, "type");
  connectionID_ = firstValue(md, "connectionid");
  origin_ = firstValue(md, "origin");
  if (origin_.empty()) origin_ = connectionID_;
  msgDisable_ = allValues(md, "messagedisable");
  twinDisable_ = allValues(md, "desireddisable");
  // The metadata keys being present is what disables; a present key with an
  // empty value still counts.
  if (md.count("messagedisable") > 0 && msgDisable_.empty()) msgDisable_.push_back("");
  if (md.count("desireddisable") > 0 && twinDisable_.empty()) twinDisable_.push_back("");
}

base::Status Client::connectLocked(std::chrono::nanoseconds retry, const base::Context* limit) {
  const Metadata& md = md_;  // written under both locks; the state lock is held
  const std::string target = TargetOf(opt_.path);
  std::shared_ptr<Conn> c;
  auto backoff = retry;
  for (;;) {
    if (!wanted()) return base::fail("client is disconnected");
    if (limit && limit->done()) return base::fail("hub did not answer: " + limit->errText());
    log_.Debugf(" - [origin:%s] - try to connect rule server ...", origin_);
    // One attempt opens one connection: the channel's own retries and its
    // connect limit are no shorter than the attempt, so a hub slow to
    // answer is not dialled again and again meanwhile. A failed attempt's
    // channel goes with it (and closes what it opened).
    const auto attempt = std::max<std::chrono::nanoseconds>(retry, std::chrono::seconds(1));
    const int attemptMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(attempt).count());
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, attemptMs);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, attemptMs);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, attemptMs);
    auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    std::string why = waitReady(ch, attempt);
    if (why.empty()) {
      c = std::make_shared<Conn>();
      c->channel = ch;
      c->stub = ExportEngine::NewStub(ch);
      std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
      addMetadata(c->msgCtx, md);
      addMetadata(c->desiredCtx, md);
      addMetadata(c->monitorCtx, md);
      if (twinDisable_.empty()) c->desired = c->stub->Desired(&c->desiredCtx);
      c->msg = c->stub->Message(&c->msgCtx);
      c->monitor = c->stub->Monitor(&c->monitorCtx);
      if (ch->GetState(false) == GRPC_CHANNEL_READY) break;
      why = "connection closed while opening the streams";
      c->close();
      c.reset();
    }
    const bool desiredOpened = twinDisable_.empty();
    log_.Debugf(" - [origin:%s] - desired stream: %s", origin_, desiredOpened ? why : std::string("<nil>"));
    log_.Debugf(" - [origin:%s] - message stream: %s", origin_, why);
    log_.Debugf(" - [origin:%s] - monitor stream: %s", origin_, why);
    ch.reset();
    // The pause grows with each failed attempt (up to kMaxReconnectInterval),
    // so many clients of a hub short of resources do not keep it so.
    const auto pause = backoff;
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, std::max<std::chrono::nanoseconds>(retry, seam::scaled(kMaxReconnectInterval)));
    if (!sleepWhileWanted(pause, limit)) {
      if (limit && limit->done()) return base::fail("hub did not answer: " + limit->errText());
      return base::fail("client is disconnected");
    }
  }

  std::lock_guard m(mux_);
  setConn(c);
  log_.Infof(" - [origin:%s] - connect to rule server success", origin_);
  Conn* raw = c.get();
  c->tasks.emplace_back([this, raw] { messageTask(raw); });
  c->tasks.emplace_back([this, raw] { reportedTask(raw); });
  c->tasks.emplace_back([this, raw] { monitorTask(raw); });
  return {};
}

void Client::disconnectLocked() {
  if (!conn_) return;
  if (clientType_ == "connection") {
    auto r = directCmdLocked(kDeregisterConnection, connectionID_);
    if (!r) log_.Errorf("deregister connection failed, err: %s", r.error().message());
  }
  conn_->close();
  setConn(nullptr);
}

base::Status Client::reconnect(std::unique_lock<std::mutex>& send) {
  // The send lock is given up while the hub is dialled (see Connect) and
  // taken again before returning; a send that failed on streams another
  // task has replaced meanwhile just tries the new ones.
  const auto failed = conn_;
  send.unlock();
  base::Status result;
  {
    std::lock_guard g(gmux_);
    if (wanted()) {
      bool replaced;
      {
        std::lock_guard m(mux_);
        replaced = conn_ != failed;
        if (!replaced) disconnectLocked();
      }
      if (!replaced) result = connectLocked(seam::scaled(kReconnectInterval));
    } else {
      log_.Infof(" - [origin:%s] - skip reconnect because global state is disable", origin_);
    }
  }
  send.lock();
  return result;
}

base::Status Client::Disconnect() {
  // Messages queued before go out first, unless the hub is gone and the
  // writer is waiting to reconnect: ending that wait is this call's job.
  waitForQueued(true);
  {
    std::lock_guard s(stateMu_);
    state_ = false;
  }
  stateCv_.notify_all();
  {
    std::lock_guard g(gmux_);
    std::lock_guard m(mux_);
    disconnectLocked();
  }
  reapHandlers(Reap::Cancelled);
  return {};
}

void Client::DrainMessages(std::chrono::nanoseconds limit) {
  waitForQueued(true);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard m(mux_);  // no write runs meanwhile
    if (!conn_ || !conn_->msg || conn_->msgFinished) return;
    c = conn_;
    c->msg->WritesDone();
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!c->msgFinished && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

template <class Write>
void Client::sendWithResend(const char* what, bool retryAfterFailedReconnect, Write write) {
  std::unique_lock g(mux_);
  while (conn_ && !conn_->ctx.done() && wanted()) {
    if (write(*conn_) || conn_->ctx.done()) break;
    log_.Errorf(" - [origin:%s] - %s send ipc fail, err:%v", origin_, what, "EOF");
    if (auto s = reconnect(g); !s) {
      log_.Errorf(" - [origin:%s] - %s ipc reconnect fail, err:%v", origin_, what, s.error());
      if (!retryAfterFailedReconnect) break;
    }
  }
}

void Client::waitForQueued(bool orResending) {
  const auto target = queued_.load();
  std::unique_lock l(writtenMu_);
  writtenCv_.wait(l, [&] { return written_ >= target || (orResending && resending_); });
}

base::Status Client::queueMessage(MessageData m) {
  // Queued and counted under the outbox's user lock, so the count follows the
  // queue's order: a later call that waits for the count waits for this one.
  outbox_.Lock();
  outbox_.Push(std::move(m));
  queued_.fetch_add(1);
  outbox_.Unlock();
  return {};
}

base::Status Client::SendMessageData(const MessageData& m) { return queueMessage(m); }

base::Status Client::SendMsg(int64_t messageID, int64_t created, const std::vector<MessageProperty>& properties,
                             const std::string& topic, const std::string& data) {
  MessageData m;
  for (const auto& p : properties) *m.add_properties() = p;
  m.set_topic(topic);
  m.set_data(data);
  m.set_messageid(messageID);
  m.set_created(created);
  return queueMessage(std::move(m));
}

void Client::writeMessages(std::stop_token st) {
  for (;;) {
    // The messages waiting now, at most a flush's worth: all but the last
    // are written buffered, the last one flushes them.
    auto batch = outbox_.PopUpTo(st, kMessagesPerFlush);
    if (batch.empty()) return;
    int dropped = 0;
    {
      std::unique_lock g(mux_);
      for (std::size_t i = 0; i < batch.size(); ++i) dropped += !writeMessageLocked(g, batch[i], i + 1 < batch.size());
    }
    if (dropped > 0) log_.Debugf(" - [origin:%s] - %d message(s) dropped: not connected", origin_, dropped);
    {
      std::lock_guard l(writtenMu_);
      written_ += batch.size();
    }
    writtenCv_.notify_all();
  }
}

bool Client::writeMessageLocked(std::unique_lock<std::mutex>& send, const MessageData& m, bool more) {
  grpc::WriteOptions opts;
  if (more) opts.set_buffer_hint();
  // The message before may still sit in the transport's buffer: this write
  // sends it along, so it goes out even if the client was just disconnected.
  bool flush = buffered_;
  buffered_ = false;
  while (conn_ && !conn_->ctx.done() && (wanted() || flush)) {
    flush = false;
    if (conn_->msg->Write(m, opts)) {
      buffered_ = more;
      return true;
    }
    if (conn_->ctx.done()) break;
    log_.Errorf(" - [origin:%s] - %s send ipc fail, err:%v", origin_, "message", "EOF");
    {
      std::lock_guard l(writtenMu_);
      resending_ = true;
    }
    writtenCv_.notify_all();
    auto s = reconnect(send);
    {
      std::lock_guard l(writtenMu_);
      resending_ = false;
    }
    if (!s) {
      log_.Errorf(" - [origin:%s] - %s ipc reconnect fail, err:%v", origin_, "message", s.error());
      break;
    }
  }
  return false;
}

base::Status Client::SendDesired(const std::string& key, const std::string& data) {
  waitForQueued();
  {
    std::lock_guard g(mux_);
    if (!twinDisable_.empty()) return {};
  }
  sendWithResend("desired", true, [&](Conn& c) {
    if (!c.desired) return true;
    DesiredRequest r;
    r.set_key(key);
    r.set_data(data);
    return c.desired->Write(r);
  });
  return {};
}

base::Status Client::SendMonitor(const MonitorResponse& r) {
  waitForQueued(true);  // not behind a message whose send waits for the hub
  std::lock_guard g(mux_);
  if (!conn_ || !conn_->monitor) return base::fail("client is not connected");
  if (!conn_->monitor->Write(r)) return base::fail("EOF");
  return {};
}

base::Result<CmdReply> Client::DirectCmd(const std::string& name, const std::string& payload) {
  waitForQueued(true);  // not behind a message whose send waits for the hub
  std::lock_guard g(mux_);
  return directCmdLocked(name, payload);
}

base::Result<CmdReply> Client::directCmdLocked(const std::string& name, const std::string& payload) {
  if (!conn_) return base::fail("client is not connected");
  grpc::ClientContext ctx;
  addMetadata(ctx, md_);
  ctx.set_deadline(std::chrono::system_clock::now() + seam::scaled(kCmdTimeout));
  std::stop_callback onCancel(conn_->ctx.token(), [&ctx] { ctx.TryCancel(); });
  CmdReqest req;
  req.set_name(name);
  req.set_payload(payload);
  CmdReply reply;
  auto st = conn_->stub->DirectCmd(&ctx, req, &reply);
  if (!st.ok()) {
    auto text = StatusText(st);
    log_.Errorf(" - [origin:%s] - directCmd ipc fail err:%v", origin_, text);
    return base::fail(text);
  }
  return reply;
}

base::Status Client::UpdateStatus(int64_t status, const std::string& message) {
  waitForQueued(true);  // not behind a message whose send waits for the hub
  std::string id;
  {
    std::lock_guard g(mux_);
    id = connectionID_;
  }
  // Reports take turns with each other, not with the sends, and a hub that
  // does not answer ends the report at its limit.
  std::lock_guard reporting(statusMu_);
  const std::string path = fmt::format("/connections/{}/state?state={}", escapeSegment(id), status);
  const std::string url = "http://unix" + opt_.remoteAPIPrefix + path;
  httpc::Options o;
  o.unixSocket = opt_.unixSock;
  o.closeConnection = true;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(kStatusTimeout));
  auto r = httpc::request("PUT", url, {{"Content-Type", "application/json"}}, {}, o);
  if (!r) return base::fail(r.error().text);
  if (r->status < 200 || r->status > 299) return base::fail(fmt::format("code:{}, msg:{}", r->status, r->body));
  return {};
}

// ---- receive tasks ----

// Reads a stream into a queue until the stream ends or the context is
// cancelled; the hand-over gives way when the context is cancelled.
template <class Stream, class Item>
void Client::receiveInto(Conn* c, Stream* stream, std::atomic<bool>* finished, queue::Queue<Item>* out, const char* name) {
  while (!c->ctx.done()) {
    Item item;
    if (!stream->Read(&item)) {
      auto st = stream->Finish();
      *finished = true;
      IsStreamError(st, origin_, name, "exit", log_);
      return;
    }
    out->PushCtx(c->ctx, std::move(item));
  }
  log_.Debugf(" - [origin:%s] - %s exit: context canceled", origin_, name);
}

void Client::messageTask(Conn* c) {
  if (!msgDisable_.empty()) return;
  receiveInto(c, c->msg.get(), &c->msgFinished, &msgDone_, "message-routine");
}

void Client::reportedTask(Conn* c) {
  if (!twinDisable_.empty() || clientType_ == "plugin" || !c->desired) {
    log_.Debugf(" - [origin:%s] - reported routine exit: %s", origin_,
                !twinDisable_.empty() ? "desired handling is disabled" : "plugin client does not handle reported");
    return;
  }
  receiveInto(c, c->desired.get(), &c->desiredFinished, &desiredDone_, "reported-routine");
}

void Client::monitorTask(Conn* c) {
  if (clientType_ == "plugin") {
    log_.Debugf(" - [origin:%s] - monitor routine exit: plugin client does not handle the monitor stream", origin_);
    return;
  }
  if (!c->monitor) return;
  auto prev = MonitorRequest_RequestType_Stop;
  std::shared_ptr<Handler> running;
  while (!c->ctx.done()) {
    MonitorRequest req;
    if (!c->monitor->Read(&req)) {
      auto st = c->monitor->Finish();
      c->monitorFinished = true;
      IsStreamError(st, origin_, "monitor-routine", "exit", log_);
      return;
    }
    const auto cmd = req.command();
    if (cmd == MonitorRequest_RequestType_Start && prev != MonitorRequest_RequestType_Start) {
      MonitorFunc f;
      {
        std::lock_guard g(monitorMu_);
        f = monitorFunc_;
      }
      if (!f) continue;  // ignored, and not remembered
      reapHandlers(Reap::Returned);
      auto h = std::make_shared<Handler>();
      std::tie(h->ctx, h->cancel) = base::WithCancel(c->ctx);
      Handler* hp = h.get();
      {
        std::lock_guard g(monitorMu_);
        handlers_.push_back(h);
        hp->thread = std::thread([hp, f] {
          f(hp->ctx);
          std::lock_guard l(hp->mu);
          hp->done = true;
          hp->cv.notify_all();
        });
      }
      running = h;
    } else if (cmd == MonitorRequest_RequestType_Stop && running) {
      running->cancel();
      std::unique_lock l(running->mu);
      running->cv.wait(l, c->ctx.token(), [&] { return running->done; });
      l.unlock();
      running.reset();
    }
    prev = cmd;
  }
}

void Client::reapHandlers(Reap which) {
  const bool all = which == Reap::All;
  std::vector<std::shared_ptr<Handler>> finished;
  {
    std::lock_guard g(monitorMu_);
    auto keep = handlers_.begin();
    for (auto& h : handlers_) {
      bool done;
      {
        std::lock_guard l(h->mu);
        done = h->done;
      }
      if (all || done || (which == Reap::Cancelled && h->ctx.done())) {
        finished.push_back(std::move(h));
      } else {
        *keep++ = std::move(h);
      }
    }
    handlers_.erase(keep, handlers_.end());
  }
  for (auto& h : finished) {
    if (all) h->cancel();
    if (h->thread.joinable()) h->thread.join();
  }
}

}  // namespace ipc
