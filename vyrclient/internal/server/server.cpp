// Listeners, the accept loop, start and shutdown of the HTTP server.
#include "vyrclient/internal/server/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "zne-core/internal/seam/seam.hpp"
#include "vyrclient/internal/server/tls.hpp"

namespace server {

using namespace detail;

std::string AccessLine(const AccessRecord& r, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  char took[32];
  const auto us = r.duration.count();
  // Whole microseconds stay below 1 ms, then three decimals of ms or s: 999 gives "999µs", 1234
  // gives "1.234ms", 1500000 gives "1.500s".
  if (us < 1000)
    std::snprintf(took, sizeof took, "%lldµs", static_cast<long long>(us));
  else if (us < 1000000)
    std::snprintf(took, sizeof took, "%.3fms", static_cast<double>(us) / 1e3);
  else
    std::snprintf(took, sizeof took, "%.3fs", static_cast<double>(us) / 1e6);
  // Without a "?" find returns npos and substr keeps the whole target; "/a?x=1" is logged as "/a".
  std::string path = r.target.substr(0, r.target.find('?'));
  std::string quoted = "\"";
  // Reading the bytes as unsigned makes those from 0x80 up compare as large values, so they are
  // escaped too. A line break becomes \x0a, which keeps one record on one line, and escaped quotes
  // leave the closing quote unambiguous.
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  // The cut to 16 here and the cut of the address to 64 keep the formatted part well within head's
  // 256 bytes. The path has no such bound and is therefore appended as a string afterwards.
  std::string method = r.method.substr(0, 16);
  for (auto& c : method)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  char head[256];
  // "µ" takes two bytes: one more column of padding keeps the fields aligned.
  const int tookWidth = us < 1000 ? 14 : 13;
  std::snprintf(head, sizeof head, "[API] %s | %3d | %*s | %15s | %-7s ", when, r.status, tookWidth, took,
                r.remoteAddress.empty() ? "unix" : r.remoteAddress.substr(0, 64).c_str(), method.c_str());
  return head + quoted;
}

void StdoutAccessLog(const AccessRecord& record) {
  std::string line = AccessLine(record, std::chrono::system_clock::now()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);  // one call: lines of parallel requests do not mix
  std::fflush(stdout);
}

// Splits at the last colon, so "[::1]:8080" yields the host "[::1]" and the port 8080. No name is
// resolved: apart from "localhost", the host must be a literal address.
std::expected<std::pair<std::string, int>, std::string> parseLoopbackAddress(std::string_view address) {
  auto fail = [&](std::string why) {
    return std::unexpected("tcp listen address \"" + std::string(address) + "\": " + why);
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("expected host:port");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits reach std::stoi, so it cannot throw. Values such as 70000 still pass this
  // test and need the range check after it; "0" is valid and lets the kernel choose the port.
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

// ---------------------------------------------------------------------------
// Server

struct Server::Impl {
  std::shared_ptr<Shared> shared;
  // Held by pointer so that the references captured by pending waits, and the pointers in paused,
  // stay valid when the vector itself is moved.
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<Acceptor*> paused;  // I/O thread: waiting for a connection to end
  std::thread ioThread;
  // Keeps ioc.run() from returning when no operation happens to be pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Set once the socket file is bound and listening; not empty means that this server has a file
  // to remove.
  std::string socketPath;
  int tcpPort = 0;
  // Also true when TLS is the sole listener; acceptors is then empty, and shutdown uses that to
  // skip the plain teardown.
  bool running = false;
  std::unique_ptr<detail::TlsListener> tls;

  std::unique_ptr<asio::steady_timer> recheck;  // while paused: whether a body has fallen behind

  // I/O thread, with a connection waiting to be accepted. At the limit the
  // connection that has waited longest for a request makes room, else the
  // one whose body lags furthest behind the minimum rate; when there is
  // none, accepting pauses and the new connection waits in the listen queue.
  bool roomForOne() {
    // Shared ownership keeps the chosen connection alive after connMu is released, so close() can
    // be called without holding the lock.
    std::shared_ptr<Connection> oldest, slowest;
    std::uint64_t lag = 0;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(shared->connMu);
      if (shared->conns.size() < shared->options.maxConnections) return true;
      for (auto& c : shared->conns) {
        if (c->waiting()) {
          // Any waiting connection is preferred to a slow body. Lag starts at 0 and must be
          // exceeded, so a connection that is not behind is not picked: lags of 0, 300 and 120
          // select the one with 300.
          if (!oldest || c->waitingSince() < oldest->waitingSince()) oldest = c;
        } else if (auto l = c->bodyLag(now); l > lag) {
          lag = l;
          slowest = c;
        }
      }
    }
    auto victim = oldest ? oldest : slowest;
    if (!victim) return false;
    victim->close();
    return true;
  }

  // Waits until a connection is pending, then takes it (when there is room).
  void accept(Acceptor& acc) {
    if (shared->draining.load()) return;
    // Waits for readability instead of accepting directly, so the connection stays in the listen
    // queue until take() knows there is room. Each acceptor has one wait at a time, and the
    // handler's paths either start the next one or end the cycle for shutdown. The captured
    // references hold because shutdown joins the I/O thread before it destroys the acceptors.
    acc.async_wait(Acceptor::wait_read, [this, &acc](beast::error_code ec) {
      if (ec) {
        if (ec == asio::error::operation_aborted || shared->draining.load()) return;
        pauseAndRetry(acc);
        return;
      }
      take(acc);
    });
  }

  void take(Acceptor& acc) {
    if (shared->draining.load()) return;
    if (!roomForOne()) {
      // No new wait is started here: the pending connection keeps the socket readable, so a wait
      // would complete at once and the loop would spin.
      paused.push_back(&acc);
      // Room comes when a connection ends, or when a body falls behind.
      recheck->expires_after(std::chrono::milliseconds(250));
      // Setting the expiry cancelled any earlier wait, whose handler then gets an error and does
      // nothing. When two acceptors pause, the 250 ms start again and a single resume() serves
      // both.
      recheck->async_wait([this](beast::error_code e) {
        if (!e) resume();
      });
      return;
    }
    beast::error_code ec;
    Socket sock(shared->ioc);
    acc.accept(sock, ec);  // the acceptor does not block: the peer may have gone meanwhile
    // The pending connection vanished between the wait and the accept. This is no failure, so
    // waiting goes on without the 50 ms pause.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      accept(acc);
      return;
    }
    if (ec) {
      pauseAndRetry(acc);
      return;
    }
    // A fault while setting up one connection is logged and must not skip the accept(acc) at the
    // end, or this listener would go silent.
    try {
      // shutdown sets draining from another thread, so it may have changed since the check at the
      // top; the socket then closes as it leaves scope.
      if (!shared->draining.load()) {
        auto c = std::make_shared<Connection>(shared, std::move(sock));
        {
          std::lock_guard lock(shared->connMu);
          // Registered before start(), so the connection counts toward the limit and the sweeps of
          // shutdown find it from its first operation on.
          shared->conns.push_back(c);
        }
        c->start();
      }
    } catch (const std::exception& e) {
      shared->logError(std::string("http: cannot take a connection: ") + e.what());
    }
    accept(acc);
  }

  // Transient failures (e.g. out of descriptors): go on after a short pause.
  void pauseAndRetry(Acceptor& acc) {
    auto t = std::make_shared<asio::steady_timer>(shared->ioc, std::chrono::milliseconds(50));
    // The handler holds the timer itself; without that copy the timer would be destroyed on return
    // and its wait cancelled.
    t->async_wait([this, &acc, t](beast::error_code e) {
      if (!e) accept(acc);
    });
  }

  void resume() {
    // The list is moved out first because take() may put an acceptor back into paused, which would
    // invalidate a loop over the member.
    auto waiting = std::move(paused);
    paused.clear();
    for (auto* acc : waiting) take(*acc);
  }
};

Server::Server(Router router) : impl_(std::make_unique<Impl>()) { impl_->shared = std::make_shared<Shared>(std::move(router)); }

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

bool Server::running() const { return impl_->running; }
int Server::tcpPort() const { return impl_->tcpPort; }
int Server::tlsPort() const { return impl_->tls ? impl_->tls->port() : 0; }

// Listeners are built in a local vector and handed to impl_ after all of them have opened, so an
// error return on the way closes the sockets through their destructors.
std::expected<void, std::string> Server::start(const ServerOptions& options) {
  if (impl_->running) return std::unexpected("server already running");
  // A requested stop cannot be withdrawn, and draining and the stopped io_context belong to the
  // same object, so a restart needs a new Shared; only the router is carried over.
  if (impl_->shared->stop.stop_requested()) {  // started again after a shutdown
    impl_->shared = std::make_shared<Shared>(impl_->shared->router);
  }
  auto& sh = *impl_->shared;
  sh.options = options;
  if (sh.options.spoolDir.empty()) sh.options.spoolDir = seam::path("/tmp");
  // With a limit of 0, roomForOne would find no room and no connection to close, and nothing would
  // ever be accepted.
  if (sh.options.maxConnections == 0) sh.options.maxConnections = 1;
  if (options.unixSocket.empty() && options.tcpAddress.empty() && options.tls.tcpAddress.empty())
    return std::unexpected("no listen address given");
  // With TLS alone, no pool, event descriptor or I/O thread is created here.
  if (options.unixSocket.empty() && options.tcpAddress.empty()) return startTls(options);

  std::vector<std::unique_ptr<Acceptor>> acceptors;
  int tcpPort = 0;
  try {
    if (!options.tcpAddress.empty()) {
      auto addr = parseLoopbackAddress(options.tcpAddress);
      if (!addr) return std::unexpected(addr.error());
      asio::ip::tcp::endpoint ep(asio::ip::make_address(addr->first), static_cast<unsigned short>(addr->second));
      auto acc = std::make_unique<Acceptor>(sh.ioc);
      // The generic protocol lets TCP and unix sockets share one Acceptor type, and with it one
      // accept loop.
      asio::generic::stream_protocol::endpoint gep(ep);
      acc->open(gep.protocol());
      // Allows binding the port again while connections of an earlier run are still in TIME_WAIT.
      acc->set_option(asio::socket_base::reuse_address(true));
      beast::error_code ec;
      acc->bind(gep, ec);
      if (ec) return std::unexpected("listen on " + options.tcpAddress + ": " + ec.message());
      acc->listen(asio::socket_base::max_listen_connections);
      // Port 0 lets the kernel choose, so the actual number is read back from the bound socket.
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
      // The link itself is examined, not its target: a symlink at this path counts as "not a
      // socket" and is refused, even if it points to one.
      auto st = fs::symlink_status(path, fec);
      if (!fec && fs::exists(st)) {
        if (!fs::is_socket(st)) return std::unexpected("listen on " + path + ": exists and is not a socket");
        fs::remove(path, fec);
        if (fec) return std::unexpected("listen on " + path + ": cannot remove stale socket: " + fec.message());
      }
      auto parent = fs::path(path).parent_path();
      // The error is not checked here; if the folder is still missing, bind fails and reports it.
      if (!parent.empty()) fs::create_directories(parent, fec);
      asio::local::stream_protocol::endpoint lep(path);
      asio::generic::stream_protocol::endpoint gep(lep);
      auto acc = std::make_unique<Acceptor>(sh.ioc);
      acc->open(gep.protocol());
      beast::error_code ec;
      acc->bind(gep, ec);
      if (ec) return std::unexpected("listen on " + path + ": " + ec.message());
      // The mode is set before listen: until then connecting is refused, so no client gets in
      // under the mode bind gave the file.
      if (::chmod(path.c_str(), static_cast<mode_t>(options.socketMode)) != 0) {
        // Saved at once, because removing the file may overwrite errno.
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
  sh.pool = std::make_unique<WorkerPool>(options.maxWorkers, std::chrono::seconds(30));
  impl_->recheck = std::make_unique<asio::steady_timer>(sh.ioc);
  // take() relies on this: when the peer has gone, accept must return would_block instead of
  // stalling the I/O thread.
  for (auto& acc : impl_->acceptors) acc->non_blocking(true);
  sh.onConnectionClosed = [impl = impl_.get()] {
    // Posted, so that resume() runs later from the I/O loop and not inside the code that called
    // this hook.
    if (!impl->paused.empty()) asio::post(impl->shared->ioc, [impl] { impl->resume(); });
  };
  // The first waits are started before the I/O thread exists, so nothing else touches the
  // acceptors yet.
  for (auto& acc : impl_->acceptors) impl_->accept(*acc);
  impl_->work.emplace(sh.ioc.get_executor());
  // The thread holds its own reference to Shared, so the io_context outlives its loop.
  impl_->ioThread = std::thread([s = impl_->shared] {
    for (;;) {
      try {
        // Returns normally once the context is stopped. After an exception run() may simply be
        // called again, and the remaining operations continue.
        s->ioc.run();
        return;
      } catch (const std::exception& e) {  // a fault of one operation ends no other
        s->logError(std::string("http: ") + e.what());
      }
    }
  });
  // Set before startTls because shutdown returns at once when not running; a TLS failure needs it
  // to take down the plain listeners already serving.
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
  // Fixed before the TLS shutdown, so both listeners share one span: with a share of 2.5 s, a TLS
  // shutdown taking 1 s leaves 1.5 s for the handlers here.
  auto until = std::chrono::steady_clock::now() + handlerShare(deadline);
  if (impl_->tls) {
    impl_->tls->Shutdown(handlerShare(deadline));
    impl_->tls.reset();
  }
  if (impl_->acceptors.empty()) {
    impl_->running = false;
    return;
  }
  auto& sh = *impl_->shared;
  // Copies the list under the lock and calls fn without it, so fn may lead to changes of conns;
  // the copied pointers keep each connection alive meanwhile.
  auto each = [&sh](auto fn) {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(sh.connMu);
      all.assign(sh.conns.begin(), sh.conns.end());
    }
    for (auto& c : all) fn(*c);
  };

  // 1. No new connections; idle keep-alive connections end now.
  sh.draining = true;
  {
    std::promise<void> closed;
    auto f = closed.get_future();
    // Acceptors, paused and the timer belong to the I/O thread, so they are changed there. Waiting
    // for the promise keeps the captured references valid and ensures the listeners are closed
    // before the next step.
    asio::post(sh.ioc, [this, &closed] {
      for (auto& acc : impl_->acceptors) {
        beast::error_code ec;
        acc->close(ec);
      }
      impl_->paused.clear();
      impl_->recheck->cancel();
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
  // An eventfd takes an 8-byte number; adding 1 makes the descriptor readable for whatever polls
  // it.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(sh.stopFd, &one, sizeof one);
  each([](Connection& c) { c.goingAway(); });
  // 3. Running handlers get their share of the deadline; connections that
  // are idle, still reading a request or writing to a client that does not
  // read are cut at once.
  waitForHandlers(until, [&each](auto visit) {
    each([&visit](Connection& c) { visit(c.activity(), [&c] { c.forceClose(); }); });
  });
  // 4. Whatever is left is cut off; every thread is joined.
  each([](Connection& c) { c.forceClose(); });
  // The pool stops while the I/O loop still runs, so workers that are finishing can still have
  // their operations completed.
  sh.pool->stop();
  {
    std::promise<void> closed;
    auto f = closed.get_future();
    // A fresh list is taken now that the pool has stopped, and the connections are closed on the
    // I/O thread, which must still be running to fulfil the promise.
    asio::post(sh.ioc, [&sh, &closed] {
      std::vector<std::shared_ptr<Connection>> all;
      {
        std::lock_guard lock(sh.connMu);
        all.assign(sh.conns.begin(), sh.conns.end());
      }
      for (auto& c : all) c->close();
      closed.set_value();
    });
    f.wait();
  }
  impl_->work.reset();
  // Releasing the work guard alone would let run() go on until the pending operations end; stop()
  // makes it return without them.
  sh.ioc.stop();
  // Joined before the timer and acceptors are destroyed, since handlers on that thread use both
  // through plain references.
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
  impl_->recheck.reset();
  impl_->acceptors.clear();
  ::close(sh.stopFd);
  sh.stopFd = -1;
  impl_->socketPath.clear();
  impl_->tcpPort = 0;
  // Last, with the other fields back at their initial values, so that start() may be called again.
  impl_->running = false;
}

}  // namespace server
