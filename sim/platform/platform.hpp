#pragma once
// zne-sim: the development stand-in for the gateway platform's local services.
//
// The core below holds what every service module shares: the request record,
// the per-test scripts, the issued tokens and the property store. A service
// module is one source file that declares its listeners and routes with
// SIM_MODULE (see modules/*.cpp); the transport (unix sockets, loopback TCP)
// lives in server.cpp alone.
//
// Every request to a platform service goes through Platform::dispatch:
//   1. it is recorded (method, path, query, headers, body, answer status);
//   2. the first matching script rule (if any) answers it, after its delay;
//   3. services that require a token refuse a missing or stale bearer token
//      with 401;
//   4. a forward (see Forwards) passes it on, or the module's route answers it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Json = nlohmann::json;

// One request as a module sees it. Header names are lower case.
struct Exchange {
  std::string service;
  std::string method;
  std::string path;   // without the query
  std::string query;  // without the "?"
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
  std::map<std::string, std::string> headers;
  std::string body;
  // Over an HTTPS listener: the subject of the verified client certificate
  // ("CN=...,O=..."), "" when the client sent none.
  std::string peerSubject;

  std::string header(std::string_view name) const;  // "" when absent
  std::string param(std::string_view name) const;   // query parameter, decoded
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  // Hold the request this long before answering (set by a script, or by a
  // module's route); a stop or a release ends the wait.
  std::chrono::milliseconds delay{0};

  static Answer json(int status, const Json& body);
  static Answer data(const Json& value) { return json(200, Json{{"data", value}}); }
  // The platform's error body: {"error":{"code":status,"message":message}}.
  static Answer error(int status, std::string_view message);
};

using Handler = std::function<Answer(const Exchange&)>;

// A streaming answer (server-sent events): `send` writes one event's data
// and is false once the client went away; `wait` sleeps up to the time given
// and is false when the client went away or the server stops.
struct StreamSink {
  std::function<bool(std::string_view data)> send;
  std::function<bool(std::chrono::milliseconds)> wait;
};
using StreamHandler = std::function<void(const Exchange&, StreamSink&)>;

// Every request seen by a platform service, in arrival order (the latest
// kMaxRecords at most).
class Recorder {
 public:
  static constexpr std::size_t kMaxRecords = 20000;
  std::uint64_t add(const Exchange& e);
  void setStatus(std::uint64_t seq, int status);
  // Records of one service ("" for all) whose path starts with `pathPrefix`.
  Json list(std::string_view service, std::string_view pathPrefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::vector<Json> records_;
};

// Per-test answers. A rule matches by service, method and path ("" matches
// any; a path ending in "*" matches by prefix) and is used `times` times
// (0: without end). Status 0 only delays and lets the request through. A
// rule with a query matches only requests with that raw query (exact, or by
// prefix with a trailing "*").
class Scripts {
 public:
  struct Rule {
    int id = 0;
    std::string service, method, path;
    std::string query;  // the raw query: "" any, exact, or a prefix with a trailing "*"
    int status = 0;
    std::string body;
    int repeat = 1;  // the body sent this many times over (a huge answer)
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};
    int times = 0;
    int used = 0;
  };
  // Parses a rule from its JSON form; an error text for a bad one.
  static std::optional<Rule> parse(const Json& j, std::string& err);
  int add(Rule r);
  std::optional<Rule> take(const Exchange& e);
  Json list() const;
  void clear();

 private:
  mutable std::mutex mu_;
  int next_ = 1;
  std::vector<Rule> rules_;
};

// Tokens issued by the token service, one current token per application name.
class Tokens {
 public:
  std::string issue(const std::string& name);
  std::string rotate(const std::string& name);
  void set(const std::string& name, std::string token);
  bool valid(std::string_view token) const;
  Json list() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> current_;
  std::map<std::string, int> generation_;
};

// JSON values per service and path: what the REST origins serve.
class Store {
 public:
  std::optional<Json> get(const std::string& service, const std::string& path) const;
  void put(const std::string& service, const std::string& path, Json value);
  bool erase(const std::string& service, const std::string& path);
  Json list(const std::string& service) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Json>> values_;
};

// Requests passed on to another HTTP service, as the platform's app manager
// passes its apps' routes on. The first forward of the request's service whose
// prefix starts the path sends the request there: `to` ("http://host:port/base",
// or "http://unix/base" with `socket`) followed by the rest of the path and the
// query. Method, headers and body go on as they came; the answer comes back
// as it is (502 when the service cannot be reached). A forward to a unix
// socket that does not exist is skipped: the module's routes answer then.
struct Forward {
  std::string service, prefix, to, socket;
};

class Forwards {
 public:
  // Parses a forward from {"service","prefix","to"[,"socket"]}; an error text for a bad one.
  static std::optional<Forward> parse(const Json& j, std::string& err);
  // Forwards added by modules stay through clear().
  void add(Forward f, bool fixed = false);
  std::optional<Forward> find(const std::string& service, const std::string& path) const;
  Json list() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Forward, bool>> forwards_;  // (forward, fixed)
};

// Sends an exchange on through a forward.
Answer forward(const Forward& f, const Exchange& e);

// A listener of the stand-in: a unix socket or a loopback TCP port that
// stands for a production origin.
struct Listener {
  std::string service;
  std::string unixPath;          // relocated socket path, or ""
  std::string productionOrigin;  // "http://127.0.0.1:8082", or ""
  int port = 0;                  // requested port (0: any free one); the bound one after start
  // HTTPS: server certificate, its key and the CA of client certificates
  // (files); all empty for plain HTTP.
  std::string tlsCert, tlsKey, tlsCA;
};

class Platform {
 public:
  // Declared by modules.
  void unixService(std::string service, std::string_view productionSocketPath);
  void tcpService(std::string service, std::string productionOrigin);
  // A loopback HTTPS listener that stands for an outside service (no
  // production origin): client certificates are asked for and verified.
  void tlsService(std::string service, std::string certFile, std::string keyFile, std::string caFile);
  // Exact path, or a prefix when it ends with "*". Method "" matches any.
  void route(std::string service, std::string method, std::string path, Handler h);
  // A GET route answered as a stream of server-sent events: the request is
  // recorded, scripted and token-checked like any other; when that leaves
  // status 200, `h` writes the stream until it returns.
  void streamRoute(std::string service, std::string path, StreamHandler h);
  const std::map<std::string, std::vector<std::pair<std::string, StreamHandler>>>& streamRoutes() const {
    return streams_;
  }
  // Services that refuse requests without a valid bearer token (changeable
  // through the control API).
  void requireToken(const std::string& service, bool on);
  bool tokenRequired(const std::string& service) const;

  // The full path of every request, the answer of every request.
  Answer dispatch(const Exchange& e);

  Recorder& recorder() { return recorder_; }
  Scripts& scripts() { return scripts_; }
  Tokens& tokens() { return tokens_; }
  Store& store() { return store_; }
  Forwards& forwards() { return forwards_; }
  std::vector<Listener>& listeners() { return listeners_; }

  // "prod=actual,..." for every TCP listener (after start).
  std::string originsValue() const;
  // Back to the state right after start: no scripts, records, tokens or
  // stored values; token rules as the modules set them.
  void reset();
  // Ends every delay at once (before the servers shut down).
  void stop();
  // Ends the delays in progress now; the held requests are answered.
  void release();

  // Ports requested on the command line, by service name.
  std::map<std::string, int> requestedPorts;

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  Answer route(const Exchange& e);
  // Holds a request `delay` long, or until stop() or release().
  void hold(std::chrono::milliseconds delay);

  Recorder recorder_;
  Scripts scripts_;
  Tokens tokens_;
  Store store_;
  Forwards forwards_;
  std::vector<Listener> listeners_;
  std::map<std::string, std::vector<Route>> routes_;
  std::map<std::string, std::vector<std::pair<std::string, StreamHandler>>> streams_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::uint64_t released_ = 0;  // release() calls, under stopMu_
  mutable std::mutex cfgMu_;
  std::map<std::string, bool> requireToken_, defaultRequireToken_;
};

// Module registry: each module file adds itself with SIM_MODULE(name) { ... }.
using ModuleInit = void (*)(Platform&);
struct Module {
  Module(const char* name, ModuleInit init);
};
std::vector<std::pair<const char*, ModuleInit>>& modules();

// The control API, on its own unix socket; part of the core.
inline constexpr const char* kControl = "control";
inline constexpr const char* kControlSocket = "/run/zne/sim/control.sock";
// The file the stand-in writes, once every listener is up, with the value
// for VYR_ORIGINS.
inline constexpr const char* kOriginsFile = "/run/zne/sim/origins";
void addControl(Platform& p);

// True when `path` matches a route or rule path ("*" suffix: prefix match).
bool pathMatches(std::string_view pattern, std::string_view path);

}  // namespace sim

#define SIM_MODULE_CAT2(a, b) a##b
#define SIM_MODULE_CAT(a, b) SIM_MODULE_CAT2(a, b)
#define SIM_MODULE(name)                                                                 \
  static void SIM_MODULE_CAT(simModuleInit_, name)(::sim::Platform&);                    \
  static ::sim::Module SIM_MODULE_CAT(simModule_, name)(#name, &SIM_MODULE_CAT(simModuleInit_, name)); \
  static void SIM_MODULE_CAT(simModuleInit_, name)(::sim::Platform & platform)
