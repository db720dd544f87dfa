// The platform's core database change stream: GET /api/v1/core-db?event=true
// on the core services.
//
// Every change of a value in the property store (of the core and the app
// manager origins, whoever wrote it) is announced as one line
// `data:{"<event key>": <new value>}`. The event key of a store path is the
// path without its leading "/api/v1/" ("/api/v1/device/wifi" -> "device/wifi")
// unless PUT /api/v1/core-db/event-keys {"<path>": "<event key>", ...} maps it
// to another key (a null value removes the mapping).
//
// The stand-in's answers are whole bodies, so the stream is served in rounds:
// a request is held until the store changes (or about one second passed) and
// then answered with the lines of the changes seen since it arrived; the
// subscriber reads them and connects again, as it does when the platform ends
// a stream. Changes made while no request is held are not announced.
#include <chrono>
#include <mutex>
#include <thread>

#include "sim/platform/platform.hpp"

namespace {

struct EventKeys {
  std::mutex mu;
  std::map<std::string, std::string> byPath;

  std::string key(const std::string& path) {
    std::lock_guard lk(mu);
    if (auto it = byPath.find(path); it != byPath.end()) return it->second;
    constexpr std::string_view prefix = "/api/v1/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path.substr(path.starts_with('/') ? 1 : 0);
  }
};

EventKeys& eventKeys() {
  static EventKeys keys;
  return keys;
}

constexpr const char* kServices[] = {"core", "app"};

sim::Json snapshot(sim::Platform& p) {
  sim::Json all = sim::Json::object();
  for (const char* s : kServices) all[s] = p.store().list(s);
  return all;
}

// {"<event key>": value} for every path whose value differs between a and b.
sim::Json changes(const sim::Json& before, const sim::Json& after) {
  sim::Json out = sim::Json::object();
  for (const char* s : kServices) {
    const auto& a = before[s];
    const auto& b = after[s];
    for (const auto& [path, v] : b.items())
      if (!a.contains(path) || a[path] != v) out[eventKeys().key(path)] = v;
    for (const auto& [path, v] : a.items())
      if (!b.contains(path)) out[eventKeys().key(path)] = nullptr;
  }
  return out;
}

}  // namespace

SIM_MODULE(core_db) {
  platform.route("core", "PUT", "/api/v1/core-db/event-keys", [](const sim::Exchange& e) {
    auto body = sim::Json::parse(e.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return sim::Answer::error(400, "invalid input, err: want an object");
    std::lock_guard lk(eventKeys().mu);
    for (const auto& [path, key] : body.items()) {
      if (key.is_string())
        eventKeys().byPath[path] = key.get<std::string>();
      else
        eventKeys().byPath.erase(path);
    }
    return sim::Answer::data(sim::Json(eventKeys().byPath));
  });
  platform.route("core", "GET", "/api/v1/core-db", [&platform](const sim::Exchange& e) {
    if (e.param("event") != "true") return sim::Answer::data(snapshot(platform));
    auto before = snapshot(platform);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    sim::Json seen = sim::Json::object();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = changes(before, snapshot(platform));
      if (!seen.empty()) break;
    }
    sim::Answer a;
    a.contentType = "text/event-stream";
    if (!seen.empty()) a.body = "data:" + seen.dump() + "\n\n";
    return a;
  });
}
