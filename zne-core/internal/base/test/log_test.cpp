#include "zne-core/internal/base/log.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/plainlog.hpp"

namespace {

class Plain : public base::Formatter {
 public:
  std::string Format(const base::Entry& e) const override {
    std::string s(base::levelName(e.level));
    for (const auto& f : e.fields) s += " " + f.first + "=" + f.second;
    return s + " " + e.message + "\n";
  }
};

struct Captured {
  std::ostringstream os;
  base::Logger log;
  explicit Captured(base::Level level)
      : log(std::make_shared<Plain>(), level, {std::make_shared<spdlog::sinks::ostream_sink_mt>(os)}) {}
};

}  // namespace

TEST(Logger, LevelsFieldsAndFormatting) {
  Captured c(base::Level::Info);
  auto l = c.log.WithField("origin", "remoted").WithField("n", 3);
  l.Debug("hidden");
  l.Infof("plugin %s create failed", "store");
  l.WithField("origin", "vyr").Warn("w");
  l.WithError(base::Error("bad")).Error("e");
  EXPECT_EQ(c.os.str(),
            "info origin=remoted n=3 plugin store create failed\n"
            "warning origin=vyr n=3 w\n"
            "error origin=remoted n=3 error=bad e\n");
  c.log.SetLevel(base::Level::Trace);
  c.os.str("");
  l.Trace("t");
  EXPECT_EQ(c.os.str(), "trace origin=remoted n=3 t\n");
}

TEST(Logger, SecretsAreMasked) {
  Captured c(base::Level::Info);
  c.log.WithField("token", "abc").WithField("privateKey", "k").WithField("origin", "x").Info(
      R"(body {"password": "hunter2","user":"u","psk":"p\"q","n":1})");
  EXPECT_EQ(c.os.str(), "info token=*** privateKey=*** origin=x body {\"password\": \"***\",\"user\":\"u\",\"psk\":\"***\",\"n\":1}\n");
  EXPECT_EQ(base::maskSecrets("Authorization: Bearer abc.def, next"), "Authorization: Bearer ***, next");
  EXPECT_EQ(base::maskSecrets(R"({"h":"Bearer xyz"})"), R"({"h":"Bearer ***"})");
  EXPECT_TRUE(base::isSecretKey("apiToken"));
  EXPECT_TRUE(base::isSecretKey("KEY"));
  EXPECT_TRUE(base::isSecretKey("enrollmentPK"));
  EXPECT_FALSE(base::isSecretKey("origin"));
  EXPECT_FALSE(base::isSecretKey("keepalive"));
}

TEST(Logger, PassPhrasesShortPasswordsAndURLPasswordsAreMasked) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {R"({"passphrase":"open sesame"})", R"({"passphrase":"***"})"},
      {R"({"keyPassphrase": "x", "n":1})", R"({"keyPassphrase": "***", "n":1})"},
      {R"({"pwd":"hunter2","user":"u"})", R"({"pwd":"***","user":"u"})"},
      {R"({"adminPwd":"a","PWD":"b"})", R"({"adminPwd":"***","PWD":"***"})"},
      {"proxy https://user:pa55@host:8443/p?q=1 up", "proxy https://user:***@host:8443/p?q=1 up"},
      {R"({"url":"mqtts://dev:s3cret@broker.example.com"})", R"({"url":"mqtts://dev:***@broker.example.com"})"},
      {"a http://u:p@h b ftp://x:y@z", "a http://u:***@h b ftp://x:***@z"},
      // No password: nothing to mask.
      {"https://user@host/a:b@c", "https://user@host/a:b@c"},
      {"https://host:8443/x@y", "https://host:8443/x@y"},
      {"https://u:@h", "https://u:@h"},
      {"://:://:p@", "://:://:***@"},
      {"text without secrets", "text without secrets"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::maskSecrets(c.in), c.out) << c.in;
  for (const char* k : {"passphrase", "pkPassphrase", "pwd", "wifiPwd", "passwd"}) EXPECT_TRUE(base::isSecretKey(k)) << k;
  // Through a logger, in the message and in fields.
  Captured c(base::Level::Info);
  c.log.WithField("proxy", "http://a:b@p").WithField("passphrase", "x").Info("to https://me:pw@h");
  EXPECT_EQ(c.os.str(), "info proxy=http://a:***@p passphrase=*** to https://me:***@h\n");
  // Long input stays linear.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "://";
  EXPECT_EQ(base::maskSecrets(many), many);
}

TEST(Logger, PanicEndsTheProcessAfterWriting) {
  EXPECT_EXIT(
      {
        base::Logger l(std::make_shared<Plain>(), base::Level::Info,
                       {std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)});
        l.Panic("cannot go on");
      },
      testing::ExitedWithCode(2), "panic cannot go on");
  EXPECT_EXIT(
      {
        base::Logger l;
        l.Fatalf("x %d", 1);
      },
      testing::ExitedWithCode(1), "");
}

TEST(ClipText, OutsideTextKeepsToOneLineAndItsBound) {
  const std::string e = "\xc3\xa9";  // one character of two bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  } cases[] = {
      {"plain text", 300, "plain text"},
      {"a\n[ERRO] - [origin:remoted] - forged line", 300, "a\\n[ERRO] - [origin:remoted] - forged line"},
      {std::string("\r\t\x01\x7f\x1b[31m", 9) + "\\n" + e, 300, "\\r\\t\\x01\\x7f\\x1b[31m\\n" + e},
      {std::string(1000, 'x'), 300, std::string(300, 'x') + "... (1000 bytes)"},
      // The cut never splits a character or an escape.
      {"ab" + e + "cd", 3, "ab... (6 bytes)"},
      {"ab\ncd", 3, "ab... (5 bytes)"},
      {"ab\ncd", 4, "ab\\n... (5 bytes)"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::clipText(c.text, c.max), c.clipped) << c.text;
  EXPECT_EQ(base::clipText(std::string(100000, '\n')).size(), 300 + std::string("... (100000 bytes)").size());
  // cutText only cuts.
  EXPECT_EQ(base::cutText("a\nb", 3), "a\nb");
  EXPECT_EQ(base::cutText("ab" + e + "cd", 3), "ab... (6 bytes)");
  EXPECT_EQ(base::cutText(std::string(10, 'y'), 4), "yyyy... (10 bytes)");
}

TEST(PlainLog, PrefixUntilPointedAtStdout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::plainlog::toFd(fds[1], true);
  base::plainlog::printf("get token error: %v, retry: %d", "refused", 0);
  base::plainlog::toFd(fds[1], false);
  base::plainlog::print("panic recovered:\n");
  base::plainlog::toStderr();
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // "2006/01/02 15:04:05 " prefix, then the text.
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[19], ' ');
  EXPECT_EQ(out.substr(20), "get token error: refused, retry: 0\npanic recovered:\n");
}
