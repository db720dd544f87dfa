#include <gtest/gtest.h>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/http.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

TEST(HttpHelpers, CanonicalHeaderKeys) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-TRACE-ID", "X-Trace-Id"}, {"authorization", "Authorization"},
      {"a--b", "A--B"},                 {"bad key", "bad key"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::canonicalHeaderKey(c.in), c.want) << c.in;
}

class HttpHelpersPlatform : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{1.0};
  sim::testing::Platform platform;
  std::string core = seam::origin("http://127.0.0.1:8082");
};

TEST_F(HttpHelpersPlatform, UniformTriple) {
  platform.put("core", "/api/v1/x", 1);
  auto ok = util::HTTPRequest("GET", core + "/api/v1/x", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"data":1})");
  EXPECT_TRUE(ok);

  platform.script({{"service", "core"}, {"path", "/api/v1/gone"}, {"status", 404}, {"body", "no such thing"}});
  auto missing = util::HTTPRequest("PUT", core + "/api/v1/gone", R"({"a":1})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such thing");
  EXPECT_EQ(missing.errText(), "code:404, msg:no such thing");

  auto seen = platform.requests("core");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");

  auto refused = util::HTTPRequest("GET", "http://127.0.0.1:" + std::to_string(seam::testing::freePort()) + "/x", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.errText().empty());
  auto invalid = util::HTTPRequest("GET", "not a url", "");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_FALSE(invalid.errText().empty());
}

TEST_F(HttpHelpersPlatform, V2AddsCanonicalHeadersBesideExistingOnes) {
  auto r = util::HTTPRequestV2("POST", core + "/api/v1/y", "{}", {{"x-trace-id", "7"}, {"content-type", "text/plain"}});
  EXPECT_EQ(r.status, 200);
  auto seen = platform.requests("core");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-trace-id"), "7");
  EXPECT_EQ(seen[0].header("content-type"), "application/json, text/plain");
}

}  // namespace
