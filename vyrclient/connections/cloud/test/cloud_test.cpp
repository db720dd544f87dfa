/*
 * Checks the fixed error texts of the cloud connections, and the masking and nesting limit of the
 * JSON text helpers.
 */
#include <gtest/gtest.h>

#include "vyrclient/connections/cloud/cloud.hpp"

namespace {

TEST(GetError, FixedTexts) {
  EXPECT_TRUE(cloud::GetError(0).has_value());
  // Codes 20 and -1 share the fallback text.
  const std::pair<int, const char*> cases[] = {
      {1, "failed"},          {2, "locked"},
      {7, "register renew cert success"},
      {13, "connect cannot set TLS version"},
      {18, "connect cannot read cert"},
      {19, "request reinit"}, {20, "unknown error code"},
      {-1, "unknown error code"},
  };
  for (const auto& [code, text] : cases) {
    auto e = cloud::GetError(code);
    ASSERT_FALSE(e.has_value()) << code;
    EXPECT_EQ(e.error().message(), text) << code;
  }
}

}  // namespace

#include "vyrclient/connections/cloud/text.hpp"

namespace {

TEST(MaskText, SecretMembersOfAnyType) {
  // The expected members are in key order because nlohmann::json sorts object keys when it stores
  // them.
  EXPECT_EQ(cloud::MaskText(R"({"wifi":{"ssid":"a","psk":"k1"},"key":1234,"token":{"x":1},"n":null})"),
            R"({"key":"***","n":null,"token":"***","wifi":{"psk":"***","ssid":"a"}})");
  EXPECT_EQ(cloud::MaskText("plain text"), "plain text");
  // 200 bytes is far below kMaxPayload, so the 100 levels against kMaxDepth of 64 cause the
  // refusal.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(cloud::ParseBounded(deep));
}

}  // namespace
