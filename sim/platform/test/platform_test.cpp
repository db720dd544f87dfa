#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
  // 0 means that no HTTP answer came back; body then holds the error text as a JSON string.
  int status = 0;
  Json body;
};

Answer call(std::string_view method, const std::string& url, const std::string& body = {},
            httpc::HeaderList headers = {}, const std::string& socket = {}) {
  httpc::Options o;
  o.unixSocket = socket;
  o.timeout = 10s;
  auto r = httpc::request(method, url, headers, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

// The body goes out as the exact text given. The socket path, not the host name in the URL,
// decides where the request goes.
Answer auth(const std::string& body) {
  return call("POST", "http://unix/services/auth", body, {{"Content-Type", "application/json"}},
              seam::path("/run/zne/services.sock"));
}

class SimPlatform : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  // Declared after root because its constructor needs the root in place; destruction runs in
  // reverse, so the process stops before the root goes.
  sim::testing::Platform platform;
};

TEST_F(SimPlatform, TokenServiceWantsTheExactRequestBody) {
  auto ok = auth(R"({"name": "vyrclient","source":"preinstall"})");
  ASSERT_EQ(ok.status, 200);
  std::string token = ok.body["data"]["token"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(platform.token("vyrclient"), token);
  EXPECT_EQ(auth(R"({"name": "vyrclient","source":"preinstall"})").body["data"]["token"], token);

  // The first two bodies mean the same JSON as the accepted one and differ only by a space, after
  // the first colon or after the comma. The third has the right spacing but an empty name, and the
  // last is empty.
  for (const char* bad : {R"({"name":"vyrclient","source":"preinstall"})", R"({"name": "vyrclient", "source":"preinstall"})",
                          R"({"name": "","source":"preinstall"})", ""}) {
    auto a = auth(bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body["error"]["code"], 400) << bad;
  }

  std::string next = platform.rotateToken("vyrclient");
  EXPECT_NE(next, token);
  EXPECT_EQ(auth(R"({"name": "vyrclient","source":"preinstall"})").body["data"]["token"], next);
  // Refused requests are recorded too: two good ones, four bad ones and the one after the rotation
  // make seven.
  EXPECT_EQ(platform.requests("auth").size(), 7u);
}

TEST_F(SimPlatform, RestOriginsServeThePropertyStore) {
  std::string app = seam::origin("http://127.0.0.1:59000");
  std::string core = seam::origin("http://127.0.0.1:8082");
  // Ends the test if the address was not redirected, so that no request below reaches the fixed
  // port itself.
  ASSERT_NE(app, "http://127.0.0.1:59000");
  ASSERT_NE(core, "http://127.0.0.1:8082");
  EXPECT_EQ(platform.origin("app"), app);

  // The app manager wants a current token; the core services do not.
  EXPECT_EQ(call("GET", app + "/api/v1/device/info").status, 401);
  std::string token = auth(R"({"name": "vyrclient","source":"preinstall"})").body["data"]["token"];
  httpc::HeaderList bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("GET", app + "/api/v1/device/info", {}, bearer).status, 404);

  platform.put("app", "/api/v1/device/info", Json{{"hostName", "gw"}});
  auto got = call("GET", app + "/api/v1/device/info", {}, bearer);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["hostName"], "gw");

  auto put = call("PUT", core + "/api/v1/system/fim?action=rebase", R"({"x":1})");
  EXPECT_EQ(put.status, 200);
  // The value is stored under the path alone; the query ?action=rebase is not part of the key.
  EXPECT_EQ(platform.get("core", "/api/v1/system/fim"), Json({{"x", 1}}));
  auto bad = call("PUT", core + "/api/v1/x", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["message"], "invalid input, err: body is not JSON");

  // A rotated token turns the old one away.
  platform.rotateToken("vyrclient");
  // The bearer header still holds the token from before the rotation, so only the token check
  // decides between this 401 and the 200 below.
  EXPECT_EQ(call("GET", app + "/api/v1/device/general", {}, bearer).status, 401);
  platform.requireToken("app", false);
  EXPECT_EQ(call("GET", app + "/api/v1/device/general", {}, bearer).status, 200);
}

TEST_F(SimPlatform, ScriptsAnswerAndEveryRequestIsRecorded) {
  std::string core = seam::origin("http://127.0.0.1:8082");
  // The first rule answers two requests of any method under /api/v1/a and is then used up. The
  // second sets no status, so it only delays and lets the store answer.
  platform.script(Json::array({
      {{"service", "core"}, {"path", "/api/v1/a*"}, {"status", 401}, {"times", 2}, {"body", "expired"}},
      {{"service", "core"}, {"method", "GET"}, {"path", "/api/v1/slow"}, {"delayMs", 300}},
  }));
  platform.put("core", "/api/v1/abc", 5);
  EXPECT_EQ(call("GET", core + "/api/v1/abc").status, 401);
  // The script answers instead of the store, so the posted 7 is not saved and the next GET still
  // finds 5.
  EXPECT_EQ(call("POST", core + "/api/v1/abc", "7").status, 401);
  auto third = call("GET", core + "/api/v1/abc");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body["data"], 5);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", core + "/api/v1/slow").status, 404);  // delayed, then the store answers
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto seen = platform.requests("core", "/api/v1/abc");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "7");
  EXPECT_EQ(seen[1].status, 401);
  EXPECT_EQ(seen[2].status, 200);
  EXPECT_EQ(platform.requests("core").size(), 4u);

  platform.reset();
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(platform.get("core", "/api/v1/abc"), std::nullopt);
}

}  // namespace

namespace {

// A small HTTP service that answers every request with what it saw.
struct EchoService {
  server::Server srv;
  explicit EchoService(server::ServerOptions o) : srv(router()) {
    auto ok = srv.start(o);
    if (!ok) throw std::runtime_error(ok.error());
  }
  static server::Router router() {
    server::Router r;
    // No route is registered, so every request lands in the not-found handler.
    r.setNotFound([](server::Request& req, server::Response& res) {
      res.status = req.body == "fail" ? 503 : 200;
      res.headers.set("Content-Type", "application/json");
      res.body = Json{{"method", req.method}, {"path", req.path()}, {"query", req.rawQuery()},
                      {"auth", req.headers.get("Authorization")}, {"body", req.body}}
                     .dump();
    });
    return r;
  }
};

TEST_F(SimPlatform, ForwardsPassRequestsOnAndTheTagHubRoutesGoToItsSocket) {
  std::string app = seam::origin("http://127.0.0.1:59000");
  platform.requireToken("app", false);
  // No tag hub socket yet: the property store answers.
  platform.put("app", "/api/v1/tags/x", 7);
  EXPECT_EQ(call("GET", app + "/api/v1/tags/x").body["data"], 7);

  server::ServerOptions tcp;
  tcp.tcpAddress = "127.0.0.1:0";
  EchoService proto(tcp);
  platform.forward("app", "/api/v1/proto", "http://127.0.0.1:" + std::to_string(proto.srv.tcpPort()) + "/base");
  auto a = call("PUT", app + "/api/v1/proto/read?x=1%202", R"({"v":1})", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(a.status, 200);
  // The prefix /api/v1/proto is replaced by the target's /base, giving /base/read, while the query
  // arrives still encoded: 1%202, not 1 2.
  EXPECT_EQ(a.body, Json({{"method", "PUT"}, {"path", "/base/read"}, {"query", "x=1%202"}, {"auth", "Bearer t"},
                          {"body", R"({"v":1})"}}));
  EXPECT_EQ(call("POST", app + "/api/v1/proto/w", "fail").status, 503);  // the answer comes back as it is
  platform.forward("app", "/api/v1/gone", "http://127.0.0.1:1");
  EXPECT_EQ(call("GET", app + "/api/v1/gone/x").status, 502);
  auto seen = platform.requests("app", "/api/v1/proto");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"v":1})");
  EXPECT_EQ(seen[1].status, 503);

  server::ServerOptions hubOpts;
  hubOpts.unixSocket = seam::path("/run/zne/taghub/taghub.sock");
  std::filesystem::create_directories(std::filesystem::path(hubOpts.unixSocket).parent_path());
  // From here the socket exists, and paths under /api/v1/tags go to it instead of the store, with
  // the path unchanged.
  EchoService hub(hubOpts);
  EXPECT_EQ(call("GET", app + "/api/v1/tags/list?provider=p").body["path"], "/api/v1/tags/list");

  // In turn: a prefix without a leading slash, a target that is not http, and a rule with neither
  // service nor target.
  for (const Json& bad : {Json{{"service", "app"}, {"prefix", "x"}, {"to", "http://h"}},
                          Json{{"service", "app"}, {"prefix", "/x"}, {"to", "file:///etc"}}, Json{{"prefix", "/x"}}})
    EXPECT_THROW(platform.control("POST", "/sim/forwards", bad), std::exception) << bad;

  // A reset removes the test's forwards; the tag hub's stays.
  platform.reset();
  // The reset also restored the token requirement of the app service.
  platform.requireToken("app", false);
  EXPECT_EQ(call("PUT", app + "/api/v1/proto/read", "{}").status, 200);  // the property store again
  EXPECT_EQ(call("GET", app + "/api/v1/proto/read").body["data"], Json::object());
  EXPECT_EQ(call("GET", app + "/api/v1/tags/x").body["path"], "/api/v1/tags/x");
}

}  // namespace
