/*
 * Runs the HTTP calls against a simulated platform, which records requests and can rotate its
 * token, and checks the renewal, the failure replies and the small time and search helpers.
 */
#include "zne-core/taghub/helper/helper.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::helper {
namespace {

TEST(TaghubHelper, TokenIsRenewedOnceAfterA401) {
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
  platform.put("app", "/api/v1/tags/x", {{"k", 1}});
  // This call leaves a valid token cached, so the rotation below turns it into a stale one.
  auto r = HttpGet("127.0.0.1:59000/api/v1/tags/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"]["k"], 1);

  std::string old = platform.token("core");
  platform.rotateToken("core");
  platform.clearRequests();
  r = HttpGet("127.0.0.1:59000/api/v1/tags/x");
  EXPECT_EQ(r.status, 200);
  auto seen = platform.requests("app");
  // One call by the caller makes two requests: the first carries the stale token and gets 401, the
  // second carries the new one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 401);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + old);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + platform.token("core"));
  EXPECT_EQ(seen[1].header("content-type"), "application/json");

  r = HttpPost("127.0.0.1:59000/api/v1/tags/y", R"({"a":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(platform.get("app", "/api/v1/tags/y"), (nlohmann::json{{"a", 1}}));
  // A refusal that renewing does not cure comes back as it is, after one repeat.
  platform.clearRequests();
  platform.script({{"service", "app"}, {"path", "/api/v1/deny"}, {"status", 401}, {"body", "no"}});
  r = HttpPut("127.0.0.1:59000/api/v1/deny", "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "no");
  EXPECT_EQ(platform.requests("app").size(), 2u);
}

TEST(TaghubHelper, NothingListening) {
  seam::testing::TempRoot root;
  std::string addr = "127.0.0.1:" + std::to_string(seam::testing::freePort()) + "/api/v1/x";
  // The same refused connection is reported in two ways: HttpGet leaves the body empty, while
  // HttpPut puts the error's text there.
  auto g = HttpGet(addr);
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body, "");
  auto p = HttpPut(addr, "{}");
  EXPECT_EQ(p.status, 400);
  EXPECT_NE(p.body, "");
}

TEST(TaghubHelper, TimeStampAndContainOf) {
  std::string ts = GetTimeStamp();
  // Ten characters of date, "T", eight of time and "Z" make 20.
  ASSERT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
  std::vector<std::string> list{"a", "b", "b"};
  // With "b" at 1 and 2, the first index wins.
  EXPECT_EQ(ContainOf(std::string("b"), list), (std::pair<size_t, bool>{1, true}));
  // Index 0 is also a valid hit, so callers must look at the flag.
  EXPECT_EQ(ContainOf(std::string("z"), list), (std::pair<size_t, bool>{0, false}));
  std::map<std::string, int> m{{"k", 1}};
  // A map takes the lookup branch, where the index stays 0 and only keys count.
  EXPECT_EQ(ContainOf(std::string("k"), m), (std::pair<size_t, bool>{0, true}));
  EXPECT_EQ(ContainOf(std::string("v"), m), (std::pair<size_t, bool>{0, false}));
}

}  // namespace
}  // namespace taghub::helper
