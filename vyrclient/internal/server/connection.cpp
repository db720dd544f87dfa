// A connection: requests are read asynchronously on the I/O thread under
// deadlines and body limits; a complete request runs on a worker; its
// answer is written back on the I/O thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>

#include "vyrclient/internal/server/wire.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace server::detail {

namespace {

// Gives "address:port", with brackets around an IPv6 address so that its colons stay apart from
// the port's. The result is empty when the peer can't be asked or the family is another one.
std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    // The kernel may return no path at all, and a path need not end in a zero byte, so the length
    // returned bounds the search. An unnamed peer, or a name that starts with a zero byte, becomes
    // "@".
    std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string p(a->sun_path, strnlen(a->sun_path, n));
    return p.empty() ? "@" : p;
  }
  return {};
}

// Informational answers, 204 and 304 carry no body, so they get neither a Content-Length nor body
// bytes.
bool hasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and headers of an answer in wire form. A fixed-length
// answer gets its Content-Length, a streamed one chunked framing.
std::string wireHead(int status, unsigned version, const Headers& headers, bool keepAlive, bool chunked,
                     std::size_t length) {
  // The version is major * 10 + minor, as Beast counts it: 10 is HTTP/1.0, and other values are
  // answered as 1.1.
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers.entries()) {
    // Framing is decided below from the real length; a handler's own value could contradict it and
    // make the client misread where the answer ends.
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
    if (beast::iequals(k, "Connection") && !(chunked && keepAlive)) continue;
    // Header injection: no line breaks inside a name or value.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (hasBody(status)) {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so only the
  // departure from the default is written.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10 && !chunked) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

void Shared::logError(std::string_view text) const {
  if (options.errorLog) {
    options.errorLog(text);
  } else {
    // The text need not end in a zero byte, hence the explicit length.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

// A stream keeps its worker until the handler returns, so streams get at most half the workers,
// but one even with a single worker. With 8 workers and maxStreams 100 the total is 4; a per-route
// limit of 0 means the total applies, and one of 3 leaves room for another route.
bool Shared::claimStream(std::string_view kind) {
  std::size_t workers = options.maxWorkers == 0 ? 1 : options.maxWorkers;
  std::size_t total = std::min(options.maxStreams, std::max<std::size_t>(1, workers / 2));
  std::size_t perRoute = options.maxStreamsPerRoute == 0 ? total : std::min(options.maxStreamsPerRoute, total);
  std::lock_guard lock(streamMu);
  auto it = streamsByRoute.find(kind);
  std::size_t mine = it == streamsByRoute.end() ? 0 : it->second;
  if (streamsOpen >= total || mine >= perRoute) return false;
  ++streamsOpen;
  if (it == streamsByRoute.end())
    streamsByRoute.emplace(std::string(kind), 1);
  else
    ++it->second;
  return true;
}

void Shared::releaseStream(std::string_view kind) {
  std::lock_guard lock(streamMu);
  auto it = streamsByRoute.find(kind);
  if (it == streamsByRoute.end()) return;
  --streamsOpen;
  // Routes without open streams leave the map, so a missing entry means zero, as claimStream reads
  // it.
  if (--it->second == 0) streamsByRoute.erase(it);
}

Connection::Connection(std::shared_ptr<Shared> shared, Socket socket)
    : shared_(std::move(shared)),
      sock_(std::move(socket)),
      timer_(shared_->ioc),
      // Headers and trailers must fit: a field that does not is refused
      // before the parser ever holds it.
      buf_(shared_->options.maxHeaderBytes + 1024) {
  // The raw descriptor is kept for poll and shutdown calls made outside the socket object, among
  // them those of the worker thread.
  fd_ = sock_.native_handle();
  remote_ = peerName(fd_);
  since_ = std::chrono::steady_clock::now();
}

Connection::~Connection() = default;


// Sets the one deadline of the connection, replacing any earlier one. Cancelling can't recall a
// timer handler that is already queued, so each handler carries its generation: one queued as 3
// does nothing after arm or disarm has moved the counter to 4.
void Connection::arm(std::chrono::milliseconds d) {
  unsigned gen = ++timerGen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timerGen_) return;
    // Past the deadline: whatever waits on the socket ends with an error.
    std::lock_guard lock(self->closeMu_);
    // Once the descriptor is closed its number may belong to another connection, so closed_ is
    // tested under the same lock that close() holds while closing.
    if (!self->closed_) {
      ::shutdown(self->fd_, SHUT_RDWR);
      beast::error_code ignored;
      self->sock_.cancel(ignored);
    }
  });
}

// Returns how many bytes the body is behind the minimum rate, 0 when on time or outside the body
// phase. At 500 bytes per second, 4000 ms make 2000 bytes due; with 1500 received the lag is 500.
// The first second, or bodyTimeout if shorter, is not judged.
std::uint64_t Connection::bodyLag(std::chrono::steady_clock::time_point now) const {
  if (phase_ != Phase::Body) return 0;
  auto grace = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), shared_->options.bodyTimeout);
  auto elapsed = now - started_;
  if (elapsed < grace) return 0;
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::uint64_t due = ms * shared_->options.bodyMinRate / 1000;
  return due > bodyBytes_ ? due - bodyBytes_ : 0;
}

void Connection::disarm() {
  ++timerGen_;
  timer_.cancel();
}

// Ends the connection once; later calls return at the first test. The phase becomes Closed so that
// work posted earlier by a worker, in finish or sendAndWait, sees that the socket is gone.
void Connection::close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.close(ignored);
  }
  phase_ = Phase::Closed;
  disarm();
  activity_.handling(false);
  activity_.writing(false);
  spool_.reset();
  bool removed = false;
  {
    std::lock_guard lock(shared_->connMu);
    auto& l = shared_->conns;
    for (auto it = l.begin(); it != l.end(); ++it)
      if (it->get() == this) {
        auto keep = *it;  // the list held the last reference, maybe
        l.erase(it);
        removed = true;
        // The posted handler holds a reference until the loop runs it, so erasing the list entry
        // doesn't destroy the object while this method still uses it.
        asio::post(shared_->ioc, [keep] {});
        break;
      }
  }
  // Called after connMu is released, so the callback may take that lock itself.
  if (removed && shared_->onConnectionClosed) shared_->onConnectionClosed();
}

// Shuts the socket down without closing it: pending reads and writes end with an error, and their
// handlers do the cleanup.
void Connection::forceClose() {
  std::lock_guard lock(closeMu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// Handing the request to a worker

void Connection::dispatch() {
  phase_ = Phase::Busy;
  // A body is either in memory with the text parser or in a file. For a file only the header moves
  // into current_, and spool_ carries the body to the request.
  if (text_) {
    current_ = text_->release();
    text_.reset();
  } else {
    current_ = http::request<http::string_body>(std::move(file_->get().base()));
    file_.reset();
  }
  head_.reset();
  Request req(std::string(current_.method_string()), std::string(current_.target()));
  for (const auto& f : current_) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  // Only the body moves out; current_ keeps the method, version and keep-alive wish, which are
  // needed to write the answer.
  req.body = std::move(current_.body());
  current_.body().clear();
  if (spool_) req.setBodyFile(std::move(spool_));
  req.remoteAddress = remote_;
  activity_.handling(true);  // until its answer starts to leave (finish)
  bool ok = shared_->pool->submit([self = shared_from_this(), req = std::move(req)]() mutable {
    try {
      self->runHandler(req);
    } catch (...) {
      // The socket is worked on by the I/O thread, so a worker posts the close instead of calling
      // it.
      asio::post(self->shared_->ioc, [self] { self->close(); });
    }
  });
  if (!ok) {
    activity_.handling(false);
    shared_->logError("http: no worker thread for a request of " + remote_);
    refuse(503, "503 service unavailable");
  }
}

// A repeated claim costs no second slot, and a refusal holds for the rest of the request, where
// runHandler turns it into the 503.
bool Connection::claimStream(std::string_view kind) {
  if (streamClaimed_) return true;
  if (streamRefused_ || !shared_->claimStream(kind)) {
    streamRefused_ = true;
    return false;
  }
  streamClaimed_ = true;
  streamKind_ = kind;
  // Set after the kind is stored, because releaseStreamSlot reads the kind once it sees this flag.
  streamHeld_ = true;
  return true;
}

void Connection::releaseStreamSlot() {
  // The exchange lets one caller win, so a slot handed back early isn't returned again when the
  // handler ends.
  if (streamHeld_.exchange(false)) shared_->releaseStream(streamKind_);
}

void Connection::runHandler(Request& req) {
  {
    std::lock_guard lock(streamMu_);
    streamed_ = false;
    streamFailed_ = false;
  }
  streamClaimed_ = false;
  streamRefused_ = false;
  req.channel = shared_from_this();
  Response res;
  struct Release {  // the stream's slot is free again when its handler has returned (at the latest)
    Connection& c;
    ~Release() {
      c.releaseStreamSlot();
      c.streamClaimed_ = false;
    }
  };
  {
    // The inner scope frees the slot before the answer is posted, and also when the handler
    // throws.
    Release release{*this};
    shared_->router.dispatch(req, res);
  }
  req.channel.reset();
  if (streamRefused_) {
    // Whatever the handler wrote after the refusal is discarded.
    res = Response{};
    res.error(503, 503, "too many open streams");
  }
  // The spooled body is gone before the answer leaves: a client that has its
  // answer finds no file of its request left behind.
  req.setBodyFile(nullptr);
  bool keepAlive = current_.keep_alive() && !shared_->draining.load();
  // Built before the response is moved into the posted call, as it needs the status.
  AccessRecord rec{req.method, req.target(), res.status, {}, remote_};
  asio::post(shared_->ioc, [self = shared_from_this(), res = std::move(res), keepAlive, rec = std::move(rec)]() mutable {
    self->guarded([&] { self->finish(std::move(res), keepAlive, std::move(rec)); });
  });
}

void Connection::finish(Response res, bool keepAlive, AccessRecord record) {
  // The connection may have closed while the handler was running; there is nobody left to answer.
  if (phase_ == Phase::Closed) return;
  // The handler is done; what is left is a write, which a stop lets go on
  // for a short grace only.
  struct Done {
    // Runs on every return below. Where an answer is sent, send has marked writing by then, so the
    // connection doesn't look idle in between.
    Activity& a;
    ~Done() { a.handling(false); }
  } done{activity_};
  if (upgraded_) {
    record.status = 101;
    // An upgraded connection can't go back to HTTP requests; the record is logged and the
    // connection closed.
    afterWrite(beast::error_code(asio::error::operation_aborted), false, record);
    return;
  }
  bool streamed, failed;
  {
    std::lock_guard lock(streamMu_);
    streamed = streamed_;
    failed = streamFailed_;
  }
  if (streamed) {
    if (failed) {  // nothing more can be written
      afterWrite({}, false, record);
      return;
    }
    // The headers and chunks have left already, so only the zero-length chunk that ends the body
    // is due.
    send(std::make_shared<const std::string>("0\r\n\r\n"), [self = shared_from_this(), keepAlive, record](beast::error_code ec) {
      self->afterWrite(ec, keepAlive, record);
    });
    return;
  }
  // A HEAD answer states the length of the body it leaves out.
  bool head = current_.method() == http::verb::head;
  auto out = std::make_shared<std::string>(wireHead(res.status, current_.version(), res.headers, keepAlive, false, res.body.size()));
  if (!head && hasBody(res.status)) *out += res.body;
  send(std::move(out), [self = shared_from_this(), keepAlive, record](beast::error_code ec) {
    self->afterWrite(ec, keepAlive, record);
  });
}

void Connection::afterWrite(beast::error_code ec, bool keepAlive, const AccessRecord& record) {
  disarm();
  if (shared_->options.accessLog) {
    AccessRecord r = record;
    // Measured after the write, so the time a slow client takes to receive the answer counts too.
    r.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    shared_->options.accessLog(r);
  }
  current_ = {};
  if (ec || !keepAlive || upgraded_) {
    close();
    return;
  }
  waitRequest();
}

void Connection::refuse(int status, std::string text) {
  phase_ = Phase::Busy;
  if (shared_->options.accessLog) {
    // The request may not have been read completely, so the record uses the fields kept beside the
    // parsers instead of current_.
    shared_->options.accessLog(AccessRecord{method_, target_, status,
                                            std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - since_),
                                            remote_});
  }
  head_.reset();
  text_.reset();
  file_.reset();
  spool_.reset();
  Headers h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  // The text is sent as it is: "503 service unavailable" gives a Content-Length of 23, and the
  // head announces the close.
  auto out = std::make_shared<std::string>(wireHead(status, 11, h, false, false, text.size()) + text);
  send(std::move(out), [self = shared_from_this()](beast::error_code ec) {
    if (ec) self->close();
    else self->lingerClose();
  });
}

// How long a refused client may go on sending before the connection closes.
constexpr std::chrono::milliseconds kLinger{2000};

// Closing while received bytes are unread can make TCP reset the connection and lose the answer.
// So only the sending side ends here and the input is read away. The deadline is set once, not per
// read, so a client that keeps sending is still cut off.
void Connection::lingerClose() {
  beast::error_code ignored;
  sock_.shutdown(asio::socket_base::shutdown_send, ignored);
  arm(kLinger);
  drain(std::make_shared<std::array<char, 16384>>());
}

void Connection::drain(std::shared_ptr<std::array<char, 16384>> scratch) {
  // Taken before the lambda moves the pointer away; the array itself stays where it is.
  auto buffer = asio::buffer(scratch->data(), scratch->size());
  sock_.async_read_some(buffer,
                        [self = shared_from_this(), scratch = std::move(scratch)](beast::error_code ec, std::size_t) mutable {
                          self->guarded([&] {
                            if (ec) return self->close();
                            self->drain(std::move(scratch));
                          });
                        });
}

void Connection::writeStarts() {
  activity_.writing(true);
  arm(shared_->options.writeTimeout);
}

void Connection::writeEnds() {
  disarm();
  activity_.writing(false);
}

// The write doesn't copy the bytes, so the handler holds them until it is done. One writeTimeout
// covers the whole write, however many pieces it takes.
void Connection::send(std::shared_ptr<const std::string> bytes, std::function<void(beast::error_code)> then) {
  writeStarts();
  asio::async_write(sock_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes, then = std::move(then)](beast::error_code ec, std::size_t) {
                      self->guarded([&] {
                        // Must come before the continuation, which may set a deadline of its own,
                        // as lingerClose does; disarming afterwards would cancel that one.
                        self->writeEnds();
                        then(ec);
                      });
                    });
}

// ---------------------------------------------------------------------------
// What a running handler sees (worker thread)

bool Connection::clientGone() {
  // Asks without waiting or reading, so bytes of a next request stay in the socket. A peer that
  // has merely ended its sending side counts as gone.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Connection::wait(std::chrono::milliseconds d) {
  // A wait of years is a wait until the stop or the client's end; the sum
  // must not overflow the clock.
  auto end = std::chrono::steady_clock::now() +
             std::min(d, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365)));
  for (;;) {
    if (shared_->stop.stop_requested() || clientGone()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // Sleeps until the client leaves, the stop descriptor becomes readable or at most a second
    // passes, then the loop tests again. A wait of 2500 ms takes steps of about 1000, 1000 and
    // 500.
    pollfd p[2] = {{fd_, POLLRDHUP, 0}, {shared_->stopFd, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

// Hands the bytes to the I/O thread and blocks the worker until they are written. Calling it on
// the I/O thread would hang, since the posted work could not run there.
beast::error_code Connection::sendAndWait(std::string bytes) {
  std::promise<beast::error_code> done;
  auto f = done.get_future();
  auto data = std::make_shared<const std::string>(std::move(bytes));
  asio::post(shared_->ioc, [self = shared_from_this(), data, &done] {
    if (self->phase_ == Phase::Closed) {
      // Without a value here the worker would wait for ever.
      done.set_value(asio::error::not_connected);
      return;
    }
    self->send(data, [&done](beast::error_code ec) { done.set_value(ec); });
  });
  return f.get();
}

bool Connection::streamHeaders(int status, const Headers& headers) {
  std::lock_guard lock(streamMu_);
  if (streamed_ || upgraded_) return false;
  // Set before the write, so that even after a failure finish knows a stream was begun and doesn't
  // send a second head.
  streamed_ = true;
  auto ec = sendAndWait(wireHead(status, current_.version(), headers, true, true, 0));
  if (ec) streamFailed_ = true;
  return !ec;
}

bool Connection::streamChunk(std::string_view bytes) {
  // Held during the write, so chunks from several threads go out whole and one after another.
  std::lock_guard lock(streamMu_);
  if (!streamed_ || streamFailed_) return false;
  // A chunk of size zero would end the body, so empty input sends nothing.
  if (bytes.empty()) return true;
  char size[32];
  // The size line is in hexadecimal: 26 bytes give "1a".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(n) + bytes.size() + 2);
  chunk.append(size, static_cast<std::size_t>(n)).append(bytes).append("\r\n");
  auto ec = sendAndWait(std::move(chunk));
  // A failure sticks: later chunks are refused at once and finish closes the connection without
  // the end chunk.
  if (ec) streamFailed_ = true;
  return !ec;
}

}  // namespace server::detail
