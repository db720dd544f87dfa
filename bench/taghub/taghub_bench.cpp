// The tag hub's publish and read routes against a Redis peer doing the same
// work with the same kind of client, measured in the same run.
//
//   taghub_bench [--values N] [--topics K] [--mode cache|persistence]
//
// Runs under a private root (VYR_ROOT; a fresh folder below the current
// directory unless set, removed at the end) with its own redis-server on a
// unix socket and `taghub daemon` from this program's folder, in cache mode
// unless told otherwise. K virtual tags (int64) are made first.
//
// Like for like: one client thread on one kept-alive connection over a unix
// socket, one round trip per value, the next value only after the answer;
// every value counted, none dropped or coalesced:
//   publish         hub: POST tags/publish, answered 200 (the value is on the
//                   bus and seen by the next read);
//                   peer: SET of the record plus PUBLISH of it, both answered.
//   write then read hub: the publish, then GET tags/monitor/virtual/<src>?tags=<tag>;
//                   peer: SET, then GET; each read checked against the value
//                   just written (a read that returns another counts as stale).
// values/s for each side, and the ratio hub / peer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include "sim/dx/dx.h"
#include "taglib/tagf.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/taghub/dx/dx.hpp"
#include "zne-core/taghub/dx/test/redis_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long argOf(int argc, char** argv, const char* name, long long def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return def;
}
std::string textArg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

[[noreturn]] void fail(const std::string& text) {
  fmt::print(stderr, "taghub_bench: {}\n", text);
  std::exit(1);
}

std::string tagOf(long long k) { return fmt::format("v{}", k); }

// One kept-alive HTTP/1.1 connection to the hub's unix socket: a request,
// then its whole answer (Content-Length bodies), before the next.
class HttpConn {
 public:
  explicit HttpConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot reach the hub");
  }
  ~HttpConn() { ::close(fd_); }
  // The status; the body in `body`.
  int call(const char* method, const std::string& path, const std::string& payload, std::string& body) {
    std::string req = fmt::format("{} /api/v1/{} HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  method, path, payload.size(), payload);
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) fail("write to the hub");
      off += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) more();
    std::string head = buf_.substr(0, end);
    int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "})
      if (auto p = head.find(key); p != std::string::npos) length = std::strtoul(head.c_str() + p + 16, nullptr, 10);
    while (buf_.size() < end + 4 + length) more();
    body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  void more() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) fail("the hub closed the connection");
    buf_.append(b, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

struct Figures {
  double publishRate = 0;  // values/s
  double writeReadRate = 0;
  long long stale = 0;
};

double rate(long long n, Clock::time_point since) {
  double s = std::chrono::duration<double>(Clock::now() - since).count();
  return s > 0 ? static_cast<double>(n) / s : 0;
}

Figures runHub(const std::string& sock, long long topics, long long values) {
  HttpConn c(sock);
  std::string body;
  auto publish = [&](long long n) {
    std::string p = fmt::format(R"({{"prvdName":"virtual","srcName":"bench","tagName":"{}","dataType":"int64","dataValue":{}}})",
                                tagOf(n % topics), n);
    if (c.call("POST", "tags/publish", p, body) != 200) fail("publish refused: " + body);
  };
  Figures f;
  auto t0 = Clock::now();
  for (long long n = 0; n < values; ++n) publish(n);
  f.publishRate = rate(values, t0);
  t0 = Clock::now();
  for (long long n = 0; n < values; ++n) {
    long long v = values + n;
    publish(v);
    if (c.call("GET", "tags/monitor/virtual/bench?tags=" + tagOf(v % topics), "", body) != 200)
      fail("read refused: " + body);
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || j["data"].empty() || j["data"][0]["dataValue"] != v) ++f.stale;
  }
  f.writeReadRate = rate(values, t0);
  return f;
}

Figures runPeer(const std::string& socket, long long topics, long long values) {
  redisContext* r = redisConnectUnix(socket.c_str());
  if (!r || r->err) fail("cannot reach redis");
  auto reply = [&] {
    void* x = nullptr;
    if (redisGetReply(r, &x) != REDIS_OK) fail("redis reply");
    return static_cast<redisReply*>(x);
  };
  auto record = [&](long long n, std::string& key) {
    key = "virtual/bench/" + tagOf(n % topics);
    taglib::Value v = taglib::NewValue(static_cast<int64_t>(n));
    return taghub::dx::Serialize(key, &v, taglib::kInt64, dx_get_timestamp_us());
  };
  Figures f;
  std::string key;
  auto t0 = Clock::now();
  for (long long n = 0; n < values; ++n) {
    std::string rec = record(n, key);
    redisAppendCommand(r, "SET %b %b", key.data(), key.size(), rec.data(), rec.size());
    redisAppendCommand(r, "PUBLISH bench %b", rec.data(), rec.size());
    freeReplyObject(reply());
    freeReplyObject(reply());
  }
  f.publishRate = rate(values, t0);
  t0 = Clock::now();
  for (long long n = 0; n < values; ++n) {
    std::string rec = record(values + n, key);
    redisAppendCommand(r, "SET %b %b", key.data(), key.size(), rec.data(), rec.size());
    freeReplyObject(reply());
    redisAppendCommand(r, "GET %b", key.data(), key.size());
    auto* g = reply();
    if (g->type != REDIS_REPLY_STRING || std::string(g->str, g->len) != rec) ++f.stale;
    freeReplyObject(g);
  }
  f.writeReadRate = rate(values, t0);
  redisFree(r);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long long values = argOf(argc, argv, "--values", 20000);
  long long topics = argOf(argc, argv, "--topics", 64);
  std::string mode = textArg(argc, argv, "--mode", "cache");

  std::filesystem::path ownRoot;
  if (!std::getenv("VYR_ROOT")) {
    std::string tmpl = (std::filesystem::current_path() / "taghub-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    ownRoot = tmpl;
    setenv("VYR_ROOT", tmpl.c_str(), 1);
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string bin = (std::filesystem::path(self).parent_path() / "taghub").string();
  {
    std::filesystem::create_directories(seam::path("/var/tag/dx-engine"));
    taghub::testing::RedisServer redis(seam::path("/var/tag/dx-engine"));  // sets TAG_REDIS_HOST
    std::string sock = seam::path("/run/zne/taghub/taghub.sock");
    std::string log = seam::path("/taghub.log");
    auto pid = proc::Spawn({bin, "daemon"}, {.out = log, .err = log, .append = true});
    if (!pid) fail(pid.error().message());
    Figures hub, peer;
    {
      auto until = Clock::now() + 30s;
      while (::access(sock.c_str(), F_OK) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(200ms);
      HttpConn setup(sock);
      std::string body;
      if (setup.call("PUT", "tags/persistence", fmt::format(R"({{"mode":"{}","expirationTime":3600}})", mode), body) != 200)
        fail(mode + " mode refused: " + body);
      for (long long k = 0; k < topics; ++k)
        if (setup.call("POST", "tags/virtual",
                       fmt::format(R"({{"srcName":"bench","tagName":"{}","dataType":"int64","access":"rw"}})", tagOf(k)),
                       body) != 200)
          fail("virtual tag refused: " + body);
      hub = runHub(sock, topics, values);
    }
    peer = runPeer(redis.socket(), topics, values);
    ::kill(*pid, SIGTERM);
    (void)proc::Wait(*pid);

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    fmt::print("tag hub ({} mode) against Redis, one client, one kept-alive unix-socket connection, one round trip "
               "per value, {} values over {} topics, every value counted\n",
               mode, values, topics);
    fmt::print("  publish:         hub POST tags/publish {:.0f} values/s; Redis SET+PUBLISH {:.0f} values/s; "
               "ratio {:.2f}\n",
               hub.publishRate, peer.publishRate, ratio(hub.publishRate, peer.publishRate));
    fmt::print("  write then read: hub publish+GET {:.0f} values/s ({} stale reads); Redis SET+GET {:.0f} values/s "
               "({} stale); ratio {:.2f}\n",
               hub.writeReadRate, hub.stale, peer.writeReadRate, peer.stale, ratio(hub.writeReadRate, peer.writeReadRate));
  }
  if (!ownRoot.empty()) std::filesystem::remove_all(ownRoot);
  return 0;
}
