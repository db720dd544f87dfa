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
#include "vyrclient/connections/g2/uplink.hpp"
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

// The pointer leads into `j` and is good only while `j` lives. A non-object gives null instead of
// an exception, so lookups on outside text can be chained.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A member of another type reads as missing, so callers test only for null.
const Json* object(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_object() ? m : nullptr;
}

// The entries of a tag's "values" list ("" when there is none).
const Json* values(const Json& tag) {
  // An empty list still comes back as a pointer, so a caller that takes the last entry has to test
  // for empty first.
  const Json* v = member(tag, "values");
  return v && v->is_array() ? v : nullptr;
}

std::string text(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A JSON value in the form the agent sends for the type name.
remoteagent::Value agentValue(const Json& v, const std::string& type) {
  // A text goes out without JSON quotes, anything else as its JSON text: true becomes "true",
  // [1,2] becomes "[1,2]".
  if (type == "string") return v.is_string() ? v.get<std::string>() : v.dump();
  if (type == "boolean") {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
  }
  if (type == "float") return v.is_number() ? v.get<double>() : 0.0;
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // those above the int64 range would not survive that branch.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>());
  // Null, texts, lists and objects end here as 0 when the type name is none of those handled
  // above.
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
  // 90000 ms gives h = 0, m = 1 and s = 30, so "1m30s". The minutes wrap at 60 because the hours
  // are written apart.
  auto h = ms / 3600000, m = ms / 60000 % 60;
  double s = static_cast<double>(ms % 60000) / 1000.0;
  if (h) out += std::to_string(h) + "h";
  // Hours force the minutes out even when they are zero: 3600000 ms is "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  return out + fmt::format("{:g}s", s);
}

}  // namespace

// ---------------------------------------------------------------------------

Uplink ReadMessage(std::string_view data, Counters& table) {
  // Every early return hands back what was filled so far; for text that does not parse that is an
  // empty Uplink, and SendMessage then sends nothing.
  Uplink u;
  auto parsed = cloud::ParseBounded(data);
  if (!parsed) return u;
  const Json& j = *parsed;

  if (const Json* list = member(j, "data"); list && list->is_array()) {
    // Set for an empty list too, so SendMessage prints "[]" even though there is no event to send.
    u.hasEvents = true;
    u.eventsJSON = list->dump();
    u.events.reserve(list->size());
    for (const auto& e : *list)
      u.events.push_back(g2device::GetEventMap(text(e, "event"), text(e, "message"), text(e, "severity"),
                                               text(e, "username")));
  }

  const Json* tags = object(j, "tags");
  const Json* system = tags ? object(*tags, "system") : nullptr;
  if (!system) return u;

  if (const Json* network = object(*system, "network")) {
    // Held over the whole loop so that reading the previous value and storing the new one are one
    // step; two messages handled at once cannot both measure from the same base.
    std::lock_guard lk(table.mu);
    for (const char* key : kNetworkKeys) {
      const Json* tag = member(*network, key);
      const Json* vals = tag ? values(*tag) : nullptr;
      // Only the last entry of the list is used as the counter's reading, and back() on an empty
      // list is undefined, hence the test before it.
      if (!vals || vals->empty()) continue;
      const Json* v = member(vals->back(), "value");
      if (!v || !v->is_number()) continue;
      double now = v->get<double>();
      auto prev = table.last.find(key);
      // A counter that went down (a reset of the interface) has no
      // difference to send; the next message measures from the new value.
      if (prev != table.last.end() && now >= prev->second) {
        double d = now - prev->second;
        // Converting a double of 2^64 or more to uint64 is undefined, so such a difference is sent
        // as the largest uint64. A fraction is dropped: 10.7 becomes 10.
        auto delta = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(d);
        u.network.push_back({g2device::GetMessageMap(key), "uint64", delta});
      }
      // Stored on a first reading and after a drop as well. Readings of 1000, 1500, 200 and 260
      // send nothing, 500, nothing and 60.
      table.last[key] = now;
    }
  }

  // Every entry of the named tags, as "float" metrics.
  auto group = [&](const char* source, std::initializer_list<const char*> keys,
                   std::vector<remoteagent::ReportedMetric>& out) {
    const Json* src = object(*system, source);
    if (!src) return;
    for (const char* key : keys) {
      const Json* tag = member(*src, key);
      const Json* vals = tag ? values(*tag) : nullptr;
      if (!vals) continue;
      // Unlike the counters, each entry of the list becomes a metric of its own, in list order. An
      // entry without "value" is skipped, while a value that is not a number is sent as 0.0.
      for (const auto& e : *vals) {
        const Json* v = member(e, "value");
        if (!v) continue;
        out.push_back({g2device::GetMessageMap(key), "float", agentValue(*v, "float")});
      }
    }
  };
  group("status", {"cpuUsage", "memoryUsage"}, u.status);
  group("storage", {"systemDiskUsed", "systemDiskFree", "systemDiskPercent"}, u.storage);
  return u;
}

// Built on the first call, which C++ makes thread-safe; later calls share the same table, so
// access to `last` needs its mutex.
Counters& ProcessCounters() {
  static Counters t;
  return t;
}

int VYRG2::SendMessage(const ipc::MessageData& message) {
  log_.Infof("Ready to send message...");
  Uplink u = ReadMessage(message.data(), ProcessCounters());
  if (u.hasEvents) {
    std::fputs((u.eventsJSON + "\n").c_str(), stdout);
    log_.Infof("events:%s", eventsText(u.events));
    // A failed event is logged by its index and the rest are still tried.
    for (std::size_t i = 0; i < u.events.size(); ++i)
      if (auto r = agent_->SendEvent(u.events[i]); !r)
        log_.Infof("Failed to send event %v metrics: %v\n", i, r.error());
    log_.Infof("Finished send all event metrics!");
  }
  if (!u.network.empty()) {
    log_.Infof("Sending %d network metrics (10-second delta)", u.network.size());
    (void)agent_->SendMetrics(u.network);
  }
  if (!u.status.empty()) {
    log_.Infof("Finished send cpuUsage, memoryUsage metrics!");
    (void)agent_->SendMetrics(u.status);
  }
  if (!u.storage.empty()) {
    log_.Infof("Finished send Disk metrics!");
    (void)agent_->SendMetrics(u.storage);
  }
  return 0;
}

// ---------------------------------------------------------------------------

TwinReport ReadReport(std::string_view reported) {
  TwinReport r;
  auto parsed = cloud::ParseBounded(reported);
  if (!parsed || !parsed->is_object()) return r;
  // An empty object is valid as well: Report then publishes nothing but still calls its callback.
  r.valid = true;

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

  // Json objects iterate in key order, not in the order of the text. "cellulars" and "ethernets"
  // therefore come before "general", and a wrong type in either returns before "general" is read;
  // "wifi" comes after it.
  for (const auto& [key, value] : parsed->items()) {
    if (key == "general") {
      if (!value.is_object()) continue;
      for (const auto& [k, v] : value.items()) {
        std::string name = g2device::GetMap(k);
        if (!name.empty()) r.general.push_back({name, "string", agentValue(v, "string")});
      }
      continue;
    }
    if (key == "sshserver") {
      // Only the key's presence counts, not its value. Report fetches the metrics itself, which
      // keeps this function free of device access.
      r.sshserver = true;
      continue;
    }
    const Section* sec = nullptr;
    for (const auto& s : kSections)
      if (key == s.name) sec = &s;
    if (!sec) continue;
    if (!value.is_array()) {
      // Metrics collected from earlier sections stay in `publish`, but Report returns on wrongType
      // before it sends them.
      r.wrongType = std::string(sec->wrongType) + " " + value.type_name();
      return r;
    }
    for (const auto& element : value) {
      if (!element.is_object()) continue;
      const Json* dn = member(element, "displayName");
      // The name is passed to the section's map function with every key, so an element without one
      // cannot be mapped.
      if (!dn) {
        r.warnings.push_back("[report] " + key + " element without displayName skipped");
        continue;
      }
      std::string display = dn->is_string() ? dn->get<std::string>() : dn->dump();
      for (const auto& [k, v] : element.items()) {
        auto [name, type] = sec->map(k, display);
        if (name.empty()) {
          if (sec->warnUnknown) r.warnings.push_back("[report] unknown key " + k);
          continue;
        }
        // The converted type name both labels the metric and picks the conversion in agentValue,
        // so label and value come from the same choice.
        std::string t = g2device::MetricType(type);
        r.publish.push_back({name, t, agentValue(v, t)});
      }
    }
  }
  return r;
}

int VYRG2::Report(const std::string& reported) {
  // Twin texts can carry passwords and keys of the platform's settings.
  log_.Infof("[report callback], Payload = %s", cloud::MaskText(reported));
  if (!agent_) {
    log_.Warnf("agent not initialized; skip report");
    return 0;
  }
  TwinReport r = ReadReport(reported);
  if (!r.valid) return 0;
  // Registrations of "general" stay even when a later section is refused.
  for (auto& m : r.general) {
    {
      // The lock covers only the map entry and is released before the agent is called. A later
      // report of the same name replaces the entry.
      std::lock_guard lk(generalMu_);
      general_[m.Name] = m;
    }
    agent_->SetReportedMetric(m);
  }
  // Logged before the wrongType return, so warnings from sections read earlier are not lost.
  for (const auto& w : r.warnings) log_.Warnf("%s", w);
  if (r.wrongType) {
    log_.Warnf("%s", *r.wrongType);
    return 0;
  }
  // The SSH metrics join `publish` and go out in the same send as the sections' metrics.
  if (r.sshserver)
    for (const auto& m : g2device::GetSSHSevice()) r.publish.push_back(g2device::Reported(m));
  if (!r.publish.empty()) (void)agent_->SendMetrics(r.publish);
  callbacks_->OnReportCallback(0);
  return 0;
}

// ---------------------------------------------------------------------------

void VYRG2::StartCellularPolling(std::chrono::milliseconds interval) {
  base::Context parent;
  {
    // The context is copied and this lock released before pollMu_ is taken, so the two are never
    // held together here.
    std::lock_guard c(ctxMu_);
    parent = ctx_;
  }
  std::lock_guard lk(pollMu_);
  // At most one poller runs: a new start cancels the running one and does
  // not wait for it (it may be inside a send); pollers that have ended are
  // joined here, the rest by the destructor.
  extendCancel_();
  // Erasing an entry destroys its jthread, which joins. Taking only pollers whose flag is set
  // keeps that join short while pollMu_ is held.
  std::erase_if(pollers_, [](const Poller& p) { return p.ended->load(); });
  auto [ctx, cancel] = base::WithCancel(parent);
  extendCancel_ = cancel;
  // A zero or negative interval would make the loop run without a pause, so it becomes 10 seconds.
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(10);
  // Shared by the list entry and the thread, so the flag lives as long as either needs it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  pollers_.push_back({ended, std::jthread([this, ctx = ctx, interval, ended] {
    // Sets the flag however the lambda is left. Being declared first, it is destroyed after the
    // lambda's other locals.
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag = true; }
    } mark{*ended};
    log_.Infof("Cellular signal polling started with interval %s", durationText(interval));
    auto period = seam::scaled(interval);
    auto next = base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(period);
    while (!ctx.wait_until(next)) {
      // The deadline moves on from the previous deadline, not from the current time, so work does
      // not shift the schedule: with a 10 s period and a 3 s send, the next wait is 7 s.
      next += std::chrono::duration_cast<base::Context::Clock::duration>(period);
      auto metrics = g2device::GetCellularSignalMetrics();
      // Reading the modems takes time, so the context is checked again; a poller cancelled
      // meanwhile sends nothing.
      if (metrics.empty() || ctx.done()) continue;
      std::vector<remoteagent::ReportedMetric> out;
      out.reserve(metrics.size());
      for (const auto& m : metrics) out.push_back({m.Name, m.Types, g2device::AgentValue(m.Value)});
      (void)agent_->SendMetrics(out);
      log_.Infof("Sent %d cellular signal metrics", out.size());
    }
    log_.Infof("Cellular signal polling stopped");
  })});
}

// Cancels without waiting: a send under way may still finish, and the poller logs its own end
// later. Its entry stays in the list until a later start or the destructor removes it.
void VYRG2::StopCellularPolling() {
  {
    std::lock_guard lk(pollMu_);
    extendCancel_();
  }
  log_.Infof("Cellular signal polling stopped");
}

}  // namespace g2vyr
