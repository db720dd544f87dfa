// openvpn_bench [rounds] [log-MB]
//
// 1. GET /api/v1/openvpn on the daemon's HTTP layer while a real openvpn
//    client is connected to a real openvpn server on loopback (each GET
//    queries the management socket), against a bare "state" round trip on
//    the same management socket. Goal: median GET <= 3x the bare query.
// 2. GET /api/v1/openvpn/log (zip of the log folder) in MB/s of log data,
//    against `zip -r -q` of the same folder. Goal: >= 0.8x.
// Each figure: min/median/max of 3 runs; the ratios use the medians.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Holds the spread of three run figures, either microseconds per call or MB/s, so whether min or
// max is the good end depends on the caller.
struct Stats {
  double min, median, max;
};
// Takes the vector by value, so sorting leaves the caller's order alone. It needs at least one
// element; with three runs v.size() / 2 is 1, the true middle.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Gives the upper middle for an even count: 300 samples yield index 150, the 151st smallest. An
// empty vector is not allowed, so rounds has to be at least 1.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One kept-alive HTTP/1.1 connection on the unix socket: measures the
// request's handling without the cost of a new connection per call.
class KeepAlive {
 public:
  // A failed connect leaves fd_ at -1; nothing is reported here, and the first get() then returns
  // "".
  explicit KeepAlive(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
  }
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The body of a 200 answer; "" on any failure.
  std::string get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: unix\r\n\r\n";
    // A short send counts as failure; the request is a few dozen bytes, so no loop sends the rest.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string in;
    char buf[8192];
    // headEnd stays npos until the blank line has arrived, and need is the body length read from
    // the header. Both spellings of the header name are 16 characters long, hence cl + 16. Without
    // the header need stays 0, and the empty body looks like a failure to the caller.
    std::size_t headEnd = std::string::npos, need = 0;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        }
      }
      // The 4 is the blank line itself. With headEnd 120 and need 50 the answer is complete at 174
      // bytes. Stopping there matters: the server keeps the connection open, so one more recv
      // would block.
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + need) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<std::size_t>(n));
    }
    // The status is checked only after the whole answer has been read, so a refused request leaves
    // no bytes behind for the next get() on this connection.
    if (in.compare(0, 12, "HTTP/1.1 200") != 0) return "";
    return in.substr(headEnd + 4, need);
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  int logMB = argc > 2 ? std::atoi(argv[2]) : 32;
  // The last argument 0 keeps a value the caller has already set, unlike the two setenv calls
  // below.
  setenv("VYR_BUILD_DIR", fs::current_path().c_str(), 0);
  seam::testing::TempRoot root(1.0);
  setenv("IOTEDGE_MODULEID", "bench", 1);
  setenv("SECRET_ACCESS_KEY", "bench-token", 1);
  sim::testing::Platform platform;
  platform.setToken("vyrclient", "bench-token");
  root.mkdirs("/tmp/x");
  fs::path bin = root.dir() / "fakebin";
  fs::create_directories(bin);
  // Scripts that do nothing and succeed. Each stream is a temporary, closed at the end of its
  // statement, so the script is complete before it gets its execute bits.
  for (const char* prog : {"logrotate", "ip"}) {
    std::ofstream(bin / prog) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / prog, fs::perms(0755));
  }
  setenv("VYR_BIN_DIR", bin.c_str(), 1);
  (void)util::GetCloudSetting();

  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  int port = seam::testing::freePort();
  // With --dev null openvpn makes the TLS connection without creating a tunnel device. The client
  // profile below has to mirror these choices: TLS roles, null device and TCP.
  pid_t server = internal::testing::Spawn(
      {"openvpn", "--tls-server", "--dev", "null", "--proto", "tcp-server", "--local", "127.0.0.1", "--lport",
       std::to_string(port), "--ca", ca.caCert, "--cert", ca.serverCert, "--key", ca.serverKey, "--dh", "none",
       "--verb", "1"},
      root.dir() / "server.log");
  if (!internal::testing::WaitListening(port, 30)) {
    std::fprintf(stderr, "openvpn server did not start\n");
    return 1;
  }
  openvpn::SetReporterProgram("/bin/true");
  auto vpn = openvpn::New(util::GetCloudSetting().ConfigFolderPath + "/openvpn");
  // The certificates and key are inlined, so the profile is one self-contained file. The closing
  // tags follow the file text directly, so each PEM file has to end with a newline for its tag to
  // start a line.
  std::string profile = "tls-client\ndev null\nproto tcp-client\nremote 127.0.0.1 " + std::to_string(port) +
                        "\nnobind\nverb 1\n<ca>\n" + slurp(ca.caCert) + "</ca>\n<cert>\n" + slurp(ca.clientCert) +
                        "</cert>\n<key>\n" + slurp(ca.clientKey) + "</key>\n";
  {
    // The enclosing block closes the stream, so the profile is fully on disk before it is selected
    // and the client is enabled.
    std::ofstream(vpn->manager->confDir() + "/bench.ovpn") << profile;
  }
  vpn->manager->SetProfile("bench.ovpn");
  vpn->SetReady(true);
  if (!vpn->Enable()) return 1;

  server::Router router;
  auto g = router.group("/api/v1/openvpn");
  openvpn::InitRoutes(g, vpn);
  // The HTTP layer alone, for reference.
  router.get("/ping", [](server::Request&, server::Response& res) { res.data(200, "pong"); });
  server::Server srv(router);
  std::string sock = (root.dir() / "api.sock").string();
  if (!srv.start({.unixSocket = sock})) return 1;
  auto get = [&](const std::string& path) {
    httpc::Options o;
    o.unixSocket = sock;
    return httpc::request("GET", "http://unix" + path, {}, {}, o);
  };

  // Enable() returning true does not yet mean a finished handshake, so the route is polled for up
  // to 60 seconds.
  auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto r = get("/api/v1/openvpn");
    if (r && r->body.find("\"status\":\"connected\"") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  // The loop above ends both on success and on timeout; this second look at the status tells them
  // apart.
  if (vpn->manager->Config().status != "connected") {
    std::fprintf(stderr, "client did not connect\n");
    return 1;
  }

  // 1. settings read vs bare state query (microseconds per call), on one
  // kept-alive HTTP connection; a new connection per call for reference.
  KeepAlive http(sock);
  std::vector<double> getMed, stateMed, pingMed, freshMed;
  for (int run = 0; run < 3; ++run) {
    // a holds the settings GET, b the bare query, c the ping and d the GET on a new connection.
    // All are timed in the same iteration, so a slow spell of the machine falls on each of them
    // rather than on one side of the ratio.
    std::vector<double> a, b, c, d;
    for (int i = 0; i < rounds; ++i) {
      auto tp = Clock::now();
      if (http.get("/ping").empty()) return 1;
      c.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tp).count());
      auto t0 = Clock::now();
      auto body = http.get("/api/v1/openvpn");
      a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // Checked after the clock has stopped, so the search is not timed. If the client drops its
      // connection the bench ends instead of averaging in a cheaper answer.
      if (body.find("\"connected\":true") == std::string::npos) return 1;
      // Every tenth round, starting at 0: 300 rounds give 30 samples, and even a single round
      // gives one, so d is never empty here.
      if (i % 10 == 0) {
        auto tf = Clock::now();
        auto r = get("/api/v1/openvpn");
        d.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tf).count());
        if (!r || r->status != 200) return 1;
      }
      t0 = Clock::now();
      // Calls the manager directly, with no HTTP in between; this is the denominator of the ratio.
      auto q = vpn->manager->statUpdate().Report();
      b.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (q.err || q.line.empty()) return 1;
    }
    getMed.push_back(medianOf(a));
    pingMed.push_back(medianOf(c));
    freshMed.push_back(medianOf(d));
    stateMed.push_back(medianOf(b));
  }
  // These are taken over the three run medians, so min is the best run's median and not the
  // fastest single call.
  auto sg = stats(getMed), ss = stats(stateMed);
  std::printf("GET /api/v1/openvpn (connected):   median per call us  min %.0f  median %.0f  max %.0f\n", sg.min,
              sg.median, sg.max);
  std::printf("bare \"state\" round trip:           median per call us  min %.0f  median %.0f  max %.0f\n", ss.min,
              ss.median, ss.max);
  auto sp = stats(pingMed);
  std::printf("HTTP round trip alone (/ping):     median per call us  min %.0f  median %.0f  max %.0f\n", sp.min,
              sp.median, sp.max);
  auto sf = stats(freshMed);
  std::printf("GET, new connection per call:     median per call us  min %.0f  median %.0f  max %.0f\n", sf.min,
              sf.median, sf.max);
  std::printf("ratio GET / state (median): %.2fx (goal <= 3x)\n", sg.median / ss.median);

  // 2. log download vs zip -r.
  vpn->Close();
  // The VPN is closed before its log is replaced. Nothing else may write to this folder until the
  // last zip run, or the two sides would compress different data.
  fs::path logDir = seam::path(openvpn::LogDir);
  {
    // The fixed seed gives the same log text in each run of the program, which keeps compression
    // results comparable.
    std::mt19937 rng(7);
    const char* words[] = {"TLS:", "Initial", "packet", "from", "[AF_INET]127.0.0.1:1194", "sid=8a1f", "Data",
                           "Channel:", "cipher", "'AES-256-GCM'", "Peer", "Connection", "Initiated", "with"};
    std::string chunk;
    // The shift binds tighter than the comparison, so this fills up to 1 MiB and overshoots by
    // less than one line. The modulus 14 below has to match the number of words.
    while (chunk.size() < 1 << 20) {
      chunk += "2026-12-17 04:07:0" + std::to_string(rng() % 10) + " ";
      for (int w = 0; w < 8; ++w) chunk += std::string(words[rng() % 14]) + " ";
      chunk += std::to_string(rng()) + "\n";
    }
    // Three quarters go to the current log and one quarter to the older one: 32 gives 24 and 8
    // chunks. Integer division rounds each part down, so 3 gives 2 and 0.
    std::ofstream out(logDir / "openvpn.log", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < logMB * 3 / 4; ++i) out << chunk;
    std::ofstream old(logDir / "openvpn.log.1", std::ios::binary);
    for (int i = 0; i < logMB / 4; ++i) old << chunk;
  }
  // Measured from the files on disk, after the block above has closed its streams, so rounding and
  // other files in the folder are accounted for in both rates.
  double mb = 0;
  for (auto& e : fs::directory_iterator(logDir)) mb += static_cast<double>(fs::file_size(e.path())) / (1 << 20);
  std::vector<double> ours, zip;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    auto r = get("/api/v1/openvpn/log");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->status != 200 || r->body.size() < 1000) return 1;
    ours.push_back(mb / s);
    fs::path z = root.dir() / "zip.zip";
    // zip updates an archive that already exists, so a leftover from the previous run would change
    // the work being timed. The archive lies outside logDir and cannot include itself.
    fs::remove(z);
    std::string cmd = "cd '" + logDir.string() + "' && zip -r -q '" + z.string() + "' .";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    zip.push_back(mb / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto so = stats(ours), sz = stats(zip);
  std::printf("log download (%.0f MB): MB/s  min %.1f  median %.1f  max %.1f\n", mb, so.min, so.median, so.max);
  std::printf("zip -r same folder:     MB/s  min %.1f  median %.1f  max %.1f\n", sz.min, sz.median, sz.max);
  // Higher is better here, the reverse of the first ratio: 40 MB/s against 50 MB/s gives 0.80x.
  std::printf("ratio download / zip (median): %.2fx (goal >= 0.8x)\n", so.median / sz.median);

  srv.shutdown(1s);
  ::kill(server, SIGTERM);
  // Reaps the server before return, while the temp root that holds its log is still in scope.
  internal::testing::WaitExit(server);
  return 0;
}
