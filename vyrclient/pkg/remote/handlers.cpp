// The hub's ExportEngine handlers, its two dispatchers and the monitor switch.
#include <chrono>
#include <optional>

#include "vyrclient/pkg/remote/engine.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remote {

namespace {

using namespace std::chrono_literals;

// `bindConnection` lowers its counter before each pause and gives up below zero, so 60 means 60
// pauses of 1 s, about a minute when time isn't scaled.
constexpr int kBindingRetries = 60;

// Keeps a missing key apart from an empty value. The value is copied by length because gRPC
// metadata isn't null-terminated.
std::optional<std::string> metaValue(const grpc::ServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

struct CallMeta {
  std::string type;
  std::string connectionID;
  std::string origin;  // "origin" when given, else the connection id
};

// Requires only that both keys are present. An empty type or id passes here and is left to the
// callers.
std::optional<CallMeta> readMeta(const grpc::ServerContext* ctx) {
  auto type = metaValue(ctx, "type");
  auto id = metaValue(ctx, "connectionid");
  if (!type || !id) return std::nullopt;
  auto origin = metaValue(ctx, "origin");
  return CallMeta{*type, *id, origin ? *origin : *id};
}

grpc::Status callError(std::string text, grpc::StatusCode code = grpc::StatusCode::UNKNOWN) {
  return grpc::Status(code, std::move(text));
}

const grpc::Status kInvalidMeta(grpc::StatusCode::INVALID_ARGUMENT, "invalid metadata: type and connectionid are required");

// Logs the end of a stream read the way every handler of the hub does.
void logReadEnd(const base::Logger& slog, grpc::ServerContext* ctx, const char* name) {
  if (ctx->IsCancelled())
    slog.Debugf("%s:%s, reason: source canceled", name, "exit");
  else
    slog.Debugf("%s:%s, reason: source EOF", name, "exit");
}

}  // namespace

// Returns true only when the full time has passed. The hub's context can wake the wait, but the
// call's cancellation can only be polled, so the sleep is cut into steps of at most 20 ms. A pause
// of 1 s therefore notices a cancelled call after about 20 ms. Both conditions are also checked at
// the start, even when `d` is zero.
bool Worker::Engine::pause(grpc::ServerContext* ctx, std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    if (w_->ctx_.done() || ctx->IsCancelled()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    auto step = std::min<std::chrono::nanoseconds>(end - now, 20ms);
    if (w_->ctx_.wait_for(step)) return false;
  }
}

// Counts first and compares the result, so two streams racing for the last place can't both get
// it. A refused stream has been counted too, which is why the destructor lowers the count without
// looking at `ok`.
Worker::Engine::WaitSlot::WaitSlot(std::atomic<int>& n) : count(n), ok(++n <= kMaxWaitingStreams) {}
Worker::Engine::WaitSlot::~WaitSlot() { --count; }

const grpc::Status kTooManyWaiting(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "too many streams waiting for their connection to register");

ipc::ClientPool::Entry Worker::Engine::waitRegistration(grpc::ServerContext* ctx, const std::string& id,
                                                        bool* exhausted) {
  auto entry = w_->clients_.Get(id);
  // A connection that is already registered takes no waiting place, so the limit doesn't affect
  // it.
  if (entry) return entry;
  WaitSlot slot(waiting_);
  if (!slot.ok) {
    *exhausted = true;
    return nullptr;
  }
  w_->log_.Warn("waiting for self registration...");
  // Has no limit on the rounds, unlike `bindConnection`: the stream waits as long as its call and
  // the hub last. Both share the count in `waiting_`.
  while (!entry) {
    if (!pause(ctx, seam::scaled(1s))) return nullptr;
    entry = w_->clients_.Get(id);
  }
  return entry;
}

grpc::Status Worker::Engine::Message(grpc::ServerContext* ctx,
                                     grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) {
  // The metadata decides the role of the stream: a "connection" offers its stream for messages to
  // be sent on, while a "plugin" brings messages for a connection. Both kinds stay in their helper
  // until the stream is over, so the "out" line marks its real end.
  auto meta = readMeta(ctx);
  if (!meta) return kInvalidMeta;
  auto slog = w_->slog_.WithField("origin", meta->origin);
  slog.Debug("message stream in");
  grpc::Status result;
  if (meta->type == "connection")
    result = registerConnection(ctx, meta->connectionID, slog, stream);
  else if (meta->type == "plugin")
    result = forwardMessages(ctx, meta->connectionID, meta->origin, slog, stream);
  else
    result = callError("invalid connection type", grpc::StatusCode::INVALID_ARGUMENT);
  slog.Debug("message stream out");
  return result;
}

grpc::Status Worker::Engine::registerConnection(grpc::ServerContext* ctx, const std::string& id,
                                                const base::Logger& slog,
                                                grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) {
  // The entry holds pointers to the stream and, through the canceller, to the call's context. gRPC
  // owns both and they end with this handler, while other threads may keep the entry for longer.
  // So the entry is closed on both ways out, also when the id is taken and it was never stored.
  auto entry = std::make_shared<ipc::ConnnectionCli>(id, stream);
  // A connection that stops reading its stream must not hold the senders:
  // a write stuck past the send timeout ends this call.
  entry->SetCanceller([ctx] { ctx->TryCancel(); });
  auto [stored, existed] = w_->clients_.LoadOrStore(id, entry);
  if (existed) {
    std::string text = base::sprintf("connectionID:%s already exist", id);
    w_->log_.Warn(text);
    entry->CloseStream();
    return callError(text, grpc::StatusCode::ALREADY_EXISTS);
  }
  // The hub never reads this stream: the store does, through the entry. A
  // connection that ends its side (its last messages are for the store)
  // learns that all of them were taken when this call ends.
  while (!ctx->IsCancelled() && !entry->ReadEnded()) std::this_thread::sleep_for(20ms);
  // Taken once, before the cleanup, so that a cancellation arriving during it doesn't change the
  // result. If the read side has ended and the call is cancelled as well, the cancellation wins.
  const bool drained = !ctx->IsCancelled();
  // The status goes down first, so `reportedHandler` skips this connection from here on. Until the
  // removal below, a lookup can still find the closed entry, and for that case `bindConnection` is
  // told which entry is stale. The entry is handed to the removal along with the id because a
  // newer one may be registered under the same id by then.
  entry->Status.store(false);
  entry->CloseStream();
  w_->clients_.CompareAndDelete(id, entry);
  if (drained) {
    w_->log_.Infof("connectionID:%s stream ended, exit", id);
    return grpc::Status::OK;
  }
  std::string text = base::sprintf("connectionID:%s context done, exit", id);
  w_->log_.Info(text);
  return callError(text, grpc::StatusCode::CANCELLED);
}

// Looks the connection up until it is registered (other than `stale`): up to
// kBindingRetries rounds of 1 s. nullptr when the wait ends without it; *end
// then holds the call's result.
ipc::ClientPool::Entry Worker::Engine::bindConnection(grpc::ServerContext* ctx, const std::string& id,
                                                      const ipc::ClientPool::Entry& stale, grpc::Status* end) {
  auto entry = w_->clients_.Get(id);
  // On the first bind `stale` is null and any entry will do. After a failed send it is the entry
  // that failed, which may still be in the pool and must not be picked again.
  if (entry && entry != stale) return entry;
  WaitSlot slot(waiting_);
  if (!slot.ok) {
    *end = kTooManyWaiting;
    return nullptr;
  }
  for (int counter = kBindingRetries;;) {
    --counter;
    if (counter < 0) {
      // The connection never came: this stream ends (its client tries again);
      // the process goes on.
      std::string text = base::sprintf("get connectionID[%s] failed after %d retries", id, kBindingRetries);
      w_->log_.Error(text);
      *end = callError(text, grpc::StatusCode::UNAVAILABLE);
      return nullptr;
    }
    w_->log_.Debugf("binding retry count:%d", counter);
    w_->log_.Errorf("get connectionID[%s] failed, retry ...", id);
    // A stop of the hub or a cancelled call isn't an error of this stream, so it ends with OK.
    // Only running out of retries gives UNAVAILABLE.
    if (!pause(ctx, seam::scaled(1s))) {
      std::string cause = w_->ctx_.done() ? w_->ctx_.errText() : std::string("context canceled");
      w_->log_.Warnf("get connectionID[%s] failed, cancel because : %v", id, cause);
      *end = grpc::Status::OK;
      return nullptr;
    }
    entry = w_->clients_.Get(id);
    if (entry && entry != stale) return entry;
  }
}

grpc::Status Worker::Engine::forwardMessages(grpc::ServerContext* ctx, const std::string& id,
                                             const std::string& origin, const base::Logger& slog,
                                             grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) {
  grpc::Status end;
  auto entry = bindConnection(ctx, id, nullptr, &end);
  if (!entry) return end;
  w_->log_.Infof("[origin:%s] - connected to connectionID[%s]", origin, id);

  // A message read here has left its sender for good: one that the
  // connection could not take (it is restarting) waits for the connection's
  // next registration and goes there first, so order holds and nothing read
  // is lost while the connection comes back.
  ipc::MessageData msg;
  // True while `msg` holds a message that was read but not delivered. If message 7 fails, the next
  // round skips the read and sends 7 through the new entry, and only then is 8 read. Reading first
  // would overwrite 7.
  bool pending = false;
  // Checked in each round because a round with a pending message doesn't read, and so wouldn't
  // notice a cancelled call by itself.
  while (!ctx->IsCancelled()) {
    if (!pending && !stream->Read(&msg)) {
      logReadEnd(slog, ctx, "message");
      return grpc::Status::OK;
    }
    pending = false;
    if (auto r = entry->SendMessage(msg); !r) {
      w_->log_.Infof("send msg to connectionID[%s] failed, err:%s", id, r.error());
      // Passes the failed entry as `stale`, so this waits for a new registration instead of
      // returning the same entry at once.
      entry = bindConnection(ctx, id, entry, &end);
      if (!entry) {
        w_->log_.Errorf("exit! because renew connectionID[%s] stream context failed, message[MID:%d] dropped", id,
                        msg.messageid());
        return end;
      }
      w_->log_.Infof("renew connectionID[%s] context success", id);
      pending = true;
    }
  }
  return grpc::Status::OK;
}

// Writes `*end` only for invalid metadata or when no waiting place is free. For a plug-in client,
// a cancelled call or a stopping hub it stays as it was, so callers must set it to OK beforehand.
std::optional<Worker::Engine::MemberStream> Worker::Engine::openMemberStream(grpc::ServerContext* ctx,
                                                                           const char* kind, grpc::Status* end) {
  auto meta = readMeta(ctx);
  if (!meta) {
    *end = kInvalidMeta;
    return std::nullopt;
  }
  auto slog = w_->slog_.WithField("origin", meta->origin);
  slog.Debugf("%s stream in", kind);
  if (meta->type == "plugin") {
    slog.Debugf("%s stream out, message: plugin client no need to handle %s stream", kind, kind);
    return std::nullopt;
  }
  bool exhausted = false;
  auto entry = waitRegistration(ctx, meta->connectionID, &exhausted);
  if (!entry) {
    if (exhausted) *end = kTooManyWaiting;
    slog.Debugf("%s stream out", kind);
    return std::nullopt;
  }
  return MemberStream{meta->connectionID, slog, entry};
}

grpc::Status Worker::Engine::Desired(grpc::ServerContext* ctx,
                                     grpc::ServerReaderWriter<ipc::ReportedReply, ipc::DesiredRequest>* stream) {
  grpc::Status result = grpc::Status::OK;
  auto m = openMemberStream(ctx, "twin", &result);
  if (!m) return result;
  m->entry->AttachDesiredStream(stream);
  m->slog.Info("twin stream registration success");

  ipc::DesiredRequest req;
  // Runs until the client ends its side or the call is cancelled. Each job carries the connection
  // id, since one queue serves all connections and `desiredHandler` has nothing else to tell them
  // apart.
  while (stream->Read(&req)) {
    m->slog.Debugf("desired recv type:%s", req.key());
    w_->desiredQueue_.PushCtx(w_->ctx_, DesiredJob{m->connectionID, req});
    m->slog.Debugf("desired push type:%s, queue: %d/%d", req.key(), w_->desiredQueue_.Count(), kDesiredCapacity);
  }
  // The stream is gone once this handler returns, so the entry has to let go of it first.
  // Afterwards `reportedHandler` finds no stream and skips the replies for this connection.
  m->entry->DetachDesiredStream(stream);
  if (ctx->IsCancelled()) {
    m->slog.Debug("twin stream exit, message: cancel");
  } else {
    m->slog.Error("twin stream exit, err:EOF");
    result = callError("EOF");
  }
  m->slog.Debug("twin stream out");
  return result;
}

grpc::Status Worker::Engine::Monitor(grpc::ServerContext* ctx,
                                     grpc::ServerReaderWriter<ipc::MonitorRequest, ipc::MonitorResponse>* stream) {
  grpc::Status result = grpc::Status::OK;
  auto m = openMemberStream(ctx, "monitor", &result);
  if (!m) return result;
  m->entry->AttachMonitorStream(stream);
  m->slog.Info("monitor stream registration success");

  // Each response gets its own shared copy, so a reader still holding the previous result isn't
  // disturbed by the next one.
  ipc::MonitorResponse resp;
  while (stream->Read(&resp)) m->entry->SetMonitorResult(std::make_shared<const ipc::MonitorResponse>(resp));
  // Without this the last result would go on appearing in snapshots. With null, `SvcMonitor::get`
  // leaves the connection out and asks for data again.
  m->entry->SetMonitorResult(nullptr);
  // The switch may be sending on this stream: detaching waits for it.
  m->entry->DetachMonitorStream(stream);
  if (ctx->IsCancelled())
    m->slog.Debug("monitor stream exit, message: cancel");
  else
    result = callError("EOF");
  m->slog.Debug("monitor stream out");
  return result;
}

grpc::Status Worker::Engine::UpdateState(grpc::ServerContext* ctx, const ipc::StateRequest* req,
                                         ipc::StateReply* reply) {
  auto id = metaValue(ctx, "connectionid");
  if (!id) return callError("empty connection id", grpc::StatusCode::INVALID_ARGUMENT);
  // An unknown connection isn't a failed call: the client gets OK with FAILED in the reply.
  // Otherwise status 0 means up and any other value means down.
  auto entry = w_->clients_.Get(*id);
  if (!entry) {
    w_->log_.Errorf("get connection[%s] stream failed", *id);
    reply->set_status(ipc::StateReply::FAILED);
    return grpc::Status::OK;
  }
  bool up = req->status() == 0;
  entry->Status.store(up);
  w_->log_.Infof("connection[%s] connection status: %v", *id, up);
  reply->set_status(ipc::StateReply::OK);
  return grpc::Status::OK;
}

grpc::Status Worker::Engine::DirectCmd(grpc::ServerContext* ctx, const ipc::CmdReqest* req, ipc::CmdReply* reply) {
  if (ctx->client_metadata().empty())
    return callError("invalid direct command, (ctx invalid)", grpc::StatusCode::INVALID_ARGUMENT);
  // The id comes from the call's metadata, not from the payload. `removeConnection` compares the
  // two, so a connection that names another one's id is refused.
  auto id = metaValue(ctx, "connectionid");
  if (!id) return callError("empty connection id", grpc::StatusCode::INVALID_ARGUMENT);
  *reply = w_->runCommand(*id, req->name(), req->payload());
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------
// Dispatchers.

void Worker::desiredHandler() {
  // Jobs are handled one at a time in queue order, and a slow receiver delays those of all
  // connections. The loop ends when the hub's context is done or the pop returns nothing.
  while (!ctx_.done()) {
    auto job = desiredQueue_.Pop(ctx_);
    if (!job) break;
    // The plug-in is looked up for each job, so it may be registered after this loop has started.
    // The cast gives null when it is missing or isn't a `DesiredReceiver`, and the job is then
    // used up without a receiver.
    if (auto twin = std::dynamic_pointer_cast<DesiredReceiver>(GetPlugin("devicedb")))
      twin->DesiredHandler(job->connectionID, job->desired.key(), job->desired.data());
    log_.Debugf("connectionID:%s, desired type:%s done, queue: %d/%d", job->connectionID, job->desired.key(),
                desiredQueue_.Count(), kDesiredCapacity);
  }
}

void Worker::reportedHandler() {
  // A reply that can't be delivered is logged and dropped, not queued again, so one lost
  // connection doesn't hold up the others. The checks run from the entry to its status to its
  // stream, and the first that fails gives the logged reason.
  while (!ctx_.done()) {
    auto job = reportedQueue_.Pop(ctx_);
    if (!job) break;
    auto entry = clients_.Get(job->connectionID);
    if (!entry) {
      slog_.WithField("origin", "reportedHandler").Warnf("connectionID:%s is not found", job->connectionID);
      continue;
    }
    auto clog = slog_.WithField("origin", job->connectionID);
    if (!entry->Status.load()) {
      clog.Warn("skip reported because disconnected");
      continue;
    }
    if (!entry->HasDesiredStream()) {
      clog.Warn("send reported failed, desired stream is not ready");
      continue;
    }
    if (auto r = entry->SendReported(job->reported); !r) clog.Warnf("send reported failed, err:%s", r.error());
  }
}

// The result says nothing about delivery: `reportedHandler` sends later and only logs what fails.
base::Status Worker::Reported(const std::string& connectionID, const ipc::ReportedReply& reported) {
  // Waits while the queue is full; gives way only when the hub stops.
  reportedQueue_.PushCtx(ctx_, ReportedJob{connectionID, reported});
  return {};
}

// ---------------------------------------------------------------------------
// Monitor switch.

void SvcMonitor::sendAll(ipc::MonitorRequest_RequestType command) {
  // `enter`, `exit` and `get` call this with `mutex_` held, so a Start and a Stop from different
  // viewers can't overtake each other. Returning true from the callback goes on to the next
  // connection, so one without a stream or with a failed send doesn't stop the round.
  ipc::MonitorRequest req;
  req.set_command(command);
  worker_->clients_.Range([&](const std::string& id, const ipc::ClientPool::Entry& e) {
    if (!e->HasMonitorStream()) {
      worker_->log_.Warn("skip monitor because monitor stream is invalid");
      return true;
    }
    if (auto r = e->SendMonitorRequest(req); !r) worker_->log_.Warnf("send monitor(enable) failed, err:%s", r.error());
    return true;
  });
}

// Each call needs exactly one `exit`, which the `Leave` guards of the callers provide. Start goes
// out for each viewer, not just the first, and so also reaches connections that came in since.
void SvcMonitor::enter() {
  std::lock_guard g(mutex_);
  sendAll(ipc::MonitorRequest::Start);
  ++count_;
  worker_->log_.Debugf("monitor count:%d", count_);
}

void SvcMonitor::exit() {
  std::lock_guard g(mutex_);
  --count_;
  // Only the last viewer stops the reporting. With two viewers the count goes 1, 2, then 1 without
  // a message, then 0 with Stop.
  if (count_ == 0) sendAll(ipc::MonitorRequest::Stop);
  worker_->log_.Debugf("monitor count:%d", count_);
}

int SvcMonitor::count() const {
  std::lock_guard g(mutex_);
  return count_;
}

MonitorSnapshot SvcMonitor::get() {
  MonitorSnapshot out;
  // A connection that registered after the last `enter` hasn't been sent Start and has no result
  // yet. It is missing from this snapshot, gets its Start below, and can appear in a later one.
  bool incomplete = false;
  worker_->clients_.Range([&](const std::string& id, const ipc::ClientPool::Entry& e) {
    auto r = e->MonitorResult();
    if (!r) {
      worker_->log_.Warnf("monitor:%s result is invalid", id);
      incomplete = true;
    } else {
      out.push_back(*r);
    }
    return true;
  });
  for (auto& [name, p] : worker_->plugins_) {
    auto list = p->GetMonitor();
    out.insert(out.end(), list.begin(), list.end());
  }
  if (incomplete) {
    std::lock_guard g(mutex_);
    // The count is read again under the lock because the last viewer may have left in the
    // meantime. A Start now would undo its Stop.
    if (count_ > 0) sendAll(ipc::MonitorRequest::Start);
  }
  return out;
}

void Worker::RemoteMonitor(base::Context ctx, SnapshotChannel& channel) {
  monitor_->enter();
  struct Leave {
    SvcMonitor* m;
    ~Leave() { m->exit(); }
  } leave{monitor_.get()};
  // The wait comes first, so the first snapshot follows after a second, which gives the
  // connections time to answer the Start. It returns true when `ctx` ends, and that ends the loop.
  while (!ctx.wait_for(seam::scaled(std::chrono::seconds(1)))) {
    // A snapshot the channel doesn't take is dropped with a warning, and the next round brings a
    // fresh one.
    if (!channel.Pushv2(monitor_->get())) log_.Warn("monitor skip because task too much.");
  }
}

// ---------------------------------------------------------------------------
// Members of one connection.

base::Status Worker::DelPluginsOfConnection(const std::string& connectionID) {
  // Each plug-in is handled on its own: a missing one is skipped, and the result of the deletion
  // is ignored. The returned status therefore doesn't show whether anything was deleted.
  for (const char* name : {"message uploader", "store"}) {
    if (auto p = GetPlugin(name)) {
      log_.Infof("delete plugin[%s].%s", name, connectionID);
      (void)p->DeleteConnection(connectionID);
    } else {
      log_.Infof("skip delete plugin[%s].%s, because it is not ready", name, connectionID);
    }
  }
  return {};
}

base::Status Worker::ReloadPluginsOfConnection(const std::string& connectionID) {
  // Only the uploader is restarted here, while `DelPluginsOfConnection` also covers the store. The
  // result of the restart is ignored, and a missing plug-in is just logged.
  const char* name = "message uploader";
  if (auto p = GetPlugin(name)) {
    log_.Infof("restart plugin[%s].%s", name, connectionID);
    (void)p->RestartConnection(connectionID);
  } else {
    log_.Infof("skip restart plugin[%s].%s, because it is not ready", name, connectionID);
  }
  return {};
}

}  // namespace remote
