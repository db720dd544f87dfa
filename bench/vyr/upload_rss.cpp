// Peak resident set of the daemon while many clients upload large files to
// its file routes at once (OpenVPN profile import, the enrolment certificate
// form), against the same daemon idle (the peer, measured in the same run).
// Zne-sim and vyrclientd run as processes under a private root; each client
// streams its body over the daemon's unix socket from one small buffer, with
// Content-Length or chunked.
//
//   build-rel/bin/upload_rss [clients] [megabytes]     (default 32 clients, 60 MB)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/vyr/daemon.hpp"
#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double statusMiB(pid_t pid, const char* field) { return vyrbench::statusField(pid, field) / 1024.0; }

// Returns a connected, blocking socket that the caller must close, or -1 with nothing left open.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that closes
// mid-upload into a false return; without it SIGPIPE would end the whole benchmark.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// field and filename go into the part header unescaped, so they must hold no quotes or line
// breaks.
struct Upload {
  std::string method, path, field, filename;
  bool chunked = false;
};

// sent counts filler bytes only, without the multipart head, tail or chunk framing. status also
// stays 0 when the dial fails or no answer comes in time.
struct Outcome {
  int status = 0;  // 0: closed without an answer
  std::size_t sent = 0;
};

// One upload of `total` bytes of form body, streamed; stops sending once the
// daemon answers or closes.
Outcome upload(const std::string& sock, const Upload& u, std::size_t total) {
  Outcome out;
  int fd = dial(sock);
  if (fd < 0) return out;
  const std::string boundary = "b0undary";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + u.field +
                           "\"; filename=\"" + u.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::string req = u.method + " " + u.path + " HTTP/1.1\r\nHost: unix\r\nContent-Type: multipart/form-data; boundary=" +
                    boundary + "\r\n";
  // Content-Length covers head, filler and tail together, which is exactly total; chunk framing
  // comes on top of that.
  req += u.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  const std::string filler(64 * 1024, 'x');
  // A chunk is its size in hex, the data and a line end, so a full 65536-byte filler goes out
  // after "10000". Never pass empty data here when chunked: a zero size would end the body early.
  auto piece = [&](std::string_view data) {
    if (!u.chunked) return sendAll(fd, data);
    return sendAll(fd, fmt::format("{:x}\r\n", data.size())) && sendAll(fd, data) && sendAll(fd, "\r\n");
  };
  // A zero timeout makes this a pure check between pieces. A hangup also makes poll return above
  // 0, so a closed connection stops the sending too.
  auto answered = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  bool ok = sendAll(fd, req) && piece(head);
  // Unsigned arithmetic: total must exceed head plus tail or this wraps. The smallest total main
  // passes is 1,000,000 bytes.
  std::size_t body = total - head.size() - tail.size();
  while (ok && out.sent < body && !answered()) {
    std::size_t n = std::min(filler.size(), body - out.sent);
    ok = piece(std::string_view(filler).substr(0, n));
    if (ok) out.sent += n;
  }
  // The closing boundary follows only a complete body; after an early answer the request stays
  // unfinished.
  if (ok && out.sent == body) ok = piece(tail) && (!u.chunked || sendAll(fd, "0\r\n\r\n"));
  char buf[512];
  // Wait for the answer even when a send failed, since the daemon may have replied before it
  // closed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    // "HTTP/1.1 " is 9 characters, so the code starts at offset 9; more than 12 bytes means all
    // three digits and the byte after them are there.
    if (n > 12 && std::string_view(buf, 5) == "HTTP/") out.status = std::atoi(buf + 9);
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 60;
  const std::size_t total = megabytes * 1000 * 1000;

  seam::testing::TempRoot root(1.0);
  // The id and key match the pair registered with platform.setToken below.
  setenv("IOTEDGE_MODULEID", "vyrclient", 1);
  setenv("SECRET_ACCESS_KEY", "bench", 1);
  sim::testing::Platform platform;
  platform.setToken("vyrclient", "bench");

  const std::string log = (root.dir() / "daemon.log").string();
  pid_t pid = vyrbench::spawnDaemon(log);
  if (pid < 0) return 1;

  const auto& s = util::GetCloudSetting();
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  o.timeout = 10s;
  auto ready = [&] {
    auto r = httpc::request("GET", "http://unix" + s.RemoteAPIPrefix + "/services", {}, {}, o);
    return r && r->status == 200;
  };
  // Up to 300 tries with 100 ms between them, so at least 30 s before giving up.
  for (int i = 0; i < 300 && !ready(); ++i) std::this_thread::sleep_for(100ms);
  if (!ready()) {
    std::fprintf(stderr, "the daemon did not answer; its log: %s\n", log.c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  // Let start-up work settle, because idle is the divisor of the final ratio.
  std::this_thread::sleep_for(1s);
  const double idle = statusMiB(pid, "VmRSS");

  // The cases run in order against one daemon, so memory it keeps from one counts in the next
  // peak.
  const std::vector<std::pair<std::string, Upload>> cases = {
      {"OpenVPN profile, Content-Length", {"POST", s.APIPrefix + "/openvpn/profile", "filename", "big.ovpn", false}},
      {"OpenVPN profile, chunked", {"POST", s.APIPrefix + "/openvpn/profile", "filename", "big.ovpn", true}},
      {"enrolment certificate form, chunked", {"POST", s.APIPrefix + "/vyr", "caCertFile", "enroll.crt", true}},
  };
  fmt::print("{} clients x {} MB each, at once, per route; vyrclientd idle RSS {:.1f} MiB\n", clients, megabytes, idle);
  double peakAll = 0;
  for (const auto& [label, u] : cases) {
    std::atomic<bool> done{false};
    double peak = 0;
    // peak needs no lock: only the sampler writes it, and it is read after the join.
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, statusMiB(pid, "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
    // Sized up front so that each thread writes its own element without a lock or reallocation.
    std::vector<Outcome> outs(static_cast<std::size_t>(clients));
    auto t0 = std::chrono::steady_clock::now();
    {
      // The closing brace joins every client, so the time covers the slowest upload and outs is
      // complete.
      std::vector<std::jthread> ts;
      for (int i = 0; i < clients; ++i)
        ts.emplace_back([&, i] { outs[static_cast<std::size_t>(i)] = upload(s.UnixSock, u, total); });
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    sampler.join();
    // Grouped by status in ascending order: 30 answers of 200 and 2 closed connections print as "
    // 2x0 30x200".
    std::map<int, int> statuses;
    std::size_t sent = 0;
    for (const auto& x : outs) ++statuses[x.status], sent += x.sent;
    std::string st;
    for (auto [k, n] : statuses) st += fmt::format(" {}x{}", n, k);
    fmt::print("  {:<38} answers:{}  body bytes sent {:.1f} MB  {:.2f} s  peak RSS {:.1f} MiB\n", label, st,
               sent / 1e6, secs, peak);
    peakAll = std::max(peakAll, peak);
  }
  // The kernel's high-water mark catches peaks that fall between two 10 ms samples.
  const double hwm = statusMiB(pid, "VmHWM");
  peakAll = std::max(peakAll, hwm);
  // The factor turns MiB into MB: 95 MiB is 99.6 MB and meets the goal, 96 MiB is 100.7 MB and
  // misses it.
  fmt::print("vyrclientd peak RSS (VmHWM) {:.1f} MiB; ratio to idle {:.2f}x; goal < 100 MB: {}\n", hwm, hwm / idle,
             peakAll * 1.048576 < 100 ? "met" : "MISSED");
  bool alive = ready();
  fmt::print("daemon still serving after the uploads: {}\n", alive ? "yes" : "NO");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The exit code reflects only whether the daemon still answers; a missed memory goal is just
  // printed.
  return alive ? 0 : 1;
}
