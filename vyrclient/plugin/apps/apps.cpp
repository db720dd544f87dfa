/*
 * Sends upgrade checks, upgrades and installations to the manager at the configured AppmanIP.
 * Requests pass through send, which adds the token and time limits; call adds one renewal after a
 * 401 and turns the answer into a command result. A check waits for its answer, while an upgrade
 * is checked, handed to a task of the process and answered at once. The flag upgrading admits one
 * such task at a time for the whole process, across plug-in instances.
 */
#include "vyrclient/plugin/apps/apps.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/bind.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"
#include "zne-core/internal/base/tasks.hpp"

namespace apps {

namespace {

// Set by UpgradeInstall before the task is spawned and cleared by the task when its call has
// ended, or by UpgradeInstall if no task could be started.
std::atomic<bool> upgrading{false};

const base::Logger& logger() {
  static const base::Logger log = util::LogNew().WithField("origin", "appman");
  return log;
}

// The upgrade tasks: they outlive the request (and the plug-in), so the
// process owns them; at exit they are cancelled and joined before the
// statics they use go.
base::TaskGroup& tasks() {
  // Statics are destroyed in reverse order of construction. Touching the logger and the settings
  // first makes them older than the group, so they are still there while its tasks are joined.
  static base::TaskGroup& t = []() -> base::TaskGroup& {
    (void)logger();
    (void)util::GetCloudSetting();
    static base::TaskGroup g;
    return g;
  }();
  return t;
}

// No separator is added, so path has to begin with "/".
std::string appmanURL(std::string_view path) {
  return seam::origin("http://" + util::GetCloudSetting().AppmanIP) + std::string(path);
}

// err is set when no HTTP answer came, with status 400 as a filler. Any answer received, a 401 or
// 500 too, leaves it empty, so callers must look at both.
struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> err;
};

// `stop`: besides the process's end, what ends the call early (the daemon's
// stop for a command's call).
Answer send(const std::string& method, const std::string& path, const std::string& body, bool bearer,
            const base::Context& stop = base::Context()) {
  httpc::HeaderList headers;
  // Read for each request, so that a repeat after RefreshToken uses the new token.
  std::string token = util::GetCloudSetting().APIToken.get();
  if (bearer)
    headers.emplace_back("Authorization", "Bearer " + token);
  else
    headers.emplace_back("bv-api-token", token);
  // No total limit (an answer may take long to come through), but a
  // manager that accepts and never answers is a fault: the connect and
  // every pause, the wait for the answer included, are bounded.
  httpc::Options o;
  o.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(10)));
  o.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(60)));
  o.maxBodyBytes = api::kMaxAnswerBytes;  // a JSON answer
  // Ended by the process's end (upgrade tasks) or by the caller's stop.
  auto [ctx, cancel] = base::WithCancel(stop);
  // Ties the process's end to this call's context, next to the caller's stop. If the process is
  // already ending, the callback runs right here and the request starts out cancelled.
  std::stop_callback onExit(tasks().context().token(), [cancel] { cancel(); });
  o.stop = ctx.token();
  auto r = httpc::request(method, appmanURL(path), headers, body, o);
  if (!r) {
    // After a cancel the client's own error would hide the cause, so the context is asked first.
    std::string why = ctx.done() ? "request cancelled: the daemon stops" : r.error().text;
    return {400, {}, base::sprintf("%s %s: %s", method, path, why)};
  }
  return {r->status, r->body, std::nullopt};
}

// One request with one renewal of the token after a 401.
remote::CommandResult call(const std::string& method, const std::string& path, const std::string& body,
                           const base::Context& stop = base::Context()) {
  // Only a real 401 is worth a new token; a call without an answer is not repeated. A second 401
  // comes back to the caller as a refusal.
  auto a = send(method, path, body, true, stop);
  if (!a.err && a.status == 401) {
    util::RefreshToken();
    a = send(method, path, body, true, stop);
  }
  if (a.err) return {400, *a.err, base::fail(*a.err)};
  // Any 2xx is reported as 200, so a 204 from the manager reaches the caller as 200 with an empty
  // text.
  if (a.status >= 200 && a.status <= 299) return {200, a.body, {}};
  // A refusal says why, also when the manager sent no body (a redirect, ...).
  std::string why = a.body.empty() ? base::sprintf("answer %d with an empty body", a.status) : a.body;
  return {a.status, why, base::fail(why)};
}

}  // namespace

std::string SystemUpgradeReq::json() const {
  // ordered_json keeps the keys in the order they are added; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j;
  j["mode"] = Mode;
  j["url"] = URL;
  j["allowReboot"] = AllowReboot;
  j["insecure"] = Insecure;
  return j.dump();
}

bool UpgradeInProgress() { return upgrading.load(); }

// Only a literal true in the local file allows it. A missing file, broken JSON, a non-object or an
// absent key means false. The file is read at each call, so a change takes effect without a
// restart.
bool InsecureDownloadAllowed() {
  const std::string path = util::GetCloudSetting().ConfigFolderPath + "/appman.json";
  auto text = base::readFile(path);
  if (!text) return false;
  auto j = base::parseJson<nlohmann::json>(*text);
  if (!j.is_object() || !j.contains("allowInsecureDownload")) return false;
  const auto& allow = j["allowInsecureDownload"];
  if (allow.is_boolean()) return allow.get<bool>();
  logger().Errorf("settings file %s: allowInsecureDownload is not a boolean, taken as false", path);
  return false;
}

// Sends name unchanged as the request body and uses the bv-api-token header instead of a bearer
// token. It repeats the 401 handling of call, which sends bearer tokens only.
base::Status appman::Installation(const std::string& name) {
  auto a = send("POST", "/api/v1/Installations", name, false);
  if (!a.err && a.status == 401) {
    util::RefreshToken();
    a = send("POST", "/api/v1/Installations", name, false);
  }
  if (a.err) return base::fail(*a.err);
  if (a.status < 200 || a.status > 299) return base::fail(a.body);
  logger().Infof("install Job Created: %s", a.body);
  return {};
}

Plugin::Plugin(base::Context ctx, remote::RemoteWorker* worker) : worker_(worker), externalCtx_(std::move(ctx)) {}

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker) {
  return std::make_shared<Plugin>(std::move(ctx), worker);
}

base::Status Plugin::Start() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  started_ = true;
  return {};
}

base::Status Plugin::Stop(base::Context ctx) {
  // cancel_ is assigned in Start, so before that there is nothing to cancel.
  if (!started_) return {};
  cancel_();
  // No task of the plug-in is waited for; an upgrade request on its way goes on.
  if (ctx.done()) return base::fail("stop timeout");
  return {};
}

// Both commands share one handler; DoSoftwareUpgrade tells them apart by the name passed with the
// call, not by the command asked for here.
remote::CommandHandler Plugin::GetCommandHandler(std::string_view command) {
  if (command == "zentrel-software-upgrade-check" || command == "zentrel-software-upgrade")
    return [this](const std::string& id, const std::string& name, const std::string& payload) {
      return DoSoftwareUpgrade(id, name, payload);
    };
  return {};
}

// Failures leave here with code 400 whatever their cause, so a 409 for a running upgrade keeps
// only its text. Upgrades by command never ask for insecure downloads.
remote::CommandResult Plugin::DoSoftwareUpgrade(const std::string&, const std::string& name,
                                                const std::string& payload) {
  if (name == "zentrel-software-upgrade") {
    auto r = UpgradeInstall(payload, false);
    if (!r.err) return {400, r.response, r.err};
    return r;
  }
  if (name == "zentrel-software-upgrade-check") {
    auto r = upgradeCheck();
    if (!r.err) return {400, r.response, r.err};
    return r;
  }
  return {400, "unknow command", base::fail("unknow command")};
}

remote::CommandResult Plugin::upgradeCheck() {
  return call("GET", "/api/v1/system/update?scan=true&patches=false", "", externalCtx_);
}

remote::CommandResult Plugin::postUpgrade(const std::string& body) { return call("POST", "/api/v1/system/upgrade", body); }

remote::CommandResult Plugin::UpgradeInstall(const std::string& payload, bool insecure) {
  return apps::UpgradeInstall(payload, insecure);
}

// Answers before the manager does: 200 means that the payload was fine and a task was started. How
// the upgrade went is written to the log only.
remote::CommandResult UpgradeInstall(const std::string& payload, bool insecure) {
  nlohmann::json j;
  if (auto s = util::BindJSONBytes(payload, j); !s) return {400, s.error().message(), s};
  UpgradeInstallReq req;
  try {
    // A null payload is let through and ends below as "empty downloadURL"; other non-objects are
    // thrown to the handler below.
    if (!j.is_object() && !j.is_null()) throw std::invalid_argument(std::string("json: cannot unmarshal ") +
                                                                    j.type_name() + " into UpgradeInstallReq");
    if (j.is_object()) {
      // get throws on a wrong type, so {"downloadURL":5} ends as a 400 with the JSON library's
      // message.
      if (j.contains("runInstallation") && !j["runInstallation"].is_null())
        req.RunInstallation = j["runInstallation"].get<bool>();
      if (j.contains("downloadURL") && !j["downloadURL"].is_null()) req.DownloadURL = j["downloadURL"].get<std::string>();
    }
  } catch (const std::exception& e) {
    return {400, e.what(), base::fail(e.what())};
  }
  if (req.DownloadURL.empty()) return {400, "empty downloadURL", base::fail("empty downloadURL")};

  SystemUpgradeReq up;
  up.URL = req.DownloadURL;
  // The request and the local setting must both agree. If only the request asks for it, the
  // upgrade still runs, with TLS checks on.
  up.Insecure = insecure && InsecureDownloadAllowed();
  if (insecure && !up.Insecure)
    logger().Warn("insecure download requested, TLS checks stay on (not allowed by the local setting)");
  std::string body = up.json();

  bool expected = false;
  // Test and set in one step: of two requests at the same time one gets the flag and the other a
  // 409. It comes after the checks, so a bad payload never takes the flag.
  if (!upgrading.compare_exchange_strong(expected, true))
    return {409, "upgrade in progress", base::fail("upgrade in progress")};
  // The task owns what it uses: the plug-in may be gone before the answer.
  try {
    tasks().spawn([body] {
      auto r = call("POST", "/api/v1/system/upgrade", body);
      if (!r.err)
        logger().Errorf("upgrade install failed, code: %d, err: %v", r.code, r.err.error());
      else
        logger().Infof("upgrade install response: %s", r.response);
      // Cleared after success and failure alike, so a failed upgrade can be tried again.
      upgrading.store(false);
    });
  } catch (const std::system_error& e) {
    // No task exists that could clear the flag, and leaving it set would refuse every later
    // upgrade until a restart.
    upgrading.store(false);
    return {500, "upgrade not started", base::fail(e.what())};
  }
  return {200, "{\"data\":\"upgrade request accepted\"}", {}};
}

}  // namespace apps
