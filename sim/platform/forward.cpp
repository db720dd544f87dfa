/*
 * Keeps the table of forwards, which hand requests under a service's path prefix to another HTTP
 * server, and carries such requests out. parse checks a JSON description, add files it, find picks
 * the entry for a request, and forward sends the request on and turns the reply into an Answer.
 * The table is guarded by mu_ and sorted by falling prefix length, which find relies on. find
 * returns a copy, so the network call runs without the lock.
 */
#include <algorithm>

#include "sim/platform/platform.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

namespace sim {

std::optional<Forward> Forwards::parse(const Json& j, std::string& err) {
  Forward f;
  if (!j.is_object()) {
    err = "a forward is a JSON object";
    return std::nullopt;
  }
  // The pairs point at the members of f, so one loop fills all four. A missing key leaves its
  // member empty; of these, only socket may stay so.
  for (auto [key, field] : {std::pair{"service", &f.service}, std::pair{"prefix", &f.prefix},
                            std::pair{"to", &f.to}, std::pair{"socket", &f.socket}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) {
      err = std::string(key) + " must be a text";
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  if (f.service.empty() || f.prefix.empty() || f.prefix.front() != '/') {
    err = "service and prefix (starting with /) are required";
    return std::nullopt;
  }
  if (f.to.rfind("http://", 0) != 0) {
    err = "to must be an http:// address";
    return std::nullopt;
  }
  return f;
}

// Replacing and inserting happen under one lock, so find never sees the moment between them. With
// "/a/b/c" and "/a" present, "/a/b" lands between the two.
void Forwards::add(Forward f, bool fixed) {
  std::lock_guard lk(mu_);
  // A newer forward of the same service and prefix replaces the older one.
  std::erase_if(forwards_, [&](const auto& x) { return x.first.service == f.service && x.first.prefix == f.prefix; });
  // Longest prefix first, so a narrower forward wins over a broader one.
  auto at = std::find_if(forwards_.begin(), forwards_.end(),
                         [&](const auto& x) { return x.first.prefix.size() < f.prefix.size(); });
  forwards_.insert(at, {std::move(f), fixed});
}

std::optional<Forward> Forwards::find(const std::string& service, const std::string& path) const {
  std::lock_guard lk(mu_);
  for (const auto& [f, fixed] : forwards_)
    if (f.service == service && path.rfind(f.prefix, 0) == 0) return f;
  return std::nullopt;
}

Json Forwards::list() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [f, fixed] : forwards_)
    out.push_back(Json{{"service", f.service}, {"prefix", f.prefix}, {"to", f.to}, {"socket", f.socket}, {"fixed", fixed}});
  return out;
}

void Forwards::clear() {
  std::lock_guard lk(mu_);
  std::erase_if(forwards_, [](const auto& x) { return !x.second; });
}

Answer forward(const Forward& f, const Exchange& e) {
  // The prefix is replaced by the target: prefix "/api" and path "/api/v1" give the target
  // followed by "/v1". The path must start with the prefix, as find ensures.
  std::string url = f.to + e.path.substr(f.prefix.size());
  if (!e.query.empty()) url += "?" + e.query;
  httpc::HeaderList headers;
  // These headers belong to the incoming connection and its framing; the new request needs its
  // own. The names are compared in lower case.
  for (const auto& [k, v] : e.headers)
    if (k != "host" && k != "content-length" && k != "connection" && k != "transfer-encoding") headers.emplace_back(k, v);
  httpc::Options o;
  o.unixSocket = f.socket;
  o.timeout = std::chrono::seconds(60);
  auto r = httpc::request(e.method, url, headers, e.body, o);
  // Only a failed exchange becomes 502; an error status sent by the target is passed on as it is.
  if (!r) return Answer::error(502, "forward to " + url + " failed: " + r.error().text);
  Answer a;
  a.status = r->status;
  a.body = std::move(r->body);
  a.contentType = r->header("Content-Type");
  return a;
}

}  // namespace sim
