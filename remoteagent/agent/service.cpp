/*
 * Runs the edge node's Sparkplug B side: it births the node on an MQTT broker, publishes metrics
 * and events, executes commands from the cloud, and manages remote-connect tunnels as child
 * processes. Outgoing data goes through Send and push into one of two queues, and a sender task
 * for each queue passes it to send(), which numbers, serialises and publishes it. Connection
 * callbacks lead to connectHandle, which publishes the NBIRTH under nbirthLock_ so that queued
 * data cannot overtake it. Incoming commands go through ncmdHandler to ncmd, and the reply goes
 * back through the same sending path. Start must run before anything can be queued, and Stop ends
 * the tasks that Start and the callbacks created.
 */
#include "zne-core/internal/base/json.hpp"
#include "remoteagent/agent/service.hpp"

#include <signal.h>

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "remoteagent/logging/logging.hpp"
#include "remoteagent/metric/sparkplugb/sparkplugb.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remoteagent::agent {

namespace fs = std::filesystem;
namespace spb = proto::spb;
using namespace std::chrono_literals;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives for "busy" the text {"error":{"message":"busy"}}, the form in which failed commands report
// their reason in the reply.
std::string errorJSON(const std::string& message) { return nlohmann::json{{"error", {{"message", message}}}}.dump(); }

// Whether the "online" member of a STATE payload reads as true.
bool online(const std::string& payload) {
  auto j = base::parseJson(payload);
  // Text that is not a JSON object, or that lacks the member, counts as offline, so an unreadable
  // STATE message leads to a change of broker and not to a birth.
  if (!j.is_object() || !j.contains("online")) return false;
  const auto& v = j["online"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Just these six spellings count as true; "yes" or "tRUE" reads as offline.
  if (v.is_string()) {
    auto s = v.get<std::string>();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

// The value a managed-metric write hands over, by datatype.
Value writtenValue(const spb::Payload::Metric& m) {
  using M = spb::Payload::Metric;
  // Both helpers give zero when the metric carries another kind of value than its datatype
  // announces, so a mismatched write yields 0.
  auto iv = [&] { return m.value_case() == M::kIntValue ? m.int_value() : 0u; };
  auto lv = [&] { return m.value_case() == M::kLongValue ? m.long_value() : 0ull; };
  switch (m.datatype()) {
    // Sparkplug carries the small signed types in an unsigned 32-bit field, so the cast restores
    // the sign: 255 becomes -1 as Int8 but stays 255 as UInt8. Larger numbers keep just their low
    // bits: 300 becomes 44 in either 8-bit type.
    case proto::Int8: return static_cast<std::int8_t>(iv());
    case proto::Int16: return static_cast<std::int16_t>(iv());
    case proto::Int32: return static_cast<std::int32_t>(iv());
    case proto::Int64: return static_cast<std::int64_t>(lv());
    case proto::UInt8: return static_cast<std::uint8_t>(iv());
    case proto::UInt16: return static_cast<std::uint16_t>(iv());
    case proto::UInt32: return static_cast<std::uint32_t>(iv());
    case proto::UInt64: return static_cast<std::uint64_t>(lv());
    case proto::Float: return m.value_case() == M::kFloatValue ? m.float_value() : 0.0f;
    case proto::Double: return m.value_case() == M::kDoubleValue ? m.double_value() : 0.0;
    case proto::Boolean: return m.value_case() == M::kBooleanValue && m.boolean_value();
    case proto::String: return m.value_case() == M::kStringValue ? m.string_value() : std::string();
    case proto::Bytes: return Bytes{m.value_case() == M::kBytesValue ? m.bytes_value() : std::string()};
    default: return Value{};
  }
}

// Gives the type name for the debug line in ncmd; a datatype that is not listed gives an empty
// text.
const char* typeNameOf(std::uint32_t datatype) {
  switch (datatype) {
    case proto::Int8: return "int8";
    case proto::Int16: return "int16";
    case proto::Int32: return "int32";
    case proto::Int64: return "int64";
    case proto::UInt8: return "uint8";
    case proto::UInt16: return "uint16";
    case proto::UInt32: return "uint32";
    case proto::UInt64: return "uint64";
    case proto::Float: return "float";
    case proto::Double: return "double";
    case proto::Boolean: return "boolean";
    case proto::String: return "string";
    case proto::Bytes: return "bytearray";
    default: return "";
  }
}

}  // namespace

// Serves callers strictly in order of arrival by ticket. With ticket 0 holding the lock, a second
// caller draws 1 and a third draws 2, and each waits until serving_ reaches its number. A sender
// loop that unlocks and at once locks again therefore queues behind a connectHandle that is
// already waiting to send the NBIRTH.
void FairLock::lock() {
  std::unique_lock lk(mu_);
  std::uint64_t ticket = next_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
  std::lock_guard lk(mu_);
  ++serving_;
  // Every waiter has to be woken, because each waits for a different ticket; waking a single one
  // could pick a thread whose turn has not come and leave the right one asleep.
  cv_.notify_all();
}

Service::Service(Options o) : o_(std::move(o)), state_(o_.state), log_(logging::NewWithField("origin", "vyrg2")) {
  // The set of names is filled here and afterwards just the Metric objects behind the pointers
  // change, which is why lookups go without metricLock_ while reads and writes of a metric's
  // fields take it. If a name occurs twice, the later entry replaces the earlier one.
  for (auto& m : o_.metrics) metricsMap_[m.Name] = std::make_shared<Metric>(m);
  // Rebirth and Next Server check for room now but put their event after
  // their reply, so the reply goes out before the NDEATH.
  auto event = [this](int ev) {
    // Refuses with 400 when there is no connection or its control queue is full. Otherwise the
    // fourth field of the result carries the broker event, which ncmdHandler raises after it has
    // sent the reply.
    return [this, ev](const CommandIn&) -> CommandResult {
      if (!connection_ || !connection_->CtrlHasRoom()) {
        base::Status busy = base::fail(sparkplugb::ErrServiceBusy);
        return {400, errorJSON(sparkplugb::ErrServiceBusy), busy};
      }
      return {200, "{}", {}, ev};
    };
  };
  // The built-in commands are appended to the caller's list, so nbirth announces them too. ncmd
  // takes the first match, so a caller's command of the same name wins over the built-in one.
  o_.commands.push_back({"Node Control/Next Server", event(sparkplugb::NextBroker)});
  o_.commands.push_back({"Node Control/Rebirth", event(sparkplugb::SameBroker)});
  o_.commands.push_back({"Node Control/Remote Connect", [this](const CommandIn& in) { return remoteConnect(in); }});
}

Service::~Service() {
  Stop(base::Context());
  // Sessions outlive Stop; the service itself takes their children along.
  std::map<std::string, std::shared_ptr<RemoteConnect>> sessions;
  {
    // The map is copied under the lock and the sessions are closed without it, because close()
    // takes sessionsMu_ itself and would deadlock.
    std::lock_guard lk(sessionsMu_);
    sessions = remoteConnects_;
  }
  // Each call returns after the child has been reaped. It also moves the session from
  // remoteConnects_ to ended_, which is why ended_ is collected afterwards.
  for (auto& [token, rc] : sessions) (void)rc->close();
  std::vector<std::shared_ptr<RemoteConnect>> ended;
  {
    std::lock_guard lk(sessionsMu_);
    ended.swap(ended_);
  }
  // Sessions also held by the local map are joined when that map goes out of scope, still before
  // the service's members are destroyed, which the watchers use until their end.
  ended.clear();  // joins their watchers
}

// ---- remote-connect sessions ----

namespace {

// 1-128 of letters, digits, "-", "_" and "."; not "." or "..".
bool validToken(const std::string& t) {
  // The token becomes part of a file name under the sessions folder, so neither a path separator
  // nor a directory name may pass.
  if (t.empty() || t.size() > 128 || t == "." || t == "..") return false;
  // The unsigned type matters: std::isalnum is undefined for the negative values that a plain char
  // can hold for bytes above 127.
  for (unsigned char c : t)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Accepts integer alternatives of any width but neither bool, floating point nor text. An unsigned
// 64-bit value above the signed range turns negative, for example 2^64-1 into -1, and
// getServicePort then refuses it as a port.
std::optional<std::int64_t> integerOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return static_cast<std::int64_t>(x);
        else return std::nullopt;
      },
      v);
}

}  // namespace

std::string Service::sessionsDir() const { return (fs::path(o_.dataDir) / "remote").string(); }

bool Service::HasSession(const std::string& token) {
  std::lock_guard lk(sessionsMu_);
  return remoteConnects_.contains(token);
}

void Service::sessionEvent(const char* tagName) {
  Event e;
  e.srcName = "Operation";
  e.tagName = tagName;
  e.dataValue = std::string();
  // Event times are in microseconds, so the millisecond clock is multiplied by 1000; SendEvent
  // divides again for the metric's own timestamp.
  e.ts = static_cast<std::uint64_t>(nowMs()) * 1000u;
  e.eventSeverity = "Info";
  (void)SendEvent(e);
}

// Looks up in the managed metrics whether a local service is enabled and on which port it listens.
// Returns the reply code, the port and the status; with code 400 the port is 0 and the status
// holds the reason.
std::tuple<int, std::int64_t, base::Status> Service::getServicePort(const std::string& service) {
  const char *enable, *port, *name;
  // Both names lead to the same listener, so "http" is answered with the HTTPS port as well.
  if (service == "http" || service == "https") {
    enable = "services/httpserver/httpsEnable";
    port = "services/httpserver/httpsPort";
    name = "httpserver";
  } else if (service == "ssh") {
    enable = "services/sshserver/enable";
    port = "services/sshserver/port";
    name = "sshserver";
  } else {
    return {400, 0, base::fail(base::sprintf("invalid service name:%s", service))};
  }
  auto on = GetMetric(enable);
  // A missing metric and one whose value is not a bool are both treated as switched off.
  const bool* b = on ? std::get_if<bool>(&on->Value) : nullptr;
  if (!b || !*b) return {400, 0, base::fail(base::sprintf("%s is disable", name))};
  auto p = GetMetric(port);
  auto n = p ? integerOf(p->Value) : std::nullopt;
  if (!n) return {400, 0, base::fail(base::sprintf("%s port is not set", name))};
  if (*n < 0) return {400, 0, base::fail(base::sprintf("%s port is invalid, port:%d", name, *n))};
  return {200, *n, {}};
}

// Builds the session list from the configuration files on disk and not from remoteConnects_, so a
// session is listed from the moment its file is written until close() removes it. A missing folder
// sets ec, the loop does not run, and the list is "[]".
std::vector<Metric> Service::getRemoteSessionMetrics() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(sessionsDir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory iteration has no defined order; sorting makes the published text the same for the
  // same set of files.
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    // For "abc_ssh.json" the suffix is cut off first, then the first "_" at index 3 splits it into
    // token "abc" and service "ssh". A name without "_" is not a session file and is skipped.
    for (auto at = name.find(".json"); at != std::string::npos; at = name.find(".json")) name.erase(at, 5);
    auto cut = name.find('_');
    if (cut == std::string::npos) continue;
    auto rest = name.substr(cut + 1);
    std::string service = rest.substr(0, rest.find('_'));
    nlohmann::ordered_json s;
    s["enable"] = true;
    s["type"] = "MQTT";
    s["service"] = service;
    s["token"] = name.substr(0, cut);
    s["maxConnectionTime"] = 3600;
    list.push_back(s);
  }
  return {Metric{"remoteConnect/sessions", "string", list.dump(), static_cast<std::uint64_t>(nowMs()), nullptr}};
}

// Frees sessions whose watcher has finished. They are moved out under the lock and destroyed after
// it is released, because destruction joins a thread and sessionsMu_ is also needed by closing
// sessions.
void Service::reapSessions() {
  std::vector<std::shared_ptr<RemoteConnect>> done;
  {
    std::lock_guard lk(sessionsMu_);
    // The sessions still being watched are gathered at the front and stay; the tail from "it" on
    // holds the finished ones.
    auto it = std::partition(ended_.begin(), ended_.end(), [](const auto& rc) { return !rc->watchEnded(); });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(ended_.end()));
    ended_.erase(it, ended_.end());
  }
  done.clear();  // joins their watchers, which have ended
}

// Opens or closes the tunnel named by the token in the command's data: a true command value opens,
// anything else closes. The service is needed just for opening, since a session to be closed is
// found by its token alone.
CommandResult Service::remoteConnect(const CommandIn& in) {
  reapSessions();
  auto data = base::parseJson(in.Data);
  // Members that are not strings are taken as their JSON text, so a token sent as the number 12
  // becomes "12". Data that is not an object gives empty texts, which the token check then
  // refuses.
  auto text = [&](const char* k) -> std::string {
    if (!data.is_object() || !data.contains(k)) return "";
    return data[k].is_string() ? data[k].get<std::string>() : data[k].dump();
  };
  std::string token = text("token"), service = text("service");
  const bool* open = std::get_if<bool>(&in.Value);
  bool opening = open && *open;
  if (!validToken(token) || (opening && service.empty())) {
    base::Status err = base::fail("invalid request input");
    return {400, "invalid request input", err};
  }
  // Publishes the current session list when the function returns, whichever return is taken after
  // the input check. The destructor runs last, so the list already shows the file written or
  // removed by this command.
  struct SendList {
    Service* s;
    ~SendList() { (void)s->SendMetrics(s->getRemoteSessionMetrics()); }
  } sendList{this};
  if (opening) {
    {
      std::lock_guard lk(sessionsMu_);
      if (auto it = remoteConnects_.find(token); it != remoteConnects_.end()) {
        // Repeating an open request for the same token and service succeeds without a second
        // tunnel; the same token with another service is a conflict.
        if (it->second->service() == service) return {200, "connection has been established", {}};
        base::Status err = base::fail("token is in use by another session");
        return {400, err.error().message(), err};
      }
      if (remoteConnects_.size() >= kMaxRemoteSessions) {
        base::Status err =
            base::fail(base::sprintf("too many remote connect sessions: %d open, at most %d", remoteConnects_.size(),
                                     kMaxRemoteSessions));
        return {400, err.error().message(), err};
      }
    }
    auto [code, port, err] = getServicePort(service);
    if (!err) return {code, err.error().message(), err};
    // The session goes through the broker the command came from.
    const std::int64_t current = connection_ ? connection_->GetCurrentBrokerIdx() : 0;
    // Broker IDs start at 1, so an index of 0, as used without a connection, matches none and
    // falls back to the first broker. That front() is valid because Start puts the registration's
    // broker in the list.
    auto found = std::find_if(conf_.BrokerList.begin(), conf_.BrokerList.end(),
                              [&](const auto& e) { return e.ID == current; });
    const auto& b = found != conf_.BrokerList.end() ? *found : conf_.BrokerList.front();
    // Despite its name this is a prefix for file names, ending in certName; the three names
    // appended below must match those that Start writes.
    std::string certDir = (fs::path(o_.dataDir) / "certs").string() + "/" + o_.certName;
    nlohmann::ordered_json j;
    j["server"] = b.Server + ":" + std::to_string(b.Port);
    j["group"] = kGroupID;
    j["device"] = o_.in.DeviceID;
    j["token"] = token;
    j["certificateOverTLS"] = true;
    j["insecureSkipVerify"] = false;  // the tunnel checks the broker against the delivered CA
    j["certificate"] = {{"rootCaCertFile", certDir + "device_ca.crt"},
                        {"caCertFile", certDir + "device.crt"},
                        {"caPkFile", certDir + "device.key"}};
    // The tunnel forwards to the loopback address, so it reaches the service on this device
    // through the port found in its metrics.
    j["forwardAddr"] = "127.0.0.1:" + std::to_string(port);
    j["limitConnectionTimeMins"] = 60;
    j["limitConnectionIdleTimeMins"] = 10;
    j["retryInterval"] = 30;
    // The form token_service.json is what getRemoteSessionMetrics takes apart again; change both
    // together.
    std::string path = sessionsDir() + "/" + token + "_" + service + ".json";
    auto rc = std::make_shared<RemoteConnect>(token, service, path, this);
    log_.Infof("remote connect conf: %s", path);
    std::error_code ec;
    fs::create_directories(sessionsDir(), ec);
    // The folder and the file are for the owner alone, since the file holds the session token and
    // the path of the private key.
    fs::permissions(sessionsDir(), fs::perms(0700), ec);
    if (ec) log_.Errorf("failed to create remote tunnel conf dir:%s, err:%s", sessionsDir(), ec.message());
    if (auto ok = util::WriteFile(path, j.dump(1, '\t'), 0600); !ok)
      log_.Errorf("failed to write remote tunnel conf:%s, err:%s", path, ok.error());
    {
      std::lock_guard lk(sessionsMu_);
      // The session has to be in the map before its watcher starts. A child that ends at once
      // makes the watcher call close(), which looks the session up there to move it to ended_.
      remoteConnects_[token] = rc;
    }
    rc->start();
    log_.Infof("remote tunnel:%s started", token);
    return {200, "connection has been established", {}};
  }
  std::shared_ptr<RemoteConnect> rc;
  {
    std::lock_guard lk(sessionsMu_);
    if (auto it = remoteConnects_.find(token); it != remoteConnects_.end()) rc = it->second;
  }
  // Closing an unknown session is answered with 200, since the wanted state is already reached,
  // while the failed status makes ncmdHandler log it.
  if (!rc) return {200, "connection not exist(maybe closed)", base::fail("connection not exist")};
  if (auto ok = rc->close(); !ok) return {400, ok.error().message(), ok};
  return {200, "connection has been closed", {}};
}

RemoteConnect::~RemoteConnect() = default;  // joins the watcher

void RemoteConnect::start() {
  watcher_ = std::jthread([this] { watch(); });
}

// Body of the watcher thread: starts the tunnel program, waits for it to end and cleans up. If the
// child ended by itself the watcher closes the session; if close() was called from outside, the
// removal is already done there.
void RemoteConnect::watch() {
  svc_->sessionEvent("remote access connect");
  auto pid = proc::Spawn({seam::program("/usr/bin/hoptunnel"), "device", "--conf", conf_});
  proc::ExitState st;
  if (pid) {
    pid_ = *pid;
    st = proc::WaitState(*pid);
  }
  bool closedByUs;
  {
    // Announces the end of the child to a close() waiting in another thread. This also happens
    // when the spawn failed, as that close() would otherwise wait forever.
    std::lock_guard lk(reapMu_);
    reaped_ = true;
    reapCv_.notify_all();
  }
  {
    std::lock_guard lk(locker_);
    closedByUs = closed_;
  }
  // The failure event is sent just for a child that was started and ended badly on its own; after
  // a requested close the kill itself makes the exit state bad.
  if (!closedByUs && pid && !st.ok()) {
    svc_->log_.Infof("remote connection closed: %s", st.Text());
    svc_->sessionEvent("remote access established failed");
  }
  if (!closedByUs) (void)close(true);
  svc_->log_.Error("remote connection closed");
  (void)svc_->SendMetrics(svc_->getRemoteSessionMetrics());
  // Has to stay the last step: reapSessions takes this flag to mean that joining the thread will
  // not block.
  watchEnded_ = true;
}

// Ends the session once; a second call finds closed_ set and returns success at once. Locks are
// taken in the order locker_, then sessionsMu_, so callers must not hold sessionsMu_ when they
// call.
base::Status RemoteConnect::close(bool fromWatcher) {
  {
    std::lock_guard lk(locker_);
    if (closed_) return {};
    svc_->log_.Infof("remote connection close: %s", token_);
    {
      // The service keeps the closed session until it ends itself, so the
      // watcher's task is joined by its owner.
      std::lock_guard lk2(svc_->sessionsMu_);
      // The pointer comparison keeps this session from removing a newer one opened under the same
      // token. Moving it to ended_ keeps the object alive while its own watcher is running, for a
      // thread cannot join itself.
      if (auto it = svc_->remoteConnects_.find(token_); it != svc_->remoteConnects_.end() && it->second.get() == this) {
        svc_->ended_.push_back(it->second);
        svc_->remoteConnects_.erase(it);
      }
    }
    std::error_code ec;
    fs::remove(conf_, ec);
    // The test for a positive number is needed because kill() with 0 or a negative number signals
    // whole process groups.
    if (pid_t p = pid_.load(); p > 0) ::kill(p, SIGKILL);
    svc_->sessionEvent("remote access disconnected");
    closed_ = true;
  }
  if (!fromWatcher) {
    // Waits without locker_, which the watcher takes right after it sets reaped_. A call from the
    // watcher skips this wait, having reaped the child before.
    std::unique_lock lk(reapMu_);
    reapCv_.wait(lk, [&] { return reaped_; });
  }
  return {};
}

// Gives for kind "NCMD" the topic spBv1.0/group/NCMD/device, with the fixed group and the
// registered device ID.
std::string Service::Topic(const char* kind) const {
  return base::sprintf("spBv1.0/%s/%s/%s", kGroupID, kind, o_.in.DeviceID);
}

std::string Service::errorMessage() const {
  std::lock_guard lk(errMu_);
  return errorMessage_;
}
void Service::setErrorMessage(std::string m) {
  std::lock_guard lk(errMu_);
  errorMessage_ = std::move(m);
}

// Runs f on a thread of its own and keeps it in tasks_ so that Stop can join it. Each call also
// clears out earlier tasks that have ended, so the list does not grow with every reconnect.
void Service::spawn(std::function<void()> f) {
  std::list<Task> done;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The successor is taken before the splice, which relinks the node into the other list;
      // stepping on from it afterwards would walk through done.
      auto next = std::next(it);
      if (it->ended->load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::jthread([f = std::move(f), ended] {
                            f();
                            ended->store(true);
                          }),
                          ended});
  }
  done.clear();  // joins handlings that have ended: at once
}

// Writes the certificates, builds the broker list and starts the connection and both sender tasks.
// lock_ is held throughout, so a connection callback that wants to start a connectHandle waits
// until the service is marked as started.
base::Status Service::Start() {
  lock_.acquire();
  auto [ctx, cancel] = base::WithCancel(o_.ctx);
  ctx_ = ctx;
  cancel_ = cancel;
  msgQueue_ = std::make_unique<queue::DropQueue<proto::Message>>(kQueueCapacity);
  msgQueueNonBlocking_ = std::make_unique<queue::DropQueue<proto::Message>>(kQueueCapacity);

  std::string certDir = (fs::path(o_.dataDir) / "certs").string();
  std::error_code ec;
  fs::create_directories(certDir, ec);
  if (ec) log_.Errorf("create cert dir failed, err:%v", ec.message());
  // The private key is readable by its owner alone. A failed write is just logged, as the broker
  // connection takes these texts from memory; the tunnel program is what reads the files.
  for (auto [name, text, mode, what] :
       {std::tuple{"device.key", &o_.in.PrivKey, mode_t(0600), "save key failed, err:%v"},
        std::tuple{"device.crt", &o_.in.Cert, mode_t(0644), "save certName failed, err:%v"},
        std::tuple{"device_ca.crt", &o_.in.CA, mode_t(0644), "save ca failed, err:%v"}}) {
    if (auto ok = util::WriteFile(certDir + "/" + o_.certName + name, *text, mode); !ok) log_.Errorf(what, ok.error());
  }

  conf_.NodeID = o_.in.DeviceID;
  conf_.GroupID = kGroupID;
  conf_.PrimaryAppID = kPrimaryAppID;
  conf_.HandshakeTimeout = 10;
  conf_.RetryInterval = 60;
  conf_.RetryTimes = 3;
  // The registration's broker first, then its backups, in fail-over order.
  conf_.BrokerList.clear();
  auto add = [&](const std::string& host, int port, const std::string& cert, const std::string& key,
                 const std::string& ca) {
    sparkplugb::BrokerConfiguration b;
    // Numbers the brokers from 1 in list order: the registration's broker gets 1, its first backup
    // 2. remoteConnect finds the current broker by this ID.
    b.ID = static_cast<std::int64_t>(conf_.BrokerList.size()) + 1;
    b.Server = host;
    b.Port = port;
    b.KeepAliveSec = 60;
    b.CertificateOverTLS = true;
    b.ClientID = o_.in.DeviceID;
    b.Certificate = cert;
    b.PrivateKey = key;
    b.CA = ca;
    b.TLSVersion = "1.2";
    b.InsecureSkipVerify = false;  // the broker is always checked against the CA of the registration
    conf_.BrokerList.push_back(std::move(b));
  };
  add(o_.in.Host, o_.in.Port, o_.in.Cert, o_.in.PrivKey, o_.in.CA);
  for (const auto& b : o_.in.Backups) add(b.Host, b.Port, b.Cert, b.PrivKey, b.CA);

  util::Jobs jobs;
  // The connection comes first because both sender tasks use connection_ through send().
  jobs.Steps = {{"start connection service", [this] { connStart(); return base::Status{}; }},
                {"start output handle blocking",
                 [this] {
                   senderB_ = std::jthread([this, c = ctx_] { senderBlocking(c); });
                   return base::Status{};
                 }},
                {"start output handle non-blocking", [this] {
                   senderNB_ = std::jthread([this, c = ctx_] { senderNonBlocking(c); });
                   return base::Status{};
                 }}};
  jobs.Run(log_, true);
  // Pairs with the acquire load in push(): a caller that sees true also sees the queues and the
  // context set up above.
  started_.store(true, std::memory_order_release);
  lock_.release();
  return {};
}

void Service::connStart() {
  connection_ = std::make_shared<sparkplugb::Connection>(conf_, o_.resetAgent, "sparkplug-1");
  // The callbacks are set before the connection starts, so that its first status change already
  // finds them.
  connection_->SetNDeathFunc([this] { return ndeath(); });
  connection_->SetOnStatusChangeCallback([this](int code) { onConnection(code); });
  connection_->SetRenewNdeathInfoFunc([this] { return ndeathInfo(); });
  connection_->Start();
}

std::pair<std::string, spb::Payload> Service::ndeathInfo() {
  // Takes a new birth/death number for each will message. With bdseq_ at 4 the will gets 5, and
  // nbirth and ndeath then read the same 5 without raising it, which lets the host match a death
  // to its birth.
  std::uint64_t next = ++bdseq_;
  return {Topic("NDEATH"), proto::NDeathPayload(proto::CurrentTimestamp(), next)};
}

void Service::onConnection(int code) {
  if (code == sparkplugb::Connecting) {
    state_->SetStatus(State::Connecting);
    return;
  }
  // With a primary application configured, a broker connection alone is not enough: the birth
  // waits until that application's STATE message says it is online.
  if (code == sparkplugb::Connected && !conf_.PrimaryAppID.empty()) {
    std::string topic = "spBv1.0/STATE/" + conf_.PrimaryAppID;
    connection_->Unsubscribe(topic);
    // A fresh one-slot queue for each connection, so a signal left from an earlier one cannot
    // satisfy this wait. It is installed before the subscription, since the state message may
    // arrive at once.
    auto signal = std::make_shared<queue::Queue<bool>>(1);
    {
      std::lock_guard lk(appMu_);
      appStateC_ = signal;
    }
    connection_->Subscribe(topic, [this](const std::string&, const std::string& payload) { appStateCallback(payload); });
    auto [wait, done] = base::WithTimeout(ctx_, seam::scaled(3s));
    bool arrived = signal->Pop(wait).has_value();
    done();
    // Arrival is all that counts here; appStateCallback acts on whether the state was online or
    // offline.
    if (arrived) {
      log_.Debug("app host state arrived");
      return;
    }
    // The wait also ends when Stop cancels the context, and that must not be taken for a missing
    // host and start a fail-over.
    if (ctx_.done()) return;
    log_.Error("waiting app host state timeout");
    connection_->Unsubscribe(topic);
    setErrorMessage("host app state is not exist");
    // Taken here and released at the end of connectHandle on the spawned thread, so connect
    // handlings run one after the other. Each spawn of connectHandle needs exactly one acquire
    // before it.
    lock_.acquire();
    spawn([this] { connectHandle(sparkplugb::Disconnected); });
    (void)connection_->Ctrl(sparkplugb::NextBrokerLater);
    return;
  }
  // Keeps a more precise reason set earlier, such as "host app state is offline"; connectHandle
  // clears the text on the next successful connect.
  if (errorMessage().empty()) setErrorMessage("connection timeout");
  lock_.acquire();
  spawn([this, code] { connectHandle(code); });
}

void Service::appStateCallback(const std::string& payload) {
  log_.Infof("[primary app callback], State =  %s", payload);
  std::shared_ptr<queue::Queue<bool>> signal;
  {
    std::lock_guard lk(appMu_);
    signal = appStateC_;
  }
  // Signals before the payload is judged, so that onConnection stops waiting for an offline host
  // too. On later state changes nobody empties the slot, which is why a full queue is just a
  // warning.
  if (!signal || !signal->Pushv2(true)) log_.Warn("host app state channel fill");
  if (online(payload)) {
    lock_.acquire();
    spawn([this] { connectHandle(sparkplugb::Connected); });
  } else {
    setErrorMessage("host app state is offline");
    (void)connection_->Ctrl(sparkplugb::NextBrokerLater);
  }
}

void Service::connectHandle(int code) {
  if (code == sparkplugb::Connected) {
    // Held until the NBIRTH is out and the command topic is subscribed, so that neither sender
    // task can publish data ahead of the birth.
    nbirthLock_.lock();
    setErrorMessage("");
    // Set before nbirth(), because send() refuses to publish while this is false.
    connected_ = true;
    nbirth();
    connection_->Subscribe(Topic("NCMD"), [this](const std::string&, const std::string& p) { ncmdHandler(p); });
    if (auto url = connection_->GetBrokerInfo()) log_.Infof("[event] Sparkplug MQTT Broker:%s connected.", *url);
    state_->SetStatus(State::Connected);
    nbirthLock_.unlock();
  } else {
    if (auto url = connection_->GetBrokerInfo()) log_.Warnf("[event] Sparkplug MQTT Broker:%s disconnected.", *url);
    connected_ = false;
    if (auto e = errorMessage(); !e.empty()) log_.Debugf("connect failure: %s", e);
    state_->SetStatus(State::Disconnected);
  }
  lock_.release();
  log_.Info("connectHandle completed");
}

// Publishes the birth message: every command as a boolean metric, then every managed metric with
// its current value. The caller must hold nbirthLock_ and have set connected_.
void Service::nbirth() {
  nearNbirth_ = true;
  nbirthTimeMs_ = nowMs();
  auto payload = proto::NBirthPayload(conf_.UUID, proto::CurrentTimestamp(), bdseq_.load());
  for (const auto& c : o_.commands) *payload.add_metrics() = ncmdResponse(c.Name, false, "", 0, "").metrics(0);
  if (metricsHandler_) {
    log_.Debug("update metrics by callback");
    // The handler runs without metricLock_ held, so it may itself call GetMetric. Metrics it
    // returns under a name that is not managed are ignored.
    for (auto& m : metricsHandler_()) {
      auto it = metricsMap_.find(m.Name);
      if (it == metricsMap_.end()) continue;
      std::lock_guard lk(metricLock_);
      it->second->Value = m.Value;
      it->second->Func = m.Func;
    }
  }
  for (const auto& [name, m] : metricsMap_) {
    std::lock_guard lk(metricLock_);
    *payload.add_metrics() = metric::sparkplugb::FormMetric(m->Name, m->Type, m->Value, m->Timestamp);
  }
  proto::Message msg;
  msg.Nbirth = true;
  msg.Topic = Topic("NBIRTH");
  msg.Created = nowMs();
  msg.Payload = std::move(payload);
  msg.Data = proto::MessageData{msg.Topic, "", 0, msg.Created, ""};
  if (auto ok = send(msg); !ok)
    log_.Error(ok.error().message());
  else if (auto url = connection_->GetBrokerInfo())
    log_.Infof("[event] Send NBIRTH to MQTT Broker:%s", *url);
}

// Publishes the death message straight through the connection and not through send(). That lets it
// work during Stop, when the context is already cancelled and send() would refuse.
base::Status Service::ndeath() {
  if (!connected_) {
    log_.Info("skip NDEATH publish, connection disconnect");
    return {};
  }
  proto::Message m;
  m.Topic = Topic("NDEATH");
  m.Created = nowMs();
  m.Payload = proto::NDeathPayload(proto::CurrentTimestamp(), bdseq_.load());
  std::string raw;
  m.Payload.SerializeToString(&raw);
  m.Data = proto::MessageData{m.Topic, "", 0, m.Created, raw};
  if (auto ok = connection_->Send(m); !ok) {
    log_.Errorf("NDEATH publish failed, err: %v", ok.error());
    return ok;
  }
  return {};
}

namespace {

// The payload as JSON text for the debug log (field names as in the schema).
std::string payloadText(const spb::Payload& p) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(p, &out, opts).ok()) return p.ShortDebugString();
  return out;
}

}  // namespace

// The one path by which births, queued data and broker-event replies reach the connection.
// sendLock_ keeps the order of numbers equal to the order of publishing.
base::Status Service::send(proto::Message& m) {
  if (ctx_.done()) return base::fail(ctx_.errText());
  std::lock_guard lk(sendLock_);
  if (nearNbirth_) {
    // For 60 s, before scaling, after a birth, messages without metrics are refused, except for
    // DDEATH topics. The call that finds the time over clears the flag but is still checked
    // itself; the next one is not.
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(60s)).count();
    if (nbirthTimeMs_.load() + window < nowMs()) nearNbirth_ = false;
    if (m.Topic.find("/DDEATH/") == std::string::npos && m.Payload.metrics_size() == 0)
      return base::fail(base::sprintf("skip send to topic:%s because metrics is null", m.Topic));
  }
  auto seq = *seq_.Next(m.Nbirth);
  m.Payload.set_seq(seq);
  m.Payload.set_timestamp(proto::CurrentTimestamp());
  if (!m.Data) m.Data = proto::MessageData{m.Topic, "", 0, m.Created, ""};
  // Serialised after the sequence number and timestamp are set, as the raw bytes must contain
  // both. A retried message comes through here again and gets new ones.
  m.Payload.SerializeToString(&m.Data->Raw);
  m.Data->MessageID = static_cast<std::int64_t>(seq);
  if (!connected_)
    return base::fail(base::sprintf("[message] skip MID:%d send to topic:%s because connection is disconnected", seq,
                                    m.Topic));
  if (auto ok = connection_->Send(m); !ok) {
    ctx_.wait_for(seam::scaled(100ms));
    return base::fail(base::sprintf("[message] MID:%d, Topic:%s, publish failed, err: %v", seq, m.Topic, ok.error()));
  }
  log_.Debugf("[message] MID:%d, Topic:%s, publish success", seq, m.Topic);
  // Checks the level first, so the costly conversion to JSON is skipped when debug logging is off.
  if (log_.Enabled(base::Level::Debug)) log_.Debug("    Payload: " + payloadText(m.Payload));
  return {};
}

void Service::push(proto::Message m, bool blocking) {
  // Before Start and after Stop the message is dropped silently. Send() reports success all the
  // same, so its status says nothing about delivery.
  if (!started_.load(std::memory_order_acquire) || ctx_.done() || !msgQueue_) return;
  (blocking ? msgQueue_ : msgQueueNonBlocking_)->Push(std::move(m));
}

base::Status Service::Send(bool nbirth, const std::string& topic, spb::Payload payload, bool blocking) {
  proto::Message m;
  m.Nbirth = nbirth;
  m.Topic = topic;
  m.Created = nowMs();
  m.Payload = std::move(payload);
  push(std::move(m), blocking);
  return {};
}

// Delivers its queue with retries: the message stays at the head while it is being sent and is
// removed just after success. After a failure it is tried again following a 10 s pause, before
// scaling.
void Service::senderBlocking(base::Context ctx) {
  while (!ctx.done()) {
    msgQueue_->Wait(ctx);
    auto m = msgQueue_->Top();
    // The wait can end without a message, for example on cancellation; the loop condition then
    // decides whether to go on.
    if (!m) continue;
    m->Data = proto::MessageData{m->Topic, "", 0, m->Created, ""};
    nbirthLock_.lock();
    auto ok = send(*m);
    if (!ok) {
      log_.Error(ok.error().message());
      ctx.wait_for(seam::scaled(10s));
    } else {
      (void)msgQueue_->PopCtx(ctx);
    }
    nbirthLock_.unlock();
  }
}

// Takes each message off the queue before sending, so one that fails is logged and lost, unlike in
// senderBlocking. Used for metrics and command replies.
void Service::senderNonBlocking(base::Context ctx) {
  while (auto m = msgQueueNonBlocking_->PopCtx(ctx)) {
    m->Data = proto::MessageData{m->Topic, "", 0, m->Created, ""};
    nbirthLock_.lock();
    if (auto ok = send(*m); !ok) log_.Error(ok.error().message());
    nbirthLock_.unlock();
  }
}

base::Status Service::SendMetrics(const std::vector<Metric>& metrics) {
  auto payload = proto::Payload(std::nullopt, 0);
  for (const auto& m : metrics) {
    *payload.add_metrics() = metric::sparkplugb::FormMetric(m.Name, m.Type, m.Value, m.Timestamp);
    // Keeps the stored copy in step, so GetMetric and the next NBIRTH give the value just
    // reported. Metrics that are not managed are sent but not stored.
    if (auto it = metricsMap_.find(m.Name); it != metricsMap_.end()) {
      std::lock_guard lk(metricLock_);
      it->second->Value = m.Value;
      it->second->Timestamp = m.Timestamp;
    }
  }
  return Send(false, proto::NdataTopic(kGroupID, o_.in.DeviceID), std::move(payload), false);
}

// Packs the event as JSON text into one string metric and queues it as blocking, so it is retried
// until it has been sent.
base::Status Service::SendEvent(const Event& e) {
  nlohmann::ordered_json j;
  j["prvdName"] = e.prvdName;
  j["srcName"] = e.srcName;
  j["tagName"] = e.tagName;
  j["dataValue"] = nullptr;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) j["dataValue"] = nullptr;
        else if constexpr (std::is_same_v<T, Bytes>) j["dataValue"] = v.data;
        else j["dataValue"] = v;
      },
      e.dataValue);
  j["ts"] = e.ts;
  j["dataType"] = e.dataType;
  if (!e.eventSeverity.empty()) j["eventSeverity"] = e.eventSeverity;
  if (!e.eventUser.empty()) j["eventUser"] = e.eventUser;
  // Bytes that are not UTF-8 are replaced (U+FFFD), as everywhere else a
  // text from outside is written as JSON; a strict dump would throw here.
  std::string text;
  for (char c : j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {
    if (c == '<') text += "\\u003c";
    else if (c == '>') text += "\\u003e";
    else if (c == '&') text += "\\u0026";
    else text += c;
  }
  auto payload = proto::Payload(std::nullopt, 0);
  *payload.add_metrics() = metric::sparkplugb::FormMetric("telemetry/events", "string", text, e.ts / 1000);
  return Send(false, proto::NdataTopic(kGroupID, o_.in.DeviceID), std::move(payload), true);
}

spb::Payload Service::ncmdResponse(const std::string& name, bool value, const std::string& taskID, int code,
                                   const std::string& text) {
  auto p = proto::Payload(std::nullopt, 0);
  auto* m = p.add_metrics();
  *m = proto::NewMetric(name, proto::Boolean, false, false, false, 0);
  m->set_boolean_value(value);
  auto* props = m->mutable_properties();
  // Keys and values are two parallel lists matched by index, so each key must be added together
  // with its value.
  auto add = [&](const char* key, std::uint32_t type) {
    props->add_keys(key);
    auto* v = props->add_values();
    v->set_type(type);
    return v;
  };
  // The field is unsigned and holds the bits of a signed number: -1 travels as 4294967295. The
  // outcome of a command is in this code, while "status" is a constant text.
  add("code", proto::Int32)->set_int_value(static_cast<std::uint32_t>(code));
  add("status", proto::String)->set_string_value("success");
  add("taskId", proto::String)->set_string_value(taskID);
  add("data", proto::String)->set_string_value(text);
  return p;
}

base::Status Service::SendCommandStatus(const std::string& name, const std::string& taskID, std::int64_t code,
                                        const Value& value, const std::string& data) {
  const auto* b = std::get_if<bool>(&value);
  return Send(false, proto::NdataTopic(kGroupID, o_.in.DeviceID),
              ncmdResponse(name, b && *b, taskID, static_cast<int>(code), data), false);
}

namespace {

// The names as one text for a log line: at most about 1 KiB, then
// "... (n names)".
std::string namesText(const std::vector<std::string>& names) {
  constexpr std::size_t kMax = 1024;
  std::string out;
  for (const auto& n : names) {
    // Stops before the name that would exceed the limit: with 1000 bytes collected, a name of 30
    // bytes is left out. The number given counts all names, not just those left out.
    if (out.size() + n.size() > kMax) return out + "... (" + std::to_string(names.size()) + " names)";
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The payload for the command log line: whole when short, else its size
// and metric names.
std::string commandText(const spb::Payload& p, std::size_t bytes) {
  if (bytes <= 1024) return p.ShortDebugString();
  std::vector<std::string> names;
  for (const auto& m : p.metrics()) names.push_back(m.name());
  return base::sprintf("%d bytes, %d metrics: %s", bytes, p.metrics_size(), namesText(names));
}

}  // namespace

// Decodes a command payload, runs its metrics in order and answers them. The size is checked
// before parsing and the metric count before logging and running, so an oversized payload costs
// little.
void Service::ncmdHandler(const std::string& bytes) {
  if (!connected_) {
    log_.Warn("[node command callback], command skip, reason: waiting nbirth");
    return;
  }
  if (bytes.size() > kMaxCommandBytes) {
    log_.Errorf("[node command callback], command refused: %d bytes, at most %d", bytes.size(), kMaxCommandBytes);
    return;
  }
  spb::Payload p;
  if (!p.ParseFromString(bytes)) {
    log_.Error("[node command callback], command decode failed, err: invalid Sparkplug B payload");
    return;
  }
  if (p.metrics_size() > kMaxCommandMetrics) {
    log_.Errorf("[node command callback], command refused: %d metrics, at most %d", p.metrics_size(),
                kMaxCommandMetrics);
    return;
  }
  log_.Infof("[node command callback], Payload = %+v", commandText(p, bytes.size()));
  std::vector<std::string> unknown;
  // Logs all unknown names in a single line when the handler is left, including by the early
  // return in the loop.
  struct Unknown {
    Service* s;
    std::vector<std::string>& names;
    ~Unknown() {
      if (names.empty()) return;
      auto url = s->connection_ ? s->connection_->GetBrokerInfo() : std::nullopt;
      s->log_.Errorf("[event] Sparkplug MQTT Broker:%s sends %d unknown commands, failed due to [ncmd is not found]: %s",
                     url.value_or(""), names.size(), namesText(names));
    }
  } summary{this, unknown};
  for (const auto& m : p.metrics()) {
    std::string taskID;
    // The index stays below the length of both lists, since a sender may give more keys than
    // values.
    for (int i = 0; i < m.properties().keys_size() && i < m.properties().values_size(); ++i)
      if (m.properties().keys(i) == "taskId") {
        if (m.properties().values(i).has_string_value()) taskID = m.properties().values(i).string_value();
        break;
      }
    auto r = ncmd(m, unknown);
    if (!r.Err) {
      if (r.Code != 404) log_.Errorf("[node command callback], process command:%s failed err:%s", m.name(), r.Err.error());
    } else if (r.Code == 200 || r.Code == 204) {
      log_.Infof("[node command callback], process command:%s success", m.name());
      // Code 204 comes from a write to a managed metric: it gets no reply and ends the handling of
      // this payload.
      if (r.Code == 204) return;
    }
    auto reply = ncmdResponse(m.name(), m.has_boolean_value() && m.boolean_value(), taskID, r.Code, r.Text);
    if (r.BrokerEvent) {
      // Published (or refused) before the event drops the client.
      proto::Message msg;
      msg.Topic = proto::NdataTopic(kGroupID, o_.in.DeviceID);
      msg.Created = nowMs();
      msg.Payload = std::move(reply);
      // Calls send() directly, under the same lock as the sender tasks. A queued reply could still
      // be waiting when the event below takes the connection down.
      nbirthLock_.lock();
      if (auto ok = send(msg); !ok) log_.Error(ok.error().message());
      nbirthLock_.unlock();
      if (auto ok = connection_->Ctrl(r.BrokerEvent); !ok) log_.Errorf("broker event dropped: %v", ok.error());
      continue;
    }
    Send(false, proto::NdataTopic(kGroupID, o_.in.DeviceID), std::move(reply), false);
  }
}

// Looks for the name among the managed metrics first and then among the commands, so a metric
// hides a command of the same name.
CommandResult Service::ncmd(const spb::Payload::Metric& m, std::vector<std::string>& unknown) {
  const std::string& name = m.name();
  auto url = connection_ ? connection_->GetBrokerInfo() : std::nullopt;
  if (auto it = metricsMap_.find(name); it != metricsMap_.end()) {
    log_.Debugf("metric type:%s", typeNameOf(m.datatype()));
    Value v = writtenValue(m);
    log_.Debugf("metric value: %#v", ValueText(v));
    // The function is copied under the lock and called after its release, since it may use
    // GetMetric or SendMetrics, which take metricLock_ themselves.
    WriteFunc f;
    {
      std::lock_guard lk(metricLock_);
      f = it->second->Func;
    }
    if (f) {
      (void)f(v);
    } else {
      // A metric without a write function is read-only: the write is refused.
      base::Status err = base::fail(base::sprintf("metric %s is not writable", name));
      return {400, errorJSON(err.error().message()), err};
    }
    if (url) log_.Infof("[event] Sparkplug MQTT Broker:%s sends command:%s successfully.", *url, name);
    return {204, "success", {}};
  }
  for (const auto& c : o_.commands) {
    if (c.Name != name) continue;
    CommandIn in;
    // A value that is not boolean counts as false, which for "Node Control/Remote Connect" means
    // closing.
    in.Value = m.has_boolean_value() && m.boolean_value();
    in.Data = "{}";
    for (int i = 0; i < m.properties().keys_size() && i < m.properties().values_size(); ++i) {
      const auto& k = m.properties().keys(i);
      const auto& v = m.properties().values(i);
      // Without a "data" property the command gets "{}", and with one that is not text it gets an
      // empty string. If the key occurs twice the last one counts, while for "taskId" the first
      // non-empty text is kept.
      if (k == "data") in.Data = v.has_string_value() ? v.string_value() : "";
      if (k == "taskId" && in.TaskID.empty() && v.has_string_value()) in.TaskID = v.string_value();
    }
    auto r = c.Func(in);
    if (!r.Err) {
      if (url)
        log_.Errorf("[event] Sparkplug MQTT Broker:%s sends command:%s failed due to [%s].", *url, name, r.Err.error());
    } else if (url) {
      log_.Infof("[event] Sparkplug MQTT Broker:%s sends command:%s successfully.", *url, name);
    }
    return r;
  }
  base::Status err = base::fail(base::sprintf("ncmd:%s is not found", name));
  unknown.push_back(name);
  return {404, errorJSON(err.error().message()), err};
}

base::Result<Metric> Service::GetMetric(const std::string& name) {
  auto it = metricsMap_.find(name);
  if (it == metricsMap_.end()) return base::fail(base::sprintf("metric %s not found", name));
  std::lock_guard lk(metricLock_);
  // Returns a copy made under the lock, so the caller's metric does not change with later updates.
  return *it->second;
}

// Asks the connection for a SameBroker event, as the Rebirth command does, and ignores any other
// kind. Taking lock_ first lets a running connect handling finish.
void Service::ForceBirth(const std::string& kind, const std::string&) {
  lock_.acquire();
  if (kind == "sparkplugb:node" && connection_) (void)connection_->Ctrl(sparkplugb::SameBroker);
  lock_.release();
}

base::Status Service::Stop(const base::Context&) {
  // Makes a second caller wait for the first; it then finds started_ false and returns. The
  // destructor relies on this after an explicit Stop.
  std::lock_guard stopping(stopMu_);
  if (!started_.load(std::memory_order_acquire)) return {};
  // Cancelling first lets the sender loops and any wait in onConnection end, which the joins below
  // depend on.
  cancel_();
  util::Jobs jobs;
  jobs.Steps = {{"publish ndeath", [this] { return ndeath(); }},
                {"stop connection service", [this] { return connection_ ? connection_->Stop() : base::Status{}; }}};
  jobs.Run(log_, false);
  // Assigning an empty jthread joins the old one, so after these two lines no sender uses the
  // queues any more.
  senderB_ = {};
  senderNB_ = {};
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    // The list is moved out first, so that the threads are joined without holding tasksMu_.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins the connect handlings
  started_.store(false, std::memory_order_release);
  return {};
}

void Service::DeleteThing() {
  std::error_code ec;
  // This also removes the tunnel configurations under the data directory. Just the empty certs
  // folder is made again; the certificate files come back with the next Start.
  fs::remove_all(o_.dataDir, ec);
  fs::create_directories(fs::path(o_.dataDir) / "certs", ec);
  fs::permissions(fs::path(o_.dataDir) / "certs", fs::perms(0755), ec);
  log_.Info("thing deleted");
}

}  // namespace remoteagent::agent
