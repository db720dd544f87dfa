// Connection status of the service: the record, the audit events, the state
// stream's queue, and the set-up made on the first "connected" after a start
// (message groups, store-and-forward, the last software-update result) and
// the twin selection written at start.
#include <ctime>
#include <deque>
#include <random>
#include <thread>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/internal/znlog/znlog.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

using namespace std::chrono_literals;

// The state stream's queue: at most 10 texts; closed when a newer stream
// replaces it or its stream ends.
struct Vyr::EventQueue {
  // Guards the texts and the closed flag. One condition variable serves both sides, a writer
  // waiting for room and the stream waiting for text, which is why every change uses notify_all.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> texts;
  bool closed = false;

  // Waits for room up to `wait`. Returns false, with the text dropped, when the queue is still
  // full after that time or is closed, even if the close came during the wait.
  bool offer(std::string text, std::chrono::nanoseconds wait) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return closed || texts.size() < 10; }) || closed) return false;
    texts.push_back(std::move(text));
    cv.notify_all();
    return true;
  }
  // Closing stops new texts but keeps those already queued; the stream loop sends them before it
  // ends. A closed queue is never opened again.
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
};

namespace {

constexpr const char* kServerName = "Brenvo VYR Service";
constexpr const char* kOtaState = "/var/zentrel/tmp/.vyrclient_ota_state.json";

// A time in UTC in a strftime format.
std::string formatUTC(std::time_t t, const char* format) {
  // The buffer of 40 must hold the whole result, since strftime leaves the content undefined when
  // it does not fit. The longest format used here gives about 20 characters, so a longer one needs
  // a larger buffer.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "Jan  2, 2006 15:04:05" in UTC.
std::string statusTime(std::chrono::system_clock::time_point t) {
  return formatUTC(std::chrono::system_clock::to_time_t(t), "%b %e, %Y %H:%M:%S");
}

// "2006-01-02T15:04:05Z" of an RFC 3339 text; the zero time when it does not parse.
std::string isoSeconds(const std::string& rfc3339) {
  // Drops the fraction and moves the time to UTC. For "2006-01-02T15:04:05.123+02:00" the rest
  // ".123+02:00" is cut to "+02:00", the offset is 7200 seconds, and the result is
  // "2006-01-02T13:04:05Z".
  std::tm tm{};
  const char* end = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::time_t t = 0;
  bool ok = end != nullptr;
  if (ok) {
    std::string rest(end);
    if (!rest.empty() && rest[0] == '.') {
      std::size_t i = 1;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      rest = rest.substr(i);
    }
    long offset = 0;
    if (rest == "Z" || rest == "z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
      offset = (std::stol(rest.substr(1, 2)) * 3600 + std::stol(rest.substr(4, 2)) * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
      // A time without a zone, or with other text behind it, counts as not parsed.
      ok = false;
    }
    // timegm reads the fields as UTC, so a zone ahead of UTC has to be subtracted: the offset is
    // positive for "+" and negative for "-".
    t = timegm(&tm) - offset;
  }
  if (!ok) return "0001-01-01T00:00:00Z";
  return formatUTC(t, "%Y-%m-%dT%H:%M:%SZ");
}

std::string utcSeconds(std::chrono::system_clock::time_point t) {
  return formatUTC(std::chrono::system_clock::to_time_t(t), "%Y-%m-%dT%H:%M:%SZ");
}

// A jq filter. todateiso8601 takes seconds, hence the division of ts by 1000000.
const std::string kF1 =
    "{data:[{projectId:env.VYR_PROJECT_ID,deviceSn:env.VYR_DEVICE_SN,category:.srcName,createdAt:(.ts/1000000|"
    "todateiso8601),event:.tagName,message:.dataValue,username:.eventUser,severity:.eventSeverity}]}";

// Used by messageEnable when the daemon has no groups yet. $deviceid$ is still a placeholder here
// and is filled in after the dump. Empty objects are written as J::object() because a bare {}
// would become null.
nlohmann::ordered_json defaultGroups() {
  using J = nlohmann::ordered_json;
  J g1{{"outputTopic", "vyr/$deviceid$/sysmsg"},
       {"enable", true},
       {"tags", {{"events", {{"Maintenance", {"softwarePackageUpdate", "deviceReboot"}}}}}},
       {"sendOutThreshold", {{"mode", "immediately"}}},
       {"samplingMode", "allValues"},
       {"format", kF1}};
  J g2{{"outputTopic", "vyr/$deviceid$/d2cmsg"},
       {"enable", true},
       {"tags", {{"events", J::object()}}},
       {"sendOutThreshold",
        {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 300}}}}},
       {"samplingMode", "allValues"},
       {"format", "select(.eventSeverity!=\"info\")|" + kF1}};
  J g3{{"outputTopic", "vyr/$deviceid$/dashboard"},
       {"enable", false},
       {"tags", {{"system", {{"status", {"cpuUsage", "memoryUsage"}}}}, {"remote-ctrl", J::object()}}},
       {"properties", J::array({{{"key", "class"}, {"value", "dashboard"}}})},
       {"sendOutThreshold",
        {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 30}}}}},
       {"samplingMode", "allValues"},
       {"customSamplingRate", true},
       {"pollingInterval", 5}};
  return J::array({g1, g2, g3});
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. `from` must not be empty: it would match everywhere and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Builds the twin paths for the two known types; any other type gives an empty selection. The
// "vyr" section is the same for both.
devicedb::Selection twinTable(std::string_view vyrType) {
  using devicedb::RelativePath;
  // One entry whose desired and reported paths are equal; `url` sets the URL mode path to the same
  // text as well.
  auto path = [](std::string p, bool url = false, std::string source = "") {
    RelativePath r;
    if (url) r.urlModePath = p;
    r.source = std::move(source);
    r.reportedPath = p;
    r.desiredPath = p;
    return std::vector<RelativePath>{r};
  };
  std::map<std::string, std::vector<RelativePath>> vyrTable{
      {"control", {RelativePath{std::nullopt, "", "", "application-vyr"}}},
      {"dashboard", path("application-vyr-dashboard", true)},
      {"edition", path("edition", false, "edition")},
      {"general", path("general")},
      {"updateStatus", path("updateStatus", true)}};
  devicedb::Selection s;
  if (vyrType == conf::TypeSaaS) {
    auto& app = s["device app"];
    for (const char* p : {"wifi", "gps", "time", "route"}) app[p] = path(p);
    for (const char* p : {"cellulars", "ethernets", "serials"}) app[p] = path(p, true);
    app["wan"] = path("wan", false, "displayName");
    auto& sys = s["system services"];
    for (const char* p : {"discovery", "httpserver", "sshserver", "serialconsole", "updateSetting", "applications"})
      sys[p] = path(p);
    sys["product"] = path("productPackage");
    s["vyr"] = vyrTable;
  } else if (vyrType == conf::TypeOnPremise) {
    for (const char* p : {"general", "wan", "cellulars", "ethernets", "wifi"}) s["device"][p] = path(p);
    for (const char* p : {"httpserver", "sshserver"}) s["system services"][p] = path(p);
    s["vyr"] = vyrTable;
  }
  return s;
}

}  // namespace

void Vyr::updateConnectionStatus(const std::string& status, const std::optional<base::Error>& err) {
  // Held for the whole call, so the record, the audit events and the stream frames of two changes
  // cannot mix. event() may wait for a slow stream under it, and then the next status change waits
  // too.
  std::lock_guard lk(statusMu_);
  if (!setup_ && status == "connected") {
    // Raised before the task starts, so a second "connected" arriving while the set-up still runs
    // does not start another one.
    setup_ = true;
    // The set-up calls the daemon and sends through the connection: never
    // on the connection's own callback thread.
    spawnTask([this] {
      // Store-and-forward and the update report follow only when the message groups are in place;
      // a failure here skips both.
      if (auto ok = messageEnable(true); !ok) {
        log_.Error(ok.error().message());
      } else {
        storeEnable();
        otaStateUpdate();
      }
    });
  }
  const std::string now = statusTime(std::chrono::system_clock::now());
  std::string last;
  conf::ConnectionStatus st;
  updateSetting([&](conf::Setting& s) {
    auto& c = s.connectionStatus;
    // The previous status is taken before it is overwritten, because the audit events below depend
    // on the change and not on the status alone.
    last = lastStat_;
    c.status = status;
    c.statuslastUpdateTime = now;
    // Every status other than the two named ones, "connectFailure" for instance, counts as a
    // disconnect.
    if (status == "connected") c.lastConnectedTime = now;
    else if (status == "connecting") c.lastConnectTime = now;
    else c.lastDisconnectTime = now;
    lastStat_ = status;
    c.message = err ? err->message() : "";
    st = c;
  });
  // Posts on changes only: "connected" twice gives one event. Going from "connecting" to
  // "connectFailure" posts "disconnect", while "connecting" itself posts nothing, nor does a first
  // status with no previous one.
  if (status == "connected" && last != "connected") {
    znlog::PostAppClientConnectionConnect(SourceName, kServerName, "connected");
  } else if (status != "connected" && status != "connecting" && !last.empty() && last != status) {
    znlog::PostAppClientConnectionConnect(SourceName, kServerName, "disconnect");
  }
  {
    std::lock_guard s(seqMu_);
    // Raised only after the record is updated, so a supervision task woken by the new number reads
    // the new status. Doing it under seqMu_ keeps the waiter from missing the wake-up.
    ++statusSeq_;
  }
  seqCv_.notify_all();
  event(st);
}

void Vyr::event(const conf::ConnectionStatus& status) {
  std::lock_guard lk(evLock_);
  // Without an open stream the change is dropped; a later stream begins with the present record
  // anyway.
  if (!evCh_) return;
  std::string text = nlohmann::ordered_json(status).dump();
  // The bounded wait keeps a client that stops reading from holding up status changes for good;
  // its frame is lost instead.
  if (!evCh_->offer(text, seam::scaled(1s))) {
    log_.Warn("state stream channel state is unnormal");
    return;
  }
  log_.Info("event >>" + text);
}

// The state stream: the present record first, then one frame per status
// change, until the client goes, the server stops or a newer stream
// replaces this one. The client's frames are read on a thread of their own:
// its pings get their pong, its close its answer (and the stream ends); it
// sends no data, and a message with data ends the stream (1009).
void Vyr::stateStream(server::WebSocket& ws) {
  // Shared with evCh_, the stop callback and the reader, so a newer stream can replace it in evCh_
  // while this loop still uses it.
  auto q = std::make_shared<EventQueue>();
  {
    std::lock_guard lk(evLock_);
    // Closing the old queue makes the older stream's loop end. The first text is pushed without
    // the queue's own lock because event() reaches the queue only under evLock_, which also keeps
    // the present record ahead of later changes.
    if (evCh_) evCh_->close();
    evCh_ = q;
    q->texts.push_back(nlohmann::ordered_json(setting().connectionStatus).dump());
  }
  // Runs at once when the stop was already requested, so a stream opened during shutdown ends too.
  std::stop_callback onStop(ws.stopToken(), [q] { q->close(); });
  ws.setReadLimit(0);
  // Joined when the function returns, so the socket must be closed before that; otherwise the
  // return would wait for the client to leave.
  std::jthread reader([&ws, q] {
    while (ws.read()) {
    }
    q->close();
  });
  for (;;) {
    std::string text;
    {
      std::unique_lock lk(q->mu);
      q->cv.wait(lk, [&] { return q->closed || !q->texts.empty(); });
      // Woken with nothing left means the queue was closed. Testing for empty and not for closed
      // lets the remaining texts go out first.
      if (q->texts.empty()) break;
      text = std::move(q->texts.front());
      q->texts.pop_front();
      q->cv.notify_all();
    }
    if (!ws.write(text)) break;
  }
  {
    std::lock_guard lk(evLock_);
    // A newer stream may have put its own queue here; that one must stay.
    if (evCh_ == q) evCh_.reset();
  }
  q->close();
  ws.close();  // ends the reader's read
}

// Points the daemon's message groups at this device, or installs the defaults when there are none.
// `flag` only appears in the log text.
base::Status Vyr::messageEnable(bool flag) {
  auto r = zentrel::PluginReq(ConnectionID, "GET", "/messages", "");
  if (!r) return base::failf("get messages configuration failed, err:%v", r.errText());
  auto s = setting();
  std::string text = r.body;
  replaceAll(text, "$VYR_PROJECT_ID$", s.connectionStatus.projectID);
  replaceAll(text, "$VYR_DEVICE_SN$", s.certificates.certificateInfo.serialNumber);
  // An empty body is read as null, which counts as "no groups" and leads to the defaults; anything
  // but a list or null is an error.
  auto groups = base::parseJson<nlohmann::ordered_json>(text.empty() ? "null" : text);
  if (groups.is_discarded() || !(groups.is_array() || groups.is_null()))
    return base::failf("messages configuration is invalid, err:%s", "not a list of groups");
  const std::string device = s.certificates.certificateInfo.deviceID.empty() ? deviceCN_ : s.certificates.certificateInfo.deviceID;
  if (groups.is_array() && !groups.empty()) {
    for (auto& g : groups) {
      if (!g.is_object() || !g.contains("outputTopic") || !g["outputTopic"].is_string()) continue;
      std::vector<std::string> parts;
      std::string topic = g["outputTopic"].get<std::string>();
      // Splits at each slash and replaces the second part: "vyr/old/sysmsg" becomes
      // "vyr/<device>/sysmsg". A topic of two parts or fewer is left alone.
      for (std::size_t from = 0;;) {
        auto at = topic.find('/', from);
        parts.push_back(topic.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
      }
      if (parts.size() <= 2) continue;
      parts[1] = device;
      std::string joined = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) joined += "/" + parts[i];
      g["outputTopic"] = joined;
      long long id = g.contains("id") && g["id"].is_number_integer() ? g["id"].get<long long>() : 0;
      // A group that cannot be updated is logged and the others still get their turn, so the
      // function reports success even then.
      if (auto put = zentrel::PluginReq(ConnectionID, "PUT", "/messages/" + std::to_string(id), g.dump()); !put)
        log_.Errorf("message:%d update to %v failed, err:%v", id, flag, put.errText());
    }
    return {};
  }
  std::string defaults = defaultGroups().dump();
  replaceAll(defaults, "$deviceid$", device);
  auto put = zentrel::PluginReq(ConnectionID, "PUT", "/messages", defaults);
  if (!put) return base::fail(put.errText());
  return {};
}

void Vyr::storeEnable() {
  auto r = zentrel::PluginReq(ConnectionID, "GET", "/stores", "");
  if (!r) return log_.Errorf("get store configuration failed, err:%v", r.errText());
  auto j = base::parseJson<nlohmann::json>(r.body.empty() ? "{}" : r.body);
  // The type is checked first because value() throws on a member of another type. Text that does
  // not parse is no object and ends here as well.
  if (!j.is_object() || (j.contains("enable") && !j["enable"].is_boolean()))
    return log_.Errorf("store configuration is invalid, err:%s", "not a store setting");
  // A store that is already on keeps its own limits; the fixed ones are only for one that is off.
  if (j.value("enable", false)) return;
  const char* fixed =
      R"({"enable": true, "targetDiskName": "System", "desiredDiskCacheSizeMB": 10, "timeToLiveSec": 7200, "dropBehavior": "oldest"})";
  if (auto put = zentrel::PluginReq(ConnectionID, "PUT", "/stores", fixed); !put)
    log_.Errorf("enable store and forward failed, err:%v", put.errText());
}

// Reports the last software update once. The state file holds the key of the last report sent, and
// an equal key means there is nothing to send.
void Vyr::otaStateUpdate() {
  const std::string file = seam::path(kOtaState);
  std::string state;
  if (auto t = base::readFile(file); t) state = *t;
  else log_.Debug("last ota state empty," + t.error().message());
  auto r = zentrel::HTTPRequest("GET", "/audits?names=softwarePackageUpdate&limit=1", "");
  if (!r) return log_.Error("get last ota result event failed, error:" + r.errText());
  auto list = base::parseJson<nlohmann::json>(r.body);
  if (!list.is_array() || list.empty()) return log_.Info("last ota result empty");
  const auto& e = list[0];
  auto str = [&](const char* k) { return e.is_object() && e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
  long long id = e.is_object() && e.contains("id") && e["id"].is_number_integer() ? e["id"].get<long long>() : 0;
  // Id 42 with the message "done" gives "42,done". The comma is always there, so the key never
  // equals the empty state left by an unreadable file, and the first result is sent.
  const std::string key = std::to_string(id) + "," + str("message");
  bool sent = key == state;
  if (!sent) {
    auto s = setting();
    const auto now = std::chrono::system_clock::now();
    // The names shift here: the audit entry's "message" becomes "event", and its "detail" becomes
    // "message".
    nlohmann::ordered_json item{{"createdAt", isoSeconds(str("createdAt"))},
                                {"event", str("message")},
                                {"username", str("source")},
                                {"severity", str("severity")},
                                {"projectId", s.connectionStatus.projectID},
                                {"deviceSn", s.certificates.certificateInfo.serialNumber},
                                {"category", str("category")},
                                {"message", str("detail")}};
    nlohmann::ordered_json msg{{"messageTimeStamp", utcSeconds(now)}, {"data", {item}}};
    auto data = std::make_shared<ipc::MessageData>();
    // The certificate's device id comes first, with deviceCN_ when it is empty, the same choice as
    // in messageEnable, so both use the same topic.
    data->set_topic(base::sprintf("vyr/%s/sysmsg", s.certificates.certificateInfo.deviceID.empty() ? deviceCN_ : s.certificates.certificateInfo.deviceID));
    data->set_data(msg.dump());
    static thread_local std::mt19937 rng(static_cast<unsigned>(now.time_since_epoch().count()));
    data->set_messageid(std::uniform_int_distribution<int>(0, 999)(rng));
    data->set_created(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    sent = sendThroughConnection(data, s.connectionStatus.vyrType);
  }
  // Written only once the report went out, so a failed send is retried at
  // the next connect.
  if (!sent) return log_.Warn("software update result not sent, retried at the next connect");
  if (auto ok = util::WriteFile(file, key, 0644); !ok) log_.Error("write ota state failed, err:" + ok.error().message());
}

base::Status Vyr::refreshTwinSetting() {
  auto [current, err] = zentrel::GetProperties<devicedb::Setting>(ConnectionID);
  if (!err) log_.Warn(err.error().message());
  auto s = setting();
  devicedb::Setting table;
  table.selections = twinTable(s.connectionStatus.vyrType);
  // Written when the connection is on, or when it is off but the daemon's twin is still enabled
  // and has to be switched off. With both off nothing is sent.
  if (s.connection.enable || current.enable) {
    if (auto ok = zentrel::UpdateTwinSetting(ConnectionID, table, s.connection.enable); !ok)
      log_.Error("set twin setting failed, error:" + ok.error().message());
  }
  // Failures above are only logged, so the caller gets success either way.
  return {};
}

}  // namespace vyr
