#include "vyrclient/internal/util/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

base::Entry entry(base::Level l, std::string msg, std::vector<base::Field> fields = {}) {
  base::Entry e;
  e.level = l;
  e.message = std::move(msg);
  e.fields = std::move(fields);
  // 5 December, 09:03:07.045 local time
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  e.time = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(45);
  return e;
}

// Settings without asking a token service.
void quietToken() {
  setenv("IOTEDGE_MODULEID", "test", 1);
  setenv("SECRET_ACCESS_KEY", "s3cr3t", 1);
}

}  // namespace

TEST(LogFormat, ExactLineBytes) {
  util::LogFormat info(false), debug(true);
  const base::Field origin{"origin", "remoted"};
  struct Case {
    const util::LogFormat& f;
    base::Entry e;
    std::string want;
  };
  const Case cases[] = {
      {info, entry(base::Level::Info, "all started", {origin}), "[INFO] - [origin:remoted] - all started\n"},
      {debug, entry(base::Level::Info, "all started", {origin}),
       "[INFO]Dec  5 09:03:07.045 - [origin:remoted] - all started\n"},
      {info, entry(base::Level::Info, ""), "[INFO]\n"},
      {debug, entry(base::Level::Debug, "x"), "[DBUG]Dec  5 09:03:07.045x\n"},
      {info, entry(base::Level::Error, "e", {origin, {"n", "1"}}), "[ERRO] - [origin:remoted] - [n:1] - e\n"},
      {info, entry(base::Level::Warning, "w"), "[WARN]w\n"},
      {info, entry(base::Level::Trace, "t"), "[TRACE]t\n"},
      {info, entry(base::Level::Panic, "p"), "[PANIC]p\n"},
      {info, entry(base::Level::Fatal, "f"), "[FATAL]f\n"},
      {info, entry(static_cast<base::Level>(42), "u"), "[UNKNOWN]u\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.Format(c.e), c.want);
}

TEST(LogNew, InfoLevelWithoutDebugFlagFile) {
  seam::testing::TempRoot root;
  quietToken();
  std::ostringstream os;
  auto log = util::LogNew(std::make_shared<spdlog::sinks::ostream_sink_mt>(os)).WithField("origin", "remoted");
  log.Debug("hidden");
  log.Info("all started");
  EXPECT_EQ(os.str(), "[INFO] - [origin:remoted] - all started\n");
}

TEST(LogNew, DebugLevelWithDebugFlagFileAndTimeAfterTag) {
  seam::testing::TempRoot root;
  quietToken();
  std::ofstream(root.mkdirs("/var/zentrel/tmp/.debug")).put('\n');
  ASSERT_TRUE(util::GetCloudSetting().Debug);
  std::ostringstream os;
  auto log = util::LogNew(std::make_shared<spdlog::sinks::ostream_sink_mt>(os)).WithField("origin", "vyr");
  log.Debug("shown");
  std::regex line(R"(\[DBUG\][A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d\.\d{3} - \[origin:vyr\] - shown\n)");
  EXPECT_TRUE(std::regex_match(os.str(), line)) << os.str();
}

TEST(LogNew, DebugFilePathAlsoTurnsOnDebug) {
  seam::testing::TempRoot root;
  quietToken();
  std::string flag = root.mkdirs("/var/zentrel/data/debugme");
  std::ofstream(flag).put('\n');
  util::GetCloudSetting().DebugFilePath = flag;
  std::ostringstream os;
  util::LogNew(std::make_shared<spdlog::sinks::ostream_sink_mt>(os)).Debug("d");
  EXPECT_EQ(os.str().substr(0, 6), "[DBUG]");
}

TEST(LogNew, SyslogOverUdpWithTagAndSeverity) {
  seam::testing::TempRoot root;
  quietToken();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  util::GetCloudSetting().RsyslogAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::ostringstream os;
  auto log = util::LogNew(std::make_shared<spdlog::sinks::ostream_sink_mt>(os)).WithField("origin", "store");
  log.Warn("disk low");
  log.Info("token value hidden");
  char buf[2048];
  auto recvText = [&] {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  std::string pid = std::to_string(getpid());
  std::regex warn("<4>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) \\S+ cloud-app\\[" + pid +
                  "\\]: \\[WARN\\] - \\[origin:store\\] - disk low\n");
  std::string got = recvText();
  EXPECT_TRUE(std::regex_match(got, warn)) << got;
  EXPECT_NE(recvText().find("<6>"), std::string::npos);
  EXPECT_EQ(os.str(), "[WARN] - [origin:store] - disk low\n[INFO] - [origin:store] - token value hidden\n");
  close(fd);
}

TEST(LogNew, UnusableSyslogAddressIsLoggedAndLoggingGoesOn) {
  seam::testing::TempRoot root;
  quietToken();
  util::GetCloudSetting().RsyslogAddr = "no-port-here";
  std::ostringstream os;
  auto log = util::LogNew(std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  log.Info("still here");
  EXPECT_EQ(os.str(), "[ERRO]Unable to connect to local syslog daemon\n[INFO]still here\n");
}
