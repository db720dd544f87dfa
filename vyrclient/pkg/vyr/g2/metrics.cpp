// Device metrics: the gateway's identity, services, position and interfaces
// read from the platform's application API.
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "zne-core/internal/base/json.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace g2device {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// ---- lenient member reads: a missing member (or one of another kind) reads
// as "", false, 0 or 0.0 ----

const Json& member(const Json& j, std::string_view key) {
  // Static because a reference to it is returned. As a null value it reads as a missing member in
  // turn, so lookups can be nested without a check at each level.
  static const Json none;
  if (!j.is_object()) return none;
  // The result refers into j, so j has to outlive it; callers keep the parsed document in a local
  // variable for that reason.
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Texts come back without quotes, numbers and booleans in their JSON form: 5 gives "5" and true
// gives "true". Null, lists and objects give "".
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}
std::string text(const Json& j, std::string_view key) { return text(member(j, key)); }

bool flag(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  // Strict about kind: the number 1 or the text "true" reads as false.
  return v.is_boolean() && v.get<bool>();
}

double number(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  // A number written as text is not converted and reads as 0.
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  return std::isfinite(d) ? d : 0;
}

// Clamps to the int32 range instead of wrapping, so an oversized counter stays at the limit:
// 3000000000 gives 2147483647. asType in commands.cpp differs in giving 0 for such values.
std::int32_t int32(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  if (v.is_number_integer()) {
    // nlohmann's is_number_integer is also true for unsigned values. They are read as uint64
    // first, because a value above the int64 range would turn negative if read as int64.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                 ? std::numeric_limits<std::int32_t>::max()
                 : static_cast<std::int32_t>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (i < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(i);
  }
  if (v.is_number_float()) {
    // Fractions are cut towards zero: -70.9 gives -70.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    // Both limits are tested before the cast, since converting a double beyond the int32 range is
    // undefined.
    if (d >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (d <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(d);
  }
  return 0;
}

// A list member as texts (items of other kinds as their text form); none
// when the member is not a list.
std::optional<Texts> texts(const Json& j, std::string_view key) {
  // An empty list is a result of its own and differs from no list: listJSON writes "[]" for the
  // first and "null" for the second.
  const Json& v = member(j, key);
  if (!v.is_array()) return std::nullopt;
  Texts out;
  // Items keep their place even when they have no text form: ["a", 5, null] gives "a", "5" and "".
  for (const auto& item : v) out.push_back(text(item));
  return out;
}

// The JSON text of a list of texts ("null" without a list).
std::string listJSON(const std::optional<Texts>& list) { return list ? Json(*list).dump() : "null"; }

// The JSON text of a list holding one text.
std::string convertToJSONstr(const std::string& s) { return Json::array({s}).dump(); }

// ---- platform reads ----

// One GET of the application API with the daemon's token, once more with a
// fresh token after a refusal, both within one time limit. The body, or none.
std::optional<std::string> listRead(std::string_view route, std::chrono::seconds limit) {
  // The limit is set once for both attempts, so a slow first call leaves less time for the second
  // and a caller never waits for two full limits.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seam::scaled(limit));
  auto call = [&, &ctx = ctx] {
    // Reads the stored token on each call; the repeat after RefreshToken depends on it.
    return api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), "GET", route, "");
  };
  api::Reply r = call();
  // The error text is searched as well, for failures that carry the code only in their message.
  // Other failures are not repeated, since a new token would not help them.
  if (r.err && (r.status == 401 || r.errText().find("401") != std::string::npos)) {
    util::RefreshToken();
    r = call();
  }
  cancel();
  if (r.err) return std::nullopt;
  // The explicit move is needed because a member of a local variable is not moved by a plain
  // return; the body would be copied.
  return std::move(r.body);
}

// The body's "data" list of objects; none when the read failed or the body
// holds no list.
std::optional<Json> records(std::string_view route, std::chrono::seconds limit) {
  auto body = listRead(route, limit);
  if (!body) return std::nullopt;
  // The document stays in a local variable because data refers into it.
  Json doc = base::parseJson(*body);
  const Json& data = member(doc, "data");
  // No list gives none, while an empty list gives an empty array. The collectors treat both alike
  // and add no rows.
  if (!data.is_array()) return std::nullopt;
  // Entries that are not objects are dropped, so the collectors can read every record without
  // checking its kind.
  Json out = Json::array();
  for (const auto& item : data)
    if (item.is_object()) out.push_back(item);
  return out;
}

// A service record: the answer's "data" object (an empty object after a failure).
Json serviceRead(std::string_view route) {
  auto r = zentrel::HTTPRequest("GET", route, "");
  // The empty object makes every later flag, int32 and number read give false or 0, so a failed
  // read still produces the full set of service metrics.
  if (r.err) return Json::object();
  Json doc = base::parseJson(r.body);
  // A body that parses to something other than an object is treated like a failed read.
  return doc.is_object() ? doc : Json::object();
}

std::string interfacePrefix(const std::string& display) { return "network/interfaces/" + display; }

// The traffic counters of one interface. "telemetry/trafficUsage/..." is
// announced with the type its data messages carry (the uplink's deltas are
// "uint64"): a Sparkplug host reads data by the type of the birth.
void trafficBlock(std::vector<Metric>& out, const std::string& d) {
  // These six rows are placeholders that announce name and type; the integer 0 is no measured
  // value. GetMessageMap maps the uploaded tags to names of the first kind, such as
  // "telemetry/trafficUsage/LAN1/tx", so the spelling has to agree.
  out.push_back({"telemetry/trafficUsage/" + d + "/tx", "uint64", 0});
  out.push_back({"telemetry/trafficUsage/" + d + "/rx", "uint64", 0});
  out.push_back({"telemetryGroup/trafficUsageDebug/" + d + "/tx", "uint64", 0});
  out.push_back({"telemetryGroup/trafficUsageDebug/" + d + "/rx", "uint64", 0});
  out.push_back({"telemetryGroup/trafficUsage/" + d + "/tx", "uint64", 0});
  out.push_back({"telemetryGroup/trafficUsage/" + d + "/rx", "uint64", 0});
}

// The signal rows of one modem (`pollForm`: the signal poll's float -1.0 for
// RSRQ and SINR; else the announcement's integer -1).
void signalRows(std::vector<Metric>& out, const Json& modem, bool pollForm) {
  // The id plays two parts: it is sent as the value of the eci row and decides below whether the
  // "cellular1" rows follow. A missing id reads as 0 and gives four rows.
  std::int32_t id = int32(modem, "id");
  std::int32_t level = int32(modem, "signalStrength");
  out.push_back({"telemetryGroup/cellularPerformanceDebug/lte/eci", "int32", id});
  out.push_back({"telemetryGroup/cellularPerformanceDebug/lte/signalLevel", "int32", level});
  out.push_back({"telemetryGroup/cellularPerformanceDebug/nr/signalLevel", "int32", -1});
  out.push_back({"telemetryGroup/cellularPerformanceDebug/nr/nci", "int32", -1});
  // The names below are fixed to "cellular1", so only the modem with id 1 may fill them. Id 1
  // gives eight rows and id 2 gives four.
  if (id != 1) return;
  out.push_back({"telemetry/cellular1SignalLevel", "float", static_cast<float>(level)});
  // Without a "signal" object the nested read gives 0. The value passes through int32, so a
  // fraction is cut before it becomes a float: -95.5 is sent as -95.
  out.push_back({"telemetry/cellular1Rsrp", "float", static_cast<float>(int32(member(modem, "signal"), "rsrp"))});
  if (pollForm) {
    // The literal decides the kind held by the variant: -1.0f is stored as a float, while -1 in
    // the other branch is stored as an int32 under the same "float" type name.
    out.push_back({"telemetry/cellular1Rsrq", "float", -1.0f});
    out.push_back({"telemetry/cellular1Sinr", "float", -1.0f});
  } else {
    out.push_back({"telemetry/cellular1Rsrq", "float", -1});
    out.push_back({"telemetry/cellular1Sinr", "float", -1});
  }
}

// The SIM slot of the modem's configured profile ("" when `id` names none).
std::string slotText(const Json& modem) {
  // The id counts from 1 and the list from 0: id 2 with two profiles reads profiles[1], and id 3
  // gives "".
  std::int32_t id = int32(modem, "id");
  const Json& profiles = member(modem, "profiles");
  // The order matters: the size means a count of profiles only for a list, and the id has to be at
  // least 1 before id - 1 is used as an index.
  if (!profiles.is_array() || id < 1 || static_cast<std::size_t>(id) > profiles.size()) return {};
  // A profile without "simSlot" gives "0", which differs from the "" of an id without a profile.
  return std::to_string(int32(profiles[static_cast<std::size_t>(id - 1)], "simSlot"));
}

}  // namespace

// ---- values ----

remoteagent::Value AgentValue(const Value& v) {
  // Visits the value by the kind it really holds, not by the type name of its metric. A
  // placeholder 0 under "float" therefore stays an int32 here.
  return std::visit(
      [](const auto& x) -> remoteagent::Value {
        using T = std::decay_t<decltype(x)>;
        // The list of "a" and "b" becomes the text ["a","b"], and an empty list becomes [].
        if constexpr (std::is_same_v<T, Texts>) return Json(x).dump();
        else return x;
      },
      v);
}

std::string MetricType(std::string_view types) {
  // The comparison is exact, so an empty or differently written type name is announced as
  // "string".
  if (types == "float" || types == "int32" || types == "boolean" || types == "uint64") return std::string(types);
  return "string";
}

// Name, type and value are converted independently; nothing here makes the value's kind fit the
// type name.
remoteagent::ReportedMetric Reported(const Metric& m) { return {m.Name, MetricType(m.Types), AgentValue(m.Value)}; }

// ---- identity ----

std::string GetHostname() { return zentrel::GetSystemHostname(); }
// Passed through from zentrel, like the other three identity reads; GetDeviceMetrics puts the
// results in unchecked, so an empty text is announced as well.
std::string GetModelName() { return zentrel::GetSystemModelName(); }
std::string GetSerialNumber() { return zentrel::GetSerialNumber(); }
std::string GetFirmwareVersion() { return zentrel::GetFirmwareVersion(); }

// ---- collectors ----

std::vector<Metric> GetMetrics() {
  std::vector<Metric> out = GetDeviceMetrics();
  // Function pointers of one signature, called in the order written. The reads run one after
  // another, each with its own time limit, so with a platform that does not respond the waits add
  // up.
  for (auto part : {GetWanRouterMetric, GetWifiMetric, GetCellularMetric, GetEthMetric}) {
    auto more = part();
    // The part is a temporary vector that is not used again, so its strings are moved instead of
    // copied.
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<Metric> GetDeviceMetrics() {
  // The telemetry rows hold placeholders only, so that their names and types are known before the
  // first data message brings real figures.
  std::vector<Metric> out{
      {"properties/hostName", "string", GetHostname()},
      {"properties/modelname", "string", GetModelName()},
      {"properties/serialnumber", "string", GetSerialNumber()},
      {"properties/firmwareVersion", "string", GetFirmwareVersion()},
      {"telemetry/cpuUsage", "float", 0},
      {"telemetry/memoryUsage", "float", 0},
      {"telemetry/events", "string", std::string()},
      {"telemetry/memoryUsage", "float", 0},
      {"telemetry/systemDiskUsed", "float", 0},
      {"telemetry/systemDiskFree", "float", 0},
      {"telemetry/systemDiskPercent", "float", 0},
  };
  // The order of this list is the order of the metrics in the result, after the identity and
  // placeholder rows.
  for (auto part : {GetHttpSevice, GetSSHSevice, GetGPSMetrics}) {
    auto more = part();
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<Metric> GetHttpSevice() {
  // One read serves all five rows. "httpsEnable" is listed under two names, and taking both from
  // the same record keeps them equal.
  Json s = serviceRead("/system/httpserver");
  return {
      {"remoteConnect/services/https/enable", "boolean", flag(s, "httpsEnable")},
      {"services/httpserver/httpPort", "int32", int32(s, "httpPort")},
      {"services/httpserver/httpEnable", "boolean", flag(s, "httpEnable")},
      {"services/httpserver/httpsPort", "int32", int32(s, "httpsPort")},
      {"services/httpserver/httpsEnable", "boolean", flag(s, "httpsEnable")},
  };
}

std::vector<Metric> GetSSHSevice() {
  // As with the HTTP service, one record fills both "enable" rows, so they can't disagree.
  Json s = serviceRead("/system/sshserver");
  return {
      {"services/sshserver/port", "int32", int32(s, "port")},
      {"services/sshserver/enable", "boolean", flag(s, "enable")},
      {"remoteConnect/services/ssh/enable", "boolean", flag(s, "enable")},
  };
}

std::vector<Metric> GetGPSMetrics() {
  Json gps = serviceRead("/device/gps");
  // Refers into gps, which has to stay alive until the rows are built. Without a "location" it is
  // null and both coordinates read as 0.
  const Json& loc = member(gps, "location");
  return {
      {"location/source", "string", std::string("gps")},
      {"location/lat", "float", number(loc, "lat")},
      {"location/lng", "float", number(loc, "lng")},
  };
}

std::vector<Metric> GetWanRouterMetric() {
  std::vector<Metric> out;
  // Adds one row per successful read. The two routes are independent: when the first fails, the
  // second is still tried and listed.
  auto one = [&out](std::string_view route, std::string_view key, const char* name) {
    auto body = listRead(route, 60s);
    if (!body) return;
    Json doc = base::parseJson(*body);
    // The value is a list with a single text: the name "LAN1" is sent as ["LAN1"]. An answer
    // without the key still adds a row, holding [""], and only a failed read leaves it out.
    out.push_back({name, "string", convertToJSONstr(text(member(doc, "data"), key))});
  };
  one("device/network/wan", "name", "network/wanInterface");
  one("device/route", "defaultRoute", "network/route");
  return out;
}

std::vector<Metric> GetEthMetric() {
  std::vector<Metric> out;
  auto list = records("device/ethernets", 60s);
  // After a failed read the interfaces are missing from the result rather than listed with zero
  // values.
  if (!list) return out;
  for (const Json& e : *list) {
    // Display names build the metric paths, so they have to be unique among interfaces: two equal
    // names would give two sets of rows with the same names.
    std::string d = text(e, "displayName");
    std::string p = interfacePrefix(d);
    out.push_back({p + "/type", "string", std::string("ethernet")});
    out.push_back({p + "/interfaceName", "string", d});
    out.push_back({p + "/status", "string", text(e, "status")});
    out.push_back({p + "/enabled", "boolean", flag(e, "enable")});
    out.push_back({p + "/mac", "string", text(e, "mac")});
    out.push_back({p + "/ipv4/ip", "string", text(e, "ip")});
    out.push_back({p + "/ipv4/subnetMask", "string", text(e, "netmask")});
    out.push_back({p + "/ipv4/gateway", "string", text(e, "gateway")});
    // Sent as JSON text: "[]" for an empty list and "null" when the record has none.
    out.push_back({p + "/ipv4/dns", "string", listJSON(texts(e, "dns"))});
    trafficBlock(out, d);
  }
  return out;
}

std::vector<Metric> GetCellularMetric() {
  std::vector<Metric> out;
  auto list = records("device/cellulars", 60s);
  if (!list) return out;
  for (const Json& c : *list) {
    // The display name goes into the thirteen interface rows and the six traffic rows, whereas the
    // signal rows have fixed names that do not depend on it.
    std::string d = text(c, "displayName");
    std::string p = interfacePrefix(d);
    out.push_back({p + "/status", "string", text(c, "status")});
    out.push_back({p + "/enabled", "boolean", flag(c, "enable")});
    out.push_back({p + "/mac", "string", text(c, "mac")});
    out.push_back({p + "/type", "string", std::string("cellular")});
    out.push_back({p + "/interfaceName", "string", d});
    out.push_back({p + "/ipv4/ip", "string", text(c, "ip")});
    out.push_back({p + "/ipv4/subnetMask", "string", text(c, "netmask")});
    out.push_back({p + "/ipv4/gateway", "string", text(c, "gateway")});
    out.push_back({p + "/ipv4/dns", "string", listJSON(texts(c, "dns"))});
    // Looked up in the modem's profile list by its id, not read from a member of its own.
    out.push_back({p + "/slot", "string", slotText(c)});
    out.push_back({p + "/imei", "string", text(c, "imei")});
    out.push_back({p + "/imsi", "string", text(c, "imsi")});
    out.push_back({p + "/pinRetryRemain", "int32", int32(c, "pinRetryRemain")});
    trafficBlock(out, d);
    // Passing false selects the announcement form, with the integer -1 for RSRQ and SINR;
    // GetCellularSignalMetrics passes true for the same rows.
    signalRows(out, c, false);
  }
  return out;
}

std::vector<Metric> GetWifiMetric() {
  std::vector<Metric> out;
  auto list = records("device/wifi", 60s);
  if (!list) return out;
  for (const Json& w : *list) {
    std::string d = text(w, "displayName");
    std::string p = interfacePrefix(d);
    // Connection state, address and networks sit below "client", while mode and enable belong to
    // the interface itself. Without a client the nested reads give empty texts and the interface
    // still gets all its rows.
    const Json& client = member(w, "client");
    const Json& ip = member(client, "ipSetting");
    // A pointer, because there may be no current network; it points into the record and is used
    // only within this round of the loop.
    const Json* current = nullptr;
    const Json& networks = member(client, "networks");
    if (networks.is_array()) {
      std::string ap = text(client, "currentAp");
      // The uuid has to be a real text. Since text() turns a missing member into "", a network
      // without a uuid would otherwise match an interface whose "currentAp" is missing too. The
      // first match ends the search.
      for (const Json& n : networks)
        if (n.is_object() && member(n, "uuid").is_string() && text(n, "uuid") == ap) {
          current = &n;
          break;
        }
    }
    // A lasting empty object for net to refer to when no network is current; ssid, secureMode and
    // frequency then read as "".
    static const Json none = Json::object();
    const Json& net = current ? *current : none;
    out.push_back({p + "/status", "string", text(client, "connectState")});
    out.push_back({p + "/enabled", "boolean", flag(w, "enable")});
    out.push_back({p + "/type", "string", std::string("wifi")});
    // The value comes from "name", while the path is built from "displayName", so the two may
    // differ for Wi-Fi.
    out.push_back({p + "/interfaceName", "string", text(w, "name")});
    out.push_back({p + "/ipv4/ip", "string", text(ip, "ip")});
    out.push_back({p + "/ipv4/subnetMask", "string", text(ip, "netmask")});
    out.push_back({p + "/ipv4/gateway", "string", text(ip, "gateway")});
    // Kept as a list of texts here and turned into JSON text later by AgentValue. A missing list
    // becomes an empty one and so ends as "[]", not as the "null" of the Ethernet and cellular
    // rows.
    out.push_back({p + "/ipv4/dns", "string", texts(ip, "dns").value_or(Texts{})});
    out.push_back({p + "/ssid", "string", text(net, "ssid")});
    out.push_back({p + "/operationMode", "string", text(w, "mode")});
    out.push_back({p + "/secureMode", "string", text(member(net, "security"), "mode")});
    out.push_back({p + "/frequency", "string", text(net, "band")});
    trafficBlock(out, d);
  }
  return out;
}

std::vector<Metric> GetCellularSignalMetrics() {
  std::vector<Metric> out;
  // Reads the same route as GetCellularMetric but gives up sooner, as suits a repeated poll. A
  // failed read gives an empty vector, so that round has nothing to send.
  auto list = records("device/cellulars", 10s);
  if (!list) return out;
  for (const Json& c : *list) signalRows(out, c, true);
  return out;
}

}  // namespace g2device
