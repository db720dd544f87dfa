// The platform's REST origins: the core services (production port 8082) and
// the app manager (production port 59000), each on a free loopback port.
//
// Both serve a property store under any path: GET answers {"data": value}
// (404 when nothing is stored), PUT/POST/PATCH store the JSON body as the
// value and answer it the same way, DELETE removes it. A body that is not
// JSON is refused with 400 "invalid input, err: ...". The app manager
// requires a bearer token issued by the token service; the core services do
// not (both switchable through the control API).
#include "sim/platform/platform.hpp"

namespace {

sim::Handler storeHandler(sim::Platform& platform, std::string service) {
  return [&platform, service](const sim::Exchange& e) {
    auto& store = platform.store();
    if (e.method == "GET" || e.method == "HEAD") {
      auto v = store.get(service, e.path);
      if (!v) return sim::Answer::error(404, "resource not found: " + e.path);
      return sim::Answer::data(*v);
    }
    if (e.method == "DELETE") {
      if (!store.erase(service, e.path)) return sim::Answer::error(404, "resource not found: " + e.path);
      return sim::Answer::data("ok");
    }
    if (e.method == "PUT" || e.method == "POST" || e.method == "PATCH") {
      sim::Json value;
      if (!e.body.empty()) {
        value = sim::Json::parse(e.body, nullptr, false);
        if (value.is_discarded()) return sim::Answer::error(400, "invalid input, err: body is not JSON");
      }
      store.put(service, e.path, value);
      return sim::Answer::data(value);
    }
    return sim::Answer::error(405, "method not allowed");
  };
}

}  // namespace

SIM_MODULE(rest) {
  for (const auto& [service, origin, token] :
       {std::tuple{"core", "http://127.0.0.1:8082", false}, std::tuple{"app", "http://127.0.0.1:59000", true}}) {
    platform.tcpService(service, origin);
    platform.requireToken(service, token);
    platform.route(service, "", "*", storeHandler(platform, service));
  }
}
