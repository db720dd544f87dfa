// The hub's own routes under the remote prefix.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remote {

namespace {

// The current time in the unit of MessageData.Created: milliseconds since the epoch.
long long nowCreated() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole text must be one number: "5" and "+5" give 5, while "5x", an empty text or a value too
// large for long long give nothing. The plus sign is skipped by hand because from_chars doesn't
// accept one.
std::optional<long long> parseInteger(const std::string& text) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

}  // namespace

void Worker::initAPIs(server::Router& router) {
  const auto& setting = util::GetCloudSetting();
  auto api = router.group(setting.RemoteAPIPrefix);

  api.sse("/info", [this](server::Request&, server::SseStream& sse) {
    monitor_->enter();
    // Balances `enter` on each way out of the handler, exceptions included. A missed `exit` would
    // keep the viewer count above zero, and the connections would never be told to stop reporting.
    struct Leave {
      SvcMonitor* m;
      ~Leave() { m->exit(); }
    } leave{monitor_.get()};
    auto& h = sse.headers();
    h.set("Cache-Control", "no-cache");
    h.set("Connection", "keep-alive");
    h.set("Content-Type", "text/event-stream");
    // Asks a proxy such as nginx not to buffer, which would hold events back.
    h.set("X-Accel-Buffering", "no");
    // Event ids start at 1 for each client, and the first snapshot goes out before any wait.
    for (long long counter = 1;; ++counter) {
      server::SseEvent ev;
      ev.id = std::to_string(counter);
      ev.event = "data";
      ev.data = ipc::ToJson(monitor_->get());
      if (!sse.send(ev)) break;
      if (!sse.wait(std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(1)))))
        break;
    }
    log_.Debug("runtime streaming handler exit");
  });

  api.get("/tags", [](server::Request&, server::Response& res) { res.empty(200); });

  api.get("/services", [this](server::Request&, server::Response& res) {
    std::vector<std::string> names;
    for (const auto& [name, s] : services_) names.push_back(name);
    // Sorted by name so that the order of the reply doesn't depend on the container. Services that
    // give no info are left out.
    std::sort(names.begin(), names.end());
    auto list = nlohmann::json::array();
    for (const auto& name : names)
      if (auto info = services_[name]->GetInfo()) list.push_back(*info);
    res.data(200, list);
  });

  api.put("/connections/:id/message", [this](server::Request& req, server::Response& res) {
    std::string id = req.param("id");
    auto entry = clients_.Get(id);
    if (!entry) return res.data(400, base::sprintf("connection id: %s not found", id));
    ipc::MessageData msg;
    if (auto r = ipc::FromJson(req.body, &msg); !r)
      return res.data(400, base::sprintf("read request body failed, error: %s", r.error()));
    // A sender may leave the time out: zero or a negative value is replaced by the current time.
    if (msg.created() <= 0) msg.set_created(nowCreated());
    if (auto r = entry->SendMessage(msg); !r)
      return res.data(400, base::sprintf("connection id: %s message send failed, error: %v", id, r.error()));
    res.data(200, "send success");
  });

  api.put("/connections/:id/state", [this](server::Request& req, server::Response& res) {
    std::string id = req.param("id");
    std::string state = req.query("state");
    if (id.empty() || state.empty()) throw server::HttpError::badRequest("empty connID or state input");
    auto entry = clients_.Get(id);
    if (!entry) throw server::HttpError::badRequest(base::sprintf("get connection[%s] stream failed", id));
    // Follows the same rule as `Engine::UpdateState`: 0 means up and any other integer means down,
    // so "state=1" marks the connection as down. Text that isn't an integer is refused before the
    // entry is touched.
    auto value = parseInteger(state);
    if (!value) throw server::HttpError::badRequest(base::sprintf("invalid state input: %s", state));
    bool up = *value == 0;
    entry->Status.store(up);
    log_.Infof("connection[%s] connection status: %v", id, up);
    res.empty(200);
  });
}

}  // namespace remote
