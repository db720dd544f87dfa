// Enrolment and registration against the stand-in cloud over real HTTPS
// with mutual TLS, in scaled time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remoteagent/remoteagent.hpp"
#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "remoteagent/test/support.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
using ratest::eventually;
using ratest::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnrollPath = "/api/v1/devices/enrollments";



unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/var/log/remote-agent-sdk.log");
    ca_ = internal::testing::TestCA::Make(root_.dir() / "ca");
    ratest::installCloudTLS(root_, ca_);
    platform_.emplace();
    std::string origin = platform_->origin("cloud");
    ASSERT_EQ(origin.rfind("https://", 0), 0u) << origin;
    target_ = origin.substr(8);
    cloud({{"token", "enrol-token"}});
    caPem_ = slurp(ca_.caCert);
    ra_.SetDirPath((root_.dir() / "data").string());
    ra_.SetConfig({target_, false});
    ra_.SetCACertificate(caPem_);
  }

  void cloud(const nlohmann::json& settings) { platform_->control("POST", "/sim/cloud", settings); }
  EnrollRequest request(std::string token = "enrol-token") {
    return NewEnrollRequest(target_, kEnrollPath, std::move(token), false, caPem_, "GW-1", "SN-7", {{"mac", "aa"}});
  }
  // Enrols and loads the pair for registration.
  void enrol() {
    ASSERT_TRUE(ra_.Enroll(request()));
    ASSERT_TRUE(ra_.loadEnrollFiles());
  }
  std::string logText() { return ratest::sdkLog(root_); }
  int count(const std::string& text) { return ratest::logged(root_, text); }

  // The answers are logged at debug level: the key material must stay out.
  struct DebugLevel {
    DebugLevel() { ::setenv("REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG", 1); }
    ~DebugLevel() { ::unsetenv("REMOTE_AGENT_SDK_LOG_LEVEL"); }
  } debug_;
  seam::testing::TempRoot root_;
  internal::testing::TestCA ca_;
  std::optional<sim::testing::Platform> platform_;
  std::string target_, caPem_;
  RemoteAgent ra_;
};

}  // namespace

TEST_F(Cloud, EnrolThenRegisterWithMutualTls) {
  // Without an enrolment certificate the service refuses the device.
  ASSERT_FALSE(ra_.IsEnroll());
  auto refused = ra_.Register();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unauthorized");

  ra_.SetCertName("N");
  auto out = ra_.Enroll(request());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Extra.at("status"), "pending");
  auto seen = platform_->requests("cloud", kEnrollPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer enrol-token");
  EXPECT_EQ(seen[0].body, R"({"mac":"aa","modelName":"GW-1","serialNumber":"SN-7"})");
  fs::path certs = root_.dir() / "data/certs";
  EXPECT_EQ(modeOf(certs / "N_enroll.crt"), 0644u);
  EXPECT_EQ(modeOf(certs / "N_enroll.key"), 0600u);
  EXPECT_EQ(slurp(certs / "N_enroll.key"), out->EnrollPK);
  EXPECT_TRUE(ra_.IsEnroll());

  ASSERT_TRUE(ra_.loadEnrollFiles());
  EXPECT_EQ(ra_.Register().error().message(), "enrollment not approved");  // the default: pending
  cloud({{"state", "approved"}, {"hostName", "broker.local"}, {"port", 8884}, {"deviceId", "dev-42"}});
  auto ok = ra_.Register();
  ASSERT_TRUE(ok) << ok.error().message();
  const auto& r = ra_.GetRegisterOut();
  EXPECT_EQ(r.Protocol, "sparkplugb");
  EXPECT_EQ(r.HostName, "broker.local");
  EXPECT_EQ(r.Port, 8884);
  EXPECT_EQ(r.DeviceID, "dev-42");
  EXPECT_EQ(r.AuthData.CA, caPem_);
  EXPECT_NE(r.AuthData.PrivateKey.find("PRIVATE KEY"), std::string::npos);

  // Key material never reaches the log, though the answers were logged.
  std::string log = logText();
  EXPECT_NE(log.find("register response:"), std::string::npos);
  EXPECT_NE(log.find("tasks[6/6] name:get device ID from CN of cert, result:success"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);

  // A wrong bearer token: no retry, the answer in the error.
  auto bad = ra_.Enroll(request("wrong"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to enroll to vyr: code:401, msg:", 0), 0u) << bad.error().message();
}

TEST_F(Cloud, EnrolmentRetriesAndFailures) {
  struct Case {
    const char* name;
    nlohmann::json script;  // rules for the enrolment route
    int requests;           // how many reach the service
    std::vector<long> minGapsMs;
    std::string error;  // "" for success
    bool files;
  };
  // Time runs at 1/100: waits of 10, 30 and 60 s become 100, 300 and 600 ms.
  const Case cases[] = {
      {"408 twice, then the pair", {{{"status", 408}, {"times", 2}}}, 3, {100, 300}, "", true},
      {"500 is not retried",
       {{{"status", 500}, {"body", R"({"error":{"enrollmentPK":"leak-me","message":"boom"}})"}}},
       1, {}, R"(failed to enroll to vyr: code:500, msg:{"error":{"message":"boom"}})", false},
      {"no enrollmentPK in the answer",
       {{{"status", 200}, {"body", R"({"data":{"enrollmentId":"e","enrollmentCert":"c"}})"}}},
       1, {}, "enroll output: enrollmentPK missing or not a text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->clearScripts();
    platform_->clearRequests();
    fs::remove_all(root_.dir() / "data");
    int saved = count("enroll file saved: ");
    nlohmann::json rules = c.script;
    for (auto& r : rules) {
      r["service"] = "cloud";
      r["path"] = kEnrollPath;
    }
    platform_->script(rules);
    auto out = ra_.Enroll(request());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
    auto seen = platform_->requests("cloud", kEnrollPath);
    ASSERT_EQ(static_cast<int>(seen.size()), c.requests);
    for (std::size_t i = 0; i < c.minGapsMs.size(); ++i)
      EXPECT_GE(seen[i + 1].atMs - seen[i].atMs, c.minGapsMs[i]) << "wait " << i;
    EXPECT_EQ(count("enroll file saved: ") - saved, c.files ? 1 : 0);  // saved once, after the retries
    EXPECT_EQ(fs::exists(root_.dir() / "data/certs/enroll.crt"), c.files);
    EXPECT_EQ(fs::exists(root_.dir() / "data/certs/enroll.key"), c.files);
  }
  EXPECT_EQ(logText().find("leak-me"), std::string::npos);

  // 429 on every attempt: 10, 30, 60, 60 s ... until the caller gives up.
  platform_->clearScripts();
  platform_->clearRequests();
  platform_->script({{"service", "cloud"}, {"path", kEnrollPath}, {"status", 429}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<EnrollResponse> out = base::fail("not run");
  std::thread t([&, ctx = ctx] { out = ra_.Enroll(request(), ctx); });
  auto until = std::chrono::steady_clock::now() + 60s;
  while (platform_->requests("cloud", kEnrollPath).size() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "context canceled");
  auto seen = platform_->requests("cloud", kEnrollPath);
  ASSERT_GE(seen.size(), 5u);
  const long want[] = {100, 300, 600, 600};
  for (int i = 0; i < 4; ++i) EXPECT_GE(seen[i + 1].atMs - seen[i].atMs, want[i]) << "wait " << i;
}

TEST_F(Cloud, RegistrationOutcomes) {
  enrol();
  struct Case {
    const char* state;
    const char* services;
    std::string error;
  };
  const Case cases[] = {
      {"pending", "sparkplugb", "enrollment not approved"},
      {"deleted", "sparkplugb", "enrollment deleted"},
      {"expired", "sparkplugb", "client certificate has expired"},
      {"busy", "sparkplugb", "too many concurrent request"},
      {"invalid", "sparkplugb", "invalid request payload"},
      {"other", "sparkplugb",
       R"(failed, http:{code:400, payload:{"error":{"code":400,"message":"device_quota_reached"}}, err:<nil>})"},
      {"renew-empty", "sparkplugb", "renew certificate: answer without the new pair"},
      {"approved", "missing", "failed to get services info"},
      {"approved", "none", "failed to decode device certificate"},
      {"approved", "behind", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.services);
    cloud({{"state", c.state}, {"services", c.services}, {"deviceId", ""}});
    auto r = ra_.Register();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ra_.GetRegisterOut().Protocol, "sparkplugb");  // the entry after the other protocol
      EXPECT_EQ(ra_.GetRegisterOut().DeviceID.rfind("device-enr-", 0), 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The renewal without its pair kept the stored one.
  EXPECT_EQ(ra_.GetEnrollOut().EnrollCert, slurp(ra_.EnrollCertPath()));

  // A renewal: the new pair is kept, saved, and registers.
  std::string before = slurp(ra_.EnrollCertPath());
  cloud({{"state", "renew"}, {"services", "sparkplugb"}});
  auto renew = ra_.Register();
  ASSERT_FALSE(renew);
  EXPECT_TRUE(Is(renew, ErrRenewCertificate));
  EXPECT_NE(ra_.GetEnrollOut().EnrollCert, before);
  ASSERT_TRUE(ra_.saveEnrollFiles());
  ASSERT_TRUE(ra_.loadEnrollFiles());
  EXPECT_NE(slurp(ra_.EnrollCertPath()), before);
  auto ok = ra_.Register();
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(logText().find("PRIVATE KEY"), std::string::npos);
}

namespace {
// States seen by a subscriber until `until` is seen (or 30 s pass).
std::vector<std::string> statesUntil(std::shared_ptr<Subscription> sub, State until) {
  std::vector<std::string> out;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  while (auto s = sub->Next(ctx)) {
    out.push_back(String(*s));
    if (*s == until) break;
  }
  return out;
}
}  // namespace

TEST_F(Cloud, RunLoopOutcomes) {
  enrol();
  ra_.Enable(true);
  cloud({{"hostName", "127.0.0.1"}, {"port", 1}});  // the edge node's broker is absent here

  // Three refusals: waits of 10, 30 and 60 s, four "pending approval", then "provisioning".
  cloud({{"state", "approved"}});
  platform_->script({{"service", "cloud"}, {"path", "/api/v1/devices/registrations"}, {"status", 400},
                     {"body", R"({"error":{"message":"unauthorized"}})"}, {"times", 3}});
  auto sub = ra_.GetState().Subscribe();
  platform_->clearRequests();
  base::Status started = base::fail("not returned");
  std::thread starter([&] { started = ra_.Start(); });  // states are read while it runs
  EXPECT_EQ(statesUntil(sub, State::Provisioning),
            (std::vector<std::string>{"init", "pending approval", "pending approval", "pending approval",
                                      "pending approval", "provisioning"}));
  starter.join();
  ASSERT_TRUE(started) << started.error().message();
  auto seen = platform_->requests("cloud", "/api/v1/devices/registrations");
  ASSERT_EQ(seen.size(), 4u);
  const long want[] = {100, 300, 600};
  for (int i = 0; i < 3; ++i) EXPECT_GE(seen[i + 1].atMs - seen[i].atMs, want[i]) << i;
  ASSERT_TRUE(ra_.Service());
  // The device files are written by the service.
  EXPECT_EQ(modeOf(root_.dir() / "data/certs/device.key"), 0600u);
  EXPECT_EQ(modeOf(root_.dir() / "data/certs/device.crt"), 0644u);
  ra_.Stop();
  ra_.GetState().Unsubscribe(sub);

  // A renewal: saved and registered again at once (time at full scale, so a
  // back-off would take 10 s).
  ::setenv("VYR_TIME_SCALE", "1", 1);
  cloud({{"state", "renew"}});
  std::string before = slurp(ra_.EnrollCertPath());
  platform_->clearRequests();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ra_.Start());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(platform_->requests("cloud", "/api/v1/devices/registrations").size(), 2u);
  EXPECT_NE(slurp(ra_.EnrollCertPath()), before);
  ra_.Stop();

  // Stop during a back-off wait: the blocked Start returns no error.
  cloud({{"state", "pending"}});
  platform_->clearRequests();
  started = base::fail("not returned");
  std::thread t([&] { started = ra_.Start(); });
  ASSERT_TRUE(eventually([&] { return platform_->requests("cloud", "/api/v1/devices/registrations").size() == 1; }));
  std::this_thread::sleep_for(50ms);
  ra_.Stop();
  t.join();
  EXPECT_TRUE(started) << started.error().message();
  ::setenv("VYR_TIME_SCALE", "0.01", 1);

  // Deleted: "device deleted" then "enrollment not accepted"; no files left.
  cloud({{"state", "deleted"}});
  sub = ra_.GetState().Subscribe();
  auto r = ra_.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enrollment deleted");
  auto states = statesUntil(sub, State::EnrollmentNotAccepted);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "device deleted");
  EXPECT_FALSE(ra_.IsEnroll());
  EXPECT_TRUE(fs::is_empty(root_.dir() / "data/certs"));
  ra_.Stop();
}

// An enrolment answer nested beyond the parser's limit is an error, not a
// walk that ends the process.
TEST(EnrollAnswer, DeepNestingIsRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = EnrollResponse::UnmarshalJSON(R"({"enrollmentId":"a","enrollmentCert":"b","enrollmentPK":"c","x":)" + deep +
                                         "}");
  EXPECT_FALSE(r);
  auto ok = EnrollResponse::UnmarshalJSON(R"({"enrollmentId":"a","enrollmentCert":"b","enrollmentPK":"c","x":[[1]]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, "a");
}

// The registration's further "sparkplugb" entries become backup brokers:
// the first entry's values with the entry's own over them; entries without
// a host or with a port out of range are skipped; at most kMaxBrokers in all.
TEST(RegisterAnswer, FurtherBrokersBecomeBackups) {
  nlohmann::json services = nlohmann::json::array(
      {{{"protocol", "https"}, {"hostName", "files.example"}, {"port", 443}},
       {{"protocol", "sparkplugb"}, {"hostName", "primary.example"}, {"port", 8883},
        {"authData", {{"ca", "CA"}, {"certificate", "CERT"}, {"privateKey", "KEY"}}}},
       {{"protocol", "sparkplugb"}, {"hostName", "backup.example"}, {"port", 8884}},
       {{"protocol", "sparkplugb"}, {"port", 8885}, {"authData", {{"ca", "CA2"}}}},
       {{"protocol", "sparkplugb"}, {"hostName", "bad.example"}, {"port", 70000}}});
  for (int i = 0; i < 10; ++i) services.push_back({{"protocol", "sparkplugb"}, {"hostName", "more.example"}, {"port", 9000 + i}});
  RegisterOut out;
  out.Backups.push_back({"stale.example", 1, {}});
  DecodeRegisterOut({{"data", {{"services", services}}}}, out);
  EXPECT_EQ(out.HostName, "primary.example");
  EXPECT_EQ(out.Port, 8883);
  ASSERT_EQ(out.Backups.size(), kMaxBrokers - 1);
  EXPECT_EQ(out.Backups[0].HostName, "backup.example");
  EXPECT_EQ(out.Backups[0].Port, 8884);
  EXPECT_EQ(out.Backups[0].AuthData.Certificate, "CERT");
  EXPECT_EQ(out.Backups[1].HostName, "primary.example");  // the entry names no host of its own
  EXPECT_EQ(out.Backups[1].Port, 8885);
  EXPECT_EQ(out.Backups[1].AuthData.CA, "CA2");
  EXPECT_EQ(out.Backups[1].AuthData.PrivateKey, "KEY");
  EXPECT_EQ(out.Backups[2].HostName, "more.example");  // the bad port was skipped
  EXPECT_EQ(out.Backups.back().Port, 9004);
}
