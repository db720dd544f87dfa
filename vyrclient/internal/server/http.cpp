// Request, response, multipart, router and recovery: everything of the HTTP
// layer that does not touch the wire.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "vyrclient/internal/server/channel.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/base/json.hpp"

namespace server {
namespace {

// Turns a request target, headers and body into lookups, sends the request through a route tree
// and a middleware chain, and fills in a response. Router::dispatch picks the route under a shared
// lock, copies what it needs, then runs the handlers unlocked inside recover, which turns
// exceptions into JSON answers. Event streams and websockets write through the request's channel,
// and claimStream comes before the stream headers or the websocket handshake. With no channel, an
// event stream collects its bytes in the response body. Header names are compared without case;
// path segments, query names and methods are compared exactly.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The sizes are compared first because std::equal would read past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Returns a view into s, so the result lives no longer than the text behind it. Line ends are
// stripped at the back but not at the front.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Zero is a valid digit, so a negative value is what tells urlDecode that the escape is
  // malformed.
  return -1;
}

// A header parameter such as boundary="x" or name="file" from a header value.
std::optional<std::string> headerParam(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  // The text before the first ';' is the main value and is skipped. For `form-data; name="a"` the
  // scan moves past the ';', trims to `name="a"` and splits at the '='.
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
    auto rest = trim(value.substr(pos));
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim(rest.substr(0, eq)), key)) continue;
    auto v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      // A backslash keeps the next character literally, so `"a\"b"` gives `a"b`. Without a closing
      // quote the rest of the value is taken.
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          break;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    auto end = v.find(';');
    return std::string(trim(v.substr(0, end)));
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// An absent header and an empty one both give ""; find() or has() tells them apart.
std::string Headers::get(std::string_view name) const { return find(name).value_or(std::string()); }

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// Keeps entries of the same name. find() and get() then see the first one added, all() sees them
// in order.
void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // remove() reads name through a view, so it must run before name is moved into add().
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return iequals(kv.first, name); });
}

// ---------------------------------------------------------------------------
// URL helpers and Request

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be there: in "%41" i is 0 and the size 3, so 2 < 3 holds and 4 * 16 + 1 =
    // 65 gives 'A'. In "%4" or "%zz" a test fails and the '%' is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    // An escaped "%2B" has been handled above, so it stays a plus even where a bare '+' means a
    // space.
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// A default stop_token never reports a stop, so callers need no special case for a request without
// a channel.
std::stop_token Request::stopToken() const { return channel ? channel->stopToken() : std::stop_token(); }

Request::Request(std::string m, std::string target) : method(std::move(m)) { setTarget(std::move(target)); }

void Request::setTarget(std::string target) {
  target_ = std::move(target);
  auto q = target_.find('?');
  // rawPath is a view into target_, which must stay unchanged until path_ has been decoded from
  // it.
  std::string_view rawPath = std::string_view(target_).substr(0, q);
  rawQuery_ = q == std::string::npos ? std::string() : target_.substr(q + 1);
  // A fragment is not part of the query: "/a?x=1#t" leaves "x=1".
  auto hash = rawQuery_.find('#');
  if (hash != std::string::npos) rawQuery_.resize(hash);
  // Once decoded, "%2F" looks like a real slash. Routing therefore works from the raw target and
  // not from path_.
  path_ = urlDecode(rawPath);
  if (path_.empty()) path_ = "/";
  query_.clear();
  std::string_view rest = rawQuery_;
  // Items are split before they are decoded, so "%26" and "%3D" stay inside a name or value.
  // "a=1&&b" gives a with "1", skips the empty item and gives b with "".
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      query_.emplace_back(urlDecode(item, true), std::string());
    } else {
      query_.emplace_back(urlDecode(item.substr(0, eq), true), urlDecode(item.substr(eq + 1), true));
    }
  }
  // Parameters matched for the previous target no longer apply, and dropping the cached form makes
  // the next form() parse again.
  params_.clear();
  form_.reset();
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::query(std::string_view name) const { return queryValue(name).value_or(std::string()); }

std::vector<std::string> Request::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_)
    if (k == name) out.push_back(v);
  return out;
}

std::string Request::param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// The file is deleted together with this object, so a path taken from bodyFile() must not be used
// after that.
detail::SpoolFile::~SpoolFile() { ::unlink(path.c_str()); }

const std::string& Request::bodyFile() const {
  // The function returns a reference, so the empty result needs an object that outlives the call.
  static const std::string none;
  return spool_ ? spool_->path : none;
}

std::string Request::bodyText() const {
  if (!spool_) return body;
  // A spooled body is read whole into memory, again on each call; json() and form() both go
  // through here.
  std::ifstream in(spool_->path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

nlohmann::json Request::json() const {
  std::string text = bodyText();
  if (trim(text).empty()) throw HttpError(400, "empty request body");
  try {
    return base::parseJsonOrThrow<nlohmann::json>(text);
  } catch (const nlohmann::json::exception& e) {
    // Left as a library exception, a malformed body would reach the general handler in recover and
    // be answered as a 500 with a log entry.
    throw HttpError(400, std::string("invalid json: ") + e.what());
  }
}

const MultipartForm& Request::form() const {
  if (!form_) {
    // The parser works on a view of a temporary string. That holds because it copies names and
    // data into the form before the statement ends. A failed parse caches nothing, so the next
    // call tries again.
    auto parsed = parseMultipart(headers.get("Content-Type"), bodyText());
    if (!parsed) throw HttpError(400, parsed.error());
    form_ = std::make_shared<MultipartForm>(std::move(*parsed));
  }
  return *form_;
}

std::string Request::dump() const {
  std::string out = method + " " + target_ + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers.entries()) {
    // The dump ends up in the panic text that is logged, so credentials are kept out of it.
    if (iequals(k, "Authorization")) continue;
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---------------------------------------------------------------------------
// Multipart

std::string MultipartForm::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

bool MultipartForm::hasField(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& kv) { return kv.first == name; });
}

// The pointer refers into files, so it is good only while the form lives and that vector is
// unchanged. Of several files under one name the first is returned.
const FormFile* MultipartForm::file(std::string_view name) const {
  for (const auto& f : files)
    if (f.field == name) return &f;
  return nullptr;
}

std::expected<MultipartForm, std::string> parseMultipart(std::string_view contentType, std::string_view body) {
  auto semi = contentType.find(';');
  if (!iequals(trim(contentType.substr(0, semi)), "multipart/form-data"))
    return std::unexpected("request Content-Type isn't multipart/form-data");
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected("no multipart boundary param in Content-Type");
  const std::string delim = "--" + *boundary;

  MultipartForm form;
  // Text ahead of the first delimiter is skipped without an error.
  auto pos = body.find(delim);
  if (pos == std::string_view::npos) return std::unexpected("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    // After a delimiter: "--" ends the form, else CRLF and a part follow.
    if (body.substr(pos, 2) == "--") return form;
    // Whatever stands between the delimiter and the end of its line is ignored.
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::unexpected("multipart: truncated part");
    pos = eol + 2;
    auto headEnd = body.find("\r\n\r\n", pos);
    std::string_view headText;
    std::size_t dataStart;
    // This test must come before headEnd is used: in a part without headers, the next blank line
    // would lie in the data and everything up to it would be taken for headers.
    if (body.substr(pos, 2) == "\r\n") {  // part without headers
      dataStart = pos + 2;
    } else {
      if (headEnd == std::string_view::npos) return std::unexpected("multipart: truncated part headers");
      headText = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    // The line break before a delimiter belongs to the delimiter: "hi\r\n--x" yields "hi". Data
    // that ends in its own line break keeps it.
    auto next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return std::unexpected("multipart: unexpected end of body");
    std::string_view data = body.substr(dataStart, next - dataStart);

    std::string disposition, partType;
    while (!headText.empty()) {
      auto e = headText.find("\r\n");
      auto line = headText.substr(0, e);
      headText = e == std::string_view::npos ? std::string_view() : headText.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = trim(line.substr(0, colon));
      auto val = trim(line.substr(colon + 1));
      if (iequals(key, "Content-Disposition")) disposition = val;
      if (iequals(key, "Content-Type")) partType = val;
    }
    auto name = headerParam(disposition, "name").value_or("");
    auto filename = headerParam(disposition, "filename");
    // The presence of a filename, even an empty one, makes the part a file. A part with neither a
    // filename nor a name is dropped.
    if (filename) {
      form.files.push_back(FormFile{name, *filename, partType, std::string(data)});
    } else if (!name.empty()) {
      form.fields.emplace_back(name, std::string(data));
    }
    // Moves past the line break and the delimiter, back to the state the loop starts with. With
    // boundary "x" the delimiter has 3 characters, so next = 40 gives pos = 45.
    pos = next + 2 + delim.size();
  }
}

// ---------------------------------------------------------------------------
// Response

void Response::json(int st, const nlohmann::json& value) {
  status = st;
  headers.set("Content-Type", "application/json; charset=utf-8");
  // Invalid UTF-8 is replaced instead of throwing. Error messages pass through here from within
  // the catch clauses of recover, where a new exception would escape.
  body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Response::data(int st, const nlohmann::json& value) { json(st, nlohmann::json{{"data", value}}); }

void Response::text(int st, std::string b, std::string contentType) {
  status = st;
  headers.set("Content-Type", std::move(contentType));
  body = std::move(b);
}

void Response::error(int st, int code, std::string_view message) {
  // The nested pairs become {"error":{"code":code,"message":message}}; the HTTP status and the
  // code in the body are independent.
  json(st, nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

// ---------------------------------------------------------------------------
// Recovery

std::string panicText(const Request& req, std::string_view what) {
  // The closing escape sequence resets terminal colours after the message.
  return "panic recovered:\n\n" + req.dump() + std::string(what) + "\n\n" + "\x1b[0m";
}

void recover(Request& req, Response& res, const Handler& next, const PanicLog& log) {
  auto panic = [&](std::string_view what) {
    auto text = panicText(req, what);
    if (log) {
      log(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    res.headers.remove("Content-Type");
    // The details go to the log while the client gets a fixed message.
    res.json(500, nlohmann::json{{"message", "internal error"}});
  };
  // Clauses are tried in order, so the specific types stand before std::exception, which would
  // otherwise take those derived from it and answer 500.
  try {
    next(req, res);
  } catch (const HttpError& e) {
    res.error(e.status(), e.code(), e.message());
  } catch (const TextError& e) {
    // Thrown text, be it a TextError, a string or a C string, is an answer meant for the client:
    // status 417, code 100, nothing logged.
    res.error(417, 100, e.what());
  } catch (const std::string& s) {
    res.error(417, 100, s);
  } catch (const char* s) {
    res.error(417, 100, s ? s : "");
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}

Middleware recovery(PanicLog log) {
  // The exceptions stop here, so middleware outside this one sees a normal return with the
  // response filled in.
  return [log = std::move(log)](Request& req, Response& res, const Handler& next) { recover(req, res, next, log); };
}

// ---------------------------------------------------------------------------
// SSE stream

namespace {
const char* const kSseDefaults[][2] = {{"Content-Type", "text/event-stream"},
                                       {"Cache-Control", "no-cache"},
                                       {"Connection", "keep-alive"},
                                       {"X-Accel-Buffering", "no"}};
}

SseStream::SseStream(Request& request, Response& response) : req_(request), res_(response), channel_(request.channel) {
  // The defaults fill gaps only: a header that was already on the response, for example from
  // middleware, keeps its value.
  for (const auto& kv : kSseDefaults)
    if (!res_.headers.has(kv[0])) res_.headers.set(kv[0], kv[1]);
  // The claim names the route pattern where there is one, so /a/1 and /a/2 under "/a/:id" are
  // claimed alike.
  if (channel_ && !channel_->claimStream(req_.routePattern().empty() ? req_.path() : req_.routePattern())) {
    opened_ = true;  // refused: nothing goes out, the server answers 503
    // With both flags set, open() returns false without sending headers and the destructor leaves
    // the response alone.
    failed_ = true;
  }
}

SseStream::~SseStream() {
  // A handler that returned without sending anything still answers with an
  // empty stream (not when it is leaving by an exception: recovery answers).
  if (!opened_ && std::uncaught_exceptions() == 0) open();
}

Headers& SseStream::headers() { return res_.headers; }

// The headers go out on the first call, so changes to headers() have to come before it. Later
// calls just report the state, and a failed attempt isn't repeated.
bool SseStream::open() {
  if (opened_) return !failed_;
  opened_ = true;
  res_.status = 200;
  if (channel_ && !channel_->streamHeaders(200, res_.headers)) failed_ = true;
  return !failed_;
}

namespace {
bool writeChunk(const std::shared_ptr<detail::Channel>& ch, Response& res, std::string_view bytes) {
  if (!ch) {
    res.body.append(bytes);
    return true;
  }
  return ch->streamChunk(bytes);
}
}  // namespace

bool SseStream::send(const SseEvent& ev) {
  if (!open()) return false;
  std::string out;
  if (!ev.id.empty()) out += "id:" + ev.id + "\n";
  if (!ev.event.empty()) out += "event:" + ev.event + "\n";
  // Zero is sent as a real value; a negative one leaves the field out.
  if (ev.retryMs >= 0) out += "retry:" + std::to_string(ev.retryMs) + "\n";
  std::string_view data = ev.data;
  // A newline ends a field, so each line of the data gets its own "data:". "a\r\nb" becomes
  // "data:a" and "data:b", which the client joins again with a newline. Empty data still yields
  // one "data:" line.
  for (;;) {
    auto nl = data.find('\n');
    auto line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data:";
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    data = data.substr(nl + 1);
  }
  // The blank line ends the event; until it arrives the client doesn't deliver it.
  out += "\n";
  // failed_ is never cleared, so after one failed write the later sends return false without
  // writing.
  if (!writeChunk(channel_, res_, out)) failed_ = true;
  return !failed_;
}

bool SseStream::send(std::string_view event, std::string_view data) {
  return send(SseEvent{.event = std::string(event), .data = std::string(data)});
}

bool SseStream::send(std::string_view data) { return send(SseEvent{.data = std::string(data)}); }

// SSE clients ignore lines that begin with a colon, so this can keep an idle connection in use
// without raising an event.
bool SseStream::comment(std::string_view text) {
  if (!open()) return false;
  if (!writeChunk(channel_, res_, ": " + std::string(text) + "\n\n")) failed_ = true;
  return !failed_;
}

bool SseStream::gone() const { return failed_ || (channel_ && channel_->clientGone()); }

std::stop_token SseStream::stopToken() const { return channel_ ? channel_->stopToken() : std::stop_token(); }

bool SseStream::wait(std::chrono::milliseconds d) const {
  // Returning false at once lets a handler that loops on wait() end after a refused claim or a
  // failed write.
  if (failed_) return false;
  if (!channel_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return channel_->wait(d);
}

// ---------------------------------------------------------------------------
// WebSocket

WebSocket::WebSocket(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

WebSocket::~WebSocket() {
  // Closes the socket for a handler that returns or throws without doing so; one that is already
  // closed is left alone.
  if (channel_ && channel_->wsOpen()) channel_->wsClose();
}

// Without a channel the object acts like a closed socket: reads give nullopt, writes give false
// and close() does nothing.
std::optional<WsMessage> WebSocket::read() { return channel_ ? channel_->wsRead() : std::nullopt; }
bool WebSocket::write(std::string_view text) { return channel_ && channel_->wsWrite(text, false); }
bool WebSocket::writeBinary(std::string_view bytes) { return channel_ && channel_->wsWrite(bytes, true); }
void WebSocket::close() {
  if (channel_) channel_->wsClose();
}
bool WebSocket::isOpen() const { return channel_ && channel_->wsOpen(); }
void WebSocket::setReadLimit(std::size_t bytes) {
  if (channel_) channel_->wsReadLimit(bytes);
}
std::stop_token WebSocket::stopToken() const { return channel_ ? channel_->stopToken() : std::stop_token(); }

// ---------------------------------------------------------------------------
// Router

namespace detail {

struct Segment {
  enum Kind { Static, Param, Wildcard } kind;
  std::string text;  // literal text, or the parameter name
};

struct Route {
  std::string method;  // "*" = any
  std::string pattern;
  std::vector<Segment> segments;
  Handler chain;  // middleware and handler folded into one call
  RouteOptions options;
};

using RouteList = std::vector<std::shared_ptr<const Route>>;

// One node of the route tree per path prefix: literal segments by text, one
// child for a parameter in that position (whatever its name), and the routes
// that end here or take the rest of the path from here.
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> literal;
  std::unique_ptr<RouteNode> param;
  RouteList end;       // routes whose pattern ends at this node
  RouteList wildcard;  // routes with a "*name" segment in the next position
};

// mu guards the other members. Dispatch and bodyLimit take it shared; registration and the setters
// take it exclusively.
struct RouterCore {
  mutable std::shared_mutex mu;
  RouteNode root;
  PanicLog panicLog;
  bool methodNotAllowed = true;
  Handler notFound;
};

}  // namespace detail

namespace {

using detail::Route;
using detail::RouteList;
using detail::RouteNode;
using detail::Segment;

// Splits a path into its non-empty segments, each with its offset.
std::vector<std::pair<std::string_view, std::size_t>> splitPath(std::string_view path) {
  // Repeated and trailing slashes vanish, so "/a" and "/a/" reach the same routes. "//a//b" gives
  // "a" at 2 and "b" at 5; fillParams needs the offsets to cut out the raw rest of a path.
  std::vector<std::pair<std::string_view, std::size_t>> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(i, end - i), i);
    i = end;
  }
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // "/api/" with "v1" gives "/api/v1", "/api" with "" stays "/api", and two empty parts give "/".
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!b.empty() && b.front() != '/') out += '/';
  out += b;
  if (out.empty()) out = "/";
  return out;
}

// A raw request path cut into segments, each also percent-decoded.
struct PathSegments {
  // Members are initialised in the order declared, so raw must stand before parts, which is built
  // from it. Both are views, so the target must outlive this object.
  std::string_view raw;
  std::vector<std::pair<std::string_view, std::size_t>> parts;
  std::vector<std::string> decoded;

  explicit PathSegments(std::string_view target) : raw(target.substr(0, target.find('?'))), parts(splitPath(raw)) {
    decoded.reserve(parts.size());
    // Decoding after the split keeps "a%2Fb" one segment with the text "a/b".
    for (auto [seg, off] : parts) decoded.push_back(seg.find('%') == std::string_view::npos ? std::string(seg) : urlDecode(seg));
  }
};

// The route of `list` for `method`: the first registered for exactly that
// method, else the first one for any method.
const std::shared_ptr<const Route>* pickMethod(const RouteList& list, std::string_view method) {
  // The result points into the list and is good only while the router's lock is held. Methods must
  // match exactly, so a GET route doesn't serve HEAD.
  const std::shared_ptr<const Route>* any = nullptr;
  for (const auto& r : list) {
    if (r->method == method) return &r;
    if (!any && r->method == "*") any = &r;
  }
  return any;
}

// The most specific route for the path from segment `i` on: at each
// position a literal beats a parameter, which beats the rest of the path,
// and a route ending here beats one taking the (empty) rest.
const std::shared_ptr<const Route>* findIn(const RouteNode& node, const PathSegments& path, std::size_t i, std::string_view method) {
  // A branch that fits the path but not the method returns null and the next one is tried. With
  // POST "/u/me" and GET "/u/:id", a GET of "/u/me" goes to the parameter route.
  if (i == path.parts.size()) {
    if (auto r = pickMethod(node.end, method)) return r;
  } else {
    if (auto it = node.literal.find(path.decoded[i]); it != node.literal.end())
      if (auto r = findIn(*it->second, path, i + 1, method)) return r;
    if (node.param)
      if (auto r = findIn(*node.param, path, i + 1, method)) return r;
  }
  return pickMethod(node.wildcard, method);
}

// Every method that some route for the path serves (the path has no route
// for the method asked).
void collectMethods(const RouteNode& node, const PathSegments& path, std::size_t i, std::vector<std::string>& out) {
  // Unlike findIn, this follows both branches, so a method can be listed twice. No "*" shows up
  // after a failed findIn, since such a route would have matched there.
  if (i == path.parts.size()) {
    for (const auto& r : node.end) out.push_back(r->method);
  } else {
    if (auto it = node.literal.find(path.decoded[i]); it != node.literal.end())
      collectMethods(*it->second, path, i + 1, out);
    if (node.param) collectMethods(*node.param, path, i + 1, out);
  }
  for (const auto& r : node.wildcard) out.push_back(r->method);
}

// The parameters of a route that matched `path`.
void fillParams(const Route& r, const PathSegments& path, Request& req) {
  // Each pattern segment before a wildcard took exactly one path segment, so the same index fits
  // both lists.
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& seg = r.segments[i];
    if (seg.kind == Segment::Param) {
      req.setParam(seg.text, path.decoded[i]);
    } else if (seg.kind == Segment::Wildcard) {
      req.setParam(seg.text, i < path.parts.size() ? "/" + urlDecode(path.raw.substr(path.parts[i].second)) : "/");
    }
  }
}

void runChain(const std::vector<Middleware>& mw, std::size_t i, const Handler& final, Request& req, Response& res) {
  if (i == mw.size()) {
    final(req, res);
    return;
  }
  // next holds references to the chain and the final handler, so it must not be kept beyond the
  // request. Middleware that doesn't call it ends the request there, and code after the call runs
  // on the way back.
  Handler next = [&mw, i, &final](Request& r, Response& s) { runChain(mw, i + 1, final, r, s); };
  mw[i](req, res, next);
}

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.all(name)) {
    std::string_view rest = v;
    // The header may hold a comma-separated list: "keep-alive, Upgrade" contains the token
    // "upgrade".
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

RouteGroup RouteGroup::group(std::string_view prefix, std::vector<Middleware> middleware) const {
  // The middleware is copied, so a later use() on one group doesn't change the other. The core is
  // shared, and the routes of both land in one tree.
  auto mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouteGroup(core_, joinPath(prefix_, prefix), std::move(mw));
}

// handle() copies the list when a route is registered, so this affects only routes and groups
// added afterwards.
void RouteGroup::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void RouteGroup::handle(std::string_view method, std::string_view path, Handler handler) {
  handle(method, path, std::move(handler), RouteOptions{});
}

void RouteGroup::handle(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
  auto route = std::make_shared<Route>();
  route->options = options;
  route->method = std::string(method);
  route->pattern = joinPath(prefix_, path);
  for (auto [seg, off] : splitPath(route->pattern)) {
    if (seg.front() == ':') {
      route->segments.push_back({Segment::Param, std::string(seg.substr(1))});
    } else if (seg.front() == '*') {
      route->segments.push_back({Segment::Wildcard, std::string(seg.substr(1))});
      // A wildcard takes the whole rest of the path, so segments written after it play no part in
      // matching.
      break;
    } else {
      route->segments.push_back({Segment::Static, std::string(seg)});
    }
  }
  route->chain = [mw = middleware_, h = std::move(handler)](Request& req, Response& res) {
    runChain(mw, 0, h, req, res);
  };
  // The route is complete before the lock is taken, so requests wait only for the change to the
  // tree.
  std::unique_lock lock(core_->mu);
  RouteNode* node = &core_->root;
  for (const auto& seg : route->segments) {
    if (seg.kind == Segment::Wildcard) break;
    // Both forms give a reference to the slot in the tree, and an unknown literal creates an empty
    // one. Filling it below thus links in the new node.
    auto& next = seg.kind == Segment::Param ? node->param : node->literal[seg.text];
    if (!next) next = std::make_unique<RouteNode>();
    node = next.get();
  }
  auto& list = !route->segments.empty() && route->segments.back().kind == Segment::Wildcard ? node->wildcard : node->end;
  // A later registration of the same method and pattern replaces the earlier one.
  std::erase_if(list, [&](const auto& r) { return r->method == route->method && r->pattern == route->pattern; });
  // pickMethod takes the first match, so order counts: GET "/a/:x" and then "/a/:y" share a node
  // but differ in pattern, both stay, and "/a/:x" answers.
  list.push_back(std::move(route));
}

void RouteGroup::sse(std::string_view path, SseHandler handler) {
  get(path, [h = std::move(handler)](Request& req, Response& res) {
    SseStream stream(req, res);
    if (stream.gone()) return;  // refused (503) or the client left: no set-up runs
    h(req, stream);
  });
}

void RouteGroup::websocket(std::string_view path, WsHandler handler) { websocket(path, std::move(handler), nullptr); }

void RouteGroup::websocket(std::string_view path, WsHandler handler, Handler plain) {
  get(path, [h = std::move(handler), plain = std::move(plain)](Request& req, Response& res) {
    if (!wantsWebSocket(req)) {
      if (plain) return plain(req, res);
      throw HttpError(400, "websocket upgrade required");
    }
    auto ws = acceptWebSocket(req);
    if (!ws) throw HttpError(400, "websocket handshake failed");
    // The socket is closed when ws goes out of scope, so the handler must not keep a reference to
    // it.
    h(req, *ws);
  });
}

bool wantsWebSocket(const Request& req) {
  return headerHasToken(req.headers, "Connection", "upgrade") && iequals(req.header("Upgrade"), "websocket");
}

std::unique_ptr<WebSocket> acceptWebSocket(Request& req) {
  if (!wantsWebSocket(req) || !req.channel) return nullptr;
  // The claim comes before the handshake, so a refused one returns null with no handshake
  // attempted.
  if (!req.channel->claimStream(req.routePattern().empty() ? req.path() : req.routePattern())) return nullptr;
  if (!req.channel->wsAccept()) return nullptr;
  return std::make_unique<WebSocket>(req.channel);
}

Router::Router() : RouteGroup(std::make_shared<detail::RouterCore>(), "", {}) {}

void Router::setPanicLog(PanicLog log) {
  std::unique_lock lock(core_->mu);
  core_->panicLog = std::move(log);
}

void Router::setMethodNotAllowed(bool on) {
  std::unique_lock lock(core_->mu);
  core_->methodNotAllowed = on;
}

void Router::setNotFound(Handler handler) {
  std::unique_lock lock(core_->mu);
  core_->notFound = std::move(handler);
}

std::size_t Router::bodyLimit(std::string_view method, std::string_view target) const {
  PathSegments path(target);
  std::shared_lock lock(core_->mu);
  auto r = findIn(core_->root, path, 0, method);
  // Uses the same matching as dispatch, so the limit belongs to the route that will answer; 0 when
  // there is none. The entry is read while the lock is held, since it points into the tree.
  return r ? (*r)->options.maxBodyBytes : 0;
}

void Router::dispatch(Request& req, Response& res) const {
  PathSegments path(req.target());
  std::shared_ptr<const Route> best;
  std::vector<std::string> allowed;
  PanicLog log;
  Handler notFound;
  bool methodNotAllowed;
  {
    // All that the handlers need is copied in this block, so a slow one doesn't hold up
    // registration. Sharing ownership in best keeps a route alive even if it is replaced while it
    // runs.
    std::shared_lock lock(core_->mu);
    if (core_->panicLog) log = core_->panicLog;
    if (core_->notFound) notFound = core_->notFound;
    methodNotAllowed = core_->methodNotAllowed;
    if (auto r = findIn(core_->root, path, 0, req.method))
      best = *r;
    else
      collectMethods(core_->root, path, 0, allowed);
  }
  recover(
      req, res,
      [&](Request& rq, Response& rs) {
        if (best) {
          // Set before the chain runs, since stream claims and middleware read the pattern from
          // the request.
          rq.route_ = best->pattern;
          fillParams(*best, path, rq);
          best->chain(rq, rs);
        } else if (notFound) {
          // A custom handler comes before the 405 answer, so with one set a wrong method ends up
          // here too.
          notFound(rq, rs);
        } else if (!allowed.empty() && methodNotAllowed) {
          // std::unique removes only neighbouring duplicates, hence the sort: POST, GET, POST
          // becomes "GET, POST".
          std::sort(allowed.begin(), allowed.end());
          allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
          std::string allow;
          for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
          rs.headers.set("Allow", allow);
          rs.text(405, "405 method not allowed");
        } else {
          rs.text(404, "404 page not found");
        }
      },
      log);
}

}  // namespace server
