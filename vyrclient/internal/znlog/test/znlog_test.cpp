/*
 * Posts audit events and reads them back from the requests that the simulated platform's audit
 * service received. This checks what is sent: the chosen ID, the source, the message and the
 * detail. The last test stops the platform and looks for the failure in the captured log output
 * instead.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/znlog/znlog.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;

class Znlog : public ::testing::Test {
 protected:
  // Runs after the members are built, so the temp root and the platform already exist when the
  // profiles are installed.
  void SetUp() override { sim::testing::installAuditProfiles(); }
  // Parses the bodies afresh on each call, so a test takes this after its posts. A body that is
  // not JSON throws and fails the test.
  std::vector<nlohmann::json> posted() {
    std::vector<nlohmann::json> out;
    for (const auto& r : platform.requests("audit", "/audits")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
};

TEST_F(Znlog, ConnectionStatesChooseTheAuditID) {
  // The match is exact: "Connected" with a capital and the empty state both fall to CI07.
  for (auto [state, id] : std::vector<std::pair<std::string, std::string>>{
           {"connected", "CI06"}, {"connectFailure", "CI08"}, {"disconnect", "CI07"}, {"Connected", "CI07"}, {"", "CI07"}})
    EXPECT_EQ(znlog::ConnectionAuditID(state), id) << state;

  znlog::PostAppClientConnectionConnect("OpenVPN Client", "10.0.0.1", "connected");
  auto p = posted();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["auditId"], "CI06");
  EXPECT_EQ(p[0]["source"], "OpenVPN Client");
  EXPECT_EQ(p[0]["message"], "OpenVPN Client connected to the server");
  // The detail travels as a string holding JSON, not as a nested object, so it is compared as text
  // here and parsed a second time in the next test.
  EXPECT_EQ(p[0]["detail"], R"({"serverName":"10.0.0.1"})");
}

TEST_F(Znlog, CommandDetailAndMaskedPassThrough) {
  znlog::PostCommandReceive("reboot", "{}", "ok", std::nullopt);
  znlog::PostCommandReceive("reboot", "{}", "", base::Error("busy"));
  znlog::PostCommandReceive("zentrel-api-v1", R"({"password":"p"})", R"({"token":"t"})", std::nullopt);
  auto p = posted();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0]["source"], "Brenvo VYR Client");
  EXPECT_EQ(p[0]["message"], "Received cloud command reboot");
  // Three members without an error, four with one: "errorMessage" is present only when an error
  // was given.
  EXPECT_EQ(nlohmann::json::parse(p[0]["detail"].get<std::string>()).size(), 3u);
  auto d1 = nlohmann::json::parse(p[1]["detail"].get<std::string>());
  EXPECT_EQ(d1.size(), 4u);
  EXPECT_EQ(d1["errorMessage"], "busy");
  EXPECT_EQ(p[2]["detail"], R"({"commandName":"zentrel-api-v1","commandPayload":"***","commandResponse":"***"})");
}

TEST_F(Znlog, AFailedPostIsLoggedAndTheCallerGoesOn) {
  // With no service to reach, the post must fail without throwing, and the log line is its only
  // trace.
  platform.stop();
  testing::internal::CaptureStdout();
  znlog::PostCommandReceive("reboot", "{}", "ok", std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[origin:znlog] - PostCommandReceive failed: client do request failed.(error:"), std::string::npos)
      << out;
}

}  // namespace
