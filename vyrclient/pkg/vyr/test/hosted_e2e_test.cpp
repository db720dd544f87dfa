// The hosted service end to end, as a new user meets it: vyrclientd with
// zne-sim (the platform and the HTTPS "cloud") and mosquitto over TLS with
// client certificates. PUT .../vyr/login enrols, the supervision task
// registers with the enrolment certificate and reaches the broker with the
// device certificate, the state stream shows the way there and the
// first-connect set-up fills the uploader and the store.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

using namespace std::chrono_literals;
using hostedtest::modeOf;
using hostedtest::slurp;
using remote::testing::Eventually;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// One call of the daemon's own API over its unix socket.
httpc::Response daemonCall(const std::string& method, const std::string& path, const std::string& body = "",
                           httpc::HeaderList headers = {}) {
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 60s;
  headers.push_back({"Content-Type", "application/json"});
  auto r = httpc::request(method, "http://unix" + path, headers, body, o);
  return r ? *r : httpc::Response{};
}

// The state stream: reads text frames of the websocket GET .../vyr/monitor.
class Stream {
 public:
  explicit Stream(const std::string& target) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = seam::path(util::GetCloudSetting().UnixSock);
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: unix\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    char c;
    while (!head_.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) head_ += c;
  }
  ~Stream() { ::close(fd_); }
  const std::string& head() const { return head_; }
  // The next text frame; "" at the end.
  std::string next() {
    unsigned char h[2];
    if (!readAll(h, 2)) return "";
    std::size_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char l[2];
      if (!readAll(l, 2)) return "";
      len = (l[0] << 8) | l[1];
    }
    std::string p(len, '\0');
    if (len && !readAll(p.data(), len)) return "";
    return (h[0] & 0x0f) == 1 ? p : "";
  }

 private:
  bool readAll(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      auto r = ::read(fd_, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  std::string head_;
};

int auditCount(sim::testing::Platform& platform, const std::string& id) {
  int n = 0;
  for (const auto& r : platform.requests("audit", "/audits")) n += r.body.find("\"" + id + "\"") != std::string::npos ? 1 : 0;
  return n;
}

class HostedDaemon : public hostedtest::Hosted {
 protected:
  void TearDown() override {
    daemon_.reset();
    Hosted::TearDown();
  }
  void startDaemon() {
    daemon_.emplace(*root_, std::vector<std::string>{"daemon"});
    ASSERT_TRUE(Eventually([] { return fs::exists(remote::ReadyFile()); }, 60s)) << daemon_->out();
  }
  std::optional<vyrtest::Proc> daemon_;
};

TEST_F(HostedDaemon, LoginEnrolsRegistersConnectsAndSetsUp) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string vyr = util::GetCloudSetting().APIPrefix + "/vyr";

  // Without an upgrade the monitor route answers the record.
  auto plain = daemonCall("GET", vyr + "/monitor");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(Json::parse(plain.body)["data"]["connection"]["enable"].get<bool>());

  Stream stream(vyr + "/monitor");
  ASSERT_NE(stream.head().find("101"), std::string::npos) << stream.head();
  auto first = Json::parse(stream.next(), nullptr, false);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["status"], "");

  // A wrong password keeps what is stored and enables nothing.
  auto refused = daemonCall("PUT", vyr + "/login?project=Factory",
                            R"({"email":"user@example.com","password":"wrong","vyrType":"saas"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("login failed, err:"), std::string::npos) << refused.body;

  auto login = daemonCall("PUT", vyr + "/login?project=Factory",
                          R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
  ASSERT_EQ(login.status, 200) << login.body << daemon_->out();
  auto rec = Json::parse(login.body)["data"];
  EXPECT_TRUE(rec["connection"]["enable"].get<bool>());
  EXPECT_FALSE(rec["certificates"]["caCertID"].get<std::string>().empty());
  EXPECT_EQ(rec["connectionStatus"]["projectID"], "prj-1");

  std::vector<std::string> states;
  for (std::string f = stream.next(); !f.empty(); f = stream.next()) {
    auto j = Json::parse(f, nullptr, false);
    states.push_back(j.value("status", ""));
    if (states.back() == "connected") break;
  }
  ASSERT_FALSE(states.empty()) << daemon_->out();
  EXPECT_EQ(states.front(), "connecting");
  ASSERT_EQ(states.back(), "connected") << daemon_->out();

  // The enrolment: the nine keys, and the registration presented the
  // enrolment certificate.
  auto view = cloudView();
  EXPECT_EQ(view["enrolls"], 1);
  EXPECT_EQ(view["lastEnroll"]["vyrClientOSType"], "Linux");
  EXPECT_GE(view["registers"].get<int>(), 1);

  // Key files are private; the kept answer holds no private key.
  const fs::path certs = certFolder();
  EXPECT_EQ(modeOf(certs / "enroll.key"), 0600u);
  EXPECT_EQ(modeOf(certs / "vyr_device.key"), 0600u);
  EXPECT_EQ(modeOf(certs / "vyr_register_response.json"), 0600u);
  std::string kept = slurp(certs / "vyr_register_response.json");
  EXPECT_NE(kept.find("registerCert"), std::string::npos);
  EXPECT_EQ(kept.find("PRIVATE KEY"), std::string::npos);

  // The set-up: three groups with the device id, store-and-forward on, CI06 once.
  std::string device;
  ASSERT_TRUE(Eventually(
      [&] {
        auto g = daemonCall("GET", util::GetCloudSetting().PluginAPIPrefix + "/messages", "", {{"connectionid", "vyr-1"}});
        auto j = Json::parse(g.body, nullptr, false);
        if (!j.is_object() || !j["data"].is_array() || j["data"].size() != 3) return false;
        device = j["data"][0].value("outputTopic", "");
        return true;
      },
      60s))
      << daemon_->out();
  EXPECT_EQ(device.rfind("vyr/dev-", 0), 0u) << device;
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = daemonCall("GET", util::GetCloudSetting().PluginAPIPrefix + "/stores", "", {{"connectionid", "vyr-1"}});
        auto j = Json::parse(s.body, nullptr, false);
        return j.is_object() && j["data"].is_object() && j["data"].value("enable", false) &&
               j["data"].value("desiredDiskCacheSizeMB", 0) == 10;
      },
      60s));
  EXPECT_TRUE(Eventually([&] { return auditCount(*platform_, "CI06") == 1; }, 30s)) << [&] {
    std::string all;
    for (const auto& r : platform_->requests()) all += r.service + " " + r.path + " " + r.body.substr(0, 200) + "\n";
    return all + daemon_->out();
  }();
}

// The on-premise service through the running daemon: registration with
// server verification, the switch, "pending approval" until the cloud
// approves, "connected", the set-up, and the on-premise dashboard's
// cellular polling switched by PUT "/dashboard".
class OnPremiseDaemon : public HostedDaemon {
 protected:
  void SetUp() override {
    HostedDaemon::SetUp();
    root_->mkdirs("/var/log");
    platform_->control("POST", "/sim/cloud",
                       {{"token", ""}, {"state", "pending"}, {"hostName", "127.0.0.1"}, {"port", broker_->port()},
                        {"deviceId", "gw-node-1"}, {"email", "admin@plant.example"}, {"password", "secret"}});
    host_ = std::make_unique<sphost::Host>(sphost::Options{"ssl://127.0.0.1:" + std::to_string(broker_->port()),
                                                           ca_.caCert, ca_.clientCert, ca_.clientKey});
    host_->state(true);
  }
  void TearDown() override {
    daemon_.reset();
    host_.reset();
    HostedDaemon::TearDown();
  }
  std::unique_ptr<sphost::Host> host_;
};

TEST_F(OnPremiseDaemon, PendingApprovalConnectedAndCellularPolling) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string vyr = util::GetCloudSetting().APIPrefix + "/vyr";
  const std::string target = platform_->origin("cloud").substr(std::string("https://").size());
  Json reg{{"email", "admin@plant.example"}, {"password", "secret"}, {"vyrType", "on-premise"},
           {"onpremUrl", target}, {"verifyServer", true}, {"rootCaCertFile", slurp(ca_.caCert)}};
  auto r = daemonCall("PUT", vyr + "/registration", reg.dump());
  ASSERT_EQ(r.status, 200) << r.body << daemon_->out();
  EXPECT_EQ(Json::parse(r.body)["data"]["connectionStatus"]["vyrType"], "on-premise");

  Stream stream(vyr + "/monitor");
  ASSERT_NE(stream.head().find("101"), std::string::npos) << stream.head();
  (void)stream.next();  // the present record
  r = daemonCall("PATCH", vyr, R"({"connection":{"enable":true,"retryDelaySec":20}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto waitFor = [&](const std::string& want) {
    for (std::string f = stream.next(); !f.empty(); f = stream.next())
      if (Json::parse(f, nullptr, false).value("status", "") == want) return true;
    return false;
  };
  ASSERT_TRUE(waitFor("pending approval")) << daemon_->out();
  platform_->control("POST", "/sim/cloud", {{"state", "approved"}});
  ASSERT_TRUE(waitFor("connected")) << daemon_->out();

  // The set-up: the three groups, under the on-premise device id.
  const std::string device = Json::parse(daemonCall("GET", vyr + "/_/device").body)["data"].get<std::string>();
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(Eventually(
      [&] {
        auto j = Json::parse(daemonCall("GET", vyr + "/messages").body, nullptr, false);
        return j.is_object() && j["data"].is_array() && j["data"].size() == 3 &&
               j["data"][0].value("outputTopic", "") == "vyr/" + device + "/sysmsg";
      },
      60s))
      << daemon_->out();

  // An enabled on-premise dashboard starts the cellular polling, a disabled one stops it.
  auto dashboard = [&](bool enable) {
    Json g{{"outputTopic", "vyr/x/dashboard"},
           {"enable", enable},
           {"tags", {{"system", {{"status", {"cpuUsage"}}}}}},
           {"properties", Json::array({{{"key", "class"}, {"value", "dashboard"}}, {{"key", "edition"}, {"value", "on-premise"}}})},
           {"sendOutThreshold", {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 30}}}}},
           {"samplingMode", "allValues"},
           {"pollingInterval", 5}};
    return daemonCall("PUT", vyr + "/dashboard", Json::array({g}).dump());
  };
  r = dashboard(true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([&] { return daemon_->out().find("Cellular signal polling started") != std::string::npos; }, 30s));
  r = dashboard(false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([&] { return daemon_->out().find("Cellular signal polling stopped") != std::string::npos; }, 30s));
}

}  // namespace
