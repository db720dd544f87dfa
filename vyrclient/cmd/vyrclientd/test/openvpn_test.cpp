// End to end: vyrclientd with the platform stand-in runs a real openvpn
// client against a real openvpn point-to-point TLS server on loopback (TCP,
// no tun device), reports its state through its scripts, audits, mirrors
// its settings and serves its logs.
#include <cstdio>
#include <fstream>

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

}  // namespace

TEST(OpenVPN, ClientThroughTheDaemonAgainstARealServer) {
  seam::testing::TempRoot root(0.01);
  unsetenv("IOTEDGE_MODULEID");
  sim::testing::Platform platform;
  sim::testing::installAuditProfiles();
  root.mkdirs("/tmp/x");
  // logrotate keeps state under /var/lib and ip would touch real interfaces: fakes.
  fs::path bin = root.dir() / "fakebin";
  writeFile(bin / "logrotate", "#!/bin/bash\nexit 0\n", fs::perms(0755));
  writeFile(bin / "ip", "#!/bin/bash\necho \"$@\" >> \"$(dirname \"$0\")/ip.calls\"\n", fs::perms(0755));
  setenv("VYR_BIN_DIR", bin.c_str(), 1);

  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  int port = seam::testing::freePort();
  pid_t server = internal::testing::Spawn(
      {"openvpn", "--tls-server", "--dev", "null", "--proto", "tcp-server", "--local", "127.0.0.1", "--lport",
       std::to_string(port), "--ca", ca.caCert, "--cert", ca.serverCert, "--key", ca.serverKey, "--dh", "none",
       "--verb", "3"},
      root.dir() / "server.log");
  // Whatever way the test ends, no openvpn process stays behind.
  struct Cleanup {
    pid_t server;
    std::string pidFile;
    ~Cleanup() {
      auto pid = slurp(pidFile);
      if (!pid.empty() && slurp("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/comm") == "openvpn\n")
        ::kill(std::atoi(pid.c_str()), SIGKILL);
      ::kill(server, SIGKILL);
      internal::testing::WaitExit(server);
    }
  } cleanup{server, root.at("/var/run/openvpn/zn-ovpn.pid")};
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
