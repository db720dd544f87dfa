// Routes of the service group that reach the connection's message groups and
// store-and-forward settings in the plug-ins (rewritten and handed back to
// the daemon's router with the connection id), the dashboards, and the
// device and application facts of the platform.
#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

namespace {

using OJson = nlohmann::ordered_json;

// Full paths, handed to forward() for the daemon's router; calls made through zentrel::PluginReq
// name the same plug-in by the short "/messages" instead.
constexpr const char* kMessagesPath = "/api/v1/remotectl/plugins/messages";
constexpr const char* kStoresPath = "/api/v1/remotectl/plugins/stores";

// The default dashboard group ("$deviceid$" stands for the device id).
const OJson& defaultDashboard() {
  // Parsed once, on the first call, and shared afterwards; putDashboard() puts a copy in its list,
  // so filling in the topic leaves this template unchanged.
  static const OJson g = OJson::parse(R"({
    "outputTopic": "vyr/$deviceid$/dashboard",
    "properties": [{"key": "class", "value": "dashboard"}],
    "tags": {"system": {"status": ["cpuUsage", "memoryUsage"]}, "remote-ctrl": {}},
    "sendOutThreshold": {"mode": "bySize", "size": 5120, "time": 0, "sizeIdleTimer": {"enable": true, "time": 30}},
    "samplingMode": "allValues",
    "customSamplingRate": true,
    "pollingInterval": 5,
    "enable": false
  })");
  return g;
}

// Compares only the "value" of each property and ignores its "key"; a missing or non-array
// "properties" counts as no match.
bool hasPropertyValue(const OJson& group, std::string_view value) {
  auto it = group.find("properties");
  if (it == group.end() || !it->is_array()) return false;
  for (const auto& p : *it)
    if (p.is_object() && p.contains("value") && p["value"].is_string() && p["value"].get<std::string>() == value)
      return true;
  return false;
}

// A missing or non-boolean "enable" counts as disabled.
bool groupEnabled(const OJson& group) {
  auto it = group.find("enable");
  return it != group.end() && it->is_boolean() && it->get<bool>();
}

// A list of group settings (objects), or the decoder's complaint.
base::Result<OJson> decodeGroups(const std::string& text) {
  auto j = base::parseJson<OJson>(text);
  if (j.is_discarded()) return base::fail(text.empty() ? "unexpected end of JSON input" : "invalid character in JSON text");
  // A JSON null is an empty list, so in putDashboard() a body of null acts like [], whereas an
  // empty body is an error.
  if (j.is_null()) return OJson::array();
  if (!j.is_array()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list of groups");
  for (const auto& g : j)
    if (!g.is_object()) return base::fail("json: cannot unmarshal " + std::string(g.type_name()) + " into a group");
  return j;
}

// Throws HttpError on either failure, so it suits request handlers; CheckDashboardPolling() has no
// request to answer and makes the same call itself, logging instead.
OJson currentGroups() {
  auto r = zentrel::PluginReq(ConnectionID, "GET", "/messages", "");
  if (!r) throw server::HttpError(400, "get messages configuration failed, err:" + r.errText());
  auto groups = decodeGroups(r.body);
  if (!groups) throw server::HttpError(400, "messages configuration is invalid, err:" + groups.error().message());
  return *groups;
}

// Most modules of the platform's list taken into the application list.
constexpr std::size_t kMaxModules = 4096;

// A platform call of the app manager with the daemon's token, repeated once
// after a refresh when its error names 401.
api::Reply appGet(std::string_view path) {
  // The token is read inside the lambda, at each send, so the repeat after a refresh picks up the
  // current one rather than the one that was refused.
  auto send = [&] {
    return api::Request(std::nullopt, api::OriginApp, util::GetCloudSetting().APIToken.get(), "GET", path, "");
  };
  auto r = send();
  // The test is on the error text, not on a status field. The second reply is returned whatever it
  // holds, so there is at most one repeat.
  if (r.errText().find("401") != std::string::npos) {
    util::RefreshToken();
    r = send();
  }
  return r;
}

// Gives null when the body does not parse, is not an object or has no "data"; callers must check
// the type before they use the result.
OJson dataMember(const std::string& body) {
  auto j = base::parseJson<OJson>(body);
  return j.is_object() && j.contains("data") ? j["data"] : OJson();
}

}  // namespace

// Replaces the second segment of the topic with the device id and keeps the rest, empty segments
// included: "vyr/$deviceid$/dashboard" with id "d1" gives "vyr/d1/dashboard". Fewer than three
// segments, as in "vyr/dashboard", give an empty string, which putDashboard() takes as an invalid
// topic.
std::string toVyrTopic(std::string_view topic, std::string_view deviceID) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    auto slash = topic.find('/', pos);
    parts.emplace_back(topic.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.size() < 3) return "";
  parts[1] = std::string(deviceID);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Changes the request in place: target and header are set before dispatch, so the handler reached
// sees the plug-in path, the original query string and this connection's id. The path must come
// already escaped.
void Vyr::forward(server::Request& req, server::Response& res, const std::string& path) {
  if (!route_) throw server::HttpError(400, "router is not ready");
  std::string target = path;
  if (!req.rawQuery().empty()) target += "?" + req.rawQuery();
  req.setTarget(std::move(target));
  req.headers.set("connectionid", std::string(ConnectionID));  // replaces any the client sent
  route_->dispatch(req, res);
}

void Vyr::messagesPolicy(server::Request& req, server::Response& res) {
  auto id = req.param("id");
  // The id is escaped again because it goes back into a path; without an id the request addresses
  // the whole collection.
  forward(req, res, id.empty() ? std::string(kMessagesPath) : std::string(kMessagesPath) + "/" + httpc::escape(id));
}

void Vyr::storeHandler(server::Request& req, server::Response& res) { forward(req, res, kStoresPath); }

void Vyr::getDashboard(server::Request&, server::Response& res) {
  OJson out = OJson::array();
  // The list is a temporary that lives as long as the loop, so matching groups can be moved out
  // instead of copied.
  for (auto& g : currentGroups())
    if (hasPropertyValue(g, "dashboard")) out.push_back(std::move(g));
  res.json(200, OJson{{"data", out}});
}

// Replaces the whole set of dashboard groups: decode the body, delete the present ones, create the
// given ones, then announce the change. Decoding comes first so that a malformed body is refused
// before anything is deleted.
void Vyr::putDashboard(server::Request& req, server::Response& res) {
  auto given = decodeGroups(req.body);
  if (!given) throw server::HttpError(400, "messages configuration is invalid, err:" + given.error().message());
  std::lock_guard lk(dashboardMu_);  // one replacement at a time
  for (const auto& g : currentGroups()) {
    if (!hasPropertyValue(g, "dashboard")) continue;
    // A string id is taken without its JSON quotes; another type is used as its JSON text, so the
    // number 7 becomes "7".
    std::string id = g.contains("id") ? (g["id"].is_string() ? g["id"].get<std::string>() : g["id"].dump()) : "";
    auto r = zentrel::PluginReq(ConnectionID, "DELETE", "/messages/" + httpc::escape(id), "");
    // A 507 from the plug-in is passed on as it is; other failures become 400.
    if (!r) throw server::HttpError(r.status == 507 ? 507 : 400, "del messages failed, err:" + r.errText());
  }
  // An empty list does not leave the device without a dashboard: the default group, disabled,
  // takes its place.
  OJson list = given->empty() ? OJson::array({defaultDashboard()}) : *given;
  const std::string deviceID = setting().certificates.certificateInfo.deviceID;
  for (auto& g : list) {
    // The mark is what getDashboard() and the next replacement search for; a group stored without
    // it would be neither listed nor deleted by them.
    if (!hasPropertyValue(g, "dashboard")) {
      if (!g.contains("properties") || !g["properties"].is_array()) g["properties"] = OJson::array();
      g["properties"].push_back(OJson{{"key", "class"}, {"value", "dashboard"}});
    }
    std::string topic = g.contains("outputTopic") && g["outputTopic"].is_string() ? g["outputTopic"].get<std::string>() : "";
    std::string vt = toVyrTopic(topic, deviceID);
    if (vt.empty()) throw server::HttpError(400, "messages topic is invalid");
    // Written back into the list, so the answer shows the topics as they were stored.
    g["outputTopic"] = vt;
    auto r = zentrel::PluginReq(ConnectionID, "POST", "/messages", g.dump());
    if (!r) throw server::HttpError(r.status == 507 ? 507 : 400, "create messages failed, err:" + r.errText());
    if (hasPropertyValue(g, "on-premise") && setting().connectionStatus.vyrType == conf::TypeOnPremise)
      (void)cellularPolling(groupEnabled(g));
  }
  // Sent after the last group is created, so that whoever reacts to it finds the complete set.
  auto r = zentrel::PluginReq(ConnectionID, "PUT", "/devicedb/onchange?name=vyr&args=dashboard", "");
  if (!r) throw server::HttpError(400, "send onchange failed, err:" + r.errText());
  res.json(200, OJson{{"data", list}});
}

void Vyr::CheckDashboardPolling() {
  if (setting().connectionStatus.vyrType != conf::TypeOnPremise) return;
  {
    // The lock covers only the look at cloud_ and is released before the plug-in request, so
    // connMu_ is not held during that call.
    std::lock_guard lk(connMu_);
    if (!cloud_) return;
  }
  auto r = zentrel::PluginReq(ConnectionID, "GET", "/messages", "");
  if (!r) return log_.Errorf("CheckDashboardPolling: get messages failed, err:%v", r.errText());
  auto groups = decodeGroups(r.body);
  if (!groups) return log_.Errorf("CheckDashboardPolling: parse messages failed, err:%v", groups.error().message());
  for (const auto& g : *groups) {
    // The first group with both marks decides, and the return below ends the search; later ones
    // are not looked at.
    if (!hasPropertyValue(g, "dashboard") || !hasPropertyValue(g, "on-premise")) continue;
    const bool enabled = groupEnabled(g);
    log_.Info(enabled ? "CheckDashboardPolling: found enabled on-premise dashboard, starting cellular polling"
                      : "CheckDashboardPolling: on-premise dashboard is disabled, stopping cellular polling");
    (void)cellularPolling(enabled);
    return;
  }
  log_.Info("CheckDashboardPolling: no on-premise dashboard group found");
}

std::map<std::string, nlohmann::ordered_json> Vyr::getAPPInfo() {
  std::map<std::string, OJson> apps;
  auto entry = [](const std::string& name, const std::string& display, const std::string& version, const char* status) {
    return OJson{{"enable", true}, {"name", name}, {"displayName", display}, {"version", version}, {"status", status}};
  };
  auto text = [](const OJson& m, const char* k) {
    return m.contains(k) && m[k].is_string() ? m[k].get<std::string>() : std::string();
  };
  auto r = appGet("system/modules");
  if (!r) {
    // A failed module request is only logged; the result still holds the "vyrclient" entry added
    // at the end.
    log_.Errorf("failed to get modules info, err:%s", r.errText());
  } else if (auto list = dataMember(r.body); list.is_array() && list.size() > kMaxModules) {
    log_.Errorf("failed to get modules info, err:%d modules, at most %d are listed", list.size(), kMaxModules);
  } else if (list.is_array()) {
    bool valid = true;
    // All or nothing: one element that is not an object drops the whole list.
    for (const auto& m : list) valid = valid && m.is_object();
    if (valid)
      for (const auto& m : list) {
        auto name = text(m, "name");
        // Keyed by name, so a repeated name keeps its last entry; a status other than "running" is
        // reported as "error".
        apps[name] = entry(name, text(m, "displayName"), text(m, "version"), text(m, "status") == "running" ? "good" : "error");
      }
  }
  std::string version;
  if (auto it = apps.find("vyrclient"); it != apps.end()) version = it->second["version"].get<std::string>();
  // Used when the platform does not list the client or gives it no version.
  if (version.empty()) version = getVYRVersion();
  // Cuts the build suffix: "1.2.3+abc" becomes "1.2.3"; without a plus sign the text stays whole.
  version = version.substr(0, version.find('+'));
  // Replaces the platform's own entry for the client, if there was one, so its status is "good"
  // whatever the platform reported.
  apps["vyrclient"] = entry("vyrclient", "VYR Client Application", version, "good");
  return apps;
}

void Vyr::appsInfo(server::Request&, server::Response& res) {
  OJson m = OJson::object();
  // The names are unique and in order already: appended, not looked up one by one.
  auto& members = m.get_ref<OJson::object_t&>();
  for (auto& [name, e] : getAPPInfo()) members.emplace_back(name, std::move(e));
  res.json(200, OJson{{"data", m}});
}

void Vyr::getGeneral(server::Request&, server::Response& res) {
  auto r = appGet("device/general");
  if (!r) throw server::HttpError(400, "get device/general failed, err:" + r.errText());
  auto d = dataMember(r.body);
  // Also catches a body that did not parse or had no "data", since dataMember() returns null for
  // both; the assignment below needs an object.
  if (!d.is_object()) throw server::HttpError(400, "device/general is invalid, err:the data member is not an object");
  d["zentrelVersion"] = "3.0.0";
  res.json(200, OJson{{"data", d}});
}

}  // namespace vyr
