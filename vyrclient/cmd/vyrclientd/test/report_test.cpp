// `vyrclientd report` against the platform stand-in.
#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"

using namespace vyrtest;

namespace {

int countLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    ++n;
    at += prefix.size();
  }
  return n;
}

struct ReportFixture {
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
  ReportFixture() { unsetenv("IOTEDGE_MODULEID"); }
};

}  // namespace

TEST(Report, PutsDataWithTheApiToken) {
  ReportFixture f;
  Proc p(f.root, {"report", "-d", R"({"status":"connected"})"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "");
  auto seen = f.platform.requests("app", "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_NE(seen[0].path.find("openvpn/status"), std::string::npos) << seen[0].path;
  EXPECT_EQ(seen[0].body, R"({"status":"connected"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + f.platform.token());

  // Without -d the body is empty.
  f.platform.clearRequests();
  Proc q(f.root, {"report"});
  EXPECT_EQ(q.wait(), 0);
  seen = f.platform.requests("app", "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
}

TEST(Report, FourTriesWithTokenRefreshWhenThePlatformFails) {
  ReportFixture f;
  f.platform.script({{"service", "app"}, {"status", 500}, {"body", "broken"}, {"times", 0}});
  auto start = std::chrono::steady_clock::now();
  Proc p(f.root, {"report", "-d", "{}"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(countLines(p.out(), "create http put error ("), 4) << p.out();
  EXPECT_NE(p.out().find("create http put error (broken)\n"), std::string::npos) << p.out();
  EXPECT_EQ(f.platform.requests("app", "").size(), 4u);
  // One fetch at start, one refresh before each further try.
  EXPECT_EQ(f.platform.requests("auth", "").size(), 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(Report, SecondTrySucceedsAfterRefusedToken) {
  ReportFixture f;
  f.platform.script({{"service", "app"}, {"status", 401}, {"body", "token expired"}, {"times", 1}});
  Proc p(f.root, {"report", "-d", "{}"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "create http put error (token expired)\n");
  EXPECT_EQ(f.platform.requests("app", "").size(), 2u);
}
