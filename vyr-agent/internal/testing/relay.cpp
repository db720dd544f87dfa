#include "vyr-agent/internal/testing/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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

}  // namespace

Relay::Relay(int target) : target_(target) {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Relay::~Relay() {
  stop_ = true;
  Cut();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

void Relay::Cut() {
  std::lock_guard lk(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::acceptLoop() {
  while (!stop_) {
    int in = acceptSome(listenFd_);
    if (in < 0) continue;
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    std::lock_guard lk(mu_);
    open_.push_back(in);
    open_.push_back(out);
    threads_.emplace_back([this, in, out] { pump(in, out); });
  }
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
