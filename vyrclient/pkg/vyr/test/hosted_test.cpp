// The hosted path inside one process: the cloud's answers to registration
// (deleted, retired, held), a stop racing an attempt, and a refused
// login that keeps the stored enrolment.
#include <thread>

#include "vyrclient/internal/util/test/fulldisk.hpp"
#include "vyrclient/internal/jq/jq.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using hostedtest::Json;
using remote::testing::Eventually;
namespace fs = std::filesystem;

// Each test builds and tears down a whole hosted world through the base fixture, at a scale of
// 0.1. Delays kept in the settings shrink with it, so a retry delay of 5 s lasts 0.5 s, while the
// limits handed to Eventually are meant as generous upper bounds.
class HostedService : public hostedtest::Hosted {
 public:
 protected:
  // Only the password varies: the simulated cloud accepts the default and refuses others, which
  // the tests of a failed login use. The project is given by name; the cloud lists "Factory" under
  // the id prj-1.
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
    // A fatal assertion returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a service that
    // is not enrolled.
    ASSERT_TRUE(v.confEnroll(login(), "ZNE"));
    v.updateSetting([](conf::Setting& s) { s.connection.retryDelaySec = 1; });
  }
  // One status for each registration request the simulator has recorded since the last
  // clearRequests(), so the size of the result counts the attempts made.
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
    // Both cases run in one world, so requests recorded for the first would still be there in the
    // second. Without the reset, the wait for a registration would be over before the new service
    // had sent one.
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
      // A deletion also switches the connection off, so nothing is left that would start a new
      // attempt.
      EXPECT_FALSE(v.setting().connection.enable);
      // The retry delay of 1 s is 0.1 s at this scale. Sleeping 300 ms covers about three delays,
      // so a task that was still retrying would have added a second registration by now.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(registerStatuses().size(), 1u);
    } else {
      // Retirement is carried on to the device: the service asks the platform's app service to
      // decommission it. The request comes some time after the status message, hence a wait of its
      // own.
      ASSERT_TRUE(Eventually([&] { 
        for (const auto& r : platform_->requests("app"))
          if (r.path.find("decommission") != std::string::npos) return true;
        return false;
       }, 30s));
      // Unlike a deletion, a retirement leaves the connection switched on in the record.
      EXPECT_TRUE(v.setting().connection.enable);
    }
    // The service is stopped before it goes out of scope, so the next case enrols while no task of
    // this one is still at work on the same root.
    ASSERT_TRUE(v.Stop(base::Context::Background()));
  }
}

// The service goes right after the cloud said "retired": the retirement it
// had begun ends with it instead of running on a freed service.
TEST_F(HostedService, TeardownRightAfterARetirement) {
  platform_->control("POST", "/sim/cloud", {{"hostedMode", "118"}});
  // Held by pointer so that the test picks the moment of destruction, in the middle of the
  // retirement, instead of the end of the scope.
  auto v = std::make_unique<vyr::Vyr>(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(*v));
  v->StartVYR();
  ASSERT_TRUE(Eventually([&] { return v->setting().connectionStatus.message == "Device is already retired(code:118)"; },
                         30s));
  // Stop() is deliberately not called first: the destructor alone has to end the retirement. The
  // reset must follow the message closely, as it is only a test of that if it falls within the
  // retirement's wait.
  v.reset();
  std::this_thread::sleep_for(1s);  // past the retirement's wait (300 ms at this scale)
  for (const auto& r : platform_->requests("app"))
    EXPECT_EQ(r.path.find("decommission"), std::string::npos) << "retired after the service went";
}

// The platform accepts the device record read of the enrolment and never
// answers: the enrolment fails at the read's 10 s limit (scaled).
TEST_F(HostedService, EnrolmentEndsWhenTheDeviceRecordIsNotAnswered) {
  // Bounds the whole test, since the failure it looks for is a call that never returns and so
  // would never reach the time check below.
  seam::testing::Watchdog dog("an enrolment whose device record is not answered", 60s);
  // The delay of 3600000 ms is an hour, far beyond the 30 s allowed below, so the enrolment can
  // only end in time through its own limit on the read.
  platform_->script({{"service", "app"}, {"path", "/api/v1/device/general"}, {"status", 200}, {"delayMs", 3600000}});
  // Lets the held answer go on every way out of the test, including the early return of a failed
  // ASSERT. It is declared before the service, so it is destroyed after it: the answer stays held
  // for as long as the service exists.
  struct Release {
    sim::testing::Platform* p;
    ~Release() { p->releaseHeld(); }
  } release{platform_};
  vyr::Vyr v(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  auto r = v.confEnroll(login(), "ZNE");
  // The scaled limit is about 1 s; the wide bound leaves room for a loaded machine and still tells
  // an ended read from one that waits for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("get system info failed"), std::string::npos) << r.error().message();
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
  // The cloud holds its answer for 10 s from the request's arrival. Returning in under 8 s shows
  // that the stop cut the call short instead of waiting for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  ASSERT_TRUE(v.Stop(base::Context::Background()));
  // The held answer arrives later and makes no connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(10500) - (std::chrono::steady_clock::now() - began));
  // At least 10.5 s have passed since the stop began, so the held answer has fallen due. Taking it
  // up would show as a connected status or as a device certificate on disk; both are checked.
  EXPECT_NE(v.setting().connectionStatus.status, "connected");
  EXPECT_FALSE(fs::exists(certFolder() / "vyr_device.crt"));
}

TEST_F(HostedService, RegistrationHandsProjectAndSerialToJqPrograms) {
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  v.StartVYR();
  // A new program is built on each call, so it sees the values as they are at that moment. A
  // failure to build or run it gives an empty string, which the wait below treats as not there
  // yet.
  auto seen = [] {
    auto vm = jq::VM::New("[env.VYR_PROJECT_ID, env.VYR_PROJECT_NAME, env.VYR_DEVICE_SN]");
    if (!vm) return std::string();
    auto out = (*vm)->Apply("null");
    return out ? *out : std::string();
  };
  // Only the start of the output is awaited, because the project id is known in advance. The name
  // and the serial number are compared with the settings afterwards.
  ASSERT_TRUE(Eventually([&] { return seen().rfind(R"(["prj-1",)", 0) == 0; }, 30s)) << seen();
  auto sn = v.setting().certificates.certificateInfo.serialNumber;
  EXPECT_FALSE(sn.empty());
  // dump() writes compact JSON without spaces, so this compares the program's output text exactly,
  // including the order of the three values.
  EXPECT_EQ(seen(), Json::array({"prj-1", v.setting().connectionStatus.projectName, sn}).dump());
  // The process environment is not written.
  for (const char* name : {"VYR_PROJECT_ID", "VYR_PROJECT_NAME", "VYR_DEVICE_SN"}) EXPECT_EQ(std::getenv(name), nullptr) << name;
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

TEST_F(HostedService, RefusedLoginKeepsTheEnrolment) {
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  // A copy taken before the refused login, so later changes to the service's settings cannot alter
  // what is compared.
  auto before = v.setting().certificates;
  auto r = v.confEnroll(login("wrong"), "ZNE");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("perform login request failed"), std::string::npos);
  auto after = v.setting().certificates;
  EXPECT_EQ(after.caCertID, before.caCertID);
  EXPECT_EQ(after.caPkID, before.caPkID);
  // modeOf() gives 0 for a file that is missing, so this one check proves both that the key is
  // still there and that only its owner can read and write it.
  EXPECT_EQ(hostedtest::modeOf(certFolder() / "enroll.key"), 0600u);
}

// A renewal answer (code 105) whose pair is broken is refused: enroll.crt,
// enroll.key and their ids in the secret store stay, no new file is left,
// and the next registration presents the pair in use again.
TEST_F(HostedService, BrokenRenewalKeepsThePairInUse) {
  struct Case {
    const char* mode;
    const char* why;
  };
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  // Replaces the shorter delay set by enrol(), so that the checks on files and ids have time to
  // run between the refusal and the next attempt.
  v.updateSetting([](conf::Setting& s) { s.connection.retryDelaySec = 5; });  // 0.5 s at this scale
  // One service goes through all four cases against this single baseline, so a pair damaged in one
  // case also fails the cases after it.
  const auto before = v.setting().certificates;
  const std::string crt = hostedtest::slurp(certFolder() / "enroll.crt"), key = hostedtest::slurp(certFolder() / "enroll.key");
  for (const Case& c : {Case{"105-garbage", "the downloaded certificate cannot be read"},
                        Case{"105-nokey", "no new certificate or no new key"},
                        Case{"105-mismatch", "the downloaded certificate and key do not match"},
                        Case{"105-foreign", "does not chain to a trusted CA"}}) {
    SCOPED_TRACE(c.mode);
    // The cloud's list of subjects grows across the cases, so its length now is the index of this
    // case's first registration. With seen at 2, the refused attempt is entry 2, its retry is
    // entry 3, and the wait below needs a length of 4.
    const std::size_t seen = cloudView()["registerSubjects"].size();
    platform_->control("POST", "/sim/cloud", {{"hostedMode", c.mode}});
    v.StartVYR();
    // The message of the previous case may still be set here, but the four reasons differ, so an
    // old one cannot end this wait.
    ASSERT_TRUE(Eventually([&] { return v.setting().connectionStatus.message.find(c.why) != std::string::npos; }, 30s))
        << v.setting().connectionStatus.message;
    EXPECT_NE(v.setting().connectionStatus.message.find("Renewing certificate refused"), std::string::npos);
    EXPECT_EQ(hostedtest::slurp(certFolder() / "enroll.crt"), crt);
    EXPECT_EQ(hostedtest::slurp(certFolder() / "enroll.key"), key);
    EXPECT_EQ(v.setting().certificates.caCertID, before.caCertID);
    EXPECT_EQ(v.setting().certificates.caPkID, before.caPkID);
    for (const auto& e : fs::directory_iterator(certFolder())) EXPECT_FALSE(e.path().string().ends_with(".new")) << e.path();
    // The retry registers with the same pair.
    ASSERT_TRUE(Eventually([&] { return cloudView()["registerSubjects"].size() >= seen + 2; }, 30s));
    auto subjects = cloudView()["registerSubjects"];
    EXPECT_EQ(subjects[seen], subjects[seen + 1]) << subjects;
    // Ends the retries before the next case reads the length of the list and changes the cloud's
    // mode; an attempt in between would shift the indexes.
    v.StopVYR();
  }
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

// The application version sent with the enrolment: "data.version", else the
// top-level "version", cut at its first "-"; the record is asked once more
// after any failure, and an answer 400 without a body is reported as such.
TEST_F(HostedService, AppVersionFallsBackAndIsAskedAgain) {
  const std::string path = "/api/v1/apps/vyrclient";
  // Each rule answers one request and is then used up, so a list of rules is a sequence: a 500
  // followed by a 200 makes the first call fail and the second succeed.
  auto rule = [&](int status, const std::string& body) {
    return Json{{"service", "app"}, {"method", "GET"}, {"path", path}, {"status", status}, {"body", body}, {"times", 1}};
  };
  struct Case {
    const char* name;
    Json rules;
    std::string version;  // or the error text
    bool ok;
    size_t asked;
  };
  const std::vector<Case> cases = {
      {"data.version", Json::array({rule(200, R"({"data":{"version":"4.1.2-7"},"version":"9.9.9"})")}), "4.1.2", true, 1},
      {"top-level version", Json::array({rule(200, R"({"data":{"name":"vyrclient"},"version":"2.1.0-15"})")}), "2.1.0",
       true, 1},
      {"empty data.version", Json::array({rule(200, R"({"data":{"version":""},"version":"3.0.0"})")}), "3.0.0", true, 1},
      {"after a 500", Json::array({rule(500, "busy"), rule(200, R"({"version":"2.1.0-15"})")}), "2.1.0", true, 2},
      {"400 without a body twice", Json::array({rule(400, ""), rule(400, "")}), "code:400, msg:", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->clearScripts();
    // Starts the count of requests afresh, so that "asked" holds for one case: 1 when the first
    // answer is usable, 2 when it had to be asked again.
    platform_->clearRequests();
    platform_->script(c.rules);
    auto v = vyr::AppVersion();
    EXPECT_EQ(v.has_value(), c.ok);
    EXPECT_EQ(v ? *v : v.error().message(), c.version);
    EXPECT_EQ(platform_->requests("app", path).size(), c.asked);
  }

  // The enrolment sends what the fallback found.
  platform_->clearScripts();
  // A failure first, then a record with only the top-level version: the enrolment has to ask
  // again, fall back, and cut "2.1.0-15" to "2.1.0" before it sends the value.
  platform_->script(Json::array({rule(503, ""), rule(200, R"({"version":"2.1.0-15"})")}));
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  EXPECT_EQ(cloudView()["lastEnroll"]["vyrClientVersion"], "2.1.0");
}

// An answer 400 without a body from the registration service is that status,
// not a failed request.
TEST_F(HostedService, RegistrationAnswered400WithoutBody) {
  platform_->script({{"service", "cloud"}, {"method", "POST"}, {"path", "/api/v1/register"}, {"status", 400},
                     {"body", ""}});
  vyr::Vyr v(nullptr);
  ASSERT_NO_FATAL_FAILURE(enrol(v));
  v.StartVYR();
  std::string message;
  // The message that ended the wait is kept and compared, rather than read again, as a later
  // attempt may change the status in between.
  ASSERT_TRUE(Eventually([&] {
    message = v.setting().connectionStatus.message;
    return !message.empty();
  }, 30s));
  EXPECT_EQ(message, "failed, http:{code:400, payload:, err:<nil>}; qov service:{code:0, message:}");
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

// One request through the service's routes.
server::Response call(server::Router& router, const std::string& method, const std::string& target,
                      const std::string& contentType, const std::string& body) {
  server::Request req(method, target);
  // An empty content type means that the header is not sent at all, which the PATCH cases further
  // down make use of.
  if (!contentType.empty()) req.headers.set("Content-Type", contentType);
  req.body = body;
  server::Response res;
  router.dispatch(req, res);
  return res;
}

// A call of a route behind the service's busy flag, once the hold after the
// previous change has passed.
server::Response whenFree(server::Router& router, const std::string& method, const std::string& target,
                          const std::string& contentType, const std::string& body) {
  server::Response r;
  // Up to 100 tries 100 ms apart, about 10 s. Only a busy answer is tried again; any other ends
  // the loop, errors included. If the service stays busy, the last busy answer is returned and the
  // caller's status check reports it.
  for (int i = 0; i < 100; ++i) {
    r = call(router, method, target, contentType, body);
    if (r.body.find("service is busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

// The boundary is fixed to B and must match the "boundary=B" in the callers' content type. Values
// go in unescaped, so they must not contain a boundary line themselves.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields)
    out += "--B\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  return out + "--B--\r\n";
}

TEST_F(HostedService, RegistrationRoute) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  const std::string json = "application/json", multipart = "multipart/form-data; boundary=B";
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string answer;  // the whole body, or a prefix ending in "..."
  };
  const std::vector<Case> cases = {
      {"plain text", "text/plain", "x", 200, R"({"data":"not support content type"})"},
      {"broken JSON", json, "{", 400, R"({"error":{"code":400,"message":"incorrect registration content, err:...)"},
      {"type in capitals", json, R"({"email":"a","password":"b","vyrType":"SaaS"})", 400,
       R"({"error":{"code":400,"message":"invalid input, err:vyrType must be 'saas' or 'on-premise'"}})"},
      {"form without the root CA", multipart,
       form({{"email", "a"}, {"password", "b"}, {"vyrType", "on-premise"}, {"onpremUrl", "h"}, {"verifyServer", "true"}}),
       400, R"({"error":{"code":400,"message":"invalid input, err:rootCaCert is required when verifyServer is true"}})"},
      {"form with a bad boolean", multipart, form({{"verifyServer", "maybe"}}), 400,
       R"({"error":{"code":400,"message":"form data bind data failed, error: strconv.ParseBool: parsing \"maybe\": invalid syntax"}})"},
      {"wrong password", json, R"({"email":"user@example.com","password":"no","vyrType":"saas"})", 400,
       R"({"error":{"code":400,"message":"registration failed, err:perform login request failed, err:code:401...)"},
      {"hosted", json, R"({"email":"user@example.com","password":"secret","vyrType":"saas"})", 200,
       R"({"data":{"token":"hosted-token","projectList":[{"name":"Factory","id":"prj-1"}]}})"},
      {"hosted as a form", multipart, form({{"email", "user@example.com"}, {"password", "secret"}, {"vyrType", "saas"}}),
       200, R"({"data":{"token":"hosted-token","projectList":[{"name":"Factory","id":"prj-1"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(router, "PUT", "/api/v1/vyr/registration", c.type, c.body);
    EXPECT_EQ(r.status, c.status);
    // A trailing "..." is cut off both the length and the text, and only the part before it is
    // compared. It is used where the answer ends in detail that the test does not pin down.
    if (c.answer.ends_with("...")) EXPECT_EQ(r.body.substr(0, c.answer.size() - 3), c.answer.substr(0, c.answer.size() - 3)) << r.body;
    else EXPECT_EQ(r.body, c.answer);
  }
  // The project type goes to the project list.
  call(router, "PUT", "/api/v1/vyr/registration?type=EDGE", json, R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
  // The successful cases above have asked for the project list too, so the last request is the one
  // that belongs to the call with the type.
  auto lists = platform_->requests("cloud", "/api/v1/projects");
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists.back().query.find("type=EDGE"), std::string::npos);
  EXPECT_EQ(v.setting().connectionStatus.vyrType, "saas");
}

TEST_F(HostedService, EnrollmentRoute) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  // The token is fetched by a direct call, so that this test depends on the enrolment route only.
  // The same token serves all the enrolments below, the refused ones included.
  auto token = v.register_(login().request, "ZNE");
  ASSERT_TRUE(token);
  auto enroll = [&](const std::string& body) { return call(router, "PUT", "/api/v1/vyr/enrollment", "application/json", body); };

  // Valid JSON of the wrong shape, an array where an object is expected, is refused like text that
  // cannot be parsed.
  auto r = enroll("[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("incorrect registration content, err:"), std::string::npos) << r.body;
  // A refusal of the cloud is JSON itself: it goes into "data" as it is.
  r = enroll(Json{{"token", token->token}, {"projectID", "prj-404"}, {"projectName", "Nowhere"}}.dump());
  EXPECT_EQ(r.status, 400);
  // With exceptions turned off, text that is not JSON gives a discarded value. The is_object()
  // check then fails with the body shown, instead of an exception ending the test.
  auto j = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["data"]["error"]["message"], "project not found") << r.body;
  // Any other text becomes a JSON string.
  platform_->script({{"service", "app"}, {"path", "/api/v1/device/general"}, {"status", 500}, {"times", 1}});
  r = enroll(Json{{"token", token->token}, {"projectID", "prj-1"}, {"projectName", "Factory"}}.dump());
  EXPECT_EQ(r.status, 400);
  j = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object() && j["data"].is_string()) << r.body;
  EXPECT_EQ(j["data"].get<std::string>().rfind("get system info failed, err:", 0), 0u) << r.body;

  // Drops what the two refused enrolments may have left, so the audit event looked for below can
  // only come from the successful one.
  platform_->clearRequests();
  r = enroll(Json{{"token", token->token}, {"projectID", "prj-1"}, {"projectName", "Factory"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  j = Json::parse(r.body);
  EXPECT_EQ(j["data"]["connectionStatus"]["projectName"], "Factory");
  EXPECT_FALSE(j["data"]["certificates"]["caCertID"].get<std::string>().empty());
  EXPECT_FALSE(v.setting().connection.enable);  // enrolment alone switches nothing on
  bool cu01 = false;
  for (const auto& a : platform_->requests("audit", "/audits")) cu01 = cu01 || a.body.find("CU01") != std::string::npos;
  EXPECT_TRUE(cu01);
  // Enrolled: refused before any cloud call.
  const int enrolls = cloudView()["enrolls"].get<int>();
  r = enroll(Json{{"token", token->token}, {"projectID", "prj-1"}, {"projectName", "Factory"}}.dump());
  // The count of enrolments at the cloud, taken just before, must not have moved: the refusal is
  // the service's own answer.
  EXPECT_EQ(r.body, R"({"error":{"code":400,"message":"device already enrolled"}})");
  EXPECT_EQ(cloudView()["enrolls"].get<int>(), enrolls);
}

TEST_F(HostedService, AFullDeviceKeepsTheServiceRecordAndAnswers507) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  const std::string json = "application/json";
  // Writes a first record with values that can be recognised later, as the failed change has to
  // leave exactly these behind.
  auto r = whenFree(router, "PATCH", "/api/v1/vyr", json, R"({"connection":{"retryDelaySec":7,"qovTarget":"stage"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = certFolder() / "vyr.json";
  const std::string before = hostedtest::slurp(file);
  ASSERT_NE(before.find("\"stage\""), std::string::npos) << before;
  {
    // The limit lets a file of the present size plus 64 bytes through, while the new record
    // carries 4000 extra characters. A record of 1000 bytes, for example, gives a limit of 1064
    // against some 5000 needed. The block ends the limit before the results are checked.
    util::testing::FullDisk full(before.size() + 64);  // the new record is larger
    r = whenFree(router, "PATCH", "/api/v1/vyr", json,
             R"({"connection":{"retryDelaySec":9,"qovTarget":")" + std::string(4000, 'q') + "\"}}");
  }
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_NE(r.body.find("file too large"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(file.string()), std::string::npos) << r.body;
  // The file must be the same byte for byte, so a write that broke off halfway may not have
  // touched the old record. The settings in memory must keep the old values as well, or they would
  // differ from the file.
  EXPECT_EQ(hostedtest::slurp(file), before);
  EXPECT_EQ(v.setting().connection.retryDelaySec, 7);
  EXPECT_EQ(v.setting().connection.qovTarget, "stage");
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

TEST_F(HostedService, NumbersTheSettingsCannotHoldAreRefused) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  const std::string json = "application/json";
  // A known value to start from: if a refused number were cut to fit and stored, the check after
  // each case would see something other than 7.
  v.updateSetting([](conf::Setting& s) { s.connection.retryDelaySec = 7; });
  struct Case {
    const char *method, *type;
    std::string body;
  };
  // The values lie past different edges: -2147483649 is one below the 32-bit minimum, 4294967296
  // would wrap to 0 in 32 bits, 18446744073709551615 would turn into -1 when read as signed, and
  // the longest one does not fit 64 bits at all. JSON and form bodies are both tried, since a form
  // carries its numbers as text.
  const std::vector<Case> cases{
      {"PATCH", "", R"({"connection":{"retryDelaySec":99999999999}})"},
      {"PATCH", "", R"({"connection":{"retryDelaySec":-2147483649}})"},
      {"PATCH", "", R"({"connection":{"retryDelaySec":18446744073709551615}})"},
      {"POST", "application/json", R"({"retryDelaySec":99999999999})"},
      {"POST", "application/json", R"({"retryDelaySec":4294967296})"},
      {"POST", "multipart/form-data; boundary=B", form({{"retryDelaySec", "99999999999"}})},
      {"POST", "multipart/form-data; boundary=B", form({{"retryDelaySec", "99999999999999999999999"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = whenFree(router, c.method, "/api/v1/vyr", c.type, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("out of range"), std::string::npos) << r.body;
    EXPECT_EQ(v.setting().connection.retryDelaySec, 7);
  }
  // The largest value held is taken.
  auto r = whenFree(router, "PATCH", "/api/v1/vyr", json, R"({"connection":{"retryDelaySec":2147483647}})");
  // 2147483647 is 2^31 - 1, the top of a signed 32-bit integer, so the refusals above start right
  // after it and not earlier.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(v.setting().connection.retryDelaySec, 2147483647);
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

// Needs no hosted world, as it only checks the fields of a request; hence a plain TEST without the
// fixture.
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
  // Each request breaks one rule and keeps the others, so the message names the rule under test.
  // 513 characters is the first length over the limit of 512, and the last case, with an empty
  // text, is the one that must be accepted.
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
