// Node Control commands of the on-premise cloud and the write handlers of
// the managed metrics.
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/plugin/apps/apps.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "zne-core/internal/base/json.hpp"
#include "zne-core/internal/base/tasks.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace g2device {

namespace {

using namespace std::chrono_literals;

// Every call asks basics::Logger() again rather than keeping a copy, so code in this file can log
// without holding a logger of its own.
base::Logger log() { return basics::Logger(); }

// The tasks commands leave behind after answering (a reboot, a reset that
// stops the very connection whose command waits for the answer): owned by
// the process, not by a connection. At exit their context is cancelled and
// they are joined before the statics they use go.
base::TaskGroup& tasks() {
  // Built by the first caller; C++ makes other threads wait until the initializer has finished, so
  // commands arriving together share one group.
  static base::TaskGroup& t = []() -> base::TaskGroup& {
    // What the tasks use is made first, so that it goes after them.
    (void)log();
    (void)util::GetCloudSetting();
    // Function statics are destroyed in reverse order of construction. Moving this line above the
    // two calls would let the logger or the settings go while a task may still be using them.
    static base::TaskGroup g;
    return g;
  }();
  return t;
}

// Runs work on a task of the process-wide group. A thread that can't be started shows up as
// std::system_error; it is logged here and not passed on, so the calling command still returns its
// answer. Exceptions of other kinds leave this function.
void background(std::function<void()> work) {
  try {
    tasks().spawn(std::move(work));
  } catch (const std::system_error& e) {
    log().Errorf("command task not started: %s", e.what());
  }
}

// Body of the task started by RebootCmd. It waits, sends the request and tries a second time after
// a failure; the outcome goes to the log only, because the command was answered long before.
void reboot() {
  log().Info("[reboot], Rebooting system after 5 sec....");
  const base::Context& stop = tasks().context();
  // The pause gives the 200 answer time to leave before the gateway goes down. A true result means
  // the context was cancelled during the wait, so no reboot is requested while the process is
  // shutting down.
  if (stop.wait_for(seam::scaled(5s))) return;  // the process ends
  std::string payload = nlohmann::json{{"now", true}}.dump();
  log().Info("[reboot], Reboot payload:" + payload);
  // One 60 s limit covers both attempts, and because it derives from the group's context, process
  // exit also ends a request in flight.
  auto [ctx, cancel] = base::WithTimeout(stop, seam::scaled(60s));
  // The token is read inside the lambda, so the second call picks up what RefreshToken stored. A
  // token fetched once outside would send the old one again.
  auto call = [&, &ctx = ctx] {
    return api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), "PUT", "system/reboot", payload);
  };
  api::Reply r = call();
  // Unlike listRead in metrics.cpp, which retries only on a 401, every kind of failure leads to a
  // fresh token and one more attempt.
  if (r.err) {
    util::RefreshToken();
    r = call();
  }
  cancel();
  if (r.err) log().Error("failed to reboot system, error:" + r.errText());
}

// ---- managed metrics ----

struct Managed {
  // Views of string literals, which live as long as the program; a row must not be given a view of
  // a temporary string.
  std::string_view name, type;
  // Its kind has to agree with type, hence the explicit std::int32_t{600} beside "int32" in the
  // table.
  remoteagent::Value initial;
  // A plain function pointer without state; ManagedMetrics adds the send function when it builds
  // the callback.
  remoteagent::Value (*handler)(const SendMetricsFunc&, const remoteagent::Value&);
};

// The single table behind ManagedMetrics and IsManaged. Each name and type is written a second
// time in the row's Update handler, so a rename has to be made in both places or writes are
// published under another metric.
const std::vector<Managed>& managed() {
  static const std::vector<Managed> rows{
      {"telemetryGroup/cellularPerformanceDebug/enabled", "boolean", true, UpdateCellularPerformanceDebugEnabled},
      {"telemetryGroup/cellularPerformanceDebug/interval", "int32", std::int32_t{600},
       UpdateCellularPerformanceDebugInterval},
      {"services/sshserver/port", "int32", std::int32_t{22}, UpdateSSHPort},
      {"services/sshserver/enable", "boolean", true, UpdateSSHEnabled},
      {"services/httpserver/httpsPort", "int32", std::int32_t{443}, UpdateHttpsPort},
      {"services/httpserver/httpsEnable", "boolean", true, UpdateHttpsEnabled},
  };
  return rows;
}

remoteagent::Value publish(const SendMetricsFunc& send, std::string_view name, std::string_view type,
                           const remoteagent::Value& v) {
  // An empty std::function would throw when called, so without a sender the value is simply
  // returned unpublished.
  if (send) (void)send({remoteagent::ReportedMetric{std::string(name), std::string(type), v}});
  return v;
}

// A platform value in the managed metric's own type.
remoteagent::Value asType(const Value& v, std::string_view type) {
  // A value of another kind becomes false, not the row's own default: the text "true" gives false.
  if (type == "boolean") {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    return false;
  }
  // Reached for the int32 rows, as the table holds only the two types.
  return std::visit(
      [](const auto& x) -> remoteagent::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int32_t>) {
          return x;
        } else if constexpr (std::is_floating_point_v<T>) {
          // Truncated; NaN and values beyond the type's range give 0.
          double d = std::trunc(static_cast<double>(x));
          // Comparisons with NaN are false, so NaN takes the 0 branch with no test of its own. The
          // range is checked before the cast because converting an out-of-range double to an
          // integer is undefined. 443.9 gives 443, while 3e9 gives 0.
          bool fits = d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max();
          return fits ? static_cast<std::int32_t>(d) : std::int32_t{0};
        } else {
          // Texts, booleans and lists are not parsed: the text "22" gives 0.
          return std::int32_t{0};
        }
      },
      v);
}

}  // namespace

bool WaitCommandTasks(std::chrono::milliseconds limit) { return tasks().waitIdle(limit); }

// ---- commands ----

remoteagent::BasicCommandOut RebootCmd(const remoteagent::BasicCommandIn& in) {
  // Queued before the answer is built, but the task's first step is its 5 s wait, so the answer is
  // not held up.
  background(reboot);
  return {in.TaskID, 200, "rebooting", true};
}

remoteagent::BasicCommandOut DeleteCmd(const remoteagent::BasicCommandIn& in) {
  // The reset stops this very connection, whose command task waits for this
  // answer: the call runs on its own, and its result is not looked at.
  background([] { (void)zentrel::Req("PUT", "/vyr/reset", ""); });
  return {in.TaskID, 200, "success", true};
}

remoteagent::AdvancedCommandOut OTAupdate(const remoteagent::AdvancedCommandIn& in) {
  log().Info("In the otaupdate progress");
  // Data that is no object, or has no text under "url", leaves url empty; the request is still
  // handed on and judged by UpgradeInstall.
  auto data = base::parseJson(in.Data);
  std::string url;
  if (data.is_object())
    if (auto it = data.find("url"); it != data.end() && it->is_string()) url = it->get<std::string>();
  nlohmann::ordered_json req{{"runInstallation", true}, {"downloadURL", url}};
  auto r = apps::UpgradeInstall(req.dump(), apps::InsecureDownloadAllowed());
  if (r.err) return {in.TaskID, 200, "OTA update accepted successfully", true, ""};
  return {in.TaskID, static_cast<std::int32_t>(r.code), r.response, false, r.err.error().message()};
}

std::string DashboardGroupJSON(bool enable) {
  using OJson = nlohmann::ordered_json;
  // The ordered JSON type keeps the keys as written here, where plain nlohmann::json would sort
  // them. A braced list turns into an object only if each item is a pair starting with a text, so
  // "network" becomes a key and its tag names an array. The 13 tag names are keys of
  // GetMessageMap; a new tag needs a row there to get a metric name.
  OJson g{
      {"id", 3},
      {"description", ""},
      {"outputTopic", "vyr/$deviceid$/dashboard"},
      {"properties", OJson::array({{{"key", "class"}, {"value", "dashboard"}}, {{"key", "vyrType"}, {"value", "on-premise"}}})},
      {"tags",
       {{"system",
         {{"network",
           {"lan1NetworkTx", "lan1NetworkRx", "lan2NetworkTx", "lan2NetworkRx", "cellular1NetworkTx",
            "cellular1NetworkRx", "wifi1NetworkRx", "wifi1NetworkTx"}},
          {"status", {"cpuUsage", "memoryUsage"}},
          {"storage", {"systemDiskUsed", "systemDiskFree", "systemDiskPercent"}}}}}},
      {"sendOutThreshold", {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 10}}}}},
      {"minPublishInterval", 0},
      {"samplingMode", "allValues"},
      {"customSamplingRate", true},
      {"pollingInterval", 10},
      {"onChange", false},
      {"enable", enable},
      {"format", ""},
  };
  return g.dump();
}

remoteagent::AdvancedCommandOut PublishSystemMetric(const remoteagent::AdvancedCommandIn& in) {
  log().Info("[publish system metric], Published...");
  const bool* flag = std::get_if<bool>(&in.Value);
  // Only a real boolean is accepted; the integer 1 or the text "true" is answered with 400 and
  // nothing is sent to the daemon.
  if (!flag) return {in.TaskID, 400, "Invalid enable flag", {}, ""};
  bool enable = *flag;
  // The body is a list of groups, so the single group is put in brackets.
  auto r = zentrel::Req("PUT", "/vyr/dashboard", "[" + DashboardGroupJSON(enable) + "]");
  if (r.err) {
    log().Errorf("call dashboard API failed, err:%v, response:%s", r.err->message(), r.body);
    return {in.TaskID, 500, "Failed to update dashboard: " + r.err->message(), {}, ""};
  }
  std::string status = enable ? "Telemetry monitor started successfully" : "Telemetry monitor stopped successfully";
  log().Info(status);
  // The answer's value repeats the requested state; the two failure answers leave it unset.
  return {in.TaskID, 200, status, enable, ""};
}

// ---- managed metrics ----

remoteagent::Value UpdateCellularPerformanceDebugEnabled(const SendMetricsFunc& send, const remoteagent::Value& v) {
  // Like the five handlers below, it passes its own fixed name and type to publish, which sends
  // the value as it came, without a check of kind or range.
  return publish(send, "telemetryGroup/cellularPerformanceDebug/enabled", "boolean", v);
}
remoteagent::Value UpdateCellularPerformanceDebugInterval(const SendMetricsFunc& send, const remoteagent::Value& v) {
  return publish(send, "telemetryGroup/cellularPerformanceDebug/interval", "int32", v);
}
remoteagent::Value UpdateSSHPort(const SendMetricsFunc& send, const remoteagent::Value& v) {
  return publish(send, "services/sshserver/port", "int32", v);
}
remoteagent::Value UpdateSSHEnabled(const SendMetricsFunc& send, const remoteagent::Value& v) {
  return publish(send, "services/sshserver/enable", "boolean", v);
}
remoteagent::Value UpdateHttpsPort(const SendMetricsFunc& send, const remoteagent::Value& v) {
  return publish(send, "services/httpserver/httpsPort", "int32", v);
}
remoteagent::Value UpdateHttpsEnabled(const SendMetricsFunc& send, const remoteagent::Value& v) {
  return publish(send, "services/httpserver/httpsEnable", "boolean", v);
}

// Builds one entry per table row, in table order, each with its own copy of send so that the
// callbacks outlive this call.
std::vector<remoteagent::ManagedMetric> ManagedMetrics(const std::vector<Metric>& initial, SendMetricsFunc send) {
  std::vector<remoteagent::ManagedMetric> out;
  for (const Managed& m : managed()) {
    remoteagent::Value value = m.initial;
    // The loop runs on after a match, so a later duplicate replaces an earlier one. A collector's
    // zero counts as a match too: after a failed read GetHttpSevice still lists httpsPort as 0,
    // and the result is 0, not 443.
    for (const Metric& p : initial)
      if (p.Name == m.name) value = asType(p.Value, m.type);
    auto handler = m.handler;
    out.push_back({std::string(m.name), std::string(m.type), std::move(value),
                   [send, handler](const remoteagent::Value& v) { return handler(send, v); }});
  }
  return out;
}

bool IsManaged(std::string_view name) {
  for (const Managed& m : managed())
    if (m.name == name) return true;
  return false;
}

}  // namespace g2device
