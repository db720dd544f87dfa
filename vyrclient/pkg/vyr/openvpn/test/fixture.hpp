#pragma once
// Shared set-up of the OpenVPN client's tests: a test root with the platform
// stand-in, fakes of `openvpn` and `logrotate` in VYR_BIN_DIR, and a stand-in
// for openvpn's management socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace ovpntest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One test root and platform stand-in per test process.
inline const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.01));

inline void writeFile(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Waits (generously) until the condition holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Fakes in VYR_BIN_DIR. The fake openvpn writes its arguments one per line
// (before it counts the run, so a counted run's arguments are there), counts
// its runs and behaves as the file "openvpn.mode" says:
// "fail" exits 1, "kill" dies by SIGKILL, "hold" keeps running, else exit 0.
struct Fakes {
  fs::path dir;
  Fakes() {
    // The audit service's event profiles.
    sim::testing::installAuditProfiles();
    dir = fs::path(seam::root()) / "fakebin";
    fs::create_directories(dir);
    setenv("VYR_BIN_DIR", dir.c_str(), 1);
    writeFile(dir / "openvpn",
              "#!/bin/bash\n"
              "dir=\"$(dirname \"$0\")\"\n"
              "if [ \"$1\" = --version ]; then echo 'OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)]'; exit 1; fi\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/openvpn.args.$$\"\n"
              "mv -f \"$dir/openvpn.args.$$\" \"$dir/openvpn.args\"\n"
              "echo run >> \"$dir/openvpn.runs\"\n"
              "case \"$(cat \"$dir/openvpn.mode\" 2>/dev/null)\" in\n"
              "  fail) exit 1;;\n  kill) kill -KILL $$;;\n  hold) exec sleep 60;;\nesac\n"
              "exit 0\n",
              fs::perms(0755));
    writeFile(dir / "logrotate", "#!/bin/bash\necho \"$@\" >> \"$(dirname \"$0\")/logrotate.calls\"\nexit 0\n",
              fs::perms(0755));
  }
  void mode(std::string_view m) { writeFile(dir / "openvpn.mode", m); }
  int runs() const {
    std::ifstream in(dir / "openvpn.runs");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::vector<std::string> args() const {
    std::ifstream in(dir / "openvpn.args");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Serves openvpn's management protocol on the socket path: a greeting, then
// for "state" the lines `reply()` gives and "END".
class MgmtStub {
 public:
  explicit MgmtStub(std::function<std::string()> reply) : reply_(std::move(reply)) {
    path_ = seam::path(openvpn::MgmtSocket);
    fs::create_directories(fs::path(path_).parent_path());
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("management stub cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~MgmtStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int queries() const { return queries_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string greet = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
      (void)!::send(c, greet.data(), greet.size(), MSG_NOSIGNAL);
      std::string in;
      char buf[256];
      while (in.find("state\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      queries_++;
      // The reply comes in two pieces, as a slow daemon may send it.
      std::string r = reply_() + "END\r\n";
      (void)!::send(c, r.data(), r.size() / 2, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      (void)!::send(c, r.data() + r.size() / 2, r.size() - r.size() / 2, MSG_NOSIGNAL);
      ::recv(c, buf, sizeof buf, 0);  // "quit"
      ::close(c);
    }
  }
  std::function<std::string()> reply_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace ovpntest
