// The plug-in "apiV1" against the application API of the platform stand-in.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"

#include "sim/badpeer/badpeer.hpp"
#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/apiv1/apiv1.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

// Registered during static initialization, so it is in place before main runs the tests.
// GoogleTest takes ownership of the environment and deletes it.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.04));
using Env = plugintest::PlatformEnv;

// Gives each test a fresh environment and a new plug-in built through New, with the real built-in
// blacklist. Tests send commands through the handler and then read from the platform which
// requests arrived.
class ApiV1 : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::fresh();
    // New returns the base type; the cast gives access to DoZentrelAPIv1. The null worker is
    // enough because the plug-in only stores it.
    plugin = std::dynamic_pointer_cast<apiv1::Plugin>(apiv1::New(base::Context(), nullptr));
    ASSERT_TRUE(plugin);
  }
  static sim::testing::Platform& p() { return *Env::platform; }
  // Goes through GetCommandHandler rather than calling the method, so the mapping from command
  // name to handler is tested too.
  remote::CommandResult api(const nlohmann::json& payload) {
    return plugin->GetCommandHandler("zentrel-api-v1")("aws-1", "zentrel-api-v1", payload.dump());
  }
  std::shared_ptr<apiv1::Plugin> plugin;
};

// Spells the expected text out separately, since fieldError sits in an unnamed namespace and
// should be checked against an independent wording.
std::string fieldText(const char* f, const char* tag) {
  return std::string("Key: 'APIv1Entry.") + f + "' Error:Field validation for '" + f + "' failed on the '" + tag +
         "' tag";
}

// Runs the validator alone for exact texts, then sends broken payloads through the command as
// well, to see that they end as a 400 with a reason.
TEST_F(ApiV1, PayloadValidation) {
  struct Case {
    std::string payload;
    std::string want;  // "" passes
  };
  // "get" fails because methods are compared exactly, and {} must report both fields, Path first,
  // joined by a line break.
  const Case cases[] = {
      {R"({"path":"/tags","method":"GET"})", ""},
      {R"({"path":"/tags","method":"GET","headers":[]})", ""},
      {R"({"path":"/tags","method":"GET","headers":[{"X-A":"1"}]})", ""},
      {R"({"path":"/tags","method":"get"})", fieldText("Method", "oneof")},
      {R"({"method":"GET"})", fieldText("Path", "required")},
      {R"({})", fieldText("Path", "required") + "\n" + fieldText("Method", "required")},
      {R"({"path":"/tags","method":"GET","headers":[{"":"1"}]})", "invalid headers input"},
      {R"({"path":"/tags","method":"GET","headers":[{"X-A":""}]})", "invalid headers input"},
  };
  for (const auto& c : cases) {
    apiv1::APIv1Entry e;
    auto s = apiv1::APIV1Validator(c.payload, e);
    EXPECT_EQ(base::errorText(s), c.want) << c.payload;
  }
  // These are a syntax error, a wrong type for path, a non-string header value and a top-level
  // array. Only failure is checked, as part of the wording comes from the JSON library.
  for (const char* bad : {"not json", R"({"path":5,"method":"GET"})", R"({"path":"/x","method":"GET","headers":[{"a":1}]})",
                          "[1]"}) {
    apiv1::APIv1Entry e;
    EXPECT_FALSE(apiv1::APIV1Validator(bad, e)) << bad;
    auto r = plugin->DoZentrelAPIv1("aws-1", "zentrel-api-v1", bad);
    EXPECT_EQ(r.code, 400);
    EXPECT_FALSE(r.response.empty());
  }
  // None of the refused payloads may have caused a platform call.
  EXPECT_TRUE(p().requests("app").empty());
}

// Covers spellings of a listed path (case, missing or doubled "/", query, escapes, dot segments)
// next to neighbours that must pass, such as "/authx".
TEST_F(ApiV1, Blacklist) {
  struct Case {
    const char* path;
    const char* method;
    bool allowed;
  };
  // The "/azure-iotedge" rows show the method rule: POST is refused there and below, GET passes.
  const Case cases[] = {
      {"/auth", "GET", false},
      {"/auth", "DELETE", false},
      {"/auth/x", "GET", false},
      {"/AUTH", "GET", false},
      {"/Auth/Users", "PUT", false},
      {"auth", "GET", false},
      {"/auth/", "GET", false},
      {"//auth", "GET", false},
      {"/auth?x=1", "GET", false},
      {"/%61uth", "GET", false},
      {"/tags/../auth", "GET", false},
      {"/tags/./x", "GET", false},
      {"/tags%2f..%2fauth", "GET", false},
      {"/tags%5cx", "GET", false},
      {"/tags/%2e%2e/auth", "GET", false},
      {"/authx", "GET", true},
      {"/tags", "GET", true},
      {"/azure-iotedge", "GET", true},
      {"/azure-iotedge", "POST", false},
      {"/azure-iotedge/modules/abc", "POST", false},
      {"/azure-iotedge/modules/abc/def", "POST", false},
      {"/azure-iotedge/modules/abc", "GET", true},
      {"/device/route", "PATCH", false},
      {"/device/general", "GET", true},
  };
  for (const auto& c : cases) {
    auto r = api({{"path", c.path}, {"method", c.method}});
    if (c.allowed) {
      // Only the refusal text is ruled out. The code is left open, because the platform may have
      // nothing at that path and answer with an error.
      EXPECT_NE(r.response, "request is not allowed") << c.path << " " << c.method;
    } else {
      EXPECT_EQ(r.code, 400) << c.path << " " << c.method;
      EXPECT_EQ(r.response, "request is not allowed") << c.path << " " << c.method;
    }
  }
  // Only the allowed requests reached the platform, with their checked paths.
  std::vector<std::string> paths;
  for (const auto& rec : p().requests("app")) paths.push_back(rec.method + " " + rec.path);
  // The order is that of the allowed rows above, and one extra entry would mean that a refused row
  // got through.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/v1/authx", "GET /api/v1/tags", "GET /api/v1/azure-iotedge",
                                             "GET /api/v1/azure-iotedge/modules/abc", "GET /api/v1/device/general"}));
}

// The HTTP client cuts a URL at "#" (a fragment) and at NUL: the path that
// is checked must be the one sent, so these are refused in any form.
TEST_F(ApiV1, FragmentsNulAndControlBytesAreRefused) {
  using namespace std::string_literals;
  // The s suffix builds std::string with its full length; a plain literal would end at the "\0"
  // and test just "/auth".
  const std::string cases[] = {
      "/auth#", "/devicedb#x", "/azure-iotedge#", "/tags/monitor/enable#", "/taghub/disable#", "/device/route#",
      "/auth\0"s, "/taghub/enable\0"s, "/tags#/x", "/tags?x=1#f", "/auth\tx", "/auth\x7f", "/auth\r\nX: y",
      "/auth%23", "/auth%00", "/taghub/enable%00", "/tags/x%01", "/tags/x%1F", "/tags/x%7f", "/tags?x=%00",
      "/tags?x=%23",
  };
  for (const auto& path : cases) {
    // Refused whatever the blacklist says (several name allowed paths).
    auto r = api({{"path", path}, {"method", "POST"}});
    EXPECT_EQ(r.code, 400) << path;
    EXPECT_EQ(r.response, "request is not allowed") << path;
  }
  EXPECT_TRUE(p().requests("app").empty());
  // Printable escapes and queries still pass.
  EXPECT_EQ(api({{"path", "/tags/a%20b?x=%2F"}, {"method", "GET"}}).code, 404);
  // Exactly one request in total: the one just sent, none from the refused cases.
  EXPECT_EQ(p().requests("app").size(), 1u);
}

// A platform that misbehaves on the wire: every answer ends, says why (a
// redirect, a closed connection: not an empty text), and nothing near a huge
// answer is held.
TEST_F(ApiV1, MisbehavingPlatformAnswersSayWhy) {
  using Peer = sim::testing::BadPeer;
  // A call that never ends would hang the test, so the watchdog bounds the whole run.
  seam::testing::Watchdog dog("pass-through calls to a misbehaving platform", 120s);
  Peer peer;
  // The bodies are set to 1 GiB here and 256 MiB below, both far above the 4 MiB limit, so the
  // call has to be cut off while reading.
  peer.on("/api/v1/huge", {.kind = Peer::Kind::Huge, .bytes = 1ull << 30});
  peer.on("/api/v1/endless", {.kind = Peer::Kind::Endless, .bytes = 256u << 20});
  peer.on("/api/v1/silent", {.kind = Peer::Kind::Silent});
  peer.on("/api/v1/redirect", {.kind = Peer::Kind::Redirect});
  peer.on("/api/v1/garbage", {.kind = Peer::Kind::Garbage});
  peer.on("/api/v1/close", {.kind = Peer::Kind::Close});
  const auto routed = peer.route("http://127.0.0.1:59000");
  struct Case {
    const char* path;
    int code;
    const char* says;
  } cases[] = {
      {"/huge", 500, "answer larger than 4 MiB"},
      {"/endless", 500, "answer larger than 4 MiB"},
      {"/silent", 400, "Timeout was reached"},  // the stall limit, 60 s scaled
      {"/redirect", 302, "answer 302 with an empty body (redirects are not followed)"},
      {"/garbage", 400, "http://127.0.0.1"},
      {"/close", 400, "Empty reply from server"},
  };
  // The peak is reset first so that memory used by earlier tests does not hide growth caused here.
  sim::testing::resetPeakRss();
  const auto before = sim::testing::peakRssKiB();
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = api({{"path", c.path}, {"method", "GET"}});
    EXPECT_EQ(r.code, c.code) << c.path << ": " << r.response;
    // err is a Status and tests true on success, so false means the failure was reported along
    // with its text.
    EXPECT_FALSE(r.err) << c.path;
    EXPECT_NE(r.response.find(c.says), std::string::npos) << c.path << ": " << r.response;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.path;
  }
  // 64 * 1024 KiB is 64 MiB; holding either of the two large answers whole would exceed it.
  EXPECT_LT(sim::testing::peakRssKiB() - before, 64u * 1024) << "KiB over the peak before";
}

// The plug-in's stop ends its calls in flight: a reboot request and a
// pass-through call that the platform never answers.
TEST_F(ApiV1, StopEndsPendingCalls) {
  seam::testing::Watchdog dog("the plug-in's stop during silent platform calls", 120s);
  // 3600000 ms is one hour, so within this test neither request is answered by itself and only the
  // stop can end it.
  p().script({{"service", "app"}, {"path", "/api/v1/system/reboot"}, {"status", 200}, {"delayMs", 3600000}});
  p().script({{"service", "app"}, {"path", "/api/v1/tags/slow"}, {"status", 200}, {"delayMs", 3600000}});
  // A destructor also runs when a failed ASSERT returns from the test early.
  struct Release {
    ~Release() { p().releaseHeld(); }
  } release;
  ASSERT_EQ(plugin->GetCommandHandler("system-reboot")("aws-1", "system-reboot", "").code, 200);
  // The pass-through call blocks until it is answered or cancelled, so it needs a thread of its
  // own while the test stops the plug-in.
  auto pending = std::async(std::launch::async, [this] { return api({{"path", "/tags/slow"}, {"method", "GET"}}); });
  // Waits up to 3000 * 10 ms = 30 s until both requests have reached the platform. Stopping
  // earlier could end the countdown before its request, and the test would not cover calls in
  // flight.
  for (int i = 0; i < 3000 && (p().requests("app", "/api/v1/system/reboot").empty() ||
                               p().requests("app", "/api/v1/tags/slow").empty());
       ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p().requests("app", "/api/v1/system/reboot").size(), 1u);
  ASSERT_EQ(p().requests("app", "/api/v1/tags/slow").size(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  EXPECT_TRUE(plugin->Stop(ctx));
  plugin.reset();  // joins the reboot task
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  // Covers Stop, the plug-in's destruction and the end of the pending call together.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.code, 400);
  // The text shows that the call was ended by the cancelled context and not by a time limit.
  EXPECT_NE(r.response.find("context canceled"), std::string::npos) << r.response;
}

// Follows path, token and body to the platform and the platform's answer back, for successes and
// errors.
TEST_F(ApiV1, ForwardsTheCheckedPathWithItsBody) {
  p().put("app", "/api/v1/tags/x", {{"v", 1}});
  // "tags//x/" lacks the leading "/" and has an empty and a trailing piece; it must arrive as
  // /api/v1/tags/x.
  auto r = api({{"path", "tags//x/"}, {"method", "GET"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.response, R"({"data":{"v":1}})");
  EXPECT_TRUE(r.err);

  ASSERT_EQ(api({{"path", "/tags/y"}, {"method", "PUT"}, {"requestBody", {{"a", 1}}}}).code, 200);
  // A body given as a string must arrive as its content; sending the JSON string itself would add
  // quotes and backslashes.
  ASSERT_EQ(api({{"path", "/tags/z"}, {"method", "PUT"}, {"requestBody", "{\"b\":2}"}}).code, 200);
  ASSERT_EQ(api({{"path", "/tags/w"}, {"method", "DELETE"}}).code, 404);
  auto seen = p().requests("app");
  ASSERT_EQ(seen.size(), 4u);
  // Indexes follow the order of the four calls above, which run one after another.
  EXPECT_EQ(seen[0].path, "/api/v1/tags/x");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[2].body, R"({"b":2})");
  EXPECT_EQ(seen[3].body, "");

  // A platform error comes back with its status and body.
  r = api({{"path", "/tags/none"}, {"method", "GET"}});
  EXPECT_EQ(r.code, 404);
  EXPECT_FALSE(r.err);
  EXPECT_NE(r.response.find("resource not found"), std::string::npos);
}

// The 401 is scripted for one time only, so the repeated request finds the stored value. Two
// recorded requests prove one refusal and one repeat.
TEST_F(ApiV1, RefusedTokenIsRenewedOnce) {
  p().put("app", "/api/v1/tags/x", 1);
  p().script({{"service", "app"}, {"path", "/api/v1/tags/x"}, {"status", 401}, {"body", "no"}, {"times", 1}});
  auto r = api({{"path", "/tags/x"}, {"method", "GET"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(p().requests("app", "/api/v1/tags/x").size(), 2u);
}

// Checks both halves of the command: the reply comes before any platform request, and the request
// follows after the countdown.
TEST_F(ApiV1, RebootIsAnsweredAtOnceAndRequestedLater) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = plugin->GetCommandHandler("system-reboot")("aws-1", "system-reboot", "ignored");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.response, "rebooting");
  EXPECT_TRUE(r.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // Read right after the reply; a request here would mean that the countdown was skipped.
  EXPECT_TRUE(p().requests("app", "/api/v1/system/reboot").empty());
  std::vector<sim::testing::Recorded> seen;
  // The stand-in records a request before it records the answer's status.
  for (int i = 0; i < 300 && (seen.empty() || seen[0].status == 0); ++i) {
    std::this_thread::sleep_for(10ms);
    seen = p().requests("app", "/api/v1/system/reboot");
  }
  ASSERT_EQ(seen.size(), 1u);
  // A lower bound on the elapsed time, proving that the request did not go out at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"now":true})");
  EXPECT_EQ(seen[0].status, 200);
}

// The second Stop gets a context that is already cancelled and must report it, although the first
// one has stopped everything.
TEST_F(ApiV1, PluginOperations) {
  EXPECT_EQ(plugin->GetName(), "apiV1");
  EXPECT_TRUE(plugin->GetMonitor().empty());
  EXPECT_TRUE(plugin->Stop(base::Context()));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(base::errorText(plugin->Stop(ctx)), "stop timeout");
  // An unknown command yields an empty handler, which tests as false.
  EXPECT_FALSE(plugin->GetCommandHandler("twin-clear"));
  auto conf = apiv1::ParseConf(apiv1::kDefaultConf);
  ASSERT_TRUE(conf);
  // A fixed number, so an entry lost from the built-in text or skipped in parsing is noticed.
  EXPECT_EQ(conf->blackList.size(), 11u);
}

}  // namespace
