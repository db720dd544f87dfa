/*
 * Serves scripted HTTP answers over raw sockets. The acceptor thread gives each connection its own
 * thread running serve, which reads one request, looks up the path's Behaviour and writes what it
 * asks for. Waits on sockets go through ready, whose short polls notice a stop request, so the
 * destructor can join the threads soon. mu_ guards the table, the counts and the thread list,
 * while the byte count is atomic. The rest redirects an origin through an environment variable and
 * handles a process's peak memory through /proc.
 */
#include "sim/badpeer/badpeer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zne-core/internal/seam/testing.hpp"

namespace sim::testing {

namespace {

using namespace std::chrono_literals;

// Waits until `fd` is readable (or writable); false when `st` asks to stop.
bool ready(int fd, short events, std::stop_token& st) {
  pollfd p{fd, events, 0};
  while (!st.stop_requested()) {
    int n = ::poll(&p, 1, 20);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool sendAll(int fd, std::string_view data, std::stop_token& st) {
  while (!data.empty()) {
    if (!ready(fd, POLLOUT, st)) return false;
    // MSG_NOSIGNAL turns a departed client into an error instead of a SIGPIPE that ends the
    // process. MSG_DONTWAIT keeps a large piece from blocking past a stop request when the socket
    // has little room.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's path (without query), or "" when no request came.
std::string readRequest(int fd, std::stop_token& st) {
  std::string in;
  std::size_t end = std::string::npos;
  char buf[4096];
  while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 64 * 1024) {
    if (!ready(fd, POLLIN, st)) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (end == std::string::npos) return {};
  std::size_t length = 0;
  // at stands on the line break before each header. In "GET / HTTP/1.1\r\nHost: x\r\n\r\n" it
  // starts at 14, reads "Host: x" and moves to 23, which equals end.
  for (std::size_t at = in.find("\r\n"); at < end;) {
    std::size_t next = in.find("\r\n", at + 2);
    std::string line = in.substr(at + 2, next - at - 2);
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length") length = std::min<std::size_t>(std::stoul(line.substr(line.find(':') + 1)), 1 << 20);
    at = next;
  }
  // Body bytes that came along with the headers: with 100 bytes read and end at 76, 20 are in
  // already, the 4 being the blank line.
  std::size_t have = in.size() - end - 4;
  // The body is dropped but must be read: closing a TCP socket with unread input can reset the
  // connection and cost the client the answer.
  while (have < length) {
    if (!ready(fd, POLLIN, st)) return {};
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - have), 0);
    if (n <= 0) return {};
    have += static_cast<std::size_t>(n);
  }
  std::size_t sp1 = in.find(' ');
  std::size_t sp2 = in.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return {};
  std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
  return target.substr(0, target.find('?'));
}

// A JSON text's start that never ends: {"data":"aaaa...
std::string filler(std::size_t n) { return std::string(n, 'a'); }

}  // namespace

BadPeer::BadPeer() {
  std::tie(fd_, port_) = seam::testing::listenLoopback(64);
  acceptor_ = std::jthread([this](std::stop_token st) {
    while (ready(fd_, POLLIN, st)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c](std::stop_token cst) {
        serve(c, cst);
        ::close(c);
      });
    }
  });
}

BadPeer::~BadPeer() {
  // The acceptor goes first, so no connection is added once the list is taken.
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> all;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that joining happens without mu_, which serve may still need for its look-up;
    // holding it would deadlock.
    all.swap(conns_);
  }
  all.clear();  // each is asked to stop and joined
  ::close(fd_);
}

void BadPeer::on(const std::string& path, Behaviour b) {
  std::lock_guard lk(mu_);
  table_[path] = std::move(b);
}

std::string BadPeer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

int BadPeer::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void BadPeer::serve(int fd, std::stop_token st) {
  std::string path = readRequest(fd, st);
  if (path.empty()) return;
  Behaviour b;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    ++counts_[path];
    if (auto it = table_.find(path); it != table_.end()) b = it->second, known = true;
  }
  if (!known) b = {Kind::Answer, 404, R"({"error":{"code":404,"message":"resource not found"}})"};
  auto holdSilent = [&] {
    while (ready(fd, POLLIN, st)) {
      char buf[256];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client went
    }
  };
  switch (b.kind) {
    case Kind::Answer: {
      std::string head = "HTTP/1.1 " + std::to_string(b.status) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(b.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (sendAll(fd, head, st) && sendAll(fd, b.body, st)) sent_ += b.body.size();
      return;
    }
    case Kind::Huge:
    case Kind::Endless: {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      if (b.kind == Kind::Huge) head += "Content-Length: " + std::to_string(b.bytes) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (!sendAll(fd, head, st)) return;
      const std::string start = R"({"data":")";
      const std::string chunk = filler(64 * 1024);
      std::uint64_t left = b.bytes;
      bool first = true;
      for (;;) {
        std::string_view piece = first ? std::string_view(start) : std::string_view(chunk);
        first = false;
        if (b.bytes > 0) {
          if (left == 0) break;
          // The last piece is cut to fit: for bytes = 100000 the 9-byte start leaves 99991, one
          // full chunk of 65536 leaves 34455, and that is the final piece.
          piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
          left -= piece.size();
        }
        if (!sendAll(fd, piece, st)) return;
        sent_ += piece.size();
      }
      if (b.kind == Kind::Endless) holdSilent();
      return;
    }
    case Kind::Silent:
      holdSilent();
      return;
    case Kind::Redirect: {
      std::string head = "HTTP/1.1 302 Found\r\nLocation: " + b.location +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(fd, head, st);
      return;
    }
    case Kind::Garbage:
    {
      static constexpr char kGarbage[] = "\x16\x03\x01\x02\x00garbage\xff\xfe\r\n\r\n";
      // The array holds a zero byte, so the length comes from sizeof, less the closing NUL, and
      // not from strlen.
      sendAll(fd, std::string_view(kGarbage, sizeof kGarbage - 1), st);
    }
      return;
    case Kind::Close:
      return;
  }
}

namespace {
std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
}
}  // namespace

// A line such as "VmHWM:   5120 kB" gives 5120, as stoull skips the blanks and stops at the unit.
// 0 means the file or line was not there.
std::uint64_t peakRssKiB(pid_t pid) {
  std::ifstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

void resetPeakRss(pid_t pid) {
  std::ofstream out(procFile(pid, "clear_refs"));
  out << "5";
}

BadPeer::Route BadPeer::route(const std::string& from) const {
  const char* now = std::getenv("VYR_ORIGINS");
  std::string before = now ? now : "";
  // The new pair goes in front of what was set, with a comma only if there was something.
  seam::testing::SetEnv("VYR_ORIGINS", (from + "=" + origin() + (before.empty() ? "" : "," + before)).c_str());
  return Route(std::move(before));
}

// Puts back the whole earlier value, so nested guards have to go in the reverse order of their
// making.
BadPeer::Route::~Route() { seam::testing::SetEnv("VYR_ORIGINS", before_.c_str()); }

}  // namespace sim::testing
