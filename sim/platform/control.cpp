// The stand-in's control API (unix socket /run/zne/sim/control.sock under the
// seam root). Tests and developers script answers, read the request record,
// seed the property store and rotate tokens through it. Answers use the
// platform's form: {"data": ...} or {"error":{"code":..,"message":..}}.
#include "sim/platform/platform.hpp"

namespace sim {

namespace {

// An empty body counts as an empty object, so calls with only optional fields need none. Malformed
// JSON throws, which leaves the handler without an answer of its own.
Json bodyJson(const Exchange& e) {
  if (e.body.empty()) return Json::object();
  Json j = Json::parse(e.body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("body is not JSON");
  return j;
}

// "/sim/store/<service>/<path...>" -> (service, "/<path...>")
std::pair<std::string, std::string> storeKey(const std::string& path) {
  // "/sim/store/svc/a/b" gives ("svc", "/a/b") and "/sim/store/svc" gives ("svc", ""). The path
  // must begin with the prefix, which the store routes ensure. The second part keeps its leading
  // slash, so an empty one means that no path was named.
  constexpr std::string_view prefix = "/sim/store/";
  std::string rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash)};
}

}  // namespace

// Registers the control service first and then its routes. The handlers keep a reference to p, so
// the Platform must outlive them.
void addControl(Platform& p) {
  p.unixService(kControl, kControlSocket);
  // Binds each route to the control service, so the registrations below name only method, path and
  // handler.
  auto on = [&p](const char* method, const char* path, Handler h) { p.route(kControl, method, path, std::move(h)); };

  on("GET", "/sim/health", [](const Exchange&) { return Answer::data("ok"); });

  // A listener with a unix path is reported by that path. The others get a loopback address, https
  // when they have a certificate and http when not.
  on("GET", "/sim/origins", [&p](const Exchange&) {
    Json services = Json::object();
    for (const auto& l : p.listeners())
      services[l.service] = !l.unixPath.empty() ? l.unixPath
                            : (l.tlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(l.port);
    return Answer::data({{"VYR_ORIGINS", p.originsValue()}, {"services", services}});
  });

  // Scripts.
  on("POST", "/sim/scripts", [&p](const Exchange& e) {
    // Takes one rule or an array of them. All are parsed before the first is added, so a bad third
    // rule leaves the first two out as well.
    Json j = bodyJson(e);
    std::vector<Scripts::Rule> rules;
    for (const auto& item : j.is_array() ? j : Json::array({j})) {
      std::string err;
      auto rule = Scripts::parse(item, err);
      if (!rule) return Answer::error(400, "invalid input, err: " + err);
      rules.push_back(std::move(*rule));
    }
    Json ids = Json::array();
    // The ids are returned in the order in which the rules were sent.
    for (auto& r : rules) ids.push_back(p.scripts().add(std::move(r)));
    return Answer::data({{"ids", ids}});
  });
  on("GET", "/sim/scripts", [&p](const Exchange&) { return Answer::data(p.scripts().list()); });
  on("POST", "/sim/scripts/release", [&p](const Exchange&) {
    p.release();
    return Answer::data("ok");
  });
  on("DELETE", "/sim/scripts", [&p](const Exchange&) {
    p.scripts().clear();
    return Answer::data("ok");
  });

  // The request record.
  on("GET", "/sim/requests", [&p](const Exchange& e) {
    return Answer::data(p.recorder().list(e.param("service"), e.param("path")));
  });
  on("DELETE", "/sim/requests", [&p](const Exchange&) {
    p.recorder().clear();
    return Answer::data("ok");
  });

  // Tokens of the token service.
  on("GET", "/sim/tokens", [&p](const Exchange&) { return Answer::data(p.tokens().list()); });
  // Both fields are required: at() throws when one is missing, and nothing is set.
  on("PUT", "/sim/tokens", [&p](const Exchange& e) {
    Json j = bodyJson(e);
    p.tokens().set(j.at("name").get<std::string>(), j.at("token").get<std::string>());
    return Answer::data("ok");
  });
  // The name is optional; an empty body rotates the token of "vyrclient".
  on("POST", "/sim/tokens/rotate", [&p](const Exchange& e) {
    Json j = bodyJson(e);
    return Answer::data({{"token", p.tokens().rotate(j.value("name", "vyrclient"))}});
  });

  // Which services require a bearer token.
  on("GET", "/sim/config", [&p](const Exchange&) {
    Json req = Json::object();
    for (const auto& l : p.listeners())
      if (l.service != kControl) req[l.service] = p.tokenRequired(l.service);
    return Answer::data({{"requireToken", req}});
  });
  // Changes the services that are named and leaves the others as they were. A flag that is not a
  // boolean throws, and flags applied before it stay in force. A body without requireToken answers
  // ok and changes nothing.
  on("PUT", "/sim/config", [&p](const Exchange& e) {
    Json j = bodyJson(e);
    if (j.contains("requireToken"))
      for (const auto& [service, flag] : j["requireToken"].items()) p.requireToken(service, flag.get<bool>());
    return Answer::data("ok");
  });

  // The property store.
  on("GET", "/sim/store/*", [&p](const Exchange& e) {
    auto [service, path] = storeKey(e.path);
    // Without a path the whole service is listed; with one, a single value is looked up and its
    // absence is a 404.
    if (path.empty()) return Answer::data(p.store().list(service));
    auto v = p.store().get(service, path);
    return v ? Answer::data(*v) : Answer::error(404, "resource not found: " + path);
  });
  on("PUT", "/sim/store/*", [&p](const Exchange& e) {
    auto [service, path] = storeKey(e.path);
    if (path.empty()) return Answer::error(400, "invalid input, err: no path");
    // Parsed here and not through bodyJson, so that an empty body is refused with 400 instead of
    // being stored as an empty object.
    Json v = Json::parse(e.body, nullptr, false);
    if (v.is_discarded()) return Answer::error(400, "invalid input, err: body is not JSON");
    p.store().put(service, path, std::move(v));
    return Answer::data("ok");
  });
  on("DELETE", "/sim/store/*", [&p](const Exchange& e) {
    auto [service, path] = storeKey(e.path);
    return p.store().erase(service, path) ? Answer::data("ok") : Answer::error(404, "resource not found: " + path);
  });

  // Forwards to test services: {"service","prefix","to"[,"socket"]}.
  on("POST", "/sim/forwards", [&p](const Exchange& e) {
    std::string err;
    // An entry that parse refuses returns 400 with its text and leaves the table untouched.
    auto f = Forwards::parse(bodyJson(e), err);
    if (!f) return Answer::error(400, "invalid input, err: " + err);
    p.forwards().add(std::move(*f));
    return Answer::data("ok");
  });
  on("GET", "/sim/forwards", [&p](const Exchange&) { return Answer::data(p.forwards().list()); });
  // Forwards marked as fixed survive this; Forwards::clear drops the others.
  on("DELETE", "/sim/forwards", [&p](const Exchange&) {
    p.forwards().clear();
    return Answer::data("ok");
  });

  on("POST", "/sim/reset", [&p](const Exchange&) {
    p.reset();
    return Answer::data("ok");
  });
}

}  // namespace sim
