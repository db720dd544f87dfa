// Platform calls of the device-lifecycle service and its OpenVPN client, on
// the app manager (production port 59000):
//
//   PUT    /api/v1/openvpn/status         -> handed on as PUT <apiPrefix>/openvpn/status to the
//                                            daemon's own API socket (/run/zne/vyrclient/connMgmt.sock);
//                                            the daemon's status and body are the answer (502 when it
//                                            cannot be reached); with no daemon socket at all the body
//                                            is kept under the path and answered as a store entry
//   POST   /api/v1/devicedb               -> the device database: takes its token in the header
//                                            "bv-api-token"; the body is kept under the same path
//   POST   /api/v1/device/firewall/user/snat/interfaces        -> {"name", "wanifaces"} kept by name
//   DELETE /api/v1/device/firewall/user/snat/interfaces/<name> -> removes it (404 when absent)
//   GET    /api/v1/device/ethernets/1     -> {"ip","mac"} of the second port (stored value wins)
//   GET    /api/v1/system/configuration   -> the configuration archive (bytes; a stored
//                                            {"bytes": text} wins)
//   PUT    /api/v1/system/configuration   -> multipart form, file part "file": applied and kept
//   GET    /api/v1/audits?names=&limit=   -> the events stored under /api/v1/audits (a list of
//                                            {"name","time",...}), newest first, filtered and limited
// Scripts (control API) hold or replace any of these answers.
#include <unistd.h>

#include <algorithm>

#include "sim/platform/platform.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

constexpr const char* kSnat = "/api/v1/device/firewall/user/snat/interfaces";

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto c = s.find(',', pos);
    auto part = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

}  // namespace

SIM_MODULE(vyr_services) {
  platform.route("app", "PUT", "/api/v1/openvpn/status", [&platform](const sim::Exchange& e) {
    httpc::Options o;
    o.unixSocket = seam::path("/run/zne/vyrclient/connMgmt.sock");
    if (::access(o.unixSocket.c_str(), F_OK) != 0) {
      auto j = sim::Json::parse(e.body, nullptr, false);
      if (j.is_discarded()) j = e.body;
      platform.store().put("app", e.path, j);
      return sim::Answer::data(j);
    }
    o.timeout = std::chrono::seconds(10);
    auto r = httpc::request("PUT", "http://unix/api/v1/openvpn/status", {{"Content-Type", "application/json"}}, e.body, o);
    if (!r) return sim::Answer::error(502, "daemon not reachable: " + r.error().text);
    sim::Answer a;
    a.status = r->status;
    a.body = r->body;
    return a;
  });
  platform.route("app", "POST", "/api/v1/devicedb", [&platform](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded()) return sim::Answer::error(400, "invalid input, err: body is not JSON");
    platform.store().put("app", e.path, j);
    return sim::Answer::data("ok");
  });
  platform.route("app", "POST", kSnat, [&platform](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
        !j.contains("wanifaces") || !j["wanifaces"].is_array())
      return sim::Answer::error(400, "invalid input, err: expected name and wanifaces");
    platform.store().put("app", std::string(kSnat) + "/" + j["name"].get<std::string>(), j);
    return sim::Answer::data(j);
  });
  platform.route("app", "DELETE", std::string(kSnat) + "/*", [&platform](const sim::Exchange& e) {
    if (!platform.store().erase("app", e.path)) return sim::Answer::error(404, "resource not found: " + e.path);
    return sim::Answer::data("ok");
  });
  platform.route("app", "GET", "/api/v1/device/ethernets/1", [&platform](const sim::Exchange& e) {
    if (auto v = platform.store().get("app", e.path)) return sim::Answer::data(*v);
    return sim::Answer::data(sim::Json{{"name", "eth1"}, {"ip", "192.168.2.1"}, {"mac", "00:11:22:aa:bb:cc"}});
  });
  platform.route("app", "GET", "/api/v1/system/configuration", [&platform](const sim::Exchange& e) {
    sim::Answer a;
    a.contentType = "application/octet-stream";
    auto v = platform.store().get("app", e.path);
    a.body = v && v->is_object() && (*v)["bytes"].is_string() ? (*v)["bytes"].get<std::string>()
                                                              : std::string("zne-sim configuration archive\n");
    return a;
  });
  platform.route("app", "PUT", "/api/v1/system/configuration", [&platform](const sim::Exchange& e) {
    auto form = server::parseMultipart(e.header("content-type"), e.body);
    if (!form) return sim::Answer::error(400, "invalid input, err: " + form.error());
    const auto* f = form->file("file");
    if (!f) return sim::Answer::error(400, "invalid input, err: missing file part \"file\"");
    platform.store().put("app", e.path, sim::Json{{"bytes", f->data}});
    return sim::Answer::data("applied");
  });
  platform.route("app", "GET", "/api/v1/audits", [&platform](const sim::Exchange& e) {
    if (e.param("monitor") == "true") {  // the live stream (audit_stream.cpp) serves it
      sim::Answer a;
      a.headers["x-sim-stream"] = "1";
      return a;
    }
    auto v = platform.store().get("app", e.path);
    std::vector<sim::Json> events;
    if (v && v->is_array())
      for (const auto& ev : *v) events.push_back(ev);
    auto names = splitComma(e.param("names"));
    std::erase_if(events, [&](const sim::Json& ev) {
      return !names.empty() &&
             std::find(names.begin(), names.end(), ev.value("name", std::string())) == names.end();
    });
    std::stable_sort(events.begin(), events.end(), [](const sim::Json& a, const sim::Json& b) {
      return a.value("time", std::string()) > b.value("time", std::string());
    });
    if (auto limit = std::atoi(e.param("limit").c_str()); limit > 0 && events.size() > static_cast<size_t>(limit))
      events.resize(static_cast<size_t>(limit));
    return sim::Answer::data(events);
  });
}
