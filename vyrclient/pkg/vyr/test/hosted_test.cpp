// The hosted path inside one process: the cloud's answers to registration
// (deleted, retired, held), a stop racing an attempt, and a refused
// login that keeps the stored enrolment.
#include <thread>

#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"

namespace {

using namespace std::chrono_literals;
using hostedtest::Json;
using remote::testing::Eventually;
namespace fs = std::filesystem;

class HostedService : public hostedtest::Hosted {
 protected:
  vyr::LoginInfo login(std::string password = "secret") {
    vyr::LoginInfo l;
    l.request.email = "user@example.com";
    l.request.password = std::move(password);
    l.request.vyrType = "saas";
    l.project = "Factory";
    return l;
  }
  // Enrols through the login steps and sets a short retry delay.
  void enrol(vyr::Vyr& v) {
    ASSERT_TRUE(v.confEnroll(login(), "ZNE"));
    v.updateSetting([](conf::Setting& s) { s.connection.retryDelaySec = 1; });
  }
  std::vector<int> registerStatuses() {
    std::vector<int> out;
    for (const auto& r : platform_->requests("cloud", "/api/v1/register")) out.push_back(r.status);
    return out;
  }
};

TEST_F(HostedService, RegistrationAnswers) {
  struct Case {
    const char* mode;
    const char* message;  // of the "connectFailure" state
  };
  for (const Case& c : {Case{"110", "Device is already deleted(code:110)"},
                        Case{"118", "Device is already retired(code:118)"}}) {
    SCOPED_TRACE(c.mode);
    platform_->clearRequests();
    platform_->control("POST", "/sim/cloud", {{"hostedMode", c.mode}});
    vyr::Vyr v(nullptr);
    ASSERT_NO_FATAL_FAILURE(enrol(v));
    v.StartVYR();
    ASSERT_TRUE(Eventually([&] { return !registerStatuses().empty(); }, 30s));
    ASSERT_TRUE(Eventually([&] { return v.setting().connectionStatus.message == c.message; }, 30s))
        << v.setting().connectionStatus.message;
    if (std::string(c.mode) == "110") {
      // Back at the default record, the task ended: no further attempt.
      ASSERT_TRUE(Eventually([&] { return v.setting().certificates.caCertID.empty(); }, 30s));
      EXPECT_FALSE(v.setting().connection.enable);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(registerStatuses().size(), 1u);
    } else {
      ASSERT_TRUE(Eventually([&] { 
        for (const auto& r : platform_->requests("app"))
          if (r.path.find("decommission") != std::string::npos) return true;
        return false;
       }, 30s));
      EXPECT_TRUE(v.setting().connection.enable);
    }
    ASSERT_TRUE(v.Stop(base::Context::Background()));
  }
}

TEST_F(HostedService, StopEndsAHeldRegistration) {
  platform_->control("POST", "/sim/cloud", {{"registerDelayMs", 10000}});
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  v.StartVYR();
  // The registration call has arrived and is held.
  ASSERT_TRUE(Eventually([&] { return cloudView()["registers"].get<int>() >= 1; }, 30s));
  auto began = std::chrono::steady_clock::now();
  v.StopVYR();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  ASSERT_TRUE(v.Stop(base::Context::Background()));
  // The held answer arrives later and makes no connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(10500) - (std::chrono::steady_clock::now() - began));
  EXPECT_NE(v.setting().connectionStatus.status, "connected");
  EXPECT_FALSE(fs::exists(certFolder() / "vyr_device.crt"));
}

TEST_F(HostedService, RefusedLoginKeepsTheEnrolment) {
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  auto before = v.setting().certificates;
  auto r = v.confEnroll(login("wrong"), "ZNE");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("perform login request failed"), std::string::npos);
  auto after = v.setting().certificates;
  EXPECT_EQ(after.caCertID, before.caCertID);
  EXPECT_EQ(after.caPkID, before.caPkID);
  EXPECT_EQ(hostedtest::modeOf(certFolder() / "enroll.key"), 0600u);
}

TEST(HostedRequest, Valid) {
  struct Case {
    vyr::RegistrationRequest r;
    std::string want;
  };
  auto req = [](std::string e, std::string p, std::string t) {
    vyr::RegistrationRequest r;
    r.email = std::move(e);
    r.password = std::move(p);
    r.vyrType = std::move(t);
    return r;
  };
  auto onprem = req("a", "b", "on-premise");
  auto verify = req("a", "b", "saas");
  verify.verifyServer = true;
  for (const Case& c : {Case{req("", "b", "saas"), "email is required"},
                        Case{req(std::string(513, 'a'), "b", "saas"), "email must not exceed 512 characters"},
                        Case{req("a", "", "saas"), "password is required"},
                        Case{req("a", "b", ""), "vyrType is required"},
                        Case{req("a", "b", "SaaS"), "vyrType must be 'saas' or 'on-premise'"},
                        Case{onprem, "onpremUrl is required when vyrType is 'on-premise'"},
                        Case{verify, "rootCaCert is required when verifyServer is true"},
                        Case{req("a", "b", "saas"), ""}}) {
    auto ok = c.r.Valid();
    EXPECT_EQ(ok ? std::string() : ok.error().message(), c.want);
  }
}

}  // namespace
