// The second-generation uplink: uploader messages become events and system
// metrics, twin reports become reported metrics, and the cellular poller
// sends the modems' signal figures.
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vyrclient/connections/cloud/text.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "zne-core/internal/base/log.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace g2vyr {

using Json = nlohmann::json;

namespace {

// The network counters in the order they are sent.
constexpr const char* kNetworkKeys[] = {"lan1NetworkTx",      "lan1NetworkRx",      "lan2NetworkTx", "lan2NetworkRx",
                                        "cellular1NetworkTx", "cellular1NetworkRx", "wifi1NetworkRx", "wifi1NetworkTx"};

// The last value of each network counter, for the whole process: deltas go
// on across restarts and replacements of the connection.
struct CounterTable {
  std::mutex mu;
  std::map<std::string, double> last;
};
CounterTable& counters() {
  static CounterTable t;
  return t;
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json* object(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_object() ? m : nullptr;
}

// The entries of a tag's "values" list ("" when there is none).
const Json* values(const Json& tag) {
  const Json* v = member(tag, "values");
  return v && v->is_array() ? v : nullptr;
}

std::string text(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A JSON value in the form the agent sends for the type name.
remoteagent::Value agentValue(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string() ? v.get<std::string>() : v.dump();
  if (type == "boolean") {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
  }
  if (type == "float") return v.is_number() ? v.get<double>() : 0.0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>());
  return std::int64_t{0};
}

// Go's %v of an event list: [{events category title value severity} ...].
std::string eventsText(const std::vector<remoteagent::Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i) out += " ";
    out += "{" + e.PrvdName + " " + e.SrcName + " " + e.TagName + " " + remoteagent::ValueText(e.Value) + " " +
           e.Severity + "}";
  }
  return out + "]";
}

// "10s", "500ms", "1m30s": a duration as Go prints it (whole milliseconds).
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  auto h = ms / 3600000, m = ms / 60000 % 60;
  double s = static_cast<double>(ms % 60000) / 1000.0;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + fmt::format("{:g}s", s);
}

}  // namespace

// ---------------------------------------------------------------------------

int VYRG2::SendMessage(const ipc::MessageData& message) {
  log_.Infof("Ready to send message...");
  auto parsed = cloud::ParseBounded(message.data());
  if (!parsed) return 0;
  const Json& j = *parsed;

  if (const Json* list = member(j, "data"); list && list->is_array()) {
    std::fputs((list->dump() + "\n").c_str(), stdout);
    std::vector<remoteagent::Event> events;
    events.reserve(list->size());
    for (const auto& e : *list)
      events.push_back(g2device::GetEventMap(text(e, "event"), text(e, "message"), text(e, "severity"),
                                             text(e, "username")));
    log_.Infof("events:%s", eventsText(events));
    for (std::size_t i = 0; i < events.size(); ++i)
      if (auto r = agent_->SendEvent(events[i]); !r)
        log_.Infof("Failed to send event %v metrics: %v\n", i, r.error());
    log_.Infof("Finished send all event metrics!");
  }

  const Json* tags = object(j, "tags");
  const Json* system = tags ? object(*tags, "system") : nullptr;
  if (!system) return 0;

  if (const Json* network = object(*system, "network")) {
    std::vector<remoteagent::ReportedMetric> out;
    {
      auto& table = counters();
      std::lock_guard lk(table.mu);
      for (const char* key : kNetworkKeys) {
        const Json* tag = member(*network, key);
        const Json* vals = tag ? values(*tag) : nullptr;
        if (!vals || vals->empty()) continue;
        const Json* v = member(vals->back(), "value");
        if (!v || !v->is_number()) continue;
        double now = v->get<double>();
        auto prev = table.last.find(key);
        // A counter that went down (a reset of the interface) has no
        // difference to send; the next message measures from the new value.
        if (prev != table.last.end() && now >= prev->second) {
          double d = now - prev->second;
          auto delta = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(d);
          out.push_back({g2device::GetMessageMap(key), "uint64", delta});
        }
        table.last[key] = now;
      }
    }
    if (!out.empty()) {
      log_.Infof("Sending %d network metrics (10-second delta)", out.size());
      (void)agent_->SendMetrics(out);
    }
  }

  // Every entry of the named tags, as "float" metrics.
  auto group = [&](const char* source, std::initializer_list<const char*> keys, const char* done) {
    const Json* src = object(*system, source);
    if (!src) return;
    std::vector<remoteagent::ReportedMetric> out;
    for (const char* key : keys) {
      const Json* tag = member(*src, key);
      const Json* vals = tag ? values(*tag) : nullptr;
      if (!vals) continue;
      for (const auto& e : *vals) {
        const Json* v = member(e, "value");
        if (!v) continue;
        out.push_back({g2device::GetMessageMap(key), "float", agentValue(*v, "float")});
      }
    }
    if (out.empty()) return;
    log_.Infof("%s", done);
    (void)agent_->SendMetrics(out);
  };
  group("status", {"cpuUsage", "memoryUsage"}, "Finished send cpuUsage, memoryUsage metrics!");
  group("storage", {"systemDiskUsed", "systemDiskFree", "systemDiskPercent"}, "Finished send Disk metrics!");
  return 0;
}

// ---------------------------------------------------------------------------

int VYRG2::Report(const std::string& reported) {
  // Twin texts can carry passwords and keys of the platform's settings.
  log_.Infof("[report callback], Payload = %s", base::maskSecrets(reported));
  if (!agent_) {
    log_.Warnf("agent not initialized; skip report");
    return 0;
  }
  auto parsed = cloud::ParseBounded(reported);
  if (!parsed || !parsed->is_object()) return 0;

  using MapFunc = std::pair<std::string, std::string> (*)(std::string_view, std::string_view);
  struct Section {
    const char* name;
    MapFunc map;
    const char* wrongType;
    bool warnUnknown;
  };
  static const Section kSections[] = {
      {"cellulars", g2device::GetCellMap, "[report] cellular is not an array, but:", false},
      {"ethernets", g2device::GetEthMap, "[report] ethernets is not an array, but:", true},
      {"wifi", g2device::GetWifiMap, "[report] wifi is not an array, but:", false},
  };

  std::vector<remoteagent::ReportedMetric> out;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "general") {
      if (!value.is_object()) continue;
      for (const auto& [k, v] : value.items()) {
        std::string name = g2device::GetMap(k);
        if (!name.empty()) agent_->SetReportedMetric({name, "string", agentValue(v, "string")});
      }
      continue;
    }
    if (key == "sshserver") {
      for (const auto& m : g2device::GetSSHSevice()) out.push_back(g2device::Reported(m));
      continue;
    }
    const Section* sec = nullptr;
    for (const auto& s : kSections)
      if (key == s.name) sec = &s;
    if (!sec) continue;
    if (!value.is_array()) {
      log_.Warnf("%s %s", sec->wrongType, value.type_name());
      return 0;
    }
    for (const auto& element : value) {
      if (!element.is_object()) continue;
      const Json* dn = member(element, "displayName");
      if (!dn) {
        log_.Warnf("[report] %s element without displayName skipped", key);
        continue;
      }
      std::string display = dn->is_string() ? dn->get<std::string>() : dn->dump();
      for (const auto& [k, v] : element.items()) {
        auto [name, type] = sec->map(k, display);
        if (name.empty()) {
          if (sec->warnUnknown) log_.Warnf("[report] unknown key %s", k);
          continue;
        }
        std::string t = g2device::MetricType(type);
        out.push_back({name, t, agentValue(v, t)});
      }
    }
  }
  if (!out.empty()) (void)agent_->SendMetrics(out);
  callbacks_->OnReportCallback(0);
  return 0;
}

// ---------------------------------------------------------------------------

void VYRG2::StartCellularPolling(std::chrono::milliseconds interval) {
  base::Context parent;
  {
    std::lock_guard c(ctxMu_);
    parent = ctx_;
  }
  std::lock_guard lk(pollMu_);
  // At most one poller: a new start replaces the running one.
  extendCancel_();
  poller_ = {};
  auto [ctx, cancel] = base::WithCancel(parent);
  extendCancel_ = cancel;
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(10);
  poller_ = std::jthread([this, ctx = ctx, interval] {
    log_.Infof("Cellular signal polling started with interval %s", durationText(interval));
    auto period = seam::scaled(interval);
    auto next = base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(period);
    while (!ctx.wait_until(next)) {
      next += std::chrono::duration_cast<base::Context::Clock::duration>(period);
      auto metrics = g2device::GetCellularSignalMetrics();
      if (metrics.empty() || ctx.done()) continue;
      std::vector<remoteagent::ReportedMetric> out;
      out.reserve(metrics.size());
      for (const auto& m : metrics) out.push_back({m.Name, m.Types, g2device::AgentValue(m.Value)});
      (void)agent_->SendMetrics(out);
      log_.Infof("Sent %d cellular signal metrics", out.size());
    }
    log_.Infof("Cellular signal polling stopped");
  });
}

void VYRG2::StopCellularPolling() {
  {
    std::lock_guard lk(pollMu_);
    extendCancel_();
  }
  log_.Infof("Cellular signal polling stopped");
}

}  // namespace g2vyr
