// The agent's logger: its line format, level variable, file and echo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "remoteagent/logging/logging.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;

namespace {
// The whole file, "" when unreadable.
std::string slurp(const std::string& p) { return base::readFile(p).value_or(""); }
}  // namespace

TEST(AgentLog, LineFormatLevelsAndFile) {
  seam::testing::TempRoot root;
  // The log can only be opened once its directory exists, so this comes before the first write.
  // The fresh root also means the file starts without lines from other tests.
  root.mkdirs("/var/log/remote-agent-sdk.log");
  ::setenv(logging::kLevelEnv, "debug", 1);  // lower case: info
  auto log = logging::NewWithField("origin", "enrollment");
  EXPECT_EQ(log.GetLevel(), base::Level::Info);
  ::setenv(logging::kLevelEnv, "DEBUG", 1);
  // The spelling is matched by case: "debug" above fell back to Info, while "DEBUG" takes effect.
  EXPECT_EQ(logging::New().GetLevel(), base::Level::Debug);
  ::unsetenv(logging::kLevelEnv);

  // Capturing starts before the first write, because the echo is later compared byte for byte with
  // the whole file.
  testing::internal::CaptureStdout();
  log.Info("enroll cert found");
  log.Warn("w");
  log.Debug("hidden at info");
  // Its line must land after the ones from log; a handle that truncated the file on opening would
  // break the comparison with the echo.
  auto other = logging::NewWithField("origin", "sparkplugb");  // a second handle on the same file
  other.Error("e");
  std::string echoed = testing::internal::GetCapturedStdout();

  std::string path = root.at(logging::kLogFile);
  std::string text = slurp(path);
  EXPECT_EQ(text, echoed);  // every written line is echoed
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d enroll cert found  origin=enrollment\n)")))
      << text;
  EXPECT_NE(text.find("\n[WARN] "), std::string::npos);
  EXPECT_NE(text.find(" e  origin=sparkplugb\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  logging::LogFormat f;
  base::Entry e{base::Level::Trace, std::chrono::system_clock::now(), "t", {}};
  EXPECT_EQ(f.Format(e).substr(0, 8), "[TRACE] ");
  // The tag in the file is DBUG, unlike the DEBUG that the level variable takes.
  e.level = base::Level::Debug;
  EXPECT_EQ(f.Format(e).substr(0, 7), "[DBUG] ");
}

TEST(AgentLog, TheFileIsRotatedAtItsSizeKeepingOneOldCopy) {
  seam::testing::TempRoot root;
  const std::string path = root.at("/var/log/agent.log");
  root.mkdirs("/var/log/agent.log");
  logging::LogOutput out(path, nullptr, 1000);
  const std::string line(99, 'x');
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(out.Write(line + "\n"));
  // 3500 bytes written: two rotations, the oldest lines gone.
  EXPECT_LE(slurp(path).size(), 1000u);
  EXPECT_EQ(slurp(path + ".1").size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_EQ((slurp(path).size() + slurp(path + ".1").size()) % 100, 0u);  // whole lines only
  // A second writer on the same file (another logger handle) also rotates.
  logging::LogOutput again(path, nullptr, 1000);
  // These 2000 bytes are twice the limit, so this writer has to rotate whatever the file held when
  // it was opened.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(again.Write(line + "\n"));
  EXPECT_LE(slurp(path).size(), 1000u);
}

TEST(AgentLog, AHugePayloadIsLoggedAsABoundedPrefix) {
  logging::LogFormat f;
  std::string payload = "payload " + std::string(5 * 1024 * 1024, 'm') + "\xC3\xA9";
  base::Entry e{base::Level::Info, std::chrono::system_clock::now(), payload, {{"origin", "node"}}};
  std::string line = f.Format(e);
  EXPECT_LT(line.size(), logging::kMaxMessageBytes + 100);
  // The marker gives the size before the cut, here 8 + 5242880 + 2 = 5242890 bytes. The field and
  // the newline come after it, so they survive the cut.
  EXPECT_NE(line.find("... (" + std::to_string(payload.size()) + " bytes)  origin=node\n"), std::string::npos);
  // A cut never splits a character.
  e.message = std::string(logging::kMaxMessageBytes - 1, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // The two-byte character starts on the last byte within the limit. Keeping one byte would leave
  // broken UTF-8, so both go and the text ends in "a".
  line = f.Format(e);
  EXPECT_NE(line.find(std::string(10, 'a') + "... ("), std::string::npos) << line.substr(line.size() - 40);
  e.message = "short";
  EXPECT_NE(f.Format(e).find(" short  origin=node\n"), std::string::npos);
}

TEST(AgentLog, UnopenableFileFailsWithoutEcho) {
  seam::testing::TempRoot root;
  // The constructor reports nothing about the missing directory; the failure shows in the result
  // of Write.
  logging::LogOutput out(root.at("/missing/dir/agent.log"));
  testing::internal::CaptureStdout();
  auto r = out.Write("line\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("can't open new logfile: ", 0), 0u) << r.error().message();
}

TEST(AgentLog, JobsStopOrGoOnAndSkip) {
  seam::testing::TempRoot root;
  root.mkdirs("/var/log/remote-agent-sdk.log");
  for (bool stop : {true, false}) {
    auto log = logging::New();
    int ran3 = 0;
    bool no = false;
    util::Jobs jobs;
    // The optional third member points to a condition, and a step whose condition is false is
    // skipped.
    jobs.Steps = {{"one", [] { return base::Status{}; }},
                  {"two", [] { return base::Status(base::fail("boom")); }},
                  {"skipped", [] { return base::Status{}; }, &no},
                  {"three", [&] { ++ran3; return base::Status{}; }}};
    testing::internal::CaptureStdout();
    jobs.Run(log, stop);
    std::string out = testing::internal::GetCapturedStdout();
    // Err keeps the failure of "two" even when the run goes on and "three" succeeds.
    ASSERT_TRUE(jobs.Err);
    EXPECT_EQ(jobs.Err->message(), "boom");
    EXPECT_NE(out.find("tasks[2/4] name:two, result:failed, error:boom"), std::string::npos);
    EXPECT_EQ(ran3, stop ? 0 : 1);
    // Stopping at "two" means the third step is never reached, so even its skip line is missing.
    // When the run goes on, the skipped step still counts in the numbering.
    EXPECT_EQ(out.find("tasks[3/4] name:skipped skip") != std::string::npos, !stop);
  }
}
