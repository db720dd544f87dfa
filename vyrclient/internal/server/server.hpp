#pragma once
// The daemon's HTTP layer: request, response and router types, server-sent
// events, websockets, the recovery step and the server that listens on a unix
// socket (and optionally on loopback TCP).
//
// Handlers only see the types of this header; the wire protocol lives in the
// package's Beast files (wire.hpp). A handler ends its request early by
// throwing `HttpError`.
//
//   server::Router router;
//   auto api = router.group("/api/v1/remotectl");
//   api.get("/connections/:id", [](server::Request& req, server::Response& res) {
//     res.data(200, req.param("id"));            // {"data": "<id>"}
//   });
//   server::Server srv(router);
//   auto ok = srv.start({.unixSocket = "/run/zne/x.sock", .socketMode = 0660});
//   ...
//   srv.shutdown(std::chrono::seconds(5));
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace server {

// ---------------------------------------------------------------------------
// Errors a handler throws.

// Ends a request with `status` and the body {"error":{"code":code,"message":message}}.
// `code` is the status unless given.
class HttpError : public std::exception {
 public:
  HttpError(int status, std::string message) : status_(status), code_(status), message_(std::move(message)) {}
  HttpError(int status, int code, std::string message)
      : status_(status), code_(code), message_(std::move(message)) {}
  static HttpError badRequest(std::string message) { return HttpError(400, std::move(message)); }

  int status() const noexcept { return status_; }
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  int code_;
  std::string message_;
};

// A plain text raised by a handler: answered 417 with code 100 and the text as
// message. Throwing a std::string or a const char* has the same effect.
class TextError : public std::runtime_error {
 public:
  explicit TextError(const std::string& text) : std::runtime_error(text) {}
};

// ---------------------------------------------------------------------------
// Headers: an ordered multimap with case-insensitive names.

class Headers {
 public:
  // The first value of `name`, "" when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  // Adds a value beside existing ones.
  void add(std::string name, std::string value);
  // Replaces every value of `name` with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---------------------------------------------------------------------------
// Multipart form (multipart/form-data).

struct FormFile {
  std::string field;        // form name of the part
  std::string filename;     // file name the client gave
  std::string contentType;  // the part's Content-Type ("" when none)
  std::string data;         // the file's bytes
};

struct MultipartForm {
  // Text fields (parts without a file name), in arrival order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<FormFile> files;

  std::string field(std::string_view name) const;  // first value, "" when absent
  bool hasField(std::string_view name) const;
  const FormFile* file(std::string_view name) const;  // first file of that form name, or nullptr
};

// Parses a multipart/form-data body with the given Content-Type header value.
// Fails with a readable text (missing boundary, truncated part, ...).
std::expected<MultipartForm, std::string> parseMultipart(std::string_view contentType, std::string_view body);

// ---------------------------------------------------------------------------
// Request.

namespace detail {
class Channel;  // the live connection behind a request (connection.cpp)
// A spooled request body: a private temporary file, removed with the last
// request that holds it.
struct SpoolFile {
  std::string path;
  explicit SpoolFile(std::string p) : path(std::move(p)) {}
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
};
}  // namespace detail

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target);

  std::string method;         // "GET", "POST", ...
  Headers headers;            // request headers
  std::string body;           // whole body ("" when spooled, see bodyFile)
  std::string remoteAddress;  // "127.0.0.1:53122", or "unix" / the peer's socket path

  // Raw target as received ("/a/b%20c?x=1&x=2").
  const std::string& target() const { return target_; }
  // Percent-decoded path without the query ("/a/b c").
  const std::string& path() const { return path_; }
  // Raw query text after "?" ("" when none).
  const std::string& rawQuery() const { return rawQuery_; }
  // Replaces the target (path and query are parsed again); used to rewrite a
  // request before handing it to `Router::dispatch` again. Route parameters are cleared.
  void setTarget(std::string target);

  // Query values (decoded; "+" is a space). `query` gives the first value or "".
  std::string query(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  std::vector<std::string> queryAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& queryItems() const { return query_; }

  // First value of a header, "" when absent.
  std::string header(std::string_view name) const { return headers.get(name); }

  // ":name" / "*name" parameters of the matched route ("" when absent).
  std::string param(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& params() const { return params_; }
  void setParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }

  // The body as JSON. Throws HttpError 400 ("empty request body", or
  // "invalid json: <reason>") when it is not one JSON value.
  nlohmann::json json() const;
  // The body decoded into T through nlohmann's from_json; a body that is not
  // JSON or does not fit T throws HttpError 400.
  template <class T>
  T bind() const {
    auto j = json();
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      throw HttpError(400, std::string("invalid json: ") + e.what());
    }
  }

  // The multipart/form-data body, parsed once. Throws HttpError 400 when the
  // request is not a valid multipart form.
  const MultipartForm& form() const;

  // Request line and headers in wire form, without the body; the value of an
  // Authorization header is left out.
  std::string dump() const;

  // Over the TLS listener: the subject of the client certificate the TLS
  // handshake verified against the listener's CA, in RFC 2253 form
  // ("CN=device-1,O=Example"); "" when the client sent none.
  std::string peerSubject;
  // On a route that takes large bodies (RouteOptions), a body over the
  // server's spool threshold is kept in a private temporary file instead of
  // `body`: its path, "" otherwise. json() and form() read it from there.
  const std::string& bodyFile() const;
  // Set by the server; the file is removed with the last copy of the request.
  void setBodyFile(std::shared_ptr<const detail::SpoolFile> file) { spool_ = std::move(file); }

  // Set by the server: the live connection (SSE and websocket routes use it).
  std::shared_ptr<detail::Channel> channel;
  // The server's stop token (requested when it shuts down): long calls of
  // a handler end on it. A never-requested token outside a server.
  std::stop_token stopToken() const;

  // The pattern of the route the request was dispatched to ("/a/:id"; ""
  // before dispatch or when no route matched). Streams are counted by it.
  const std::string& routePattern() const { return route_; }

 private:
  friend class Router;
  std::string route_;
  // The body's text, read from the spool file when there is one.
  std::string bodyText() const;
  std::shared_ptr<const detail::SpoolFile> spool_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::map<std::string, std::string, std::less<>> params_;
  mutable std::shared_ptr<MultipartForm> form_;
};

// Percent-decoding of a URL component; `plusIsSpace` for query texts.
std::string urlDecode(std::string_view s, bool plusIsSpace = false);

// ---------------------------------------------------------------------------
// Response.

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Compact JSON with Content-Type "application/json; charset=utf-8".
  void json(int status, const nlohmann::json& value);
  // {"data": value} with the given status.
  void data(int status, const nlohmann::json& value);
  // Plain text with Content-Type "text/plain; charset=utf-8" (or the one given).
  void text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // The error body of a raised HttpError: {"error":{"code":code,"message":message}}.
  void error(int status, int code, std::string_view message);
  // Status only, empty body.
  void empty(int status) {
    this->status = status;
    body.clear();
  }
};

// ---------------------------------------------------------------------------
// Server-sent events. The stream lives while the SSE handler runs (on its
// worker thread); headers go out with the first event, or when the
// handler returns. A stream counts against the server's stream limits from
// its construction to the handler's return; over a limit it is refused: it
// is gone() from the start, sends nothing, and the request is answered 503
// {"error":{"code":503,"message":"too many open streams"}}. Default headers: Content-Type "text/event-stream",
// Cache-Control "no-cache", Connection "keep-alive", X-Accel-Buffering "no".

struct SseEvent {
  std::string id;     // "id:" line when not empty
  std::string event;  // "event:" line when not empty
  std::string data;   // one "data:" line per line of text
  int retryMs = -1;   // "retry:" line when >= 0
};

class SseStream {
 public:
  SseStream(Request& request, Response& response);
  ~SseStream();
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Headers of the answer; changes count only before the first send.
  Headers& headers();
  // Writes one event and flushes it. False once the client has gone or the
  // write failed; the handler should then return.
  bool send(const SseEvent& event);
  bool send(std::string_view event, std::string_view data);
  bool send(std::string_view data);
  // Writes a comment line (": text"), e.g. as a keep-alive.
  bool comment(std::string_view text);
  // Sends the headers now (nothing else); done by the first send otherwise.
  bool open();

  // True once the client went away (or a write failed).
  bool gone() const;
  // The server's stop token: requested when the server shuts down.
  std::stop_token stopToken() const;
  // Waits up to `d`; returns early (false) when the client went away or the
  // server is stopping, true when the full time passed.
  bool wait(std::chrono::milliseconds d) const;

 private:
  Request& req_;
  Response& res_;
  std::shared_ptr<detail::Channel> channel_;
  bool opened_ = false;
  bool failed_ = false;
};

using SseHandler = std::function<void(Request&, SseStream&)>;

// ---------------------------------------------------------------------------
// Websocket. The handler runs on its worker thread while the socket is
// open; `write` may also be called from other threads. Each write has the
// server's write deadline (`writeTimeout`), as the handshake has: a client
// that does not read is cut at it.

// The largest message a websocket takes unless its handler sets another
// limit (WebSocket::setReadLimit).
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<detail::Channel> channel);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message; nullopt when the peer closed, the connection failed or
  // the server is stopping. Only one reader at a time. A message over the
  // read limit closes the socket with 1009 (message too big).
  std::optional<WsMessage> read();
  // The largest message read() takes (kWebSocketMessageLimit unless set).
  // 0 for a handler that reads only to answer the peer's pings and close:
  // a message of more than one byte then ends the session with 1009.
  void setReadLimit(std::size_t bytes);
  // Sends a text or binary message; false when the socket is closed.
  bool write(std::string_view text);
  bool writeBinary(std::string_view bytes);
  // Sends a close frame (normal closure) and ends the session.
  void close();
  bool isOpen() const;
  std::stop_token stopToken() const;

 private:
  std::shared_ptr<detail::Channel> channel_;
};

using WsHandler = std::function<void(Request&, WebSocket&)>;

// For a route that answers plainly, as a stream or as a websocket by what the
// request asks: true when it asks for the upgrade ("Connection: upgrade" and
// "Upgrade: websocket").
bool wantsWebSocket(const Request& req);
// Upgrades the request of an ordinary handler to a websocket; the socket is
// open while the handler runs, and nothing else is answered afterwards.
// nullptr when the request asks for no upgrade, the handshake failed or the
// server's stream limits are reached (the request is then answered 503
// "too many open streams", whatever the handler answers). The stream's slot
// is free again once the session has ended (read() saw the peer's close or
// the connection's end, or close() was called), not only when the handler
// returns.
std::unique_ptr<WebSocket> acceptWebSocket(Request& req);

// ---------------------------------------------------------------------------
// Handlers, middleware and the recovery step.

using Handler = std::function<void(Request&, Response&)>;
// A middleware runs around the rest of the chain: call `next(req, res)` to go on.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;
// Receives the log text of a recovered fault.
using PanicLog = std::function<void(std::string_view text)>;

// The text logged for an unexpected fault:
// "panic recovered:\n\n" + request dump + what + "\n\n" + "\x1b[0m".
std::string panicText(const Request& req, std::string_view what);

// Runs `next` and turns whatever it throws into the answer:
//   HttpError            -> its status, {"error":{"code":code,"message":message}}
//   TextError / string   -> 417, {"error":{"code":100,"message":text}}
//   anything else        -> logs panicText(...) through `log` (default: stderr),
//                           answers 500 {"message":"internal error"}
void recover(Request& req, Response& res, const Handler& next, const PanicLog& log = {});
// The same as a middleware.
Middleware recovery(PanicLog log = {});

// ---------------------------------------------------------------------------
// Router.

namespace detail {
struct RouterCore;
}

// What a route asks of the server beyond the defaults.
struct RouteOptions {
  // Largest body the route takes (0: the server's `maxBodyBytes`). Bodies
  // over the server's spool threshold go to a temporary file (bodyFile()).
  std::size_t maxBodyBytes = 0;
};

// A set of routes under a common prefix with its own middleware. Groups are
// cheap handles onto their router; they may be copied and outlive nothing.
class RouteGroup {
 public:
  // A nested group: prefix is appended to this group's prefix; it inherits
  // this group's middleware as it is now, plus `middleware`.
  RouteGroup group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;
  // Adds middleware for the routes registered on this group from now on.
  void use(Middleware middleware);

  // Route paths may hold ":name" segments (one segment) and a last "*name"
  // segment (the rest of the path, with its leading "/").
  void handle(std::string_view method, std::string_view path, Handler handler);
  void handle(std::string_view method, std::string_view path, Handler handler, RouteOptions options);
  void get(std::string_view path, Handler handler) { handle("GET", path, std::move(handler)); }
  void post(std::string_view path, Handler handler) { handle("POST", path, std::move(handler)); }
  void put(std::string_view path, Handler handler) { handle("PUT", path, std::move(handler)); }
  void del(std::string_view path, Handler handler) { handle("DELETE", path, std::move(handler)); }
  void patch(std::string_view path, Handler handler) { handle("PATCH", path, std::move(handler)); }
  // Every method.
  void any(std::string_view path, Handler handler) { handle("*", path, std::move(handler)); }
  // A GET route answered as server-sent events. The handler does not run for
  // a stream refused over the limits (or whose client has already gone).
  void sse(std::string_view path, SseHandler handler);
  // A GET route upgraded to a websocket. A request without the upgrade
  // headers is answered 400.
  void websocket(std::string_view path, WsHandler handler);
  // The same, with `plain` answering a GET that asks for no upgrade.
  void websocket(std::string_view path, WsHandler handler, Handler plain);

  const std::string& prefix() const { return prefix_; }

 protected:
  RouteGroup(std::shared_ptr<detail::RouterCore> core, std::string prefix, std::vector<Middleware> mw)
      : core_(std::move(core)), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}
  std::shared_ptr<detail::RouterCore> core_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Router : public RouteGroup {
 public:
  Router();

  // Runs the request through the matching route (with its middleware) inside
  // the recovery step. No route: 404 "404 page not found"; a route for the
  // path with another method: 405 "405 method not allowed" with an Allow
  // header (or 404 when `setMethodNotAllowed(false)`).
  void dispatch(Request& req, Response& res) const;

  // The body limit of the route a request goes to (0 when the route sets
  // none, or no route matches).
  std::size_t bodyLimit(std::string_view method, std::string_view target) const;

  // Where recovered faults are logged (default: stderr).
  void setPanicLog(PanicLog log);
  void setMethodNotAllowed(bool on);
  // Handler for unmatched requests (default answers 404 as above).
  void setNotFound(Handler handler);
};

// ---------------------------------------------------------------------------
// Server.

struct AccessRecord {
  std::string method;
  std::string target;
  int status = 0;
  std::chrono::microseconds duration{0};
  std::string remoteAddress;
};

// The request log's line for one finished request (no line break), e.g.
//   [API] 2026/12/17 - 22:52:55 | 200 |     1.234ms |            unix | GET      "/api/v1/remotectl/info"
// with the local time `at`. The path is written without its query (which may
// carry credentials), non-printable bytes escaped.
std::string AccessLine(const AccessRecord& record, std::chrono::system_clock::time_point at);
// An accessLog (ServerOptions) writing AccessLine of now to standard output.
void StdoutAccessLog(const AccessRecord& record);

// An HTTPS listener on loopback TCP. The client certificate is optional at
// the TLS level; one that is sent must chain to `caFile`, and its subject
// reaches the handler as Request::peerSubject. Every wait on a connection is
// bounded: the handshake, each request read and each answer write.
struct TlsOptions {
  std::string tcpAddress;  // "127.0.0.1:0"; "" for no TLS listener
  std::string certFile;    // server certificate chain (PEM)
  std::string keyFile;     // its private key (PEM)
  std::string caFile;      // CAs that may sign client certificates (PEM)
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
};

struct ServerOptions {
  // Unix socket path ("" for none). A stale socket file is removed first and
  // the file gets `socketMode`.
  std::string unixSocket;
  unsigned socketMode = 0660;
  // Optional TCP listener "host:port" ("" for none). Only loopback addresses
  // (127.0.0.0/8, ::1, "localhost") are accepted; port 0 picks a free port.
  std::string tcpAddress;
  // Largest request body accepted (413 beyond, also for a Content-Length
  // announcing more); routes that take files raise it (RouteOptions).
  std::size_t maxBodyBytes = 1024 * 1024;
  // On such routes, bodies above this go to a private file in `spoolDir`
  // (default: the system's temporary folder) instead of memory.
  std::size_t spoolThresholdBytes = 1024 * 1024;
  std::string spoolDir;
  // Request line and headers (and the trailers of a chunked body) together.
  std::size_t maxHeaderBytes = 32 * 1024;
  // Open connections. When a new connection arrives at the limit, the one
  // that has waited longest for its next request (idle, or still sending
  // its headers) is closed for it, else the one whose body lags furthest
  // behind `bodyMinRate` (after one second of body); when there is none,
  // the server stops accepting and new connections wait in the listen
  // queue until a connection ends.
  std::size_t maxConnections = 512;
  // Threads that run handlers; a complete request waits for a free one.
  // Connections that are idle or still sending cost no thread.
  std::size_t maxWorkers = 128;
  // Long-lived answers (server-sent events, websockets) hold their worker
  // while they run: at most `maxStreams` at once (never more than half of
  // `maxWorkers`, so that ordinary requests always find a thread), and at
  // most `maxStreamsPerRoute` per route pattern. Beyond: 503
  // "too many open streams".
  std::size_t maxStreams = 64;
  std::size_t maxStreamsPerRoute = 32;
  // Deadlines: waiting for the next request on a kept-alive connection,
  // reading a request's headers (a new connection gets this one only), the
  // longest pause while reading its body, and writing an answer (or one
  // stream chunk). Tests set short ones directly.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // The whole body: it must be complete within `bodyTimeout` plus one
  // second per `bodyMinRate` bytes received (a minimum rate after a grace
  // time); a body that falls behind is cut and its connection closed.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  std::size_t bodyMinRate = 1024;  // bytes per second
  // One call per finished request (e.g. an access log); none when empty.
  std::function<void(const AccessRecord&)> accessLog;
  // Optional HTTPS listener (tls.cpp).
  TlsOptions tls;
  // One line per connection ended by a fault (default: stderr).
  std::function<void(std::string_view)> errorLog;
};

// Serves a router. Connections are read asynchronously on one I/O thread;
// each complete request runs its handler on a worker thread (keep-alive
// requests one after the other); SSE and websocket handlers keep their
// worker for as long as they run (as many as `maxStreams` allows).
class Server {
 public:
  explicit Server(Router router);
  ~Server();  // shuts down with a zero deadline when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners and starts serving. Fails with a readable text (bad
  // or non-loopback TCP address, bind failure, ...); nothing stays open then.
  std::expected<void, std::string> start(const ServerOptions& options);

  // Stops accepting and requests stop (SSE/websocket handlers see their
  // stop token). Connections that are idle, still reading a request, or
  // writing an answer the client does not take (beyond a short grace) are
  // cut at once; running handlers get half of `deadline` to finish, the
  // other half is left to the teardown. Then every connection is closed and
  // every thread joined before returning.
  void shutdown(std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  bool running() const;
  // The bound TCP port (0 when no TCP listener).
  int tcpPort() const;
  // The bound port of the HTTPS listener (0 when none).
  int tlsPort() const;

 private:
  std::expected<void, std::string> startTls(const ServerOptions& options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks a TCP listen address "host:port": the host must be a loopback
// address. Returns the host and port, or a readable error.
std::expected<std::pair<std::string, int>, std::string> parseLoopbackAddress(std::string_view address);

}  // namespace server
