#include "sim/platform/platform.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <tuple>

#include "zne-core/internal/seam/seam.hpp"

namespace sim {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string bearer(const Exchange& e) {
  std::string auth = e.header("authorization");
  // The device database takes its token in a header of its own.
  if (auth.empty()) return e.header("bv-api-token");
  // "Bearer abc" gives "abc". Another scheme gives an empty string, which Tokens::valid refuses.
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

}  // namespace

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return pattern == path;
}

// ---- Exchange / Answer ----

std::string Exchange::header(std::string_view name) const {
  // The keys are stored in lower case, so the name asked for is lowered too and callers may use
  // any case.
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Exchange::param(std::string_view name) const {
  // A parameter given more than once yields its first value.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

Answer Answer::json(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer Answer::error(int status, std::string_view message) {
  // The JSON library turns a braced list of pairs that each start with a string into an object, so
  // the inner braces build an object and not an array.
  return json(status, Json{{"error", {{"code", status}, {"message", message}}}});
}

// ---- Recorder ----

std::uint64_t Recorder::add(const Exchange& e) {
  std::lock_guard lk(mu_);
  std::uint64_t seq = next_++;
  Json headers = Json::object();
  for (const auto& [k, v] : e.headers) headers[k] = v;
  // Status 0 marks a request that has no answer yet; setStatus fills it in later by seq. The time
  // comes from the steady clock, so it is good for measuring gaps between records but is not a
  // time of day.
  records_.push_back(Json{{"seq", seq},
                          {"service", e.service},
                          {"method", e.method},
                          {"path", e.path},
                          {"query", e.query},
                          {"headers", headers},
                          {"body", e.body},
                          {"status", 0},
                          {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()}});
  // A long-running stand-in (the demo) keeps the latest requests only.
  if (records_.size() > kMaxRecords) records_.erase(records_.begin(), records_.begin() + records_.size() / 2);
  return seq;
}

// Searches from the newest record, since the request being answered was added recently. If
// trimming or clear() has removed the record meanwhile, nothing happens.
void Recorder::setStatus(std::uint64_t seq, int status) {
  std::lock_guard lk(mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if ((*it)["seq"] == seq) {
      (*it)["status"] = status;
      return;
    }
}

Json Recorder::list(std::string_view service, std::string_view pathPrefix) const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& r : records_) {
    if (!service.empty() && r["service"].get<std::string>() != service) continue;
    // rfind with position 0 tests only the start of the path, so it works as a prefix check
    // without scanning further.
    if (!pathPrefix.empty() && r["path"].get<std::string>().rfind(pathPrefix, 0) != 0) continue;
    out.push_back(r);
  }
  return out;
}

void Recorder::clear() {
  std::lock_guard lk(mu_);
  // The sequence counter runs on, so a request still in progress across a clear cannot set its
  // status on a newer record.
  records_.clear();
}

// ---- Scripts ----

std::optional<Scripts::Rule> Scripts::parse(const Json& j, std::string& err) {
  if (!j.is_object()) {
    err = "a rule is a JSON object";
    return std::nullopt;
  }
  Rule r;
  try {
    // value() falls back to the default for a missing key but throws for one of the wrong type;
    // the catch below turns that into the error text.
    r.service = j.value("service", "");
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.status = j.value("status", 0);
    r.times = j.value("times", 0);
    r.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    r.contentType = j.value("contentType", "application/json");
    // A string body is used as it stands, without quotes; other JSON is written out as text, so
    // {"a":1} can be given directly.
    if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    r.repeat = j.value("repeat", 1);
    if (j.contains("headers"))
      for (const auto& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
  } catch (const std::exception& ex) {
    err = ex.what();
    return std::nullopt;
  }
  if (r.status != 0 && (r.status < 100 || r.status > 599)) {
    err = "status must be 0 or 100..599";
    return std::nullopt;
  }
  if (r.times < 0 || r.delay.count() < 0) {
    err = "times and delayMs must not be negative";
    return std::nullopt;
  }
  // Testing repeat first keeps a negative number from becoming a huge size_t in the product. A 1
  // MiB body may repeat 1024 times, exactly the limit, but not 1025.
  if (r.repeat < 1 || r.body.size() * static_cast<std::size_t>(r.repeat) > (std::size_t{1} << 30)) {
    err = "repeat must be 1 or more, for a body of at most 1 GiB";
    return std::nullopt;
  }
  return r;
}

int Scripts::add(Rule r) {
  std::lock_guard lk(mu_);
  // The id and the use count are set here whatever the caller passed in, so a rule starts unused.
  r.id = next_++;
  r.used = 0;
  rules_.push_back(std::move(r));
  return rules_.back().id;
}

// Rules are tried in the order they were added. A rule with times 2 answers two matching requests,
// and the third falls to a later rule or to none. Counting under the lock keeps two parallel
// requests from sharing the last use.
std::optional<Scripts::Rule> Scripts::take(const Exchange& e) {
  std::lock_guard lk(mu_);
  for (auto& r : rules_) {
    if (r.times != 0 && r.used >= r.times) continue;
    if (!r.service.empty() && r.service != e.service) continue;
    if (!r.method.empty() && r.method != e.method) continue;
    if (!pathMatches(r.path, e.path)) continue;
    if (!r.query.empty() && !pathMatches(r.query, e.query)) continue;
    ++r.used;
    // Returns a copy, which stays usable through a long delay even if the rules are cleared
    // meanwhile.
    return r;
  }
  return std::nullopt;
}

Json Scripts::list() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& r : rules_)
    out.push_back(Json{{"id", r.id},
                       {"service", r.service},
                       {"method", r.method},
                       {"path", r.path},
                       {"query", r.query},
                       {"status", r.status},
                       {"delayMs", r.delay.count()},
                       {"times", r.times},
                       {"used", r.used}});
  return out;
}

void Scripts::clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

// ---- Tokens ----

std::string Tokens::issue(const std::string& name) {
  // Repeated calls give the same token until rotate or set replaces it. For "app" the first issue
  // gives "app-token-1", and a rotate then gives "app-token-2", after which the first one is no
  // longer valid.
  std::lock_guard lk(mu_);
  auto it = current_.find(name);
  if (it != current_.end()) return it->second;
  int gen = ++generation_[name];
  return current_[name] = name + "-token-" + std::to_string(gen);
}

std::string Tokens::rotate(const std::string& name) {
  std::lock_guard lk(mu_);
  int gen = ++generation_[name];
  return current_[name] = name + "-token-" + std::to_string(gen);
}

void Tokens::set(const std::string& name, std::string token) {
  std::lock_guard lk(mu_);
  // The generation counter is left alone, so a later rotate continues from the last generated
  // number.
  current_[name] = std::move(token);
}

bool Tokens::valid(std::string_view token) const {
  // Without this test, a request with no token would pass if some name had been set to an empty
  // one.
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  // The token is compared with the current one of each name, so it is not tied to a particular
  // service.
  return std::any_of(current_.begin(), current_.end(), [&](const auto& kv) { return kv.second == token; });
}

Json Tokens::list() const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : current_) out[k] = v;
  return out;
}

void Tokens::clear() {
  std::lock_guard lk(mu_);
  current_.clear();
  // With the counters gone, numbering starts again at 1 for each name.
  generation_.clear();
}

// ---- Store ----

std::optional<Json> Store::get(const std::string& service, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto s = values_.find(service);
  if (s == values_.end()) return std::nullopt;
  auto v = s->second.find(path);
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

void Store::put(const std::string& service, const std::string& path, Json value) {
  std::lock_guard lk(mu_);
  values_[service][path] = std::move(value);
}

bool Store::erase(const std::string& service, const std::string& path) {
  std::lock_guard lk(mu_);
  // Uses find, because operator[] would leave an empty entry behind for an unknown service.
  auto s = values_.find(service);
  return s != values_.end() && s->second.erase(path) > 0;
}

Json Store::list(const std::string& service) const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  auto s = values_.find(service);
  if (s != values_.end())
    for (const auto& [k, v] : s->second) out[k] = v;
  return out;
}

void Store::clear() {
  std::lock_guard lk(mu_);
  values_.clear();
}

// ---- Platform ----

void Platform::unixService(std::string service, std::string_view productionSocketPath) {
  listeners_.push_back(Listener{std::move(service), seam::path(productionSocketPath), "", 0});
}

void Platform::tcpService(std::string service, std::string productionOrigin) {
  int port = 0;
  // The port must be looked up before the service name is moved into the listener. A service
  // without a requested port keeps 0.
  if (auto it = requestedPorts.find(service); it != requestedPorts.end()) port = it->second;
  listeners_.push_back(Listener{std::move(service), "", std::move(productionOrigin), port});
}

void Platform::tlsService(std::string service, std::string certFile, std::string keyFile, std::string caFile) {
  int port = 0;
  if (auto it = requestedPorts.find(service); it != requestedPorts.end()) port = it->second;
  // The production origin stays empty, which keeps this listener out of originsValue.
  listeners_.push_back(
      Listener{std::move(service), "", "", port, std::move(certFile), std::move(keyFile), std::move(caFile)});
}

void Platform::route(std::string service, std::string method, std::string path, Handler h) {
  routes_[service].push_back(Route{std::move(method), std::move(path), std::move(h)});
}

void Platform::streamRoute(std::string service, std::string path, StreamHandler h) {
  // This placeholder lets dispatch treat the stream like an ordinary request. The transport
  // recognises the header in the answer and only then runs the stream handler. Service and path
  // are copied here because they are moved into the stream table afterwards.
  route(service, "GET", path, [](const Exchange&) {
    Answer a;
    a.headers["x-sim-stream"] = "1";
    return a;
  });
  streams_[std::move(service)].emplace_back(std::move(path), std::move(h));
}

void Platform::requireToken(const std::string& service, bool on) {
  std::lock_guard lk(cfgMu_);
  requireToken_[service] = on;
  // The first call for a service also fixes the value that reset() restores; later calls change
  // only the current one. If a module sets true and a later call sets false, reset brings back
  // true.
  if (!defaultRequireToken_.contains(service)) defaultRequireToken_[service] = on;
}

bool Platform::tokenRequired(const std::string& service) const {
  std::lock_guard lk(cfgMu_);
  auto it = requireToken_.find(service);
  return it != requireToken_.end() && it->second;
}

Answer Platform::route(const Exchange& e) {
  // The most specific matching route answers, whichever module added it
  // first: an exact path before a prefix, a longer prefix before a shorter
  // one, a route of the request's method before one of any method.
  auto it = routes_.find(e.service);
  if (it == routes_.end()) return Answer::error(404, "resource not found");
  const Route* best = nullptr;
  auto rank = [](const Route& r) {
    bool prefix = r.path.empty() || r.path.back() == '*';
    return std::tuple{!prefix, r.path.size(), !r.method.empty()};
  };
  // The strict comparison keeps the route added first when two rank equal.
  for (const auto& r : it->second)
    if ((r.method.empty() || r.method == e.method) && pathMatches(r.path, e.path) && (!best || rank(r) > rank(*best)))
      best = &r;
  if (!best) return Answer::error(404, "resource not found");
  return best->handler(e);
}

Answer Platform::dispatch(const Exchange& e) {
  if (e.service == kControl) {  // the control API is neither recorded nor scripted
    try {
      return route(e);
    } catch (const std::exception& ex) {
      return Answer::error(400, ex.what());
    }
  }
  // Recording comes before any delay, so a held request can already be seen in the list, with
  // status 0.
  std::uint64_t seq = recorder_.add(e);
  Answer a;
  std::optional<Scripts::Rule> rule = scripts_.take(e);
  // The delay applies before the status is looked at, so a rule with status 0 slows the request
  // and then lets it go on to the token check.
  if (rule) hold(rule->delay);
  if (rule && rule->status != 0) {
    // A scripted answer comes ahead of the token check, so it is sent even to a request without a
    // token.
    a.status = rule->status;
    a.body.reserve(rule->body.size() * static_cast<std::size_t>(rule->repeat));
    for (int i = 0; i < rule->repeat; ++i) a.body += rule->body;
    a.contentType = rule->contentType;
    a.headers = rule->headers;
  } else if (tokenRequired(e.service) && !tokens_.valid(bearer(e))) {
    a = Answer::error(401, "unauthorized");
  } else {
    try {
      // A forward to a unix socket that is not there (its service is not
      // running) leaves the request to the module's routes.
      auto f = forwards_.find(e.service, e.path);
      std::error_code ec;
      // A forward without a socket goes over TCP and is used directly. The error_code overload
      // reports a failed check as false instead of throwing, so the routes answer then.
      if (f && (f->socket.empty() || std::filesystem::exists(f->socket, ec))) a = forward(*f, e);
      else a = route(e);
    } catch (const std::exception& ex) {
      a = Answer::error(500, ex.what());
    }
    // A module's route may hold its answer too (a cloud that is slow to answer).
    hold(a.delay);
  }
  recorder_.setStatus(seq, a.status);
  return a;
}

void Platform::hold(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lk(stopMu_);
  // The counter is copied so that release() ends only waits already begun: a hold that copied 3
  // wakes when it becomes 4, while one starting later copies 4 and waits its full time. The wait
  // gives up the lock, so many requests can be held at once.
  const auto released = released_;
  stopCv_.wait_for(lk, delay, [this, released] { return stopping_ || released_ != released; });
}

std::string Platform::originsValue() const {
  std::string out;
  for (const auto& l : listeners_) {
    if (l.productionOrigin.empty()) continue;
    if (!out.empty()) out += ',';
    out += l.productionOrigin + "=http://127.0.0.1:" + std::to_string(l.port);
  }
  return out;
}

void Platform::stop() {
  std::lock_guard lk(stopMu_);
  // The flag stays set, so holds that begin after this return at once.
  stopping_ = true;
  stopCv_.notify_all();
}

void Platform::release() {
  std::lock_guard lk(stopMu_);
  ++released_;
  stopCv_.notify_all();
}

void Platform::reset() {
  // Each part is cleared under its own lock, one after another, so a request running meanwhile may
  // see some parts cleared and others not. Requests already held keep waiting; release() ends
  // those.
  scripts_.clear();
  recorder_.clear();
  tokens_.clear();
  store_.clear();
  forwards_.clear();
  std::lock_guard lk(cfgMu_);
  requireToken_ = defaultRequireToken_;
}

// ---- modules ----

std::vector<std::pair<const char*, ModuleInit>>& modules() {
  // A local static is built on first use, so modules in other source files can register during
  // static initialization, whatever order those files are initialized in.
  static std::vector<std::pair<const char*, ModuleInit>> all;
  return all;
}

// Only the pointer to the name is kept, so it must outlive the registry; SIM_MODULE passes a
// string literal, which does.
Module::Module(const char* name, ModuleInit init) { modules().emplace_back(name, init); }

}  // namespace sim
