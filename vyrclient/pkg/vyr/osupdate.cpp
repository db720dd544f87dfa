// Operating-system and firmware updates: the hub's commands "checkUpdate"
// and "triggerUpdate", the routes GET and PUT <apiPrefix>/vyr/update, and
// the scan and upgrade tasks that drive the platform's update service.
//
// The three state fields (status, last error, last failed request) sit
// behind `updateMu_`; a check or an upgrade tests for "busy" and sets it in
// one step, so of two requests at the same moment only one starts a task.
#include <thread>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

constexpr const char* kBusyText = "service is busy, please try again later.";
constexpr const char* kChangeNotice = "/devicedb/onchange?name=vyr&eventKey=vyr/updateStatus";
// This counts calls, not repeats: appCallWhile401() makes at most four calls, with up to four
// token refreshes and three waits between them.
constexpr int kCalls = 4;

// The match is on the error text, not on `r.status`; appCallWhile401() tests the status instead.
bool names401(const api::Reply& r) { return r.errText().find("401") != std::string::npos; }

// The token is read from the settings at each call, so a call repeated after util::RefreshToken()
// picks up the token stored at that moment.
api::Reply appCall(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body = {}) {
  return api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), method, path, body);
}

// A platform call bounded by `limit`, repeated once after a refresh when its
// error names 401.
api::Reply appCallOnce401(std::chrono::seconds limit, std::string_view path,
                          const base::Context& parent = base::Context::Background()) {
  // The context is made inside the lambda, so the repeated call gets the full limit again: with 60
  // s, two calls may take up to 120 s together, before scaling and without the refresh.
  auto call = [&] {
    auto [ctx, cancel] = base::WithTimeout(parent, seam::scaled(limit));
    auto r = appCall(ctx, "GET", path);
    cancel();
    return r;
  };
  auto r = call();
  if (names401(r)) {
    util::RefreshToken();
    r = call();
  }
  return r;
}

// Repeated while the platform answers 401: a refresh each time and, while
// fewer than four calls were made, a wait of 1 s.
api::Reply appCallWhile401(const std::function<api::Reply()>& call,
                           const base::Context& ctx = base::Context::Background()) {
  api::Reply r;
  for (int n = 1;; ++n) {
    r = call();
    if (r.status != 401) return r;
    util::RefreshToken();
    // The count is tested first, so the fourth 401 returns at once without a wait. A true result
    // of the wait on `ctx` ends the loop early too; in both cases the caller gets the last 401
    // reply.
    if (n >= kCalls || ctx.wait_for(seam::scaled(1s))) return r;
  }
}

// Text that is not JSON becomes null instead of a discarded value, so member() and listOf() treat
// a broken answer like one whose fields are absent.
OJson parsed(const std::string& text) {
  auto j = base::parseJson<OJson>(text);
  return j.is_discarded() ? OJson() : j;
}

// Null gives an empty string, a string its bare text without quotes, and other values their JSON
// text: the number 5 becomes "5".
std::string textOf(const OJson& j) {
  if (j.is_null()) return "";
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// Looks up one key, or a path of two when `b` is given: member(u, "data", "product") steps into
// "data" and calls itself for "product". An absent key or a parent that is not an object gives
// null, so callers can chain lookups without checking first.
OJson member(const OJson& j, std::string_view a, std::string_view b = {}) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(a);
  if (it == j.end()) return nullptr;
  if (b.empty()) return *it;
  return member(*it, b);
}

// The firmware entry: all fields empty when there is no new version.
OJson firmwareOf(const OJson& product) {
  OJson p{{"name", ""}, {"size", 0}, {"currentVersion", ""}, {"newVersion", ""}, {"category", ""}};
  if (product.is_object()) {
    // A field of the wrong type is skipped and keeps its default. contains() has to come first,
    // because operator[] on a const object must not be used with an absent key.
    for (const char* k : {"name", "currentVersion", "newVersion", "category"})
      if (product.contains(k) && product[k].is_string()) p[k] = product[k];
    if (product.contains("size") && product["size"].is_number_integer()) p["size"] = product["size"];
  }
  // Without a new version the fields already copied are dropped as well: a product with name "fw"
  // and currentVersion "1.2" but no newVersion comes back with an empty name and an empty
  // currentVersion.
  if (p["newVersion"].get<std::string>().empty())
    p = OJson{{"name", ""}, {"size", 0}, {"currentVersion", ""}, {"newVersion", ""}, {"category", ""}};
  return p;
}

// Replaces anything that is not an array with an empty one, so the route answers "history" and
// "patchs" as lists even when the platform's answer lacks them.
OJson listOf(const OJson& j) { return j.is_array() ? j : OJson::array(); }

}  // namespace

// ---------------------------------------------------------------------------
// Commands

remote::CommandHandler Vyr::GetCommandHandler(std::string_view command) {
  if (command == "checkUpdate")
    return [this](const std::string& id, const std::string& name, const std::string& payload) {
      return CheckOSUpdate(id, name, payload);
    };
  if (command == "triggerUpdate")
    return [this](const std::string& id, const std::string& name, const std::string& payload) {
      return ExecOSUpdate(id, name, payload);
    };
  // An unknown command gives an empty handler, which the caller has to test before calling it.
  return {};
}

namespace {
// Commands go through the HTTP route instead of calling the task code directly, so they meet the
// same busy test as a request from outside. A failure becomes 400 whatever status the route gave,
// with its text as the message.
remote::CommandResult loopback(std::string_view method, const std::string& path, const std::string& body) {
  auto r = zentrel::Req(method, path, body);
  if (!r) return {400, r.errText(), base::fail(*r.err)};
  return {200, "accepted", {}};
}
}  // namespace

remote::CommandResult Vyr::CheckOSUpdate(const std::string&, const std::string&, const std::string& payload) {
  auto j = parsed(payload);
  auto p = member(j, "patches");
  // Accepts the boolean true and the string "true"; an absent key, a broken payload or another
  // value counts as false.
  bool patches = (p.is_boolean() && p.get<bool>()) || (p.is_string() && p.get<std::string>() == "true");
  return loopback("GET", std::string("/vyr/update?check=true&patches=") + (patches ? "true" : "false"), "");
}

// Turns the hub's payload into the body of the PUT route. For example
// {"requestBody":[{"name":"a","newVersion":"2.0"}]} becomes
// {"pkgs":[{"name":"a","version":"2.0"}]}. An absent or null requestBody gives an empty "pkgs"
// list, while a wrong type at any level refuses the whole payload.
base::Result<std::string> updateRequestBody(const std::string& payload) {
  auto j = base::parseJson<nlohmann::json>(payload);
  if (j.is_discarded()) return base::fail(payload.empty() ? "unexpected end of JSON input" : "invalid character in JSON text");
  if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into OSUpdateReq");
  OJson pkgs = OJson::array();
  if (j.contains("requestBody") && !j["requestBody"].is_null()) {
    if (!j["requestBody"].is_array()) return base::fail("json: cannot unmarshal requestBody: not a list");
    for (const auto& e : j["requestBody"]) {
      if (!e.is_object()) return base::fail("json: cannot unmarshal requestBody entry: not an object");
      OJson pkg{{"name", ""}};
      // Pairs of source and target key: "newVersion" is renamed to "version". An absent or null
      // source key is passed over, so "name" keeps its empty default and "version" is left out.
      for (auto [from, to] : {std::pair{"name", "name"}, std::pair{"newVersion", "version"}}) {
        if (!e.contains(from) || e[from].is_null()) continue;
        if (!e[from].is_string()) return base::fail(std::string("json: cannot unmarshal ") + from + ": not a string");
        pkg[to] = e[from];
      }
      // An empty version is removed, so the body looks the same as when no version was sent.
      if (pkg.contains("version") && pkg["version"].get<std::string>().empty()) pkg.erase("version");
      pkgs.push_back(std::move(pkg));
    }
  }
  return OJson{{"pkgs", pkgs}}.dump();
}

remote::CommandResult Vyr::ExecOSUpdate(const std::string&, const std::string&, const std::string& payload) {
  auto body = updateRequestBody(payload);
  // A payload that cannot be converted is answered here, before any request is sent and before the
  // busy state is touched.
  if (!body) return {400, body.error().message(), base::fail(body.error())};
  return loopback("PUT", "/vyr/update", *body);
}

// ---------------------------------------------------------------------------
// Routes

void Vyr::getUpdates(server::Request& req, server::Response& res) {
  // With check=true this GET starts a scan task and answers 202; otherwise it only reads the
  // present state.
  if (req.query("check") == "true") return checkOSUpdate(res);
  std::string errText;
  {
    std::lock_guard lk(updateMu_);
    if (updateStat_.empty()) updateStat_ = "idle";
    // While a task runs, the answer is a fixed empty one and the platform is not asked.
    if (updateStat_ == "busy") {
      res.data(200, nlohmann::json{{"checktime", ""},
                                   {"firmware", nlohmann::json::object()},
                                   {"history", nlohmann::json::array()},
                                   {"patchs", nlohmann::json::array()},
                                   {"status", "busy"}});
      return;
    }
    errText = updateError_;
  }
  // The lock was released at the end of the block above, because the two platform calls can take
  // minutes and tasks need `updateMu_` to change the state. The status is therefore read again
  // under a new lock below.
  auto upd = appCallOnce401(60s, "system/update?scan=false");
  if (!upd) throw server::HttpError(400, "get system/update failed, err:" + upd.errText());
  auto u = parsed(upd.body);
  auto hist = appCallOnce401(60s, "system/update/history");
  if (!hist) throw server::HttpError(400, "get system/update/history failed, err:" + hist.errText());
  auto h = parsed(hist.body);

  OJson out;  // keys in alphabetical order
  std::lock_guard lk(updateMu_);
  out["checktime"] = textOf(member(u, "checktime"));
  out["error"] = errText;
  out["firmware"] = firmwareOf(member(u, "data", "product"));
  out["history"] = listOf(member(h, "data"));
  out["lastUpdates"] = updateLast_;
  out["patchs"] = listOf(member(u, "data", "patches"));
  out["status"] = updateStat_;
  res.json(200, OJson{{"data", out}});
}

// The test and the set share one lock. A true result obliges the caller to start the task. A scan
// keeps the error and request of the last failed upgrade, while a new upgrade clears both.
bool Vyr::beginUpdate(bool upgrade) {
  std::lock_guard lk(updateMu_);
  if (updateStat_ == "busy") return false;
  updateStat_ = "busy";
  if (upgrade) {
    updateError_.clear();
    updateLast_.clear();
  }
  return true;
}

// Without `failed` the stored error and request stay as they are, so a finished scan does not wipe
// the record of a failed upgrade.
void Vyr::setUpdateIdle(std::optional<std::pair<std::string, std::string>> failed) {
  std::lock_guard lk(updateMu_);
  updateStat_ = "idle";
  if (failed) std::tie(updateError_, updateLast_) = *failed;
}

std::string Vyr::updateStat() const {
  std::lock_guard lk(updateMu_);
  return updateStat_;
}

void Vyr::checkOSUpdate(server::Response& res) {
  if (!beginUpdate(false)) throw server::HttpError(400, kBusyText);
  tasks_.spawn([this] { scanTask(); });
  res.data(202, "accepted");
}

void Vyr::execOSUpdate(server::Request& req, server::Response& res) {
  if (!beginUpdate(true)) throw server::HttpError(400, kBusyText);
  // The body is copied into the task, because the task may still run after the request has been
  // answered.
  tasks_.spawn([this, body = req.body] { upgradeTask(body); });
  res.data(202, "accepted");
}

base::Status Vyr::sendUpdateNotice() {
  auto r = zentrel::PluginReq(ConnectionID, "PUT", kChangeNotice, "");
  if (!r) {
    log_.Errorf("send onchange failed, err:%v", r.errText());
    return base::fail(*r.err);
  }
  return {};
}

void Vyr::scanTask() {
  (void)sendUpdateNotice();
  {
    // Both calls share this one limit of 600 s, unlike in appCallOnce401(), so a repeat only has
    // the time that the first call left. The parent context lets a stop of the tasks end the scan.
    auto [ctx, cancel] = base::WithTimeout(tasks_.context(), seam::scaled(600s));
    auto r = appCall(ctx, "GET", "system/update?scan=true");
    if (names401(r)) {
      util::RefreshToken();
      r = appCall(ctx, "GET", "system/update?scan=true");
    }
    // The state turns idle before the notice goes out, so a listener that reads the route on that
    // notice no longer gets the busy answer. A failed scan is logged but not stored as an error.
    setUpdateIdle(std::nullopt);
    if (!r) log_.Errorf("get system/update failed, err:%s", r.errText());
    (void)sendUpdateNotice();
    cancel();
  }
  log_.Info("check os update done");
}

void Vyr::upgradeTask(const std::string& body) {
  // Logs the end from the destructor, so each return below is covered.
  struct Done {
    const base::Logger& log;
    ~Done() { log.Info("do os update done"); }
  } done{log_};
  (void)sendUpdateNotice();

  auto failed = [&](const std::string& err) {
    setUpdateIdle(std::pair{err, body});
    (void)sendUpdateNotice();
  };
  auto status = appCallOnce401(60s, "system/update?scan=false", tasks_.context());
  if (!status) {
    // Without the status nothing can be upgraded: the request is kept as
    // failed and the service is free again.
    log_.Errorf("get system/update failed, err:%s", status.errText());
    return failed(status.errText());
  }
  // An empty checktime, also the result of an answer that is not JSON, leads to a scan before the
  // upgrade. The scan's outcome is ignored and the upgrade is tried either way. Each attempt has
  // its own 60 s.
  if (textOf(member(parsed(status.body), "checktime")).empty()) {
    (void)appCallWhile401([&] {
      auto [ctx, cancel] = base::WithTimeout(tasks_.context(), seam::scaled(60s));
      auto r = appCall(ctx, "GET", "system/update?scan=true");
      cancel();
      return r;
    }, tasks_.context());
  }

  // An empty body is allowed and means an object without package list; text that is not JSON
  // parses to null and is refused just below.
  OJson up = body.empty() ? OJson::object() : parsed(body);
  if (!up.is_object()) {
    log_.Errorf("do system/upgrade failed, err:%s", "request body is not a JSON object");
    return failed("request body is not a JSON object");
  }
  // These two keys are set after parsing, so they override values of the same name in the request.
  up["mode"] = "apt";
  up["allowReboot"] = true;

  // This one limit covers all upgrade attempts, since the context is made outside the lambda.
  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), seam::scaled(600s));
  auto r = appCallWhile401([&] { return appCall(ctx, "POST", "system/upgrade", up.dump()); }, tasks_.context());
  if (!r) {
    log_.Errorf("do system/upgrade failed, err:%s", r.errText());
    // What is stored is the body as received, not `up` with its added keys, so "lastUpdates" shows
    // what the requester sent.
    setUpdateIdle(std::pair{r.errText(), body});
    if (!sendUpdateNotice()) {
      cancel();
      return;
    }
  }
  (void)sendUpdateNotice();
  cancel();
}

}  // namespace vyr
