/*
 * Puts the platform's listeners on the network: each gets a server of its own that turns incoming
 * requests into Exchanges, passes them to Platform::dispatch and writes back the answer. Stream
 * routes go through dispatch too, and open an event stream only if the answer carries the stream
 * marker. Starting writes the bound ports back into the platform's listener table, and stopping
 * shuts the servers down and removes the socket files.
 */
#include "sim/platform/serve.hpp"

#include <filesystem>

#include "vyrclient/internal/server/server.hpp"

namespace sim {

// Holds the platform by reference, so the platform must outlive the Servers object.
struct Servers::Impl {
  Platform& platform;
  std::vector<std::unique_ptr<server::Server>> servers;
};

namespace {

Exchange toExchange(const std::string& service, const server::Request& req) {
  Exchange e;
  e.service = service;
  e.method = req.method;
  e.path = req.path();
  e.query = req.rawQuery();
  e.params = req.queryItems();
  for (const auto& [k, v] : req.headers.entries()) {
    std::string key = k;
    // Lower-case keys are what Exchange::header looks up, and they make "Accept" and "accept" one
    // entry.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Repeated headers are combined, as HTTP allows: "a, b".
    auto [it, fresh] = e.headers.emplace(key, v);
    if (!fresh) it->second += ", " + v;
  }
  e.body = req.body;
  e.peerSubject = req.peerSubject;
  return e;
}

}  // namespace

Servers::Servers(Platform& platform) : impl_(std::make_unique<Impl>(Impl{platform, {}})) {}

Servers::~Servers() { stop(); }

std::string Servers::start() {
  // Loopback listeners first: their bound ports are written into the
  // listener table, which the control socket's handlers read; no unix
  // socket serves before every port is known.
  for (bool unixPass : {false, true})
    for (auto& l : impl_->platform.listeners()) {
      // The first pass skips listeners with a socket path and the second skips those without one.
      if (l.unixPath.empty() == unixPass) continue;
      if (auto err = startOne(l); !err.empty()) return err;
    }
  return {};
}

std::string Servers::startOne(Listener& l) {
  server::Router router;
  auto answer = [](const Answer& a, server::Response& res) {
    res.status = a.status;
    res.body = a.body;
    if (!a.contentType.empty()) res.headers.set("Content-Type", a.contentType);
    for (const auto& [k, v] : a.headers) res.headers.set(k, v);
  };
  // Only stream paths are registered with the router. Everything else reaches the not-found
  // handler, which leaves the choice of route to dispatch.
  if (auto it = impl_->platform.streamRoutes().find(l.service); it != impl_->platform.streamRoutes().end())
    for (const auto& [path, handler] : it->second)
      router.get(path, [this, service = l.service, handler, answer](server::Request& req, server::Response& res) {
        Exchange e = toExchange(service, req);
        Answer a = impl_->platform.dispatch(e);
        // A 401, or a scripted 200 whose rule does not set the marker header, is sent as a plain
        // answer and the stream handler does not run.
        if (a.status != 200 || !a.headers.contains("x-sim-stream")) return answer(a, res);
        server::SseStream stream(req, res);
        stream.open();
        // The sink refers to the local stream, so a handler must not keep it after returning.
        StreamSink sink{[&stream](std::string_view data) { return stream.send(data); },
                        [&stream](std::chrono::milliseconds d) { return stream.wait(d); }};
        handler(e, sink);
      });
  router.setNotFound([this, service = l.service, answer](server::Request& req, server::Response& res) {
    answer(impl_->platform.dispatch(toExchange(service, req)), res);
  });
  server::ServerOptions o;
  if (!l.unixPath.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(l.unixPath).parent_path(), ec);
    o.unixSocket = l.unixPath;
    // Connecting to a unix socket on Linux needs write permission, so this mode admits processes
    // of other users.
    o.socketMode = 0666;
  } else if (!l.tlsCert.empty()) {
    o.tls.tcpAddress = "127.0.0.1:" + std::to_string(l.port);
    o.tls.certFile = l.tlsCert;
    o.tls.keyFile = l.tlsKey;
    o.tls.caFile = l.tlsCA;
  } else {
    o.tcpAddress = "127.0.0.1:" + std::to_string(l.port);
  }
  auto srv = std::make_unique<server::Server>(std::move(router));
  if (auto ok = srv->start(o); !ok) {
    // One failure also takes down the servers started before it, so start leaves either all of
    // them running or none.
    stop();
    return l.service + ": " + ok.error();
  }
  // A requested port of 0 is replaced by the one actually bound, which originsValue then reports.
  if (l.unixPath.empty()) l.port = l.tlsCert.empty() ? srv->tcpPort() : srv->tlsPort();
  impl_->servers.push_back(std::move(srv));
  return {};
}

// May be called repeatedly, as after a failed start and again from the destructor: the list is
// then empty, and removing an absent file is not an error.
void Servers::stop() {
  for (auto& s : impl_->servers) s->shutdown(std::chrono::milliseconds(200));
  impl_->servers.clear();
  for (const auto& l : impl_->platform.listeners())
    if (!l.unixPath.empty()) {
      std::error_code ec;
      std::filesystem::remove(l.unixPath, ec);
    }
}

}  // namespace sim
