/*
 * Checks the settings record as a whole: its printed JSON form, its default paths with and without
 * a test root, the exact match on command names, and the file that saving writes. The tests share
 * the process environment and a single settings record, so they set the token variables and the
 * root before they ask for it. Each expected path is the production path with the test root put in
 * front.
 */
#include "vyrclient/internal/util/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zne-core/internal/seam/testing.hpp"

namespace {
// Sets the environment override, so getAPIToken returns the given text and no token service is
// needed. The last argument 1 replaces a value left by an earlier test.
void quietToken(const char* token) {
  setenv("IOTEDGE_MODULEID", "test", 1);
  setenv("SECRET_ACCESS_KEY", token, 1);
}
}  // namespace

TEST(CloudSetting, BuiltInValuesAndJsonFormWithoutToken) {
  seam::testing::TempRoot root;
  quietToken("tok-SECRET-123");
  const util::CloudSetting& s = util::GetCloudSetting();
  // Both calls must give the same address: the record is built once and then shared.
  EXPECT_EQ(&s, &util::GetCloudSetting());
  EXPECT_TRUE(util::CloudSettingBuilt());
  EXPECT_EQ(s.APIToken.get(), "tok-SECRET-123");
  EXPECT_FALSE(s.Debug);
  const std::string r = root.dir().string();
  // The comparison is on the exact text, so field order, two-space indentation and the null for
  // Services are part of the contract. The token has no field in it.
  const std::string want = R"({
  "app": {
    "name": "vyrclient"
  },
  "storeAndForward": {
    "bufferSizeBytes": 0,
    "drainFreq": 0,
    "rootDiskProtectMB": 0
  },
  "vyr": {
    "clientName": "zne-inside",
    "edition": "1.2"
  },
  "unixSock": ")" + r + R"(/run/zne/vyrclient/connMgmt.sock",
  "remoteCtrlunixSock": ")" + r + R"(/run/zne/vyrclient/remotectrl.sock",
  "debug": false,
  "tcpAddr": "",
  "configFolderPath": ")" + r + R"(/var/zentrel/data/vyrclient",
  "debugFilePath": "",
  "apiPrefix": "/api/v1",
  "remoteAPIPrefix": "/api/v1/remotectl",
  "pluginAPIPrefix": "/api/v1/remotectl/plugins",
  "appmanIP": "127.0.0.1:59000",
  "zentrelGatewayMode": false,
  "rsyslogAddr": "",
  "keepAllTwinConf": false,
  "commands": [
    "vyr-export",
    "vyr-import"
  ],
  "Services": null
})";
  EXPECT_EQ(s.String(), want);
  // The token set above contains SECRET, so finding that word would mean the token was printed.
  EXPECT_EQ(s.String().find("SECRET"), std::string::npos);
}

TEST(CloudSetting, ProductionPathsWithoutRoot) {
  unsetenv("VYR_ROOT");
  setenv("VYR_ROOT", "", 1);
  // Taken from the defaults and not from the shared record, which may already hold the paths of an
  // earlier test's root.
  auto s = util::DefaultCloudSetting();
  EXPECT_EQ(s.UnixSock, "/run/zne/vyrclient/connMgmt.sock");
  EXPECT_EQ(s.RemoteCtrlUnixSock, "/run/zne/vyrclient/remotectrl.sock");
  EXPECT_EQ(s.ConfigFolderPath, "/var/zentrel/data/vyrclient");
}

TEST(CloudSetting, IsSupportCommnadIsExact) {
  seam::testing::TempRoot root;
  quietToken("");
  EXPECT_TRUE(util::IsSupportCommnad("vyr-export"));
  EXPECT_TRUE(util::IsSupportCommnad("vyr-import"));
  EXPECT_FALSE(util::IsSupportCommnad("VYR-EXPORT"));
  // The trailing space must make the match fail: names are compared without trimming, just as they
  // are without case folding.
  EXPECT_FALSE(util::IsSupportCommnad("vyr-export "));
  EXPECT_FALSE(util::IsSupportCommnad(""));
  EXPECT_TRUE(util::IsSupportService("anything"));
}

TEST(CloudSetting, SaveWritesConfigurationVerbatim) {
  seam::testing::TempRoot root;
  quietToken("");
  std::string folder = root.mkdirs("/var/zentrel/data/vyrclient/x");
  (void)folder;
  // Under this mask a plain creation with 0644 would end up as 0600 (0644 without the 077 bits),
  // so the mode check below proves that the result does not depend on the umask.
  mode_t old = umask(077);
  // The text is deliberately not valid JSON: saving must store it byte for byte without parsing
  // it.
  ASSERT_TRUE(util::SaveCloudSetting("not json {"));
  umask(old);
  std::string path = root.at("/var/zentrel/data/vyrclient/.configuration");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "not json {");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}
