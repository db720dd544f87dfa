/*
 * Pins the exact text of the topic strings and JSON payloads the agent publishes, and how the
 * readers treat good and malformed input. Expected values are literals, so a changed field order,
 * separator or escape fails a test. The tests share no state: those that need a device take a
 * fresh profile and change only their own copy.
 */
#include "vyr-agent/internal/topics.hpp"

#include <gtest/gtest.h>

namespace {

using internal::SplitTopic;

setting::DeviceProfile profile() {
  setting::DeviceProfile p;
  // Filled by position: the values come out in the payload as group, device, token and
  // maxPacketSize, so reordering those members would change what the tests feed in.
  p.common = {"VYR_0.1", "dev-1", "tok", 0};
  return p;
}

TEST(TopicsTest, SchemeAndElementCounts) {
  auto p = profile().common;
  EXPECT_EQ(internal::NStateTopic(p), "hptV1.0/VYR_0.1/NTUNNEL/dev-1/tok/NSTATE");
  EXPECT_EQ(internal::CStateTopic(p), "hptV1.0/VYR_0.1/NTUNNEL/dev-1/tok/CSTATE");
  EXPECT_EQ(internal::SessionTopic(p, "+", internal::kC2D), "hptV1.0/VYR_0.1/NTUNNEL/dev-1/tok/+/C2D");
  EXPECT_EQ(internal::SessionTopic(p, "17", internal::kNEXIT), "hptV1.0/VYR_0.1/NTUNNEL/dev-1/tok/17/NEXIT");
  EXPECT_EQ(SplitTopic(internal::NStateTopic(p)).size(), 6u);
  std::string topic = internal::SessionTopic(p, "17", internal::kD2C);  // the parts are views into it
  auto parts = SplitTopic(topic);
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[5], "17");
  EXPECT_EQ(parts[6], "D2C");
  // An empty token still gives the same number of elements.
  p.token = "";
  // The empty token leaves two adjacent slashes, and SplitTopic must keep the empty element
  // between them, or the later parts would shift by one index.
  EXPECT_EQ(SplitTopic(internal::CStateTopic(p)).size(), 6u);
}

TEST(TopicsTest, DeviceStatePayloadByteForByte) {
  auto p = profile();
  EXPECT_EQ(internal::GetDeviceStatePayload(true, p),
            R"({"group":"VYR_0.1","device":"dev-1","token":"tok","maxPacketSize":0,"status":"connected",)"
            R"("model":"","services":null,"childDevices":null})");
  p.common.maxPacketSize = 1024;
  // The stored status must not reach the payload: the bool argument decides it, and the child's
  // "whatever" likewise comes out as "disconnect".
  p.status = "ignored";
  p.model = "gw<1>&";
  p.services = std::vector<setting::DeviceService>{{"ssh", "local"}};
  setting::ChildDevice child{"c1", "whatever", "m", true, std::nullopt};
  p.childDevices = std::vector<setting::ChildDevice>{child};
  EXPECT_EQ(internal::GetDeviceStatePayload(false, p),
            R"({"group":"VYR_0.1","device":"dev-1","token":"tok","maxPacketSize":1024,"status":"disconnect",)"
            R"("model":"gw\u003c1\u003e\u0026","services":[{"name":"ssh","source":"local"}],)"
            R"("childDevices":[{"name":"c1","status":"disconnect","model":"m","virtual":true,"services":null}]})");
}

TEST(TopicsTest, ClientStatePayloadAndOnlineFlag) {
  EXPECT_EQ(internal::ClientStatePayload("tok", true), R"({"id":"tok","online":true,"maxPacketSize":0})");
  EXPECT_EQ(internal::ClientStatePayload("tok", false), R"({"id":"tok","online":false,"maxPacketSize":0})");
  // nullopt means that no flag could be read, which differs from false: a null value gives false,
  // a missing key gives nullopt.
  struct Case {
    const char* payload;
    std::optional<bool> want;
  } cases[] = {
      {R"({"online":true})", true},    {R"({"online":"TRUE"})", true}, {R"({"online":1})", true},
      {R"({"online":"t"})", true},     {R"({"online":"1"})", true},    {R"({"online":null})", false},
      {R"({"online":false})", false},  {R"({"online":0})", false},     {R"({"online":"yes"})", false},
      {R"({"id":"x"})", std::nullopt}, {"not json", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ClientOnline(c.payload), c.want) << c.payload;
}

TEST(TopicsTest, DeviceConnectedReadsStatus) {
  EXPECT_TRUE(internal::DeviceConnected(internal::GetDeviceStatePayload(true, profile())));
  EXPECT_FALSE(internal::DeviceConnected(internal::GetDeviceStatePayload(false, profile())));
  EXPECT_FALSE(internal::DeviceConnected("garbage"));
  // A status of the wrong JSON type counts as not connected.
  EXPECT_FALSE(internal::DeviceConnected(R"({"status":1})"));
}

TEST(TopicsTest, JsonStringEscapesLikeThePeers) {
  EXPECT_EQ(internal::JsonString("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(internal::JsonString("\xe2\x80\xa8"), R"("\u2028")");
  // A byte that is not valid UTF-8 becomes the replacement character, while the valid two-byte
  // character below passes through unescaped.
  EXPECT_EQ(internal::JsonString("bad\xff"), R"("bad\ufffd")");
  EXPECT_EQ(internal::JsonString("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

}  // namespace
