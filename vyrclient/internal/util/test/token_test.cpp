/*
 * Runs the token client against a simulated platform and checks what it sends, what it caches,
 * what it logs and when it gives up. The fixtures build on one another: a temporary root holds the
 * files, the platform answers under it, and the plain log is captured into a file there. Cache,
 * environment and log target are global to the process, so each test starts by clearing the first
 * two, and the capture hands the log back when it ends. The last test follows a caller through a
 * refused platform call and the refresh after it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/api/api.hpp"

// The tests run in definition order within one process; only the last one
// builds the settings record, so RefreshToken elsewhere only empties the cache.

namespace {

using namespace std::chrono_literals;

// Captures the plain process log in a file under the test root.
class PlainLog {
 public:
  // The path is resolved under the current root, so the root has to exist before this object is
  // built. Truncating the file gives each capture an empty start.
  PlainLog() : path_(seam::path("/plain.log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    base::plainlog::toFd(fd_, false);
  }
  ~PlainLog() {
    // The log has to leave the descriptor before it is closed, or later lines would go to a closed
    // or reused one.
    base::plainlog::toStderr();
    ::close(fd_);
  }
  // Reads the file anew through its own stream, so it can be called repeatedly while the capture
  // goes on.
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int fd_;
};

class Token : public ::testing::Test {
 protected:
  // Clears the override first: with IOTEDGE_MODULEID left over from an earlier test, getAPIToken
  // would answer from the environment and skip the cache and the service.
  void SetUp() override {
    unsetenv("IOTEDGE_MODULEID");
    unsetenv("SECRET_ACCESS_KEY");
    util::RefreshToken();  // empty cache
  }
  seam::testing::TempRoot root;
};

// Member order matters. The root in the base class is built first and destroyed last, so the
// platform and the log file lie under it for their whole life.
class TokenWithPlatform : public Token {
 protected:
  sim::testing::Platform platform;
  PlainLog log;
  // Number of token requests the platform has received so far; it tells a cached answer from a
  // fetched one.
  std::size_t asked() { return platform.requests("auth").size(); }
};

TEST_F(TokenWithPlatform, CachedAfter200UntilRefreshed) {
  std::string token = util::getAPIToken("vyrclient");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(token, platform.token("vyrclient"));
  auto sent = platform.requests("auth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/services/auth");
  // Compared as raw text, so even the space after the first colon belongs to the expected body.
  EXPECT_EQ(sent[0].body, R"({"name": "vyrclient","source":"preinstall"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  // From here the platform's token differs from the cached one, which makes a cache hit visible.
  platform.rotateToken("vyrclient");
  EXPECT_EQ(util::getAPIToken("vyrclient"), token);  // from the cache
  EXPECT_EQ(asked(), 1u);

  util::RefreshToken();
  std::string next = util::getAPIToken("vyrclient");
  EXPECT_NE(next, token);
  EXPECT_EQ(next, platform.token("vyrclient"));
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(log.text(), "");  // nothing logged, the token least of all
}

TEST_F(TokenWithPlatform, OnlyA200IsCached) {
  // Three one-time replies, used up in order; the fourth request then gets the platform's normal
  // answer.
  platform.script(nlohmann::json::array({
      {{"service", "auth"}, {"status", 201}, {"body", R"({"data":{"token":"t201"}})"}, {"times", 1}},
      {{"service", "auth"}, {"status", 500}, {"body", "boom"}, {"times", 1}},
      {{"service", "auth"}, {"status", 200}, {"body", R"({"data":{}})"}, {"times", 1}},
  }));
  EXPECT_EQ(util::getAPIToken("vyrclient"), "");  // 201: nothing stored
  EXPECT_EQ(util::getAPIToken("vyrclient"), "");  // 500
  EXPECT_EQ(util::getAPIToken("vyrclient"), "");  // 200 without data.token
  // The empty results before it were not kept, so this call asks again and succeeds.
  std::string token = util::getAPIToken("vyrclient");
  EXPECT_EQ(token, platform.token("vyrclient"));
  EXPECT_EQ(asked(), 4u);
  // Just the 500 leaves lines in the log. 201 and 200 both lie within 200 to 299 and pass the
  // status check, so an answer without a usable token stays silent.
  EXPECT_EQ(log.text(), "get token error, status code: 500\n       response: boom\n");
}

TEST_F(TokenWithPlatform, EnvironmentOverrideNeverAsksNorCaches) {
  setenv("IOTEDGE_MODULEID", "module-7", 1);
  EXPECT_EQ(util::getAPIToken("vyrclient"), "");  // SECRET_ACCESS_KEY unset
  setenv("SECRET_ACCESS_KEY", "key-1", 1);
  EXPECT_EQ(util::getAPIToken("vyrclient"), "key-1");
  // A changed key shows at once, because the variable is read on each call.
  setenv("SECRET_ACCESS_KEY", "key-2", 1);
  EXPECT_EQ(util::getAPIToken("vyrclient"), "key-2");
  EXPECT_EQ(asked(), 0u);

  // Without the override (or with it empty) the service is asked: nothing was cached.
  setenv("IOTEDGE_MODULEID", "", 1);
  std::string token = util::getAPIToken("vyrclient");
  EXPECT_EQ(token, platform.token("vyrclient"));
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(Token, MissingSocketTriesTenTimes) {
  // This fixture has no platform, so no service listens under the root and every try fails to
  // connect.
  PlainLog log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(util::getAPIToken("vyrclient"), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10 * seam::scaled(1s));  // ten waits of 1 s, scaled

  std::istringstream lines(log.text());
  std::string line;
  // The tries are counted from 0, so the lines end in "retry: 0" to "retry: 9". One closing line
  // follows, and nothing after it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with("get token error: Post \"http://unix/services/auth\": ")) << line;
    EXPECT_TRUE(line.ends_with(", retry: " + std::to_string(i))) << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("get token failed after retries: ")) << line;
  EXPECT_FALSE(std::getline(lines, line));
}

// Builds the settings record: keep it last.
TEST_F(TokenWithPlatform, CallerRefreshesOnceAfter401) {
  // Building the record fetches the first token. From here on RefreshToken also writes into the
  // record's APIToken.
  auto& settings = util::GetCloudSetting();
  std::string first = settings.APIToken.get();
  EXPECT_EQ(first, platform.token("vyrclient"));
  platform.put("app", "/api/v1/device/general", {{"hostName", "gw"}});

  platform.rotateToken("vyrclient");  // the platform no longer takes the old token
  auto r = api::Request(std::nullopt, api::OriginApp, settings.APIToken.get(), "GET", "device/general", "");
  ASSERT_EQ(r.status, 401);
  // Drops the refused token and stores a new one in the record; the reference taken above sees it
  // without asking for the record again.
  util::RefreshToken();
  std::string second = settings.APIToken.get();
  EXPECT_NE(second, first);
  r = api::Request(std::nullopt, api::OriginApp, second, "GET", "device/general", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"hostName":"gw"}})");
  auto seen = platform.requests("app");
  // Exactly two calls reached the platform: the refused one with the old token and the repeat with
  // the new one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + first);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + second);
  EXPECT_EQ(settings.String().find(second), std::string::npos);  // never in the printed record
}

}  // namespace
