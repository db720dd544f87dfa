/*
 * Feeds JSON literals to the settings decoder and checks the record or the error that comes back.
 * Most tests go through ParseConf alone; LoadConf gets a real file under a temporary root. The
 * helpers that work on a finished record, such as PacketSize, Defaulted and Describe, are applied
 * to decoded or hand-built ones. Each test builds its own input and shares nothing with the
 * others, so their order does not matter.
 */
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "zne-core/internal/seam/testing.hpp"

namespace {

TEST(SettingTest, ReadsTheDaemonsFile) {
  // The layout the remote agent writes for an ssh session.
  auto c = setting::ParseConf(R"({
	"server": "broker.example:8883",
	"group": "VYR_0.1",
	"device": "dev-1",
	"token": "tok",
	"certificateOverTLS": true,
	"insecureSkipVerify": false,
	"certificate": {"rootCaCertFile": "/r/ca.crt", "caCertFile": "/r/d.crt", "caPkFile": "/r/d.key"},
	"forwardAddr": "127.0.0.1:22",
	"limitConnectionTimeMins": 60,
	"limitConnectionIdleTimeMins": 10,
	"retryInterval": 30
})");
  // ASSERT and not EXPECT, because the lines below dereference c. The streamed c.error() is
  // evaluated only on failure, when c does hold an error.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mqtt.server, "broker.example:8883");
  // A missing key leaves the field empty, which counts as MQTT 3.1.
  EXPECT_EQ(c->mqtt.protocolVersion, "");
  EXPECT_TRUE(c->mqtt.certificateOverTLS);
  EXPECT_EQ(c->mqtt.certificate.caPkFile, "/r/d.key");
  EXPECT_EQ(c->mqtt.limitConnectionTimeMins, 60);
  EXPECT_EQ(c->mqtt.retryInterval, 30);
  EXPECT_EQ(c->profile.common.group, "VYR_0.1");
  EXPECT_EQ(c->profile.common.token, "tok");
  EXPECT_FALSE(c->profile.services.has_value());
  EXPECT_FALSE(c->profile.childDevices.has_value());
  EXPECT_EQ(c->forwardAddr, "127.0.0.1:22");
  // The text gives no "maxPacketSize", so the field stays 0; that is below 1 and yields 32768.
  EXPECT_EQ(setting::PacketSize(c->profile.common), 32768);
}

TEST(SettingTest, KeysMatchExactlyFirstThenInAnyCase) {
  auto c = setting::ParseConf(
      R"({"RootCaCertFile":"x","certificate":{"RootCaCertFile":"/ca.pem","rootCaCert":"ignored"},
          "SERVER":"a:1","Group":"g","maxpacketsize":5,"unknown":[1,2],
          "childDevices":[{"Name":"c1","virtual":true,"services":[{"name":"ssh","source":"s"}]}],
          "services":null})");
  ASSERT_TRUE(c) << c.error();
  // The top-level "RootCaCertFile" must not reach the certificate: that key counts only inside its
  // own object. "rootCaCert" is a near miss and must not match either.
  EXPECT_EQ(c->mqtt.certificate.rootCaCertFile, "/ca.pem");
  EXPECT_EQ(c->mqtt.server, "a:1");
  EXPECT_EQ(c->profile.common.group, "g");
  EXPECT_EQ(c->profile.common.maxPacketSize, 5);
  ASSERT_TRUE(c->profile.childDevices);
  EXPECT_EQ((*c->profile.childDevices)[0].name, "c1");
  EXPECT_TRUE((*c->profile.childDevices)[0].isVirtual);
  EXPECT_EQ((*(*c->profile.childDevices)[0].services)[0].name, "ssh");
  // An explicit null reads the same as an absent key.
  EXPECT_FALSE(c->profile.services);
}

TEST(SettingTest, WrongTypesAreErrors) {
  // One fault per text, from a quoted number to cut-off and empty input. The last one shows that
  // types are checked inside nested lists too: 1 is not accepted as a boolean.
  for (const char* bad : {R"({"retryInterval":"30"})", R"({"retryInterval":1.5})", R"({"server":5})",
                          R"({"certificateOverTLS":"true"})", R"({"certificate":"x"})", R"({"services":{}})",
                          R"([1])", R"({"server":)", "", R"({"childDevices":[{"virtual":1}]})"}) {
    auto c = setting::ParseConf(bad);
    EXPECT_FALSE(c) << bad;
  }
}

TEST(SettingTest, LoadConfReportsMissingFile) {
  seam::testing::TempRoot root;
  auto missing = setting::LoadConf((root.dir() / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nope.json"), std::string::npos);
  auto path = (root.dir() / "s.json").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // LoadConf opens the file.
  std::ofstream(path) << R"({"device":"d"})";
  auto ok = setting::LoadConf(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->profile.common.device, "d");
}

TEST(SettingTest, TopicNamesRefuseWildcardsSeparatorsAndControls) {
  setting::CommonProfile p{"grp", "dev", "tok-1_x.y", 0};
  EXPECT_TRUE(setting::CheckTopicNames(p));
  // 0x7f (DEL) is the control character that a test for codes below 0x20 alone would miss.
  for (std::string bad : std::vector<std::string>{"a/b", "a+", "#", "a\nb", "\x7f"}) {
    // Spoils one field at a time on a fresh copy, so a check that skipped group, device or token
    // would show up.
    for (int which = 0; which < 3; ++which) {
      auto q = p;
      (which == 0 ? q.group : which == 1 ? q.device : q.token) = bad;
      EXPECT_FALSE(setting::CheckTopicNames(q)) << which << " " << bad;
    }
  }
}

// MQTT 3.1 (every "protocolVersion" but "3.1.1") carries client identifiers
// of at most 23 bytes: a longer "clientID" is a settings error.
TEST(SettingTest, ClientIDsLongerThanMqtt31TakesAreRefusedUnder31Only) {
  // The two lengths on either side of the MQTT 3.1 limit.
  const std::string id23(23, 'a'), id24(24, 'b');
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"clientID":")" + id23 + R"("})", true},
      {R"({"clientID":")" + id24 + R"("})", false},
      {R"({"protocolVersion":"3.1","clientID":")" + id24 + R"("})", false},
      {R"({"protocolVersion":"3.1.1","clientID":")" + id24 + R"("})", true},
      {R"({"protocolVersion":"3.1.1","clientID":")" + std::string(200, 'c') + R"("})", true},
  };
  for (const auto& tc : cases) {
    auto c = setting::ParseConf(tc.json);
    EXPECT_EQ(c.has_value(), tc.ok) << tc.json;
    // Every refused row uses the 24-byte id, so one text fits them all; a refused row of another
    // length would need its own.
    if (!c)
      EXPECT_EQ(c.error(), R"(clientID is 24 bytes long; MQTT 3.1 (no "protocolVersion" "3.1.1") takes at most 23)");
  }
}

TEST(SettingTest, DescribeMasksSecrets) {
  auto c = setting::ParseConf(R"({"password":"hunter2","certificate":{"pkPassword":"s3cret"},"userName":"u"})");
  ASSERT_TRUE(c);
  auto text = setting::Describe(*c);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // Shows that the record was really printed, so the two searches above do not pass on empty text.
  EXPECT_NE(text.find("UserName:u"), std::string::npos);
  EXPECT_NE(text.find("Password:******"), std::string::npos);
}

}  // namespace

TEST(SettingTest, NumbersOutOfRangeAreErrors) {
  // 18446744073709551615 does not fit a signed 64-bit integer, while 9223372036854775807 does and
  // fails only on the range. 86401, 1048577 and 4097 are each one past their limit.
  for (const char* bad : {R"({"keepAliveSec":1e400})", R"({"keepAliveSec":70000})", R"({"keepAliveSec":-1})",
                          R"({"retryInterval":18446744073709551615})", R"({"retryInterval":9223372036854775807})",
                          R"({"retryInterval":86401})", R"({"maxPacketSize":1048577})",
                          R"({"maxSessions":4097})", R"({"limitConnectionTimeMins":1e400})"}) {
    auto c = setting::ParseConf(bad);
    EXPECT_FALSE(c) << bad;
  }
  // The first three values sit exactly on their upper limits, which are still allowed.
  auto ok = setting::ParseConf(R"({"keepAliveSec":65535,"retryInterval":86400,"maxPacketSize":1048576,"maxSessions":4})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(setting::MaxSessions(*ok), 4);
  EXPECT_EQ(setting::MaxSessions(setting::Configuration{}), setting::kDefaultMaxSessions);
  // Nesting deeper than the JSON limit is refused before anything walks it.
  EXPECT_FALSE(setting::ParseConf(R"({"services":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
}

// Negative "retryInterval" and "maxPacketSize" take their defaults with a
// warning; they do not end the agent.
TEST(SettingTest, NegativeRetryAndPacketSizeTakeTheirDefaults) {
  struct Case {
    const char* json;
    std::int64_t packet;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"retryInterval":-1,"maxPacketSize":-5})", 32768,
       {"retryInterval -1 is below 1, 60 is used", "maxPacketSize -5 is below 1, 32768 is used"}},
      {R"({"retryInterval":-9223372036854775808})", 32768,
       {"retryInterval -9223372036854775808 is below 1, 60 is used"}},
      {R"({"retryInterval":0,"maxPacketSize":0})", 32768, {}},
      {R"({"retryInterval":5,"maxPacketSize":100})", 100, {}},
  };
  for (const auto& tc : cases) {
    auto c = setting::ParseConf(tc.json);
    ASSERT_TRUE(c) << tc.json << ": " << c.error();
    EXPECT_EQ(setting::PacketSize(c->profile.common), tc.packet) << tc.json;
    // Compares whole lists, so the order counts too: "retryInterval" comes before "maxPacketSize".
    // A zero gives no warning, though the packet size still becomes 32768.
    EXPECT_EQ(setting::Defaulted(*c), tc.warnings) << tc.json;
  }
}
