// End to end: vyrclientd with the platform stand-in runs a real openvpn
// client against a real openvpn point-to-point TLS server on loopback (TCP,
// no tun device), reports its state through its scripts, audits, mirrors
// its settings and serves its logs.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

using namespace vyrtest;

namespace {

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s,
                std::chrono::milliseconds step = 100ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

struct Api {
  std::string sock;
  httpc::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                       std::vector<httpc::FormPart> form = {}) {
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = 30s;
    httpc::HeaderList headers;
    if (form.empty()) headers.emplace_back("Content-Type", "application/json");
    o.form = std::move(form);
    auto r = httpc::request(method, "http://unix" + path, headers, body, o);
    if (!r) return httpc::Response{0, {}, r.error().text};
    return *r;
  }
};

std::string shell(const std::string& cmd, int* status) {
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  *status = ::pclose(f);
  return out;
}

// The platform stand-in, and fakes of logrotate (it keeps state under
// /var/lib) and ip (it would touch real interfaces).
struct Gateway {
  bool noModuleID = (unsetenv("IOTEDGE_MODULEID"), true);
  sim::testing::Platform platform;
  explicit Gateway(const seam::testing::TempRoot& root) {
    sim::testing::installAuditProfiles();
    root.mkdirs("/tmp/x");
    fs::path bin = root.dir() / "fakebin";
    writeFile(bin / "logrotate", "#!/bin/bash\nexit 0\n", fs::perms(0755));
    writeFile(bin / "ip", "#!/bin/bash\necho \"$@\" >> \"$(dirname \"$0\")/ip.calls\"\n", fs::perms(0755));
    setenv("VYR_BIN_DIR", bin.c_str(), 1);
  }
};

// A real openvpn point-to-point TLS server on loopback (TCP, no tun device);
// whatever way the test ends, neither it nor the daemon's client stays behind.
struct ServerAndClient {
  pid_t server;
  std::string pidFile;
  ServerAndClient(const seam::testing::TempRoot& root, const internal::testing::TestCA& ca, int port)
      : server(internal::testing::Spawn({"openvpn", "--tls-server", "--dev", "null", "--proto", "tcp-server",
                                         "--local", "127.0.0.1", "--lport", std::to_string(port), "--ca", ca.caCert,
                                         "--cert", ca.serverCert, "--key", ca.serverKey, "--dh", "none", "--verb", "3"},
                                        root.dir() / "server.log")),
        pidFile(root.at("/var/run/openvpn/zn-ovpn.pid")) {}
  ~ServerAndClient() {
    auto pid = slurp(pidFile);
    if (!pid.empty() && slurp("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/comm") == "openvpn\n")
      ::kill(std::atoi(pid.c_str()), SIGKILL);
    ::kill(server, SIGKILL);
    internal::testing::WaitExit(server);
  }
};

}  // namespace

TEST(OpenVPN, ClientThroughTheDaemonAgainstARealServer) {
  seam::testing::TempRoot root(0.01);
  Gateway gw(root);
  auto& platform = gw.platform;

  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  const int port = seam::testing::freePort();
  ServerAndClient vpn(root, ca, port);
  ASSERT_TRUE(internal::testing::WaitListening(port, 30)) << slurp(root.dir() / "server.log");

  Proc daemon(root, {});
  Api api{root.at("/run/zne/vyrclient/connMgmt.sock")};
  ASSERT_TRUE(daemon.waitForOutput("all started", 60s)) << daemon.out() << daemon.err();

  auto inline_ = [](const char* tag, const std::string& file) {
    return "<" + std::string(tag) + ">\n" + slurp(file) + "</" + tag + ">\n";
  };
  std::string profile = "tls-client\ndev null\nproto tcp-client\nremote 127.0.0.1 " + std::to_string(port) +
                        "\nnobind\nverb 3\n" + inline_("ca", ca.caCert) + inline_("cert", ca.clientCert) +
                        inline_("key", ca.clientKey);
  auto up = api.call("POST", "/api/v1/openvpn/profile", "",
                     {httpc::FormPart::fileFromBytes("filename", "site a.ovpn", profile)});
  ASSERT_EQ(up.status, 200) << up.body;

  auto en = api.call("PUT", "/api/v1/openvpn", R"({"enable":true})");
  ASSERT_EQ(en.status, 200) << en.body;

  nlohmann::json settings;
  ASSERT_TRUE(eventually(
      [&] {
        auto g = api.call("GET", "/api/v1/openvpn");
        settings = nlohmann::json::parse(g.body, nullptr, false);
        return g.status == 200 && settings["data"]["status"] == "connected" &&
               settings["data"]["network"]["remoteIp"] == "127.0.0.1";
      },
      90s, 500ms))
      << settings.dump() << "\n" << slurp(root.at("/var/log/openvpn/openvpn.log")) << daemon.out();
  EXPECT_EQ(settings["data"]["profile"], "site a.ovpn");

  // The up script's report came through `vyrclientd report` and the platform.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : platform.requests("app", "/api/v1/openvpn/status"))
      if (r.status == 200 && r.body.find("\"connected\":true") != std::string::npos) return true;
    return false;
  }))
      << slurp(root.at("/var/log/openvpn/openvpn.log"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : platform.requests("audit", "/audits"))
      if (r.body.find("\"CI06\"") != std::string::npos) return true;
    return false;
  }));
  // A request is recorded before its answer: wait for an answered one.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : platform.requests("app", "/api/v1/devicedb"))
      if (r.status == 200) return true;
    return false;
  }));

  auto log = api.call("GET", "/api/v1/openvpn/log");
  ASSERT_EQ(log.status, 200);
  writeFile(root.dir() / "log.zip", log.body);
  int st = 0;
  auto out = shell("unzip -t '" + (root.dir() / "log.zip").string() + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("openvpn.log"), std::string::npos) << out;

  // Disable: the process ends, the pid file goes, enable false is saved.
  std::string pidText = slurp(root.at("/var/run/openvpn/zn-ovpn.pid"));
  ASSERT_FALSE(pidText.empty());
  pid_t client = std::stoi(pidText);
  ASSERT_TRUE(eventually([&] {
    return api.call("PUT", "/api/v1/openvpn", R"({"enable":false})").status == 200;  // after the busy pause
  }));
  EXPECT_FALSE(fs::exists(root.at("/var/run/openvpn/zn-ovpn.pid")));
  EXPECT_TRUE(eventually([&] { return ::kill(client, 0) != 0; }));
  auto saved = nlohmann::json::parse(slurp(root.at("/var/zentrel/data/vyrclient/openvpn/configuration.json")));
  EXPECT_EQ(saved["enable"], false);

  // A profile that would detach openvpn from its parent is refused.
  auto detaching = api.call("POST", "/api/v1/openvpn/profile", "",
                            {httpc::FormPart::fileFromBytes("filename", "site b.ovpn", profile + "daemon\n")});
  EXPECT_EQ(detaching.status, 400) << detaching.body;
  EXPECT_NE(detaching.body.find("forbidden directive detected at: daemon"), std::string::npos) << detaching.body;
  // One stored before such profiles were refused: switching off still ends it.
  const fs::path stored = root.at("/var/zentrel/data/vyrclient/openvpn/conf.d/site a.ovpn");
  ASSERT_TRUE(fs::exists(stored));
  writeFile(stored, profile + "daemon\n", fs::perms(0600));
  ASSERT_TRUE(eventually([&] { return api.call("PUT", "/api/v1/openvpn", R"({"enable":true})").status == 200; }));
  pid_t detached = -1;
  ASSERT_TRUE(eventually([&] {
    auto text = slurp(root.at("/var/run/openvpn/zn-ovpn.pid"));
    detached = text.empty() ? -1 : std::atoi(text.c_str());
    return detached > 0 && slurp("/proc/" + std::to_string(detached) + "/comm") == "openvpn\n";
  }))
      << slurp(root.at("/var/log/openvpn/openvpn.log"));
  ASSERT_TRUE(eventually([&] {
    return api.call("PUT", "/api/v1/openvpn", R"({"enable":false})").status == 200;
  }));
  EXPECT_TRUE(eventually([&] { return slurp("/proc/" + std::to_string(detached) + "/comm") != "openvpn\n"; }, 15s))
      << "the detached openvpn outlived the switch-off";

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
}

// A daemon started under umask 000 (as an init system or a shell may start
// it): the profile check reads profiles as openvpn does, so what openvpn
// would run or read never gets stored, and an accepted profile that only
// looks like it (comments, a backslash at a line's end) runs nothing and
// reads nothing against a real openvpn; no path the daemon made is writable
// by others.
TEST(OpenVPN, ProfilesAndFoldersOfADaemonStartedUnderUmask000) {
  seam::testing::TempRoot root(0.01);
  Gateway gw(root);
  // What a profile must never reach: a program and a file.
  const fs::path hook = root.dir() / "hook.sh", ran = root.dir() / "hook.ran", secret = root.dir() / "secret.txt";
  writeFile(hook, "#!/bin/sh\ntouch '" + ran.string() + "'\n", fs::perms(0755));
  writeFile(secret, "root:$6$hash:19000:0:99999:7:::\n", fs::perms(0600));

  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  const int port = seam::testing::freePort();
  ServerAndClient vpn(root, ca, port);
  ASSERT_TRUE(internal::testing::WaitListening(port, 30)) << slurp(root.dir() / "server.log");

  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(root.dir())) before.insert(e.path());
  mode_t mask = ::umask(0);
  Proc daemon(root, {});
  ::umask(mask);
  Api api{root.at("/run/zne/vyrclient/connMgmt.sock")};
  ASSERT_TRUE(daemon.waitForOutput("all started", 60s)) << daemon.out() << daemon.err();

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

  auto inline_ = [](const char* tag, const std::string& file) {
    return "<" + std::string(tag) + ">\n" + slurp(file) + "</" + tag + ">\n";
  };
  const std::string remote = "remote 127.0.0.1 " + std::to_string(port);
  const std::string keys = inline_("ca", ca.caCert) + inline_("cert", ca.clientCert) + inline_("key", ca.clientKey);
  const std::string head = "tls-client\ndev null\nproto tcp-client\n" + remote + "\nnobind\nverb 3\n";
  for (const std::string& evil :
       {head + "# a comment \\\nplugin " + (root.dir() / "lib.so").string() + "\n" + keys,
        head + "# a comment \\\r\nplugin " + (root.dir() / "lib.so").string() + "\r\n" + keys,
        "tls-client\ndev null\nproto tcp-client\n" + remote + " \\\nup " + hook.string() + "\n" + keys,
        head + "http-proxy 127.0.0.1 " + std::to_string(port) + " " + secret.string() + " basic\n" + keys}) {
    auto r = api.call("POST", "/api/v1/openvpn/profile", "", {httpc::FormPart::fileFromBytes("filename", "evil.ovpn", evil)});
    EXPECT_EQ(r.status, 400) << evil << r.body;
    EXPECT_NE(r.body.find("profile validation failed: forbidden directive detected at: "), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(root.at("/var/zentrel/data/vyrclient/openvpn/conf.d/evil.ovpn")));
  }

  // Accepted: what looks like a hook is a comment to openvpn.
  const std::string lookalike = head + remote + " ;up " + hook.string() + "\n# plugin lib.so \\\n;http-proxy 127.0.0.1 " +
                                std::to_string(port) + " " + secret.string() + " basic\nsetenv UV_SITE a\n" + keys;
  auto up = api.call("POST", "/api/v1/openvpn/profile", "",
                     {httpc::FormPart::fileFromBytes("filename", "site.ovpn", lookalike)});
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(api.call("PUT", "/api/v1/openvpn", R"({"enable":true})").status, 200);
  nlohmann::json settings;
  ASSERT_TRUE(eventually(
      [&] {
        auto g = api.call("GET", "/api/v1/openvpn");
        settings = nlohmann::json::parse(g.body, nullptr, false);
        return g.status == 200 && settings["data"]["status"] == "connected";
      },
      90s, 500ms))
      << settings.dump() << "\n" << slurp(root.at("/var/log/openvpn/openvpn.log"));
  // Nothing the daemon (and the openvpn it runs) made is writable by others,
  // while openvpn runs and after; the API sockets keep their own modes.
  auto othersCannotWrite = [&] {
    for (const auto& e : fs::recursive_directory_iterator(root.dir())) {
      if (before.count(e.path())) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const unsigned mode = st.st_mode & 07777;
      if (S_ISSOCK(st.st_mode)) {
        if (e.path().filename() == "connMgmt.sock") EXPECT_EQ(mode, 0660u) << e.path();
        if (e.path().filename() == "remotectrl.sock") EXPECT_EQ(mode, 0600u) << e.path();
        continue;
      }
      EXPECT_EQ(mode & S_IWOTH, 0u) << e.path() << " has mode " << std::oct << mode;
    }
  };
  othersCannotWrite();
  ASSERT_TRUE(eventually([&] {
    return api.call("PUT", "/api/v1/openvpn", R"({"enable":false})").status == 200;  // after the busy pause
  }));
  EXPECT_FALSE(fs::exists(ran)) << "a profile ran a program";
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a profile made openvpn open " << secret;
  ::close(watch);

  othersCannotWrite();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
}
