#pragma once
// Test support of the hosted service: a temporary root whose system trust
// and AWS root CA file hold a test CA, zne-sim with its HTTPS "cloud", a
// mosquitto broker over TLS that requires client certificates, and the
// origins that send the hosted hosts to them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/internal/server/test/ws_client.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace hostedtest {

using namespace std::chrono_literals;
using internal::testing::Broker;
using internal::testing::TestCA;
using Json = nlohmann::json;
namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The hosted world under a new root (time scaled by `scale`): zne-sim with
// its "cloud" whose hosts the origins point at, and the TLS broker the
// registration names. Used by the tests below and by the benchmark.
struct HostedWorld {
  std::optional<seam::testing::TempRoot> root;
  std::optional<sim::testing::Platform> platform;
  fs::path dir;
  TestCA ca;
  std::optional<Broker> broker;

  void start(double scale) {
    setenv("IOTEDGE_MODULEID", "vyr-hosted-test", 1);
    setenv("SECRET_ACCESS_KEY", "test-token", 1);
    root.emplace(scale);
    // A TLS connect through the MQTT client can take a second on its own:
    // the broker connects (the hosted and the on-premise one) keep a limit
    // they fit in, whatever the scale; so do the topic set-up's subscriptions
    // and publications after it (a set-up that fails while connected
    // restarts the daemon). The client's threads see a connecting socket
    // about once a second: under a 1 s limit, every retry could start in the
    // same phase of that cycle and miss it.
    setenv("VYR_TIMINGS",
           "aws.connectLimit=5000,aws.subscribeWait=5000,aws.publishWait=5000,sparkplug.connectLimit=5000", 1);
    root->mkdirs("/tmp/x");
    dir = root->dir() / "hosted";
    fs::create_directories(dir);
    ca = TestCA::Make(dir / "ca");
    ratest::installCloudTLS(*root, ca);
    // The system trust holds the test CA, and so does the AWS connection's
    // default root CA file (an existing file is used as it is).
    fs::create_directories(root->at("/etc/ssl/certs"));
    fs::copy_file(ca.caCert, root->at("/etc/ssl/certs/ca-certificates.crt"));
    fs::create_directories(util::GetCloudSetting().ConfigFolderPath);
    fs::copy_file(ca.caCert, fs::path(util::GetCloudSetting().ConfigFolderPath) / "aws_default_rootCa.crt",
                  fs::copy_options::overwrite_existing);
    // The audit profiles the connection events are posted under.
    sim::testing::installAuditProfiles();
    platform.emplace();
    platform->setToken("vyrclient", "test-token");
    broker.emplace(Broker::Options{.dir = dir / "broker", .tls = &ca, .requireCertificate = true});
    std::string cloud = platform->origin("cloud");
    setenv("VYR_ORIGINS",
           (platform->origins() + ",https://api.vyr.brenvo.com=" + cloud + ",https://qov.vyr.brenvo.com=" + cloud +
            ",ssl://iot.hosted:8883=ssl://localhost:" + std::to_string(broker->port()))
               .c_str(),
           1);
    platform->control("POST", "/sim/cloud", {{"awsHost", "iot.hosted"}});
  }
  void stop() {
    unsetenv("VYR_TIMINGS");
    broker.reset();
    platform.reset();
    root.reset();
  }
};

// One call of the daemon's own API over its unix socket.
inline httpc::Response daemonCall(const std::string& method, const std::string& path, const std::string& body = "",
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
    try {
      ws_.emplace(seam::path(util::GetCloudSetting().UnixSock), 60);
      head_ = ws_->handshake(target);
    } catch (const std::exception&) {  // not connected: no head, no frames
    }
  }
  const std::string& head() const { return head_; }
  // The next text frame; "" at the end.
  std::string next() {
    if (!ws_) return "";
    auto [opcode, payload] = ws_->receive();
    return opcode == 1 ? payload : "";
  }

 private:
  std::optional<server::testing::WsClient> ws_;
  std::string head_;
};

// Reads state frames up to and including the first with `status`; the
// frames read (the last one has another status when the stream ended).
inline std::vector<Json> framesUntil(Stream& stream, const std::string& status) {
  std::vector<Json> seen;
  for (std::string f = stream.next(); !f.empty(); f = stream.next()) {
    seen.push_back(Json::parse(f, nullptr, false));
    if (seen.back().value("status", "") == status) break;
  }
  return seen;
}

inline std::string statusOf(const std::vector<Json>& frames) { return frames.empty() ? "" : frames.back().value("status", ""); }

class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.start(0.1);
    root_ = &*world_.root;
    platform_ = &*world_.platform;
    dir_ = world_.dir;
    ca_ = world_.ca;
    broker_ = &*world_.broker;
  }
  void TearDown() override { world_.stop(); }
  Json cloudView() { return platform_->control("GET", "/sim/cloud"); }
  fs::path certFolder() { return seam::path("/boot_device/p4/zentrel/vyrclient/vyr_device_x509"); }

  HostedWorld world_;
  seam::testing::TempRoot* root_ = nullptr;
  sim::testing::Platform* platform_ = nullptr;
  fs::path dir_;
  TestCA ca_;
  Broker* broker_ = nullptr;
};

}  // namespace hostedtest
