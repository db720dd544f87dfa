// The AWS connection: life cycle, MQTT set-up, topics, reports and jobs.

#include <filesystem>
#include <map>
#include <thread>

#include "vyrclient/connections/aws/aws.hpp"
#include "zne-core/internal/base/uuid.hpp"
#include "vyrclient/connections/aws/limits.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"

namespace aws {

namespace {

// Multiplied by the slice count this gives the default connect limit, 10 x 1 s; mqttConnect
// divides the limit in use back into slices.
constexpr auto kConnectSlice = std::chrono::seconds(1);
constexpr int kConnectSlices = 10;
constexpr auto kSubscribeWait = std::chrono::seconds(10);
constexpr auto kPublishWait = std::chrono::seconds(5);
constexpr auto kReportPacing = std::chrono::seconds(1);
constexpr auto kRestartPause = std::chrono::seconds(5);
constexpr std::size_t kMaxShadowDocument = 8192;
// Key of the unnamed shadow in Report's table; shadowUpdate picks the topic without a name for it.
constexpr const char* kClassic = "classic";
constexpr const char* kJobMemoryFile = "aws_job_answers.json";

// Fills up to two "%s" marks. The second search starts behind the inserted text, so a "%s" inside
// the first value stays as it is. "$aws/things/%s/shadow/name/%s/get" with "t1" and "net" gives
// "$aws/things/t1/shadow/name/net/get".
std::string fill(std::string pattern, const std::string& a, const std::string& b = {}) {
  auto p = pattern.find("%s");
  if (p != std::string::npos) pattern.replace(p, 2, a);
  p = pattern.find("%s", p == std::string::npos ? 0 : p + a.size());
  if (p != std::string::npos) pattern.replace(p, 2, b);
  return pattern;
}

// AWS IoT job ids: letters, digits, "-" and "_", at most 64.
bool validJobID(const std::string& id) {
  // The id becomes one level of the update topic, where "/" would add levels and "+" or "#" are
  // wildcards.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string BrokerAddress(const std::string& host) { return seam::origin("ssl://" + host + ":8883"); }

std::unique_ptr<DmEntry> New(const Connection& conn) { return std::make_unique<DmEntry>(conn); }

DmEntry::DmEntry(aws::Connection conn) : DmEntry(std::move(conn), ipc::DefaultClientOptions()) {}

// log_ reads the ConnectionID from conn_, not from the parameter, which has been moved from by
// then. This relies on conn_ being declared before log_ in the class.
DmEntry::DmEntry(aws::Connection conn, ipc::ClientOptions hub)
    : conn_(std::move(conn)),
      log_(util::LogNew().WithField("origin", conn_.ConnectionID)),
      vendor_(std::make_shared<provider>()),
      jobs_((std::filesystem::path(util::GetCloudSetting().ConfigFolderPath) / kJobMemoryFile).string()) {
  callbacks_ = std::make_unique<cloud::Callbacks>(log_, vendor_, conn_.ConnectionID, conn_.Origin, std::move(hub));
  // The hub's outgoing reports and messages come back into this entry through these two functions.
  // They capture this, so the destructor stops the callbacks before the members go.
  callbacks_->SetReportedFunc([this](const std::string& r) { return Report(r); });
  callbacks_->SetD2CMessageFunc([this](const ipc::MessageData& m) { return SendMessage(m); });
  callbacks_->SetMsgCallbackCheck(conn_.MsgCallbackCheck);
  callbacks_->SetSupportTwin(conn_.SupportTwin);
  callbacks_->SetSupportCommands(conn_.SupportCommands);
}

DmEntry::~DmEntry() {
  cancel_();
  callbacks_->Stop();
  // The clients' handlers call into the entry: they end (one that is
  // running returns) before the entry goes. A running handler may hold the
  // client itself, so dropping the entry's reference alone could leave the
  // last one to that handler's own task.
  std::shared_ptr<MqttClient> client;
  std::vector<std::shared_ptr<MqttClient>> retired;
  {
    // The references are taken out under the lock but closed after it is released: a handler that
    // is still running may need mu_ itself, through DeviceID() or GetMQTTClient().
    std::lock_guard g(mu_);
    client = std::move(mqttClient_);
    retired = std::move(retired_);
  }
  if (client) client->Close();
  for (auto& r : retired) r->Close();
}

void DmEntry::SetOnStatusChangeCallback(cloud::OnStatusChangeFunc f) {
  callbacks_->SetOnStatusChangeCallback(std::move(f));
}

// Hands out a shared reference, so the client stays alive for the caller's work even if
// mqttClinetInit replaces it meanwhile.
std::shared_ptr<MqttClient> DmEntry::GetMQTTClient() const {
  std::lock_guard g(mu_);
  return mqttClient_;
}

std::string DmEntry::DeviceID() const {
  // mqttClinetInit may fill in a generated id, hence the lock. The mutex is not recursive: code
  // that holds mu_ must read conn_.DeviceID directly, and must not call topic() either.
  std::lock_guard g(mu_);
  return conn_.DeviceID;
}

std::string DmEntry::ErrorMessage() const {
  std::lock_guard g(mu_);
  return errorMessage_;
}

base::Status DmEntry::GetInitTopicsError(const std::string& step) const {
  std::lock_guard g(mu_);
  const std::optional<base::Error>* e = nullptr;
  if (step == "get pending jobs") e = &getJobsErr_;
  if (step == "get classic shadow") e = &getClassicErr_;
  if (step == "subscribe job topics") e = &subscribeJobsErr_;
  if (step == "subscribe classic shadow") e = &subscribeClassicErr_;
  // An unknown step name leaves the pointer null and reports success, as does a known step that
  // has not run yet.
  if (e && *e) return std::unexpected(**e);
  return {};
}

std::string DmEntry::topic(const char* pattern) const { return fill(pattern, DeviceID()); }

// ---------------------------------------------------------------------------
// Life cycle

void DmEntry::SetStartLimit(base::Context task, std::chrono::nanoseconds limit) {
  std::lock_guard g(mu_);
  // Both values stay in place, so later starts use them too until they are set again.
  task_ = std::move(task);
  startLimit_ = limit;
}

base::Status DmEntry::Start() {
  // lock_ keeps Start and Stop apart for their whole length, while mu_ is held just for short
  // field access. The steps call methods that take mu_, so it must be free when they run.
  std::lock_guard life(lock_);
  base::Context startCtx;
  base::CancelFunc endStart;
  {
    std::lock_guard g(mu_);
    started_ = true;
    // Two nested contexts: ctx_ hangs below task_ and serves the whole run, startCtx hangs below
    // ctx_ and adds the limit. Cancelling the task or ctx_ ends both, whereas a limit that runs
    // out ends startCtx and leaves ctx_ alone.
    std::tie(ctx_, cancel_) = base::WithCancel(task_);
    std::tie(startCtx, endStart) =
        startLimit_.count() > 0 ? base::WithTimeout(ctx_, startLimit_) : base::WithCancel(ctx_);
  }
  // Releases startCtx on each way out of Start, with its timer if it has one; ctx_ goes on for the
  // run.
  struct End {
    base::CancelFunc f;
    ~End() { f(); }
  } end{endStart};
  bool tunnel = false;  // secure tunnelling is not wired
  bool lastSession = false;
  util::Jobs jobs;
  // The order matters. The hub comes first because its answer decides whether an old session needs
  // closing, and the client must exist before "connect", which fails without one. The flag is
  // passed by address since the first step sets it after this table is built.
  jobs.Steps = {
      {"init",
       [&] {
         auto st = callbacks_->Start(startCtx);
         lastSession = callbacks_->Connected();  // read when step 3 comes
         return st;
       }},
      {"start tunnel mgmt", [] { return base::Status(); }, &tunnel},
      {"disconnect last session", [&] { return mqttDisconnect(); }, &lastSession},
      {"init mqtt client", [&] { return mqttClinetInit(); }},
      {"connect", [&] { return mqttConnect(startCtx); }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

base::Status DmEntry::Stop() {
  std::lock_guard life(lock_);
  bool tunnel = false;
  util::Jobs jobs;
  // Cancelling comes first, then the hub is stopped, then the broker link is closed.
  jobs.Steps = {
      {"stopping",
       [&]() -> base::Status {
         {
           std::lock_guard g(mu_);
           // Start sets started_ and cancel_ together before its first step, so Stop also works
           // after a failed start. Without any start it fails here, before the unset cancel_ could
           // be called. The flag is not cleared afterwards.
           if (!started_) return base::fail("last connect handle is fail");
           cancel_();
         }
         return callbacks_->Stop();
       }},
      {"stop tunnel mgmt", [] { return base::Status(); }, &tunnel},
      {"disconnect", [&] { return mqttDisconnect(); }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

// Uses the client and context of the last Start again: no new client, no new hub registration.
// Before the first Start there is no client and mqttConnect returns an error.
base::Status DmEntry::Reconnect() {
  mqttDisconnect();
  base::Context ctx;
  {
    std::lock_guard g(mu_);
    // Takes the context of the run, so the limit set by SetStartLimit does not apply here;
    // mqttConnect's own limit still does. The copy lets the connect go on without holding mu_.
    ctx = ctx_;
  }
  return mqttConnect(ctx);
}

// ---------------------------------------------------------------------------
// MQTT set-up

base::Status DmEntry::mqttClinetInit() {
  MqttOptions o;
  {
    std::lock_guard g(mu_);
    // The filled-in path and id are stored in conn_, so a generated UUID stays the same over later
    // starts of this entry, for the client id as well as for the topics.
    if (conn_.RootCaPath.empty()) conn_.RootCaPath = DefaultRootCA();
    if (conn_.RootCaPath.empty()) return base::fail("generate default root ca cert file failed, err: empty");
    if (conn_.DeviceID.empty()) conn_.DeviceID = base::newUUID();
    o.serverURI = BrokerAddress(conn_.Host);
    o.clientID = conn_.DeviceID;
    o.keepAliveSec = conn_.KeepAlive;
    o.caFile = conn_.RootCaPath;
    o.certFile = conn_.CertPath;
    o.keyFile = conn_.KeyPath;
  }
  certmgmt::TLSCertificate files{.RootCaPath = o.caFile, .CertPath = o.certFile, .KeyPath = o.keyFile};
  // A check made ahead of time: the resulting configuration is dropped, and the client gets the
  // file paths instead. Unusable files thus end the start here with their own message.
  if (auto tls = files.GetTLS(8883, conn_.Host, "1.2", false); !tls) {
    return base::failf("get tls config failed, error:%s", tls.error().message());
  }
  std::shared_ptr<MqttClient> client;
  // The constructor can report failure by throwing; this turns it into a status like the other
  // failures. The two callbacks capture this, so the client must be closed before the entry goes.
  try {
    client = std::make_shared<MqttClient>(
        o, log_, [this] { onConnection(); }, [this](const std::string& reason) { onDisConnection(reason); });
  } catch (const std::exception& e) {
    return base::failf("create mqtt client failed, error:%s", e.what());
  }
  std::shared_ptr<MqttClient> old;
  {
    std::lock_guard g(mu_);
    // The new client is in place before the old one is disconnected, so a caller that asks during
    // the change gets the new one.
    old = std::exchange(mqttClient_, client);
  }
  if (old) {
    // Called without mu_, which the old client's callbacks may want. The old client is then kept
    // rather than released, as one of its handlers may still be running; the destructor closes it.
    old->Disconnect();
    std::lock_guard g(mu_);
    retired_.push_back(std::move(old));
  }
  return {};
}

base::Status DmEntry::mqttConnect(const base::Context& ctx) {
  auto client = GetMQTTClient();
  if (!client) return base::fail("mqtt client is not initialised");
  // The whole limit is a named timing ("aws.connectLimit"), so that tests
  // that shorten every other wait can keep a real TLS connect inside it.
  const auto limit = seam::timing("aws.connectLimit", kConnectSlice * kConnectSlices);
  // A limit of 20 s would give ten slices of 2 s.
  auto st = client->Connect(ctx, limit / kConnectSlices, kConnectSlices);
  // Success is not reported to the hub here; onConnection does that.
  if (st) return {};
  {
    std::lock_guard g(mu_);
    // Stays readable through ErrorMessage() after a later success, until another failed connect
    // replaces it.
    errorMessage_ = st.error().message();
  }
  callbacks_->OnConnectionCallback(cloud::StatusConnectFailed, 0);
  return st;
}

// Returns success in every case, so callers can use it without knowing whether a link exists.
base::Status DmEntry::mqttDisconnect() {
  if (auto client = GetMQTTClient(); client && client->IsConnected()) client->Disconnect();
  // Asked after the disconnect, so the hub is told once if it still counts the connection as up.
  // Reason 0 marks a disconnect from this side; onDisConnection passes 1.
  if (callbacks_->Connected()) callbacks_->OnConnectionCallback(cloud::StatusDisconnected, 0);
  return {};
}

// Runs on each connect the client announces, so the topics are subscribed and the shadows fetched
// anew after a reconnect. The hub hears of the connection before that work begins.
void DmEntry::onConnection() {
  callbacks_->OnConnectionCallback(cloud::StatusConnected, 0);
  // initTopics covers the job topics as well as the shadows, so this switch governs both.
  if (conn_.SupportTwin) {
    {
      std::lock_guard g(mu_);
      initTopic_ = true;
    }
    shadowInitAsked_ = false;  // before the gets of this connect go out
    if (auto st = initTopics(); !st) {
      auto client = GetMQTTClient();
      const std::string& text = st.error().message();
      // Tells two failures apart. If the link is gone, a log line is enough, since the next
      // connect comes through here again. If the link still stands, no new connect would repeat
      // the set-up, so after a pause the fatal path is taken.
      if (text.find("Not Connected") != std::string::npos || !client || !client->IsConnected()) {
        log_.Errorf("init aws thing topics failed, retry:%s", text);
      } else {
        log_.Errorf("init aws thing topics failed, panic retry after 5 sec:%s", text);
        std::this_thread::sleep_for(seam::scaled(kRestartPause));
        log_.Fatalf("restart app: %v", text);
      }
    } else {
      std::lock_guard g(mu_);
      initTopic_ = false;
    }
  }
  if (callbacks_->Connected() && callbacks_->Monitor().LatestReportedState == "failed") {
    // One full report per connect, whether a missing shadow asked first or not.
    if (!shadowInitAsked_.exchange(true)) callbacks_->OnTwinCallback(cloud::kCompleteDesired, "{}");
  }
}

void DmEntry::onDisConnection(const std::string& reason) {
  log_.Errorf("disconnect, reason:%s", reason);
  callbacks_->OnConnectionCallback(cloud::StatusDisconnected, 1);
}

// Each group is subscribed before its get requests go out, since an answer that arrives before its
// subscription would be lost.
base::Status DmEntry::initTopics() {
  using namespace std::placeholders;
  // Turns a member function into a message handler and puts the size check in front of it, so
  // oversized payloads are dropped before they are parsed.
  auto h = [this](void (DmEntry::*f)(const std::string&, const std::string&)) -> MessageHandler {
    return [this, f](const std::string& t, const std::string& p) {
      if (p.size() > kMaxPayload) {
        log_.Warnf("drop message on topic:%s, %d bytes", t, p.size());
        return;
      }
      (this->*f)(t, p);
    };
  };
  bool shadows = !conn_.Shadows.empty();
  bool tunnel = false;
  // Stores the step's error, or clears an earlier one on success, for GetInitTopicsError. It hands
  // the status back so that a step can return it directly.
  auto record = [this](std::optional<base::Error> DmEntry::*field, const base::Status& st) {
    std::lock_guard g(mu_);
    this->*field = st ? std::nullopt : std::optional<base::Error>(st.error());
    return st;
  };
  util::Jobs jobs;
  jobs.Steps = {
      {"subscribe classic shadow",
       [&] {
         return record(&DmEntry::subscribeClassicErr_,
                       subscribe({{"$aws/things/%s/shadow/get/accepted", h(&DmEntry::desiredCompleteCallback)},
                                  {"$aws/things/%s/shadow/get/rejected", h(&DmEntry::getRejectCallback)},
                                  {"$aws/things/%s/shadow/update/rejected", h(&DmEntry::classicReportedRejectCallback)},
                                  {"$aws/things/%s/shadow/update/delta", h(&DmEntry::desiredPartailCallback)}}));
       }},
      {"subscribe sub-shadows",
       [&] {
         // "+" matches one topic level, here the shadow's name, so four subscriptions serve all
         // named shadows. The get requests further down go out for the configured names alone.
         return subscribe({{"$aws/things/%s/shadow/name/+/get/accepted", h(&DmEntry::desiredSubComplketeCallback)},
                           {"$aws/things/%s/shadow/name/+/get/rejected", h(&DmEntry::getRejectCallback)},
                           {"$aws/things/%s/shadow/name/+/update/rejected", h(&DmEntry::subReportedRejectCallback)},
                           {"$aws/things/%s/shadow/name/+/update/delta", h(&DmEntry::desiredPartailCallback)}});
       },
       &shadows},
      {"subscribe tunnels notify", [] { return base::Status(); }, &tunnel},
      {"get classic shadow",
       [&] { return record(&DmEntry::getClassicErr_, publish(topic("$aws/things/%s/shadow/get"), "")); }},
      {"get sub-shadows",
       [&]() -> base::Status {
         // Ends at the first failure, leaving the remaining shadows unrequested, and that failure
         // becomes the result of the step.
         for (const auto& s : conn_.Shadows) {
           auto t = fill("$aws/things/%s/shadow/name/%s/get", DeviceID(), s.Name);
           if (auto st = publish(t, ""); !st) {
             return base::failf("get shadow:%s failed, err:%s", t, st.error().message());
           }
         }
         return {};
       },
       &shadows},
      {"subscribe job topics",
       [&] {
         // The "+" after "get" covers both accepted and rejected. Answers to job updates also
         // arrive in jobCallback, which finds no "execution" in them and stops there.
         return record(&DmEntry::subscribeJobsErr_,
                       subscribe({{"$aws/things/%s/jobs/notify-next", h(&DmEntry::jobCallback)},
                                  {"$aws/things/%s/jobs/$next/get/+", h(&DmEntry::jobCallback)},
                                  {"$aws/things/%s/jobs/+/update/accepted", h(&DmEntry::jobCallback)},
                                  {"$aws/things/%s/jobs/+/update/rejected", h(&DmEntry::jobCallback)}}));
       }},
      {"get pending jobs",
       [&]() -> base::Status {
         if (auto st = publish(topic("$aws/things/%s/jobs/get"), ""); !st) {
           return record(&DmEntry::getJobsErr_, base::failf("get pending jobs failed, err:%s", st.error().message()));
         }
         // notify-next speaks up when the next job changes; this request fetches one that was
         // already waiting before the connect. Both requests record into the same field, and a
         // failure of the first skips the second.
         auto st = publish(topic("$aws/things/%s/jobs/$next/get"), "");
         if (!st) st = base::failf("get pending jobs(next) failed, err:%s", st.error().message());
         return record(&DmEntry::getJobsErr_, st);
       }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

base::Status DmEntry::subscribe(const std::vector<std::pair<std::string, MessageHandler>>& table) {
  auto client = GetMQTTClient();
  if (!client) return base::fail("mqtt client is not initialised");
  // The wait applies to each topic separately. The first failure ends the loop, and topics
  // subscribed before it stay subscribed.
  for (const auto& [pattern, handler] : table) {
    auto t = topic(pattern.c_str());
    if (auto st = client->Subscribe(t, handler, seam::timing("aws.subscribeWait", kSubscribeWait)); !st) {
      return base::failf("subscribe topic:%s failed, error: %v", t, st.error().message());
    }
  }
  return {};
}

base::Status DmEntry::publish(const std::string& topic, const std::string& payload) {
  auto client = GetMQTTClient();
  if (!client) return base::fail("mqtt client is not initialised");
  if (auto st = client->Publish(topic, payload, seam::timing("aws.publishWait", kPublishWait)); !st) {
    // The topic reaches log lines: escaped, so no stored name splits one.
    return base::failf("publish message to topic:%s failed, err:%v", base::clipText(topic), st.error().message());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reports and messages

int DmEntry::Report(const std::string& reported) {
  std::map<std::string, std::string> table{{kClassic, reported}};
  for (const auto& block : conn_.Shadows) {
    for (const auto& path : block.PropertiesPath) {
      auto v = base::jsonpath::get(reported, path);
      if (!v.exists()) continue;
      // Taken out before it is added elsewhere, so no value is sent in two shadows; if the removal
      // fails, the value stays in the classic part.
      auto removed = base::jsonpath::remove(table[kClassic], path);
      if (!removed) {
        log_.Errorf("process sub-shadow:%s err:%v", path, removed.error().message());
        continue;
      }
      table[kClassic] = *removed;
      // try_emplace keeps what earlier paths of the same block have added. Map references stay
      // valid on insertion, so the result can be written back through this one.
      auto& named = table.try_emplace(block.Name, "{}").first->second;
      const std::string text = v.str();
      auto decoded = ParseBounded(text);
      if (!decoded) {
        log_.Errorf("decode sub-shadow:%s, content:%s err:%v", path, cloud::MaskText(text), "invalid JSON");
        continue;
      }
      // The value keeps its full path inside the named shadow. It goes through text to become the
      // JSON type that jsonpath works with.
      auto updated = base::jsonpath::set(named, path, base::jsonpath::Json::parse(decoded->dump()));
      if (!updated) {
        log_.Errorf("update sub-shadow:%s, content:%s err:%v", path, cloud::MaskText(text), updated.error().message());
        continue;
      }
      named = *updated;
    }
  }
  for (const auto& [name, text] : table) {
    // A part left with nothing, such as classic when all its members were moved, is not sent. If
    // this holds for all parts, the result is 0.
    if (text.empty() || text == "{}") continue;
    // The map is sorted by name, so "applications" goes before "classic". The first failure ends
    // the report: -1 for a refused document, 1 for a failed publish.
    if (int rc = shadowUpdate(name, text); rc != 0) return rc;
  }
  return 0;
}

int DmEntry::shadowUpdate(const std::string& name, const std::string& text) {
  log_.Infof("[reported]%s", name);
  if (!ParseBounded(text)) {
    log_.Errorf("invalid reported payload, error:%s", "not a JSON document within bounds");
    return -1;
  }
  auto doc = ShadowUpdateDocument(text);
  if (!doc) {
    log_.Errorf("generate reported payload failed, error:%s", doc.error().message());
    return -1;
  }
  // Measures the whole document, which holds the report twice plus 34 bytes of frame. A compact
  // report of 4079 bytes gives exactly 8192 and passes; one byte more is refused. Refusals return
  // before OnReportCallback is reached.
  if (doc->size() > kMaxShadowDocument) {
    log_.Error("reported length out of range");
    return -1;
  }
  const std::string t = name.empty() || name == kClassic
                            ? topic("$aws/things/%s/shadow/update")
                            : fill("$aws/things/%s/shadow/name/%s/update", DeviceID(), name);
  auto now = std::chrono::steady_clock::now();
  // The time is shared by all shadows, so a split report is paced too. The pause is the full
  // interval and not the remainder: unscaled, a call 0.4 s after the last one still sleeps for 1
  // s.
  if (lastReportTime_ && now - *lastReportTime_ < kReportPacing) {
    std::this_thread::sleep_for(seam::scaled(kReportPacing));
  }
  // Read again after the pause and before the publish, so the time spent publishing counts towards
  // the next interval.
  lastReportTime_ = std::chrono::steady_clock::now();
  int rc = 0;
  if (auto st = publish(t, *doc); !st) {
    log_.Errorf("exec command failed, message:%s", st.error().message());
    rc = 1;
  }
  // Called for failed publishes as well, once per document, so a split report can cause several
  // calls.
  callbacks_->OnReportCallback(rc);
  return rc;
}

int DmEntry::SendMessage(const ipc::MessageData& message) {
  // The topic is used as it comes in the message; no thing name is filled in.
  if (auto st = publish(message.topic(), message.data()); !st) {
    log_.Errorf("exec command failed, message:%s", st.error().message());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers

void DmEntry::desiredCompleteCallback(const std::string&, const std::string& payload) {
  callbacks_->OnTwinCallback(cloud::kCompleteDesired, payload);
}

void DmEntry::desiredSubComplketeCallback(const std::string&, const std::string& payload) {
  auto j = ParseBounded(payload);
  std::string desired;
  // Rebuilds the answer in the shape of a delta message, since a named shadow holds just part of
  // the settings and must not pass for the complete set.
  // {"state":{"desired":{"a":1},"reported":{}}} becomes {"state":{"a":1}}.
  if (j) desired = TextForm(base::jsonpath::getIn(base::jsonpath::Json::parse(j->dump()),
                                                  vendor_->GetCompleteDesiredKey()).json);
  callbacks_->OnTwinCallback("$partailDesired", "{\"state\":" + desired + "}");
}

void DmEntry::desiredPartailCallback(const std::string&, const std::string& payload) {
  // A delta already carries its changes directly under "state", so it goes on as received, for the
  // classic and the named shadows alike.
  callbacks_->OnTwinCallback("$partailDesired", payload);
}

void DmEntry::classicReportedRejectCallback(const std::string&, const std::string& payload) {
  auto j = ParseBounded(payload);
  if (j && j->is_object() && j->contains("code") && (*j)["code"].is_number_integer() && (*j)["code"] == 404) {
    log_.Info("classic shadow isn't exist, start init.");
    // An empty desired document asks for the full report. Unlike getRejectCallback, this path
    // neither reads nor sets shadowInitAsked_.
    callbacks_->OnTwinCallback(cloud::kCompleteDesired, "{}");
    return;
  }
  log_.Warnf("classic shadow reject event. message:%s", cloud::MaskText(payload));
}

// AWS IoT Core answers the get of a shadow that does not exist yet (a new
// thing's classic shadow, the named shadow before its first update) with 404
// on get/rejected; the update that creates it is never rejected. So a 404
// here starts the shadow's initialisation: one full report, which creates
// every shadow it touches; the gets of one connect ask for it once.
void DmEntry::getRejectCallback(const std::string& t, const std::string& payload) {
  auto j = ParseBounded(payload);
  if (j && j->is_object() && j->contains("code") && (*j)["code"].is_number_integer() && (*j)["code"] == 404) {
    // If the classic and two named shadows are all missing, three 404s arrive: the first asks for
    // the report and the other two end here.
    if (shadowInitAsked_.exchange(true)) {
      log_.Infof("shadow of %s isn't exist, init already asked.", t);
      return;
    }
    log_.Infof("shadow of %s isn't exist, start init.", t);
    callbacks_->OnTwinCallback(cloud::kCompleteDesired, "{}");
    return;
  }
  log_.Warnf("shadow get reject event. topic:%s, message:%s", t, cloud::MaskText(payload));
}

void DmEntry::subReportedRejectCallback(const std::string&, const std::string& payload) {
  log_.Warnf("sub shadow reject event. message:%s", cloud::MaskText(payload));
}

// Handles the job messages in three steps: read the execution, find or produce its answer, publish
// the answer as the job's update.
void DmEntry::jobCallback(const std::string& t, const std::string& payload) {
  auto ex = ParseJobExecution(payload);
  if (!ex) {
    if (log_.Enabled(base::Level::Debug)) log_.Debugf("[command callback]%s %s", t, cloud::MaskText(payload));
    return;
  }
  if (!validJobID(ex->jobID)) {
    log_.Errorf("[command callback] job id not usable in a topic:%q", ex->jobID);
    return;
  }
  std::string response;
  // One execution can arrive twice, for instance through notify-next and as the answer to the
  // $next request. The command must run once, so a known execution gets its stored answer.
  if (auto before = jobs_.Find(ex->jobID, ex->executionNumber)) {
    log_.Infof("[command callback] job:%s execution:%d answered before, sending the answer again", ex->jobID,
               ex->executionNumber);
    response = *before;
  } else {
    response = callbacks_->OnCommandCallback(ex->name, ex->payload).response;
    // Stored before the publish: if the update is lost or the program restarts, a redelivered job
    // gets this answer and the command is not repeated.
    jobs_.Remember(ex->jobID, ex->executionNumber, response);
  }
  // The version comes from the message at hand, not from the memory, because it may have changed
  // since the first answer.
  auto doc = JobUpdateDocument(response, ex->executionNumber, ex->versionNumber);
  if (log_.Enabled(base::Level::Debug)) log_.Debugf("[command callback] response:%s %s", t, cloud::MaskText(doc));
  if (auto st = publish(fill("$aws/things/%s/jobs/%s/update", DeviceID(), ex->jobID), doc); !st) {
    // A failed update is logged and not retried here; the stored answer is sent when the job is
    // delivered again.
    log_.Errorf("exec command failed, message:%s", st.error().message());
  }
}

}  // namespace aws
