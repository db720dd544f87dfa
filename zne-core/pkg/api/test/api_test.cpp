/*
 * Pins how the api helpers turn an HTTP answer, or the lack of one, into a status, a body and an
 * error text. The fixture sets up a temporary root and a simulated platform; a test scripts an
 * answer or stores a value there, makes the call, and then reads back the requests the platform
 * recorded. Origins and time limits are steered through environment variables, so a setenv has to
 * come before the call it is meant to affect. The text helpers at the top need no platform and run
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "sim/badpeer/badpeer.hpp"
#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(ApiText, GetErrorMessageAndPathJoin) {
  const std::string wrapped = R"({"error":{"code":400,"message":"invalid input, err: name too long"}})";
  const std::string plain = R"({"error":{"message":"no such tag"}})";
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {400, wrapped, "name too long"},
      {400, plain, "no such tag"},
      {404, plain, plain},
      {400, "not json", "not json"},
      {400, R"({"error":"flat"})", R"({"error":"flat"})"},
      {400, R"({"error":{"message":"invalid input, err:"}})", "invalid input, err:"},
  };
  // Only status 400 unwraps the JSON: "invalid input, err: name too long" is cut to "name too
  // long", and a message without that marker is kept whole. The same body under 404 comes back
  // verbatim, as does a 400 body that is not JSON or whose "error" is not an object. A message
  // that ends right at "err:" has nothing to cut to and stays as it is.
  for (const auto& c : cases) EXPECT_EQ(api::GetErrorMessage(c.status, c.body), c.want) << c.status << " " << c.body;

  EXPECT_EQ(api::PathJoin({"http://h/api/v1", "/apps/x"}), "http://h/api/v1/apps/x");
  EXPECT_EQ(api::PathJoin({"http://h/api/v1", "apps/x"}), "http://h/api/v1/apps/x");
  // These results fit a separator chosen once, from the second part, and then used between all
  // parts: "b" has no leading slash, so "/" goes everywhere and gives "a/b//c", while "/b" has
  // one, so nothing is inserted and "c" sticks to it as "a/bc".
  EXPECT_EQ(api::PathJoin({"a", "b", "/c"}), "a/b//c");
  EXPECT_EQ(api::PathJoin({"a", "/b", "c"}), "a/bc");
  EXPECT_EQ(api::PathJoin({"only/"}), "only/");
  // Compared as text, not as JSON, so the blank after the first colon is part of what is pinned.
  EXPECT_EQ(api::AuthRequestBody("core"), R"({"name": "core","source":"preinstall"})");
}

TEST(ApiText, OriginsFollowTheSeam) {
  // An override left in the environment would replace these default addresses.
  unsetenv("VYR_ORIGINS");
  auto t = api::Origins();
  EXPECT_EQ(t.at("originCore"), "http://127.0.0.1:8082/api/v1");
  EXPECT_EQ(t.at("originApp"), "http://127.0.0.1:59000/api/v1");
  EXPECT_EQ(t.at("originInternal"), "http://127.0.0.1:8082/api");
  EXPECT_EQ(t.at("SioApp"), "http://127.0.0.1:8890");
  // An unknown name gives an empty base instead of throwing; Request then has to report the
  // failure itself, as the transport test below checks with the same name.
  EXPECT_EQ(api::OriginBase("originNone"), "");
}

// Runs each test against its own temporary root and platform. The root is declared first, so it
// exists before the platform is built and outlives it on teardown. The app service is told not to
// insist on a token, since the tests send it made-up ones and even an empty one.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { platform.requireToken("app", false); }
  // Unscaled time: the tests that need short limits scale them themselves.
  seam::testing::TempRoot root{1.0};
  sim::testing::Platform platform;
};

TEST_F(Api, RequestTurnsAnswersIntoTheTriple) {
  const std::string wrapped = R"({"error":{"code":400,"message":"invalid input, err: bad name"}})";
  struct Case {
    int status;
    std::string body, err;
  } cases[] = {
      {400, wrapped, "bad name"},
      {404, wrapped, wrapped},
      {400, "oops", "oops"},
      {500, "", "answer 500 with an empty body"},
      {201, R"({"data":1})", ""},
      {204, "", ""},
  };
  for (const auto& c : cases) {
    // The scripts here have no "times" limit, so the previous case's answer is removed before the
    // next one is added.
    platform.clearScripts();
    platform.script({{"service", "app"}, {"status", c.status}, {"body", c.body}});
    auto r = api::Request(std::nullopt, api::OriginApp, "t", "PUT", "tags/x", "{}");
    EXPECT_EQ(r.status, c.status);
    // The raw body survives a failure: for the first case it is still the whole JSON while the
    // error text is just "bad name". A 204 carries no body by definition.
    EXPECT_EQ(r.body, c.status == 204 ? "" : c.body);
    EXPECT_EQ(bool(r), c.status / 100 == 2) << c.status;
    // A failure with an empty body still gets a text, here "answer 500 with an empty body", so a
    // caller that logs errText has something to show; a 2xx answer leaves it empty.
    EXPECT_EQ(r.errText(), c.err) << c.status;
  }
}

TEST_F(Api, RequestSendsBearerAndJoinsPaths) {
  platform.put("app", "/api/v1/device/general", Json{{"hostName", "gw"}});
  // The two calls differ in context, leading slash and query, yet must arrive at the same path.
  auto a = api::Request(std::nullopt, api::OriginApp, "", "GET", "device/general", "");
  auto b = api::Request(base::Context(), api::OriginApp, "tok", "GET", "/device/general?x=1", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":{"hostName":"gw"}})");
  EXPECT_TRUE(b);
  auto info = api::SystemGetinfo(std::nullopt, "tok2");
  EXPECT_EQ(info.body, a.body);
  // The return value is ignored on purpose: what counts is the request recorded by the core
  // service, checked at the end.
  api::FimRebase(std::nullopt, api::OriginCore, "core-tok");

  auto seen = platform.requests("app");
  // ASSERT rather than EXPECT, because the lines below index the list and would read past its end
  // if a request were absent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/v1/device/general");
  // "Bearer " goes out; the server drops the trailing blank of a header value.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].path, "/api/v1/device/general");
  EXPECT_EQ(seen[1].query, "x=1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok2");
  auto fim = platform.requests("core");
  ASSERT_EQ(fim.size(), 1u);
  EXPECT_EQ(fim[0].method, "PUT");
  EXPECT_EQ(fim[0].path, "/api/v1/system/fim");
  EXPECT_EQ(fim[0].query, "action=rebase");
  EXPECT_EQ(fim[0].header("authorization"), "Bearer core-tok");
}

// When no HTTP answer arrives, the status is 400 and the body is empty. A caller can therefore
// tell this from a service's own 400 only by the body and the error text, not by the status.
TEST_F(Api, TransportFailuresAre400WithoutAnAnswer) {
  auto unknown = api::Request(std::nullopt, "originNone", "t", "GET", "device/general", "");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "");
  EXPECT_FALSE(unknown.errText().empty());
  auto badMethod = api::Request(std::nullopt, api::OriginApp, "t", "GE T", "x", "");
  EXPECT_EQ(badMethod.status, 400);
  // Both calls fail before anything is sent: the first has no address, and the blank in "GE T" is
  // not allowed in an HTTP method.
  EXPECT_TRUE(platform.requests().empty());

  // The variable holds "from=to": traffic meant for the app origin on port 59000 goes to a port
  // picked as free, where the connection is refused.
  setenv("VYR_ORIGINS", ("http://127.0.0.1:59000=http://127.0.0.1:" + std::to_string(seam::testing::freePort())).c_str(), 1);
  auto refused = api::Request(std::nullopt, api::OriginApp, "t", "GET", "x", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.errText().empty());
}

TEST_F(Api, TheCallersDeadlineWins) {
  // The delay of 20 s is longer than every limit and every upper bound in this test, so a call
  // that returns in time was ended by a deadline and not by the answer.
  platform.script({{"service", "app"}, {"delayMs", 20000}, {"status", 200}});
  setenv("VYR_TIME_SCALE", "0.03", 1);  // Request's own 60 s become 1.8 s
  auto start = std::chrono::steady_clock::now();
  auto own = api::Request(std::nullopt, api::OriginApp, "t", "GET", "slow", "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.body, "");
  EXPECT_NE(own.errText().find("context deadline exceeded"), std::string::npos) << own.errText();
  // The limit is 60 s x 0.03 = 1.8 s; 100 ms of slack is left for timer rounding. The lower bound
  // shows that the call really waited for it.
  EXPECT_GE(took, 1700ms);
  EXPECT_LT(took, 10s);

  // The caller's shorter deadline ends the call; Request adds none of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  start = std::chrono::steady_clock::now();
  auto r = api::Request(ctx, api::OriginApp, "t", "GET", "slow", "");
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.errText().find("context deadline exceeded"), std::string::npos) << r.errText();
  // This bound lies below the 1.8 s of Request's own limit, so that limit cannot be what ended the
  // call.
  EXPECT_LT(took, 1200ms);
}

// A platform that misbehaves on the wire: every call ends (also under a
// context without deadline), says why, and holds at most the answer bound.
TEST_F(Api, MisbehavingAnswersEndWithAReason) {
  using Peer = sim::testing::BadPeer;
  // Set up before the first call. The six cases may take 15 s each, 90 s together, so 120 s leaves
  // room for a slow machine.
  seam::testing::Watchdog dog("calls to a misbehaving platform", 120s);
  Peer peer;
  // Bounded by the peer too, so that a client without a limit ends as well.
  peer.on("/api/v1/huge", {.kind = Peer::Kind::Huge, .bytes = 256u << 20});
  peer.on("/api/v1/endless", {.kind = Peer::Kind::Endless, .bytes = 256u << 20});
  peer.on("/api/v1/silent", {.kind = Peer::Kind::Silent});
  peer.on("/api/v1/redirect", {.kind = Peer::Kind::Redirect});
  peer.on("/api/v1/garbage", {.kind = Peer::Kind::Garbage});
  peer.on("/api/v1/close", {.kind = Peer::Kind::Close});
  setenv("VYR_ORIGINS", ("http://127.0.0.1:59000=" + peer.origin()).c_str(), 1);
  setenv("VYR_TIME_SCALE", "0.03", 1);  // the 60 s limits become 1.8 s
  // Three kinds of status come out: an answer over the size bound is reported as 500, a broken or
  // absent answer as 400, and a redirect keeps its own 302.
  struct Case {
    const char* path;
    int status;
    const char* err;
  } cases[] = {
      {"huge", 500, "answer larger than 4 MiB"},
      {"endless", 500, "answer larger than 4 MiB"},
      {"silent", 400, "Timeout was reached"},
      {"redirect", 302, "answer 302 with an empty body (redirects are not followed)"},
      {"garbage", 400, "Get \"http"},
      {"close", 400, "Empty reply from server"},
  };
  // Reset after the peer is set up and before the baseline is read, so the growth measured below
  // belongs to the six calls.
  sim::testing::resetPeakRss();
  const auto before = sim::testing::peakRssKiB();
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // A context is passed, although without a deadline, and the silent case then ends with
    // "Timeout was reached"; the test above passes none and gets "context deadline exceeded".
    auto r = api::Request(base::Context(), api::OriginApp, "t", "GET", c.path, "");
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.errText();
    EXPECT_EQ(r.body, "") << c.path;
    EXPECT_NE(r.errText().find(c.err), std::string::npos) << c.path << ": " << r.errText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.path;
    // Exactly one request per path shows that failures are not retried.
    EXPECT_EQ(peer.requests(std::string("/api/v1/") + c.path), 1) << c.path;
  }
  // Nothing near the 256 MiB offered was held.
  EXPECT_LT(sim::testing::peakRssKiB() - before, 64u * 1024) << "KiB over the peak before";
  // Two answers of 256 MiB are on offer, 512 MiB in all. The peer may send somewhat more than the
  // client accepts, because socket buffers fill before it notices the close, hence 64 MiB and not
  // twice the bound.
  EXPECT_LT(peer.bodyBytesSent(), 64u << 20);

  // Within the bound an answer is whole.
  std::string big(api::kMaxAnswerBytes, 'x');
  // The body is exactly kMaxAnswerBytes long, so the bound is inclusive: only a larger answer is
  // refused.
  peer.on("/api/v1/big", {.kind = Peer::Kind::Answer, .status = 200, .body = big});
  auto r = api::Request(std::nullopt, api::OriginApp, "t", "GET", "big", "");
  EXPECT_EQ(r.status, 200) << r.errText();
  EXPECT_EQ(r.body.size(), big.size());
}

TEST_F(Api, UnixHttpAndCoreToken) {
  base::Context bg;
  std::string sock = seam::path(api::ServicesSock);
  auto ok = api::UnixHttp(bg, sock, "POST", "/services/auth", api::AuthRequestBody("app1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok);
  auto bad = api::UnixHttp(bg, sock, "POST", "/services/auth", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.errText().find("expected"), std::string::npos);
  auto missing = api::UnixHttp(bg, seam::path("/run/zne/none.sock"), "GET", "/x", "");
  // A socket that cannot be reached gives 500 here, whereas Request reports its transport failures
  // as 400.
  EXPECT_EQ(missing.status, 500);
  EXPECT_FALSE(missing.errText().empty());
  // Its own time limit of 10 s (scaled to 300 ms) ends a call that gets no answer.
  setenv("VYR_TIME_SCALE", "0.03", 1);
  // The script is tied to "/hang", so the token calls further down are not caught by it.
  platform.script({{"service", "auth"}, {"path", "/hang"}, {"delayMs", 20000}, {"status", 200}});
  auto start = std::chrono::steady_clock::now();
  auto hung = api::UnixHttp(bg, sock, "GET", "/hang", "");
  EXPECT_EQ(hung.status, 500);
  EXPECT_EQ(hung.body, "");
  // 10 s x 0.03 = 300 ms, less 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::string core = api::GetCoreTokenV2();
  EXPECT_FALSE(core.empty());
  EXPECT_EQ(core, platform.token("core"));
  auto sent = platform.requests("auth", "/services/auth").back();
  EXPECT_EQ(sent.body, R"({"name": "core","source":"preinstall"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  // Each script is used up by one call. Only a 200 that holds a token counts: a 201 with a token
  // and a 200 without one both give "", so callers have to check for the empty string.
  platform.script({{"service", "auth"}, {"status", 201}, {"body", R"({"data":{"token":"x"}})"}, {"times", 1}});
  EXPECT_EQ(api::GetCoreTokenV2(), "");
  platform.script({{"service", "auth"}, {"status", 200}, {"body", R"({"data":{}})"}, {"times", 1}});
  EXPECT_EQ(api::GetCoreTokenV2(), "");
  // Comes last because the platform answers nothing from here on; an unreachable service also
  // gives "" rather than an exception.
  platform.stop();
  EXPECT_EQ(api::GetCoreTokenV2(), "");
}

}  // namespace
