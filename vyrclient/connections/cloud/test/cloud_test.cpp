#include <gtest/gtest.h>

#include "vyrclient/connections/cloud/cloud.hpp"

namespace {

TEST(GetError, FixedTexts) {
  EXPECT_TRUE(cloud::GetError(0).has_value());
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
