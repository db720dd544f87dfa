// The tunnel state from openvpn's management socket, the device-database
// mirror and the netmask of an interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace openvpn {

namespace {

// Lines of a reply without their "\r\n" / "\n" ends; calls f until it returns true.
template <class F>
void forLines(std::string_view reply, F f) {
  // A last piece without a newline is still passed on: "a\r\nb" gives "a" and "b", while "a\n"
  // gives just "a".
  while (!reply.empty()) {
    auto nl = reply.find('\n');
    auto line = reply.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    reply = reply.substr(nl + 1);
  }
}

// Owns the descriptor, so each early return in Report closes the socket.
struct Sock {
  int fd = -1;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

std::string dialError(const std::string& path, int err) {
  std::string text = std::strerror(err);
  // The system's text is lowered to fit the sentence, as in "connect: no such file or directory".
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "dial unix " + path + ": connect: " + text;
}

}  // namespace

std::string ParseStateReply(std::string_view reply) {
  std::string found;
  forLines(reply, [&](std::string_view line) {
    // Lines starting with ">" are real-time messages, which may hold commas of their own, so they
    // are ruled out before the count.
    if (!line.empty() && line[0] == '>') return false;
    if (std::count(line.begin(), line.end(), ',') >= 7) {
      found = std::string(line);
      return true;
    }
    return false;
  });
  return found;
}

bool ReplyComplete(std::string_view reply) {
  bool done = false;
  // Only whole lines count.
  auto last = reply.rfind('\n');
  // "END" without its newline does not count yet, since the rest of the line may still be on its
  // way.
  if (last == std::string_view::npos) return false;
  forLines(reply.substr(0, last + 1), [&](std::string_view line) {
    if (line == "END" || line.starts_with("ERROR:")) done = true;
    return done;
  });
  return done;
}

// Connects, sends "state", reads the reply and sends "quit". Failures up to the connection set
// both `sysErr` and `err`; later ones set just `err`. An empty `line` without an error means that
// no state line came.
StatusQuery OvpnStatus::Report() const {
  StatusQuery q;
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole exchange: connecting, sending and reading share these three
  // seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  auto leftMs = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Held at zero or above, because poll takes a negative timeout as "wait for ever".
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  Sock s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) {
    q.sysErr = errno;
    q.err = base::Error(dialError(socket_, errno));
    return q;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence ">=": Linux has 108 bytes here, so 107
  // characters are the most that fit.
  if (socket_.size() >= sizeof addr.sun_path) {
    q.sysErr = ENAMETOOLONG;
    q.err = base::Error(dialError(socket_, ENAMETOOLONG));
    return q;
  }
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      q.sysErr = errno;
      q.err = base::Error(dialError(socket_, errno));
      return q;
    }
    pollfd p{s.fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::poll(&p, 1, leftMs()) <= 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      // SO_ERROR tells how the pending connect ended. If it names no error, the poll has run out
      // of time, which is reported as ETIMEDOUT.
      q.sysErr = soErr ? soErr : ETIMEDOUT;
      q.err = base::Error(dialError(socket_, q.sysErr));
      return q;
    }
  }
  auto sendAll = [&](std::string_view text) -> bool {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
      // whole process. A partial send continues with the remaining text.
      ssize_t n = ::send(s.fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{s.fd, POLLOUT, 0};
        if (::poll(&p, 1, leftMs()) > 0) continue;
        // A poll that times out does not set errno, and the callers build their message from it.
        errno = ETIMEDOUT;
      }
      return false;
    }
    return true;
  };
  if (!sendAll("state\n")) {
    q.err = base::Error("write unix " + socket_ + ": " + std::strerror(errno));
    return q;
  }
  // Read until the reply's "END" line (the greeting and real-time messages
  // may come first), within the limit and at most 64 KiB.
  std::string reply;
  char buf[4096];
  while (!ReplyComplete(reply) && reply.size() < 64 * 1024) {
    pollfd p{s.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, leftMs());
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      q.err = base::Error("read unix " + socket_ + ": i/o timeout");
      return q;
    }
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      q.err = base::Error("read unix " + socket_ + ": " + std::strerror(errno));
      return q;
    }
    if (n == 0) break;  // closed: what came so far is the reply
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // The peer closed without sending a byte: no line and no error.
  if (reply.empty()) return q;
  q.line = ParseStateReply(reply);
  // If this fails, `line` keeps the parsed state and `err` is set beside it, so a caller can see
  // both.
  if (!sendAll("quit\n")) {
    std::string text = std::string("write unix ") + socket_ + ": " + std::strerror(errno);
    base::plainlog::print("quit failed: " + text);
    q.err = base::Error(text);
  }
  return q;
}

base::Status OvpnStatus::UpdateDeviceDB(std::string_view body) const {
  base::plainlog::print("[Update Device DB]");
  base::plainlog::print(body);
  std::string url = seam::origin("http://127.0.0.1:59000") + "/api/v1/devicedb";
  // The token is read inside the lambda, so the second call picks up what RefreshToken has stored.
  // There is one retry; a second 401 is not tried again.
  auto send = [&]() -> std::expected<httpc::Response, httpc::Error> {
    httpc::Options o;
    o.timeout = std::chrono::seconds(60);
    o.closeConnection = true;
    return httpc::request("POST", url, {{"bv-api-token", util::GetCloudSetting().APIToken.get()}}, body, o);
  };
  auto r = send();
  // The daemon's token changes over time: take a fresh one once when refused.
  if (r && r->status == 401) {
    util::RefreshToken();
    r = send();
  }
  if (!r) {
    base::plainlog::print(base::sprintf("%v\n", r.error().text));
    return base::fail(r.error().text);
  }
  return {};
}

base::Result<std::string> getDevNetmask(std::string_view dev) {
  if (dev.empty()) return base::fail("dev is empty");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(std::string("route ip+net: ") + std::strerror(errno));
  bool seen = false;
  std::string mask;
  // getifaddrs gives one record per address, so a device can appear several times, also with
  // records that hold no usable mask. The first IPv4 or IPv6 mask found wins; `seen` separates an
  // unknown device from one without a mask.
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || dev != a->ifa_name) continue;
    seen = true;
    if (!a->ifa_netmask || !mask.empty()) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_netmask->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, text, sizeof text);
    } else if (a->ifa_netmask->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, text, sizeof text);
    }
    mask = text;
  }
  ::freeifaddrs(list);
  if (!seen) return base::fail("route ip+net: no such network interface");
  if (mask.empty()) return base::fail("get dev netmask failed");
  return mask;
}

}  // namespace openvpn
