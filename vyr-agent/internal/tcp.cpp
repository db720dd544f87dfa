/*
 * Carries blocking TCP streams from address text to bytes read and written. An address is split
 * into host and port and resolved to a list of candidates, which are tried in order until one
 * socket connects or binds; that descriptor then belongs to a Conn or Listener, which closes it in
 * its destructor. Each object shares one atomic closed flag among its tasks: Close() sets it
 * before shutting the socket down, so a call that wakes with a system error can tell a local close
 * from a network failure.
 */
#include "vyr-agent/internal/tcp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace internal {

namespace {

std::string sysText(int err) { return std::strerror(err); }

// Turns off Nagle's algorithm so small writes are not held back to be merged. The result is
// ignored because a refusal costs only latency.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string addrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  // IPv6 hosts get brackets so the port's colon stays distinct: 2001:db8::1 with port 443 gives
  // "[2001:db8::1]:443".
  auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

// On success the caller owns the list; firstSocket frees it on both of its ways out.
base::Result<addrinfo*> resolve(std::string_view addr, bool passive) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null host yields the wildcard address, so ":80" listens everywhere; when
  // dialing, the same text means loopback.
  const char* host = hp->first.empty() ? (passive ? nullptr : "127.0.0.1") : hp->first.c_str();
  int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) return base::fail(fmt::format("lookup {}: {}", addr, ::gai_strerror(rc)));
  return res;
}

}  // namespace

// The port stays text, so getaddrinfo can also take a service name such as "http". An empty host
// is accepted here and left for resolve to interpret: ":80" gives "" and "80".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::fail(fmt::format("address {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return base::fail(fmt::format("address {}: missing port in address", addr));
  return std::pair{host, port};
}

Conn::Conn(int fd) : fd_(fd) { noDelay(fd); }

Conn::~Conn() { ::close(fd_); }

std::string Conn::errText(int err) const { return closed_.load() ? std::string(kClosedText) : sysText(err); }

// n must be above zero: recv returns 0 for an empty buffer too, which would be reported as the end
// of the stream.
base::Result<size_t> Conn::Read(char* buf, size_t n) {
  while (true) {
    if (closed_.load()) return base::fail(std::string(kClosedText));
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // A local shutdown also makes recv return 0, so the flag decides between the two texts.
    if (got == 0) return base::fail(closed_.load() ? std::string(kClosedText) : std::string(kEOFText));
    if (errno == EINTR) continue;
    return base::fail(errText(errno));
  }
}

base::Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return base::fail(std::string(kClosedText));
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE. send
    // may take only part of the data, hence the loop.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::fail(errText(errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

base::Result<size_t> Conn::TryWrite(std::string_view data) {
  if (data.empty()) return 0;
  while (true) {
    if (closed_.load()) return base::fail(std::string(kClosedText));
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    // A full send buffer is not a failure; 0 tells the caller to keep the data.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return base::fail(errText(errno));
  }
}

// If 4 of 10 bytes are taken, the last 6 stay in `data`. On an error `data` is left untouched, so
// the Write that follows meets the failure and reports it.
bool TryWriteAll(Conn& conn, std::string& data) {
  auto put = conn.TryWrite(data);
  if (!put) return false;
  if (*put == data.size()) return true;
  data.erase(0, *put);
  return false;
}

void Conn::Close() {
  // The exchange lets only the first call shut the socket down, so repeated or concurrent calls
  // are harmless.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return addrText(sa);
}

namespace {

// Tries each resolved address with `use` (given a fresh socket; true keeps
// it) and returns the kept socket, or the last error text.
template <class Use>
base::Result<int> firstSocket(addrinfo* list, Use use) {
  std::string last = "no address";
  for (auto* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sysText(errno);
      continue;
    }
    if (use(fd, ai)) {
      ::freeaddrinfo(list);
      return fd;
    }
    // errno is read before close, which may overwrite it. `use` must therefore leave its reason in
    // errno when it returns false.
    last = sysText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return base::fail(last);
}

}  // namespace

// The limit applies per address and leaves out the name lookup: with 3000 ms and two silent
// addresses, connecting can take about 6 seconds.
base::Result<std::shared_ptr<Conn>> Dial(std::string_view addr, std::chrono::milliseconds timeout) {
  auto res = resolve(addr, false);
  if (!res) return base::fail(fmt::format("dial tcp {}: {}", addr, res.error().message()));
  auto fd = firstSocket(*res, [timeout](int fd, addrinfo* ai) {
    if (timeout.count() <= 0) {
      int rc;
      do rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      while (rc != 0 && errno == EINTR);
      return rc == 0;
    }
    // Non-blocking connect, waited for at most `timeout`.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // After EINPROGRESS or EINTR the connection attempt goes on in the background, so both lead to
    // the wait below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return false;
    if (rc != 0) {
      // A fixed end time keeps interrupted polls from extending the wait; each round polls only
      // for what is left.
      auto end = std::chrono::steady_clock::now() + timeout;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;
        // POLLOUT also shows up when the attempt fails, so SO_ERROR gives the real outcome; it is
        // copied to errno for firstSocket.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          errno = err;
          return false;
        }
        break;
      }
    }
    ::fcntl(fd, F_SETFL, flags);
    // The original flags are back, so Read and Write on the new Conn block. Failed sockets skip
    // this because firstSocket closes them.
    return true;
  });
  if (!fd) return base::fail(fmt::format("dial tcp {}: connect: {}", addr, fd.error().message()));
  return std::make_shared<Conn>(*fd);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  auto res = resolve(addr, true);
  if (!res) return base::fail(fmt::format("listen tcp {}: {}", addr, res.error().message()));
  auto fd = firstSocket(*res, [](int fd, addrinfo* ai) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  });
  if (!fd) return base::fail(fmt::format("listen tcp {}: bind: {}", addr, fd.error().message()));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Listener>(new Listener(*fd));
}

Listener::~Listener() {
  Close();
  ::close(fd_);
}

base::Result<std::shared_ptr<Conn>> Listener::Accept() {
  while (true) {
    if (closed_.load()) return base::fail(std::string(kClosedText));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<Conn>(fd);
    // ECONNABORTED concerns one client that left before being accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return base::fail(std::string(kClosedText));
    return base::fail(fmt::format("accept: {}", sysText(errno)));
  }
}

void Listener::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Asks the socket itself, so after listening on port 0 this gives the port the system picked.
int Listener::Port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

}  // namespace internal
