#pragma once
// Test support of the hosted service: a temporary root whose system trust
// and AWS root CA file hold a test CA, zne-sim with its HTTPS "cloud", a
// mosquitto broker over TLS that requires client certificates, and the
// origins that send the hosted hosts to them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/internal/util/settings.hpp"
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

class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "vyr-hosted-test", 1);
    setenv("SECRET_ACCESS_KEY", "test-token", 1);
    root_.emplace(0.1);
    root_->mkdirs("/tmp/x");
    dir_ = root_->dir() / "hosted";
    fs::create_directories(dir_);
    ca_ = TestCA::Make(dir_ / "ca");
    ratest::installCloudTLS(*root_, ca_);
    // The system trust holds the test CA, and so does the AWS connection's
    // default root CA file (an existing file is used as it is).
    fs::create_directories(root_->at("/etc/ssl/certs"));
    fs::copy_file(ca_.caCert, root_->at("/etc/ssl/certs/ca-certificates.crt"));
    fs::create_directories(util::GetCloudSetting().ConfigFolderPath);
    fs::copy_file(ca_.caCert, fs::path(util::GetCloudSetting().ConfigFolderPath) / "aws_default_rootCa.crt",
                  fs::copy_options::overwrite_existing);
    // The audit profiles the connection events are posted under.
    fs::path audit = root_->at("/etc/zentrel/audit/audit.d");
    fs::create_directories(audit);
    fs::copy(fs::path(VYR_FIXTURES_DIR) / "audit.d", audit, fs::copy_options::recursive);
    platform_.emplace();
    platform_->setToken("vyrclient", "test-token");
    broker_.emplace(Broker::Options{.dir = dir_ / "broker", .tls = &ca_, .requireCertificate = true});
    std::string cloud = platform_->origin("cloud");
    setenv("VYR_ORIGINS",
           (platform_->origins() + ",https://api.vyr.brenvo.com=" + cloud + ",https://qov.vyr.brenvo.com=" + cloud +
            ",ssl://iot.hosted:8883=ssl://localhost:" + std::to_string(broker_->port()))
               .c_str(),
           1);
    platform_->control("POST", "/sim/cloud", {{"awsHost", "iot.hosted"}});
  }
  void TearDown() override {
    broker_.reset();
    platform_.reset();
    root_.reset();
  }
  Json cloudView() { return platform_->control("GET", "/sim/cloud"); }
  fs::path certFolder() { return seam::path("/boot_device/p4/zentrel/vyrclient/vyr_device_x509"); }

  std::optional<seam::testing::TempRoot> root_;
  std::optional<sim::testing::Platform> platform_;
  fs::path dir_;
  TestCA ca_;
  std::optional<Broker> broker_;
};

}  // namespace hostedtest
