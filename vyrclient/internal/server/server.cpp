// The wire side of the HTTP layer: listeners, connections, chunked streams
// and websockets on Boost.Beast. The only file of the tree that includes Beast.
#include <utility>  // before asio's awaitable header (g++ 12)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "vyrclient/internal/server/channel.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/server/tls.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

std::expected<std::pair<std::string, int>, std::string> parseLoopbackAddress(std::string_view address) {
  auto fail = [&](std::string why) {
    return std::unexpected("tcp listen address \"" + std::string(address) + "\": " + why);
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("expected host:port");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return fail("invalid port");
  int port = std::stoi(portText);
  if (port > 65535) return fail("invalid port");
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) return fail("refusing to listen on every interface; only loopback addresses are allowed");
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return fail("refusing a non-loopback address; only loopback addresses are allowed");
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return fail("refusing a non-loopback address; only loopback addresses are allowed");
  } else {
    return fail("host must be a loopback IP address");
  }
  return std::pair{host, port};
}

namespace {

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
    std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string p(a->sun_path, strnlen(a->sun_path, n));
    return p.empty() ? "@" : p;
  }
  return {};
}

// Shared by the server and its connections.
struct Shared {
  Router router;
  ServerOptions options;
  asio::io_context ioc;  // accept loop and websocket I/O
  std::stop_source stop;
  int stopFd = -1;  // eventfd, readable once stop is requested
  std::atomic<bool> draining{false};
  explicit Shared(Router r) : router(std::move(r)) {}
};

class Connection : public detail::Channel, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, Socket socket) : shared_(std::move(shared)), sock_(std::move(socket)) {
    fd_ = sock_.native_handle();
    remote_ = peerName(fd_);
  }

  void run();

  // Called by the server while shutting down.
  void closeIfIdle() {
    std::lock_guard lock(stateMu_);
    if (!busy_) ::shutdown(fd_, SHUT_RDWR);
  }
  void forceClose() {
    std::lock_guard lock(stateMu_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  void goingAway() {
    if (!wsOpen()) return;
    auto self = shared_from_this();
    asio::post(shared_->ioc, [self] {
      if (self->ws_ && self->ws_->is_open() && !self->closing_) {
        self->closing_ = true;
        self->ws_->async_close(ws::close_code::going_away, [self](beast::error_code) {});
      }
    });
  }
  bool busy() {
    std::lock_guard lock(stateMu_);
    return busy_;
  }
  std::atomic<bool> done{false};

  // Channel
  std::stop_token stopToken() const override { return shared_->stop.get_token(); }
  bool clientGone() override {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  bool wait(std::chrono::milliseconds d) override {
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (shared_->stop.stop_requested() || clientGone()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {shared_->stopFd, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }
  bool streamHeaders(int status, const Headers& headers) override;
  bool streamChunk(std::string_view bytes) override;
  bool wsAccept() override;
  std::optional<WsMessage> wsRead() override;
  bool wsWrite(std::string_view bytes, bool binary) override;
  void wsClose() override;
  bool wsOpen() const override { return wsOpen_.load(); }

 private:
  void writeResponse(const http::request<http::string_body>& breq, Response& res, bool keepAlive, beast::error_code& ec);
  void setBusy(bool b) {
    std::lock_guard lock(stateMu_);
    busy_ = b;
  }

  std::shared_ptr<Shared> shared_;
  Socket sock_;
  int fd_ = -1;
  std::string remote_;
  std::mutex stateMu_;
  bool busy_ = false;

  // Current request (for the websocket upgrade) and streaming state.
  http::request<http::string_body>* current_ = nullptr;
  bool streamed_ = false;
  bool streamFailed_ = false;
  std::mutex streamMu_;

  // Websocket session (its I/O runs on the shared io_context).
  std::optional<ws::stream<Socket&>> ws_;
  std::atomic<bool> wsOpen_{false};
  bool upgraded_ = false;
  bool closing_ = false;  // only touched on the io thread
  std::mutex wsWriteMu_;
  std::mutex wsReadMu_;
};

void Connection::writeResponse(const http::request<http::string_body>& breq, Response& res, bool keepAlive,
                               beast::error_code& ec) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), breq.version()};
  for (const auto& [k, v] : res.headers.entries()) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  if (breq.method() == http::verb::head) out.body().clear();
  http::write(sock_, out, ec);
}

void Connection::run() {
  beast::flat_buffer buffer;
  for (;;) {
    if (shared_->draining.load()) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(shared_->options.maxBodyBytes);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read_header(sock_, buffer, parser, ec);
    if (ec) {
      // A malformed request (not a closed or reset connection) gets a 400.
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        Response bad;
        bad.text(400, "400 bad request");
        http::request<http::string_body> dummy;
        beast::error_code ignored;
        writeResponse(dummy, bad, false, ignored);
      }
      break;
    }
    setBusy(true);
    auto start = std::chrono::steady_clock::now();
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(sock_, cont, ec);
      if (ec) break;
    }
    http::read(sock_, buffer, parser, ec);
    auto& breq = parser.get();
    if (ec) {
      if (ec == http::error::body_limit) {
        Response big;
        big.text(413, "413 request entity too large");
        beast::error_code ignored;
        writeResponse(breq, big, false, ignored);
      }
      break;
    }

    Request req(std::string(breq.method_string()), std::string(breq.target()));
    for (const auto& f : breq) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(breq.body());
    req.remoteAddress = remote_;
    req.channel = shared_from_this();
    current_ = &breq;
    streamed_ = false;
    Response res;
    shared_->router.dispatch(req, res);
    req.channel.reset();
    current_ = nullptr;

    bool keepAlive = breq.keep_alive() && !shared_->draining.load();
    if (upgraded_) {
      keepAlive = false;
    } else if (streamed_) {
      std::lock_guard lock(streamMu_);
      if (!streamFailed_) {
        asio::write(sock_, http::make_chunk_last(), ec);
      }
      if (ec || streamFailed_) keepAlive = false;
    } else {
      writeResponse(breq, res, keepAlive, ec);
      if (ec) keepAlive = false;
    }
    if (shared_->options.accessLog) {
      shared_->options.accessLog(AccessRecord{
          req.method, req.target(), upgraded_ ? 101 : res.status,
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start), remote_});
    }
    setBusy(false);
    if (!keepAlive) break;
  }
  beast::error_code ignored;
  sock_.shutdown(asio::socket_base::shutdown_both, ignored);
  // The websocket (if any) must not be touched by the io thread any more.
  if (ws_) {
    std::promise<void> gone;
    auto f = gone.get_future();
    auto self = shared_from_this();
    asio::post(shared_->ioc, [self, &gone] {
      beast::error_code e;
      self->sock_.close(e);
      gone.set_value();
    });
    f.wait();  // the io thread runs until every connection thread has ended
  } else {
    sock_.close(ignored);
  }
  done = true;
}

bool Connection::streamHeaders(int status, const Headers& headers) {
  std::lock_guard lock(streamMu_);
  if (!current_ || streamed_) return false;
  streamed_ = true;
  http::response<http::empty_body> out{static_cast<http::status>(status), current_->version()};
  for (const auto& [k, v] : headers.entries()) out.insert(k, v);
  out.chunked(true);
  http::response_serializer<http::empty_body> sr{out};
  beast::error_code ec;
  http::write_header(sock_, sr, ec);
  if (ec) streamFailed_ = true;
  return !ec;
}

bool Connection::streamChunk(std::string_view bytes) {
  std::lock_guard lock(streamMu_);
  if (!streamed_ || streamFailed_) return false;
  if (bytes.empty()) return true;
  beast::error_code ec;
  asio::write(sock_, http::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
  if (ec) streamFailed_ = true;
  return !ec;
}

bool Connection::wsAccept() {
  if (!current_ || upgraded_) return false;
  upgraded_ = true;
  ws_.emplace(sock_);
  beast::error_code ec;
  ws_->accept(*current_, ec);
  if (ec) return false;
  wsOpen_ = true;
  return true;
}

std::optional<WsMessage> Connection::wsRead() {
  std::lock_guard readLock(wsReadMu_);
  if (!wsOpen_) return std::nullopt;
  auto self = shared_from_this();
  beast::flat_buffer buf;
  std::promise<beast::error_code> done;
  auto f = done.get_future();
  asio::post(shared_->ioc, [self, &buf, &done] {
    self->ws_->async_read(buf, [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  auto ec = f.get();
  if (ec) {
    wsOpen_ = false;
    return std::nullopt;
  }
  bool binary = ws_->got_binary();
  return WsMessage{beast::buffers_to_string(buf.data()), binary};
}

bool Connection::wsWrite(std::string_view bytes, bool binary) {
  std::lock_guard writeLock(wsWriteMu_);
  if (!wsOpen_) return false;
  auto self = shared_from_this();
  std::promise<beast::error_code> done;
  auto f = done.get_future();
  asio::post(shared_->ioc, [self, bytes, binary, &done] {
    self->ws_->binary(binary);
    self->ws_->async_write(asio::buffer(bytes.data(), bytes.size()),
                           [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  auto ec = f.get();
  if (ec) wsOpen_ = false;
  return !ec;
}

void Connection::wsClose() {
  if (!ws_ || !wsOpen_.exchange(false)) return;
  auto self = shared_from_this();
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(shared_->ioc, [self, &done] {
    if (self->closing_) {
      done.set_value();
      return;
    }
    self->closing_ = true;
    self->ws_->async_close(ws::close_code::normal, [&done](beast::error_code) { done.set_value(); });
  });
  f.wait();
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

struct Server::Impl {
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::thread ioThread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;
  struct Conn {
    std::shared_ptr<Connection> conn;
    std::thread thread;
  };
  std::list<Conn> conns;
  std::string socketPath;
  int tcpPort = 0;
  bool running = false;
  std::unique_ptr<detail::TlsListener> tls;

  void reap() {  // joins finished connection threads; caller holds mu
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->conn->done.load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept(Acceptor& acc) {
    acc.async_accept([this, &acc](beast::error_code ec, Socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || shared->draining.load()) return;
        // Transient failures (e.g. out of descriptors): go on after a short pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        accept(acc);
        return;
      }
      {
        std::lock_guard lock(mu);
        reap();
        if (shared->draining.load() || conns.size() >= shared->options.maxConnections) {
          beast::error_code ignored;
          sock.close(ignored);
        } else {
          auto c = std::make_shared<Connection>(shared, std::move(sock));
          conns.push_back(Conn{c, std::thread([c] { c->run(); })});
        }
      }
      accept(acc);
    });
  }
};

Server::Server(Router router) : impl_(std::make_unique<Impl>()) { impl_->shared = std::make_shared<Shared>(std::move(router)); }

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

bool Server::running() const { return impl_->running; }
int Server::tcpPort() const { return impl_->tcpPort; }
int Server::tlsPort() const { return impl_->tls ? impl_->tls->port() : 0; }

std::expected<void, std::string> Server::start(const ServerOptions& options) {
  if (impl_->running) return std::unexpected("server already running");
  if (impl_->shared->stop.stop_requested()) {  // started again after a shutdown
    impl_->shared = std::make_shared<Shared>(impl_->shared->router);
  }
  auto& sh = *impl_->shared;
  sh.options = options;
  if (options.unixSocket.empty() && options.tcpAddress.empty() && options.tls.tcpAddress.empty())
    return std::unexpected("no listen address given");
  if (options.unixSocket.empty() && options.tcpAddress.empty()) return startTls(options);

  std::vector<std::unique_ptr<Acceptor>> acceptors;
  int tcpPort = 0;
  try {
    if (!options.tcpAddress.empty()) {
      auto addr = parseLoopbackAddress(options.tcpAddress);
      if (!addr) return std::unexpected(addr.error());
      asio::ip::tcp::endpoint ep(asio::ip::make_address(addr->first), static_cast<unsigned short>(addr->second));
      auto acc = std::make_unique<Acceptor>(sh.ioc);
      asio::generic::stream_protocol::endpoint gep(ep);
      acc->open(gep.protocol());
      acc->set_option(asio::socket_base::reuse_address(true));
      beast::error_code ec;
      acc->bind(gep, ec);
      if (ec) return std::unexpected("listen on " + options.tcpAddress + ": " + ec.message());
      acc->listen(asio::socket_base::max_listen_connections);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(acc->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
      tcpPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      acceptors.push_back(std::move(acc));
    }
    if (!options.unixSocket.empty()) {
      namespace fs = std::filesystem;
      const auto& path = options.unixSocket;
      std::error_code fec;
      auto st = fs::symlink_status(path, fec);
      if (!fec && fs::exists(st)) {
        if (!fs::is_socket(st)) return std::unexpected("listen on " + path + ": exists and is not a socket");
        fs::remove(path, fec);
        if (fec) return std::unexpected("listen on " + path + ": cannot remove stale socket: " + fec.message());
      }
      auto parent = fs::path(path).parent_path();
      if (!parent.empty()) fs::create_directories(parent, fec);
      asio::local::stream_protocol::endpoint lep(path);
      asio::generic::stream_protocol::endpoint gep(lep);
      auto acc = std::make_unique<Acceptor>(sh.ioc);
      acc->open(gep.protocol());
      beast::error_code ec;
      acc->bind(gep, ec);
      if (ec) return std::unexpected("listen on " + path + ": " + ec.message());
      if (::chmod(path.c_str(), static_cast<mode_t>(options.socketMode)) != 0) {
        int err = errno;
        fs::remove(path, fec);
        return std::unexpected("listen on " + path + ": chmod: " + std::strerror(err));
      }
      acc->listen(asio::socket_base::max_listen_connections);
      impl_->socketPath = path;
      acceptors.push_back(std::move(acc));
    }
  } catch (const std::exception& e) {
    if (!impl_->socketPath.empty()) {
      std::error_code fec;
      std::filesystem::remove(impl_->socketPath, fec);
      impl_->socketPath.clear();
    }
    return std::unexpected(std::string("listen: ") + e.what());
  }

  sh.stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (sh.stopFd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  impl_->acceptors = std::move(acceptors);
  impl_->tcpPort = tcpPort;
  for (auto& acc : impl_->acceptors) impl_->accept(*acc);
  impl_->work.emplace(sh.ioc.get_executor());
  impl_->ioThread = std::thread([s = impl_->shared] { s->ioc.run(); });
  impl_->running = true;
  if (!options.tls.tcpAddress.empty()) {
    if (auto ok = startTls(options); !ok) {
      shutdown(std::chrono::milliseconds(0));
      return ok;
    }
  }
  return {};
}

std::expected<void, std::string> Server::startTls(const ServerOptions& options) {
  auto tls = detail::TlsListener::Start(impl_->shared->router, options);
  if (!tls) return std::unexpected(tls.error());
  impl_->tls = std::move(*tls);
  impl_->running = true;
  return {};
}

void Server::shutdown(std::chrono::milliseconds deadline) {
  if (!impl_->running) return;
  if (impl_->tls) {
    impl_->tls->Shutdown(deadline);
    impl_->tls.reset();
  }
  if (impl_->acceptors.empty()) {
    impl_->running = false;
    return;
  }
  auto& sh = *impl_->shared;
  auto until = std::chrono::steady_clock::now() + deadline;

  // 1. No new connections; idle keep-alive connections end now.
  sh.draining = true;
  {
    std::promise<void> closed;
    auto f = closed.get_future();
    asio::post(sh.ioc, [this, &closed] {
      for (auto& acc : impl_->acceptors) {
        beast::error_code ec;
        acc->close(ec);
      }
      closed.set_value();
    });
    f.wait();
  }
  if (!impl_->socketPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->socketPath, ec);
  }
  // 2. Long-lived handlers (SSE, websockets) are told to stop.
  sh.stop.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(sh.stopFd, &one, sizeof one);
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns) {
      c.conn->closeIfIdle();
      c.conn->goingAway();
    }
  }
  // 3. Running requests get until the deadline.
  for (;;) {
    bool anyBusy = false;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& c : impl_->conns) {
        if (c.conn->done.load()) continue;
        if (c.conn->busy()) {
          anyBusy = true;
        } else {
          c.conn->closeIfIdle();
        }
      }
    }
    if (!anyBusy || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 4. Whatever is left is cut off; every thread is joined.
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns) c.conn->forceClose();
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
  conns.clear();
  impl_->work.reset();
  sh.ioc.stop();
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
  impl_->acceptors.clear();
  ::close(sh.stopFd);
  sh.stopFd = -1;
  impl_->socketPath.clear();
  impl_->tcpPort = 0;
  impl_->running = false;
}

}  // namespace server
