/*
 * Carries traffic between the hub's IPC client and a vendor's cloud connection. Two pump threads
 * merge the hub's messages and reported replies into one queue, and a single receive thread takes
 * them from there to the cloud functions or, when the connection is down, back to the store. In
 * the other direction the vendor's callbacks bring connection status, desired documents and
 * commands to the hub. Start and Stop are serialised by one mutex, while a second guards the
 * flags, callback functions and monitor data shared by these threads. Stop ends the threads first,
 * then hands leftover messages to the store, and only then closes the hub stream.
 */
#include "vyrclient/connections/cloud/callbacks.hpp"

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/connections/cloud/text.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace cloud {

namespace {

// The first two pass through seam::scaled where they are used; the monitor interval is used as it
// stands.
constexpr auto kRedial = std::chrono::seconds(3);
constexpr auto kRetryWait = std::chrono::seconds(1);
constexpr auto kMonitorEvery = std::chrono::seconds(1);
// How many retry waits a message spends at most waiting for the first state
// of a starting connection (its connect limit fits in them).
constexpr int kFirstStateWaits = 15;
// How long a stopping connection waits at most for the store to take what it
// kept (a bound for a store that stopped reading, not scaled: the store
// normally ends the wait at once).
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Building the object through the JSON library escapes quotes in the text: dataObject("x") gives
// {"data":"x"}.
std::string dataObject(const std::string& text) { return nlohmann::json{{"data", text}}.dump(); }

// Both value fields are filled in; the caller passes "" or 0 for the one its type does not use.
ipc::MonitorItem item(const char* name, const char* type, std::string description, std::string text, int64_t n) {
  ipc::MonitorItem i;
  i.set_name(name);
  i.set_type(type);
  i.set_description(std::move(description));
  i.set_stringdata(std::move(text));
  i.set_intdata(n);
  return i;
}

}  // namespace

// A default time point means the event has not happened yet. Without this case it would be shown
// as the clock's epoch, which looks like a real date.
std::string MonitorTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return base::rfc3339(t);
}

// Nothing connects here. The context starts out live, so the first Start uses it as it is.
Callbacks::Callbacks(base::Logger log, std::shared_ptr<Vendor> vendor, std::string connectionID, std::string origin,
                     ipc::ClientOptions hub)
    : log_(std::move(log)),
      vendor_(std::move(vendor)),
      connectionID_(std::move(connectionID)),
      origin_(std::move(origin)),
      msgQueue_(hashtable::New(kMessageTableCapacity)) {
  client_ = std::make_unique<ipc::Client>(std::move(hub), util::LogNew());
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

// Stop may already have been called: the joinable checks there make a second pass harmless to the
// threads.
Callbacks::~Callbacks() { Stop(); }

std::unique_ptr<Callbacks> NewCallbacks(base::Logger log, std::shared_ptr<Vendor> vendor,
                                        const std::string& connectionID, const std::string& origin) {
  return std::make_unique<Callbacks>(std::move(log), std::move(vendor), connectionID, origin,
                                     ipc::DefaultClientOptions());
}

// Calling it on a running object succeeds and changes nothing. The hub is connected before the
// pumps start reading from the client.
base::Status Callbacks::Start(const base::Context& limit) {
  std::lock_guard life(lifeMu_);
  if (recv_.joinable()) return {};  // already running
  // Stop leaves the context cancelled, and threads started on it would end at once, so a restart
  // needs a new one.
  if (ctx_.done()) std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  auto ctx = ctx_;
  {
    std::lock_guard g(mu_);
    runCtx_ = ctx;
    // If the cloud connection is already up its state is known. Otherwise it counts as unknown
    // until OnConnectionCallback runs, which lets handleMessage wait instead of dropping early
    // messages.
    stateSeen_ = connected_;
  }
  if (auto st = client_->Connect({{"type", "connection"}, {"connectionid", connectionID_}}, seam::scaled(kRedial),
                                  limit);
      !st) {
    // A concurrent Disconnect or the end of `limit` ends Connect early.
    log_.Errorf("connect to hub failed, err:%v", st.error().message());
    // Only the end of the limit makes Start fail. After any other connect error the run goes on
    // and the threads are started.
    if (limit.done()) {
      client_->Disconnect();
      return base::failf("connect to hub failed, err:%v", st.error().message());
    }
  }
  client_->SetMonitorHandler([this](base::Context watch) { monitorHandler(std::move(watch)); });
  pumpMsg_ = std::jthread([this, ctx] {
    while (!ctx.done()) {
      auto m = client_->RecvMsg().Pop(ctx);
      if (!m) break;
      // A push cut short by the cancel returns the message, which is then in no queue. It is
      // parked in pumped_ for keepUnsent, which reads it only after this thread is joined.
      if (auto back = incoming_.PushOrReturn(ctx.token(), Incoming(std::move(*m)))) {
        pumped_ = std::get<ipc::MessageData>(std::move(*back));
        break;
      }
    }
  });
  // Reported replies have no such parking place: one that cannot be queued before the cancel is
  // let go.
  pumpReported_ = std::jthread([this, ctx] {
    while (auto r = client_->RecvReported().Pop(ctx)) incoming_.PushCtx(ctx, Incoming(std::move(*r)));
  });
  recv_ = std::jthread([this, ctx] { receiveTask(ctx); });
  return {};
}

// The order matters: cancelling wakes the threads, joining them leaves keepUnsent as the sole user
// of the leftovers, and the hub stream has to stay open until those are handed over.
base::Status Callbacks::Stop() {
  std::lock_guard life(lifeMu_);
  cancel_();
  if (recv_.joinable()) recv_.join();
  if (pumpMsg_.joinable()) pumpMsg_.join();
  if (pumpReported_.joinable()) pumpReported_.join();
  // The wait is needed only if something was really handed to the store; disconnecting straight
  // away could cut it off.
  if (keepUnsent() > 0) client_->DrainMessages(kDrainLimit);
  recv_ = {};
  pumpMsg_ = {};
  pumpReported_ = {};
  client_->Disconnect();
  return {};
}

void Callbacks::SetSupportCommands(bool v) { guardedSet(supportCommands_, v); }
void Callbacks::SetSupportTwin(bool v) { guardedSet(supportTwin_, v); }
void Callbacks::SetMsgCallbackCheck(bool v) { guardedSet(msgCallbackCheck_, v); }
void Callbacks::SetMessageStore(bool v) { guardedSet(storeMessage_, v); }
void Callbacks::SetOnStatusChangeCallback(OnStatusChangeFunc f) { guardedSet(userOnstatus_, std::move(f)); }
void Callbacks::SetReportedFunc(ReportedFunc f) { guardedSet(reportedFunc_, std::move(f)); }
void Callbacks::SetD2CMessageFunc(D2CMessageFunc f) { guardedSet(d2cmessageFunc_, std::move(f)); }

bool Callbacks::Connected() const {
  std::lock_guard g(mu_);
  return connected_;
}
bool Callbacks::StateSeen() const {
  std::lock_guard g(mu_);
  return stateSeen_;
}
bool Callbacks::StoreMessage() const {
  std::lock_guard g(mu_);
  return storeMessage_;
}
MonitorData Callbacks::Monitor() const {
  std::lock_guard g(mu_);
  return mon_;
}

// The pointer to member lets one locked helper write any text field of the monitor data.
void Callbacks::setState(std::string MonitorData::*field, const std::string& value) {
  std::lock_guard g(mu_);
  mon_.*field = value;
}

// Items are handled one at a time, so a message being retried holds back those behind it and their
// order is kept.
void Callbacks::receiveTask(base::Context ctx) {
  log_.WithField("connectionID", connectionID_).Info("callbacks service started");
  // A cancelled run leaves what is still queued to keepUnsent.
  while (!ctx.done()) {
    auto in = incoming_.Pop(ctx);
    if (!in) break;
    // The cancel can come just as an item is popped. A message is then kept for keepUnsent; a
    // report is dropped.
    if (ctx.done()) {
      if (auto* m = std::get_if<ipc::MessageData>(&*in)) inFlight_ = std::move(*m);
      break;
    }
    if (auto* r = std::get_if<ipc::ReportedReply>(&*in)) {
      bool twin;
      {
        // The flag is copied so that the lock is free again when TwinReport takes it.
        std::lock_guard g(mu_);
        twin = supportTwin_;
      }
      if (twin) {
        TwinReport(vendor_->ReportedFilter(r->data()));
      } else {
        if (log_.Enabled(base::Level::Debug)) log_.Debugf("skip reported:%s", MaskText(r->data()));
      }
      continue;
    }
    auto& m = std::get<ipc::MessageData>(*in);
    if (answerControlWord(m)) continue;
    handleMessage(ctx, std::move(m));
  }
  log_.Info("callbacks service stopped");
}

// Control words travel in the same stream as ordinary messages. Returning true keeps them from
// being sent to the cloud as data.
bool Callbacks::answerControlWord(const ipc::MessageData& m) {
  struct Word {
    bool (*is)(const ipc::MessageData*);
    ipc::MessageData (*answer)();
    int store;  // -1: unchanged
    const char* line;
  };
  static const Word words[] = {
      {ipc::IsRegisterReceiverRequest, ipc::RegisterReceiverResponse, 1, "start store message"},
      {ipc::IsDeregisterReceiverRequest, ipc::DeregisterReceiverResponse, 0, "stop store message"},
      {ipc::IsTerminateRequest, ipc::TerminateResponse, -1, "terminate response send"},
  };
  for (const auto& w : words) {
    if (!w.is(&m)) continue;
    // The flag changes before the answer goes out, so it is already in force when the other side
    // reads that answer.
    if (w.store >= 0) SetMessageStore(w.store == 1);
    client_->SendMessageData(w.answer());
    log_.Info(w.line);
    return true;
  }
  return false;
}

// Tries the cloud while connected, for at most kSendAttempts sends, then the store if it is
// registered. Without a store the message is skipped, except while the first connection state is
// still awaited. A cancel at any point leaves the message in inFlight_.
void Callbacks::handleMessage(const base::Context& ctx, ipc::MessageData m) {
  auto shared = std::make_shared<ipc::MessageData>(std::move(m));
  const int64_t mid = shared->messageid();
  int waits = 0;
  for (int attempt = 0; !ctx.done();) {
    if (Connected() && attempt < kSendAttempts) {
      ++attempt;
      // The drop count is taken before the send and compared after the wait, so a connection lost
      // shortly after a failed send is still blamed on this message.
      const auto before = drops();
      auto st = SendD2CMessage(shared);
      if (st) {
        refused_.erase(mid);
        return;
      }
      log_.Errorf("send message[MID:%d] failed, error:%s", mid, st.error().message());
      ctx.wait_for(seam::scaled(kRetryWait));  // a stop meanwhile keeps the message (below)
      if (drops() != before && refusedTooOften(*shared)) return;
      continue;
    }
    if (!StoreMessage()) {
      // A run that is still starting (no connection state yet, the store not
      // registered yet) has neither road: the message waits for one.
      if (!StateSeen() && waits++ < kFirstStateWaits) {
        ctx.wait_for(seam::scaled(kRetryWait));
        continue;
      }
      log_.Debugf("skip send message[MID:%d]", mid);
      return;
    }
    log_.Debugf("store messsage[MID:%d] data because connection disconnect", mid);
    auto st = toStore(*shared);
    // The refusal count for this id stays, so it continues if the same id comes round again.
    if (st) return;
    log_.Errorf("store message[MID:%d] failed, error:%s", mid, st.error().message());
  }
  // Reached only when the run was cancelled with the message neither sent, stored nor given up.
  inFlight_ = std::move(*shared);
}

// Callers compare two readings for inequality; the number itself has no further use.
std::uint64_t Callbacks::drops() const {
  std::lock_guard g(mu_);
  return drops_;
}

// Counts by message id the failed sends during which the connection was lost. Below kRefusedSends
// the message may be tried again; on reaching it the count is cleared and true tells handleMessage
// to give the message up, so it cannot block the queue for good.
bool Callbacks::refusedTooOften(const ipc::MessageData& m) {
  constexpr std::size_t kTracked = 64;  // messages counted at once (the oldest ids go first)
  const int64_t mid = m.messageid();
  if (++refused_[mid] < kRefusedSends) {
    if (refused_.size() > kTracked) refused_.erase(refused_.begin());
    return false;
  }
  refused_.erase(mid);
  constexpr std::size_t kShown = 256;
  // Cutting at 256 bytes can split a UTF-8 character, on which a strict dump would throw; the
  // replace handler avoids that. The JSON form also escapes control characters, keeping the log
  // entry on one line.
  std::string topic = nlohmann::json(m.topic().substr(0, kShown)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log_.Errorf("drop message[MID:%d] topic:%s%s: the connection was lost at each of its last %d sends (the broker refuses it)",
              mid, topic, m.topic().size() > kShown ? "..." : "", kRefusedSends);
  setState(&MonitorData::LatestMsgState, "failed");
  return true;
}

// Hands a message back to the store plug-in, which reads this connection's
// stream through the hub.
base::Status Callbacks::toStore(const ipc::MessageData& m) {
  std::vector<ipc::MessageProperty> props(m.properties().begin(), m.properties().end());
  return client_->SendMsg(m.messageid(), m.created(), props, m.topic(), m.data());
}

// The run has ended: messages the hub handed over that were neither sent nor
// stored go to the store, oldest first, before the stream to the hub closes
// (the connection's next run would never see them).
int Callbacks::keepUnsent() {
  std::vector<ipc::MessageData> unsent;
  // These four sources are in order of age: the message being handled, the merged queue, the one
  // its pump could not push, and what the client still holds. Reading them in another order would
  // store messages out of sequence.
  if (inFlight_) unsent.push_back(std::move(*inFlight_));
  while (auto in = incoming_.TryPop())
    if (auto* m = std::get_if<ipc::MessageData>(&*in)) unsent.push_back(std::move(*m));
  if (pumped_) unsent.push_back(std::move(*pumped_));
  while (auto m = client_->RecvMsg().TryPop()) unsent.push_back(std::move(*m));
  inFlight_.reset();
  pumped_.reset();
  const bool store = StoreMessage();
  // Counts only messages the client accepted for the store, since Stop uses the result to decide
  // whether to wait.
  int stored = 0;
  for (const auto& m : unsent) {
    // Control words are answered only while the connection runs.
    if (ipc::IsRegisterReceiverRequest(&m) || ipc::IsDeregisterReceiverRequest(&m) || ipc::IsTerminateRequest(&m))
      continue;
    if (!store) {
      log_.Warnf("skip send message[MID:%d] because connection stopped", m.messageid());
      continue;
    }
    log_.Infof("store messsage[MID:%d] data because connection stopped", m.messageid());
    if (auto st = toStore(m); !st)
      log_.Errorf("store message[MID:%d] failed, error:%s", m.messageid(), st.error().message());
    else
      ++stored;
  }
  return stored;
}

// Zero from the send function means accepted; a missing function counts as error 1. With checking
// on, the monitor state stays "sending" here because acceptance is not yet confirmation.
base::Status Callbacks::SendD2CMessage(std::shared_ptr<ipc::MessageData> message) {
  D2CMessageFunc send;
  bool check;
  {
    std::lock_guard g(mu_);
    mon_.LatestMsgSendTime = std::chrono::system_clock::now();
    mon_.LatestMsgState = "sending";
    mon_.LatestMsgSize = static_cast<int64_t>(message->data().size());
    // The function is copied and called without the lock, so a callback it triggers on the same
    // thread can take the mutex.
    send = d2cmessageFunc_;
    check = msgCallbackCheck_;
  }
  const int64_t mid = message->messageid();
  const int rc = send ? send(*message) : 1;
  if (rc != 0) {
    setState(&MonitorData::LatestMsgState, "failed");
    return base::failf("[message] MID:%d, send error:%d, data : %s", mid, rc, MaskText(message->data()));
  }
  if (check) {
    // A failed Put empties the table but does not fail the send: the message is already out, and
    // an error would make handleMessage send it again.
    if (auto put = msgQueue_->Put(mid, message); !put) {
      log_.Warnf("[message] MID:%d push to waiting check queue failed, err:%v", mid, put.error().message());
      const int before = msgQueue_->Size();
      const int after = msgQueue_->Reset();
      log_.Infof("[message] waiting check queue current size:%d, reset to %d", before, after);
    }
    // Expired entries are cleared on each checked send; no timer in this class does it.
    auto [n, ids] = msgQueue_->RemoveOutOfDate();
    if (n > 0) log_.Infof("[message] delete data that out of ttl, items:%v", nlohmann::json(ids).dump());
  } else {
    setState(&MonitorData::LatestMsgState, "success");
  }
  if (log_.Enabled(base::Level::Debug)) {
    log_.Debugf("[message] MID:%d, send success, data : %s", mid, MaskText(message->data()));
  }
  return {};
}

// An empty text or "{}" carries no change and leaves the monitor data untouched. The final state
// is written later by OnReportCallback.
void Callbacks::TwinReport(const std::string& reported) {
  if (reported.empty() || reported == "{}") return;
  ReportedFunc report;
  {
    std::lock_guard g(mu_);
    mon_.LatestReportedTime = std::chrono::system_clock::now();
    mon_.LatestReportedState = "sending";
    report = reportedFunc_;
  }
  log_.Infof("[reported],%s", MaskText(reported));
  const int rc = report ? report(reported) : 1;
  if (rc != 0) log_.Errorf("[reported], return:%d", rc);
}

// What counts as success is left to the vendor, as result codes differ between clouds.
void Callbacks::OnReportCallback(int result) {
  if (vendor_->IsReportSuccess(result)) {
    setState(&MonitorData::LatestReportedState, "success");
    log_.Info("[reported callback], success");
  } else {
    setState(&MonitorData::LatestReportedState, "failed");
    log_.Errorf("[reported callback], Result = %d", result);
  }
}

// Zero and negative statuses both mean up. Status 0 sets the connected time, 1 sets the
// disconnected time, and a negative one sets both and is logged with its reason.
void Callbacks::OnConnectionCallback(int status, int reason) {
  OnStatusChangeFunc user;
  bool up;
  {
    std::lock_guard g(mu_);
    up = status <= 0;
    // Only a change from up to down counts, so repeated down reports do not make a message look
    // refused.
    if (connected_ && !up) ++drops_;
    connected_ = up;
    stateSeen_ = true;
    auto now = std::chrono::system_clock::now();
    if (up) mon_.LatestConnectedTime = now;
    if (status != 0) mon_.LatestDisconnectedTime = now;
    user = userOnstatus_;
  }
  if (status != 0) {
    log_.Infof("[connection callback], connection = %v, message:%s", up, vendor_->ConnectionStateStr(status, reason));
  } else {
    log_.Infof("[connection callback], connection = %v", up);
  }
  if (auto st = client_->UpdateStatus(status, ""); !st) {
    log_.Debugf("update connection status failed, err:%v", st.error().message());
  }
  // Runs last and without the lock, so the function may call back into this object and finds its
  // state already updated.
  if (user) user(status);
}

// A complete document is cut out at the vendor's path, such as state.desired, and sent under the
// complete key. Any other key is treated as a partial change and sent with an empty key.
void Callbacks::OnTwinCallback(const std::string& key, const std::string& payload) {
  {
    std::lock_guard g(mu_);
    if (!supportTwin_) return;
  }
  std::string data;
  std::string sendKey;
  if (key == kCompleteDesired) {
    data = base::jsonpath::get(payload, vendor_->GetCompleteDesiredKey()).str();
    log_.Infof("[twin callback], DEVICE_TWIN_COMPLETE, Payload = %s", MaskText(data));
    sendKey = kCompleteDesired;
  } else {
    data = vendor_->GetPartialDesired(payload);
    log_.Infof("[twin callback], DEVICE_TWIN_PARTIAL, Payload = %s", MaskText(data));
  }
  {
    std::lock_guard g(mu_);
    mon_.LatestDesiredTime = std::chrono::system_clock::now();
  }
  client_->SendDesired(sendKey, data);
  log_.Debug("[twin callback] exit");
}

// Answers 400 when both twin and commands are off, 500 when the hub gives no reply, and otherwise
// the reply's own code with the text shaped by the vendor.
CommandAnswer Callbacks::OnCommandCallback(const std::string& name, const std::string& payload) {
  log_.Infof("[command callback], Command = %s, Payload = %s", name, MaskText(payload));
  bool enabled;
  {
    std::lock_guard g(mu_);
    // The time is recorded even for a command that is then refused; the last command code keeps
    // its earlier value in that case.
    mon_.LatestCommandTime = std::chrono::system_clock::now();
    enabled = supportTwin_ || supportCommands_;
  }
  if (!enabled) return {400, dataObject("device management disable")};
  auto reply = client_->DirectCmd(name, payload);
  if (!reply) {
    log_.Errorf("command failed, err:%v", reply.error().message());
    std::lock_guard g(mu_);
    mon_.LatestCommandCode = 500;
    return {500, dataObject("internal command error")};
  }
  const int64_t code = reply->statecode();
  std::string response = vendor_->CmdResponse(reply->payload(), code);
  log_.Infof("[command callback], response code = %d, payload = %s", code, MaskText(response));
  {
    std::lock_guard g(mu_);
    mon_.LatestCommandCode = code;
  }
  return {code, std::move(response)};
}

// State and flag are copied under one lock so the items agree with each other. Readers pick items
// by position, as the end-to-end test does with 0 and 4, so new ones belong at the end.
ipc::MonitorResponse Callbacks::MonitorRecord() const {
  MonitorData m;
  bool up;
  {
    std::lock_guard g(mu_);
    m = mon_;
    up = connected_;
  }
  ipc::MonitorResponse r;
  r.set_name(connectionID_);
  r.set_type("connection");
  auto& items = *r.mutable_items();
  items.Add(item("connection state", "enumValue", MonitorTime(m.LatestConnectedTime), up ? "connected" : "disconnect", 0));
  items.Add(item("last desired time", "stringValue", "", MonitorTime(m.LatestDesiredTime), 0));
  items.Add(item("last reported state", "stringValue", MonitorTime(m.LatestReportedTime), m.LatestReportedState, 0));
  items.Add(item("last command state", "integerValue", MonitorTime(m.LatestCommandTime), "", m.LatestCommandCode));
  // The description holds the table's capacity and the number how many messages still await
  // confirmation.
  items.Add(item("D2C message queue", "integerValue", std::to_string(msgQueue_->Capacity), "", msgQueue_->Size()));
  items.Add(item("last D2C message state", "stringValue", MonitorTime(m.LatestMsgSendTime), m.LatestMsgState, 0));
  items.Add(item("last D2C message size", "integerValue", MonitorTime(m.LatestMsgSendTime), "", m.LatestMsgSize));
  return r;
}

// Sends one record at once and then one per interval, until the watcher leaves or the run ends.
void Callbacks::monitorHandler(base::Context watch) {
  log_.Debug("monitorHandler started");
  base::Context own;
  {
    // The token of the current run; a handler never outlives a Stop.
    std::lock_guard g(mu_);
    own = runCtx_;
  }
  while (!watch.done() && !own.done()) {
    client_->SendMonitor(MonitorRecord());
    // The wait listens to the watcher only, so the end of the run is noticed after at most one
    // interval.
    if (watch.wait_for(kMonitorEvery) || own.done()) break;
  }
  log_.Debug("monitorHandler stopped");
}

}  // namespace cloud
