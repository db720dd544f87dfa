/*
 * Relays loopback connections to a target port, optionally judging the MQTT CONNECT first, and
 * provides a listener that stays silent. An accept thread starts one serving thread per
 * connection, which dials the target and copies bytes both ways until either side ends. Open
 * sockets are listed under mu_ so that Cut can end them from another thread. Waits for input use
 * short polls, so that stop_ is noticed soon.
 */
#include "vyr-agent/internal/testing/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace internal::testing {

namespace {

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("relay: cannot listen");
  }
  // Port 0 was bound, so the kernel chose the port; it is read back here for the caller.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts with a short poll so the loop can end; -1 when nothing came.
int acceptSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads exactly n bytes within the deadline, unless `stop` comes first.
bool readFull(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline,
              const std::atomic<bool>& stop) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    // A poll timeout returns 0 and loops, so stop and the deadline are checked about every 100 ms.
    // The deadline is shared by all reads of one packet, so a slow sender cannot extend it.
    while (ready == 0) {
      if (stop || std::chrono::steady_clock::now() >= deadline) return false;
      ready = ::poll(&p, 1, 100);
    }
    if (ready < 0) return false;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The first packet of an MQTT connection, read whole: its bytes, protocol
// level and client identifier; nothing when it is not a CONNECT.
struct ConnectPacket {
  std::string bytes;
  int level = 0;
  std::string clientID;
};

std::optional<ConnectPacket> readConnect(int fd, const std::atomic<bool>& stop) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ConnectPacket c;
  char b;
  // The packet type is in the high four bits of the first byte; CONNECT is 1.
  if (!readFull(fd, &b, 1, deadline, stop) || (static_cast<unsigned char>(b) >> 4) != 1) return std::nullopt;
  c.bytes += b;
  size_t remaining = 0;
  // The remaining length holds seven bits per byte, lowest first, with the top bit set when
  // another follows. Bytes 0xC1 0x02 give 65 + (2 << 7) = 321. At most four bytes are read.
  for (int shift = 0; shift < 28; shift += 7) {
    if (!readFull(fd, &b, 1, deadline, stop)) return std::nullopt;
    c.bytes += b;
    remaining |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  if (remaining > 65536) return std::nullopt;  // no CONNECT of ours is that long
  std::string body(remaining, '\0');
  if (!readFull(fd, body.data(), remaining, deadline, stop)) return std::nullopt;
  c.bytes += body;
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(body[at]) << 8 | static_cast<unsigned char>(body[at + 1]));
  };
  if (body.size() < 2) return std::nullopt;
  // The name has a two-byte length in front. For "MQIsdp" (6) the level is at 8, and the
  // identifier's length at 12. The check for six bytes covers level, flags, keep-alive and that
  // length.
  size_t at = 2 + u16(0);  // protocol name
  if (body.size() < at + 6) return std::nullopt;
  c.level = static_cast<unsigned char>(body[at]);
  at += 4;  // level, flags, keep-alive
  size_t idLen = u16(at);
  if (body.size() < at + 2 + idLen) return std::nullopt;
  c.clientID = body.substr(at + 2, idLen);
  return c;
}

}  // namespace

Relay::Relay(int target, bool mqtt31ClientIDLimit) : target_(target), mqtt31ClientIDLimit_(mqtt31ClientIDLimit) {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: stop_ is set before Cut wakes the blocked threads, and the acceptor is joined
// before threads_ is walked, since it is what appends there.
Relay::~Relay() {
  stop_ = true;
  Cut();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

// Only shuts the sockets down. The serving threads wake, then remove and close their own
// descriptors.
void Relay::Cut() {
  std::lock_guard lk(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::acceptLoop() {
  while (!stop_) {
    int in = acceptSome(listenFd_);
    if (in < 0) continue;
    std::lock_guard lk(mu_);
    open_.push_back(in);
    threads_.emplace_back([this, in] { serve(in); });
  }
}

std::vector<Relay::Connect> Relay::Connects() {
  std::lock_guard lk(mu_);
  return connects_;
}

// Removing and closing under one lock keeps Cut from touching a descriptor number that has been
// reused.
void Relay::drop(int fd) {
  std::lock_guard lk(mu_);
  ::shutdown(fd, SHUT_RDWR);
  std::erase(open_, fd);
  ::close(fd);
}

void Relay::serve(int in) {
  std::string head;
  if (mqtt31ClientIDLimit_) {
    auto c = readConnect(in, stop_);
    if (!c) return drop(in);
    // At level 3, a 23-byte identifier passes and a 24-byte one is rejected; other levels are not
    // limited.
    bool reject = c->level == 3 && (c->clientID.empty() || c->clientID.size() > 23);
    {
      std::lock_guard lk(mu_);
      connects_.push_back({c->level, c->clientID, reject});
    }
    if (reject) {
      const char connack[] = {0x20, 0x02, 0x00, 0x02};
      (void)::send(in, connack, sizeof connack, MSG_NOSIGNAL);
      return drop(in);
    }
    // These bytes were already taken from the socket, so they must reach the target before
    // anything pump() copies.
    head = std::move(c->bytes);
  }
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (!head.empty() && ::send(out, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))) {
    ::close(out);
    return drop(in);
  }
  {
    // From here Cut reaches the target side too, and pump() owns both descriptors.
    std::lock_guard lk(mu_);
    open_.push_back(out);
  }
  pump(in, out);
}

void Relay::pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop_) {
    if (::poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // p[1 - i] is the opposite side. The end of one direction, an error or a partial send ends
      // both; there is no half-close.
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  std::lock_guard lk(mu_);
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
  std::erase(open_, a);
  std::erase(open_, b);
  ::close(a);
  ::close(b);
}

SilentListener::SilentListener() {
  fd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      int c = acceptSome(fd_);
      // Held open so the peer sees neither data nor an end. Only this thread touches held_ until
      // the destructor has joined it.
      if (c >= 0) held_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  acceptor_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

}  // namespace internal::testing
