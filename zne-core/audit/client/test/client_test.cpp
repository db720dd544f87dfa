/*
 * Runs the audit client against a simulated platform and checks the recorded requests, the
 * returned errors and the captured log text. The fixture installs the audit profiles and hooks a
 * string stream into the logger before each test body. Tests then post events and read back what
 * the platform received, in order of arrival. Requests accumulate within a test, so later counts
 * include earlier posts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/audit/client/client.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/basics/basics.hpp"

namespace {

namespace fs = std::filesystem;

// Gives a JSON null when fewer than i + 1 events arrived, so a missing event shows up as a failed
// comparison instead of an out-of-range access.
nlohmann::json posted(sim::testing::Platform& p, std::size_t i = 0) {
  auto seen = p.requests("audit", "/audits");
  if (seen.size() <= i) return nullptr;
  return nlohmann::json::parse(seen[i].body);
}

class AuditClient : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::testing::installAuditProfiles();
    basics::Logger().AddSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs));
  }
  // Declared ahead of the platform, so the root is in place before the platform is constructed and
  // outlasts it on teardown.
  seam::testing::TempRoot root{1.0};  // the hook's 60 s deadline unscaled
  sim::testing::Platform platform;
  std::ostringstream logs;
};

TEST_F(AuditClient, MessagePatternAndSortedDetail) {
  ASSERT_TRUE(client::PostByService("svc", "CI06", {{"b", 2}, {"a", "x"}}, "VYR"));
  ASSERT_TRUE(client::PostByService("svc", "CI06", {}));
  auto seen = platform.requests("audit", "/audits");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The whole body is compared as text, which pins the key order. The detail was given as b, a but
  // is written a, b because Detail is a sorted map.
  EXPECT_EQ(seen[0].body,
            R"({"auditId":"CI06","source":"svc","sourceIp":"","message":"VYR connected to the server",)"
            R"("detail":"{\"a\":\"x\",\"b\":2}"})");
  auto second = posted(platform, 1);
  // No arguments were given, so the pattern skips formatting and keeps its literal "%s".
  EXPECT_EQ(second["message"], "%s connected to the server");
  EXPECT_EQ(second["detail"], "");

  auto unknown = client::PostByService("svc", "ZZ99", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "audit id is not found");
  // Still the two events from above: the unknown id failed before reaching the socket.
  EXPECT_EQ(platform.requests("audit").size(), 2u);
}

TEST_F(AuditClient, OnlyExactly200IsSuccess) {
  platform.script({{"service", "audit"}, {"status", 201}, {"times", 1}});
  auto r = client::PostByService("svc", "CM01", {}, "reboot");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client do request failed.(return code:201)");
  // With the platform stopped the request itself fails, which takes the transport error branch
  // rather than the status branch. Only the prefix is compared, since the rest is the text of the
  // HTTP layer.
  platform.stop();
  auto down = client::PostByService("svc", "CM01", {}, "reboot");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("client do request failed.(error:", 0), 0u) << down.error().message();
}

TEST_F(AuditClient, SourceOfAWebRequest) {
  server::Request req("PUT", "/api/v1/x");
  req.headers.set("X-Auth-Servicename", "svcname");
  req.headers.set("X-Auth-Username", "alice");
  req.headers.set("X-Real-IP", "10.1.2.3");
  EXPECT_EQ(client::GetUserName(req), "svcname");
  req.headers.remove("X-Auth-Servicename");
  EXPECT_EQ(client::GetUserName(req), "alice");
  req.headers.remove("X-Auth-Username");
  // "5" parses and gets as far as the account lookup, which finds no user; "5x" below is rejected
  // by the parse. Both fall through to "System".
  req.headers.set("X-Auth-Uid", "5");
  EXPECT_EQ(client::GetUserName(req), "System");  // no account store
  req.headers.set("X-Auth-Uid", "5x");
  EXPECT_EQ(client::GetUserName(req), "System");

  ASSERT_TRUE(client::PostByUser(&req, "CI07", {}, "who"));
  ASSERT_TRUE(client::PostByUser(nullptr, "CI07", {}));
  // The uid header still holds "5x", so the name falls back while the address is read from its own
  // header. The null request has the same source but an empty address.
  EXPECT_EQ(posted(platform, 0)["source"], "System");
  EXPECT_EQ(posted(platform, 0)["sourceIp"], "10.1.2.3");
  EXPECT_EQ(posted(platform, 1)["sourceIp"], "");
}

// The disabled hook returns success rather than being skipped, so both log lines appear although
// no rebase request is made.
TEST_F(AuditClient, FimHookOffStillLogsStartAndSuccess) {
  ASSERT_TRUE(client::PostByService("svc", "CU01", {}, "settings"));
  EXPECT_NE(logs.str().find("audit:(CU01)settings changed hook start"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("audit:(CU01)settings changed hook success"), std::string::npos) << logs.str();
  EXPECT_TRUE(platform.requests("app", "/api/v1/system/fim").empty());
  EXPECT_EQ(platform.requests("audit").size(), 1u);
}

TEST_F(AuditClient, FimHookOnRebasesAndAFailureStillPosts) {
  fs::create_directories(fs::path(basics::ProfilePath()).parent_path());
  // The profile must be on disk before the post, as the hook consults it when it runs. The
  // temporary stream closes at the end of this statement, which flushes the file in time.
  std::ofstream(basics::ProfilePath()) << "security:\n  fim:\n    enable: true\n";
  ASSERT_TRUE(client::PostByService("svc", "MA04", {}, "reset"));
  auto fim = platform.requests("app", "/api/v1/system/fim");
  ASSERT_EQ(fim.size(), 1u);
  EXPECT_EQ(fim[0].method, "PUT");
  EXPECT_EQ(fim[0].query, "action=rebase");
  EXPECT_EQ(fim[0].header("authorization"), "Bearer " + platform.token("core"));
  EXPECT_EQ(fim[0].status, 200);

  // The scripted 500 makes the hook fail with the response body as its error text. The post still
  // succeeds, and the final count of two is the earlier MA04 event plus this one.
  platform.script({{"service", "app"}, {"path", "/api/v1/system/fim"}, {"status", 500}, {"body", "fim down"}});
  ASSERT_TRUE(client::PostByService("svc", "CU01", {}, "net"));
  EXPECT_NE(logs.str().find("audit:CU01 hook failed. (error: fim down)"), std::string::npos) << logs.str();
  EXPECT_EQ(platform.requests("audit").size(), 2u);
}

}  // namespace
