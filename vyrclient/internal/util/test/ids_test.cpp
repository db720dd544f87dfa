#include "vyrclient/internal/util/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The scan gives the answers of the pattern it replaces on every short text
// over the alphabet that matters, and refuses long ids without recursing.
TEST(ConnectionID, SameAnswersAsThePattern) {
  const std::regex re("^(test|[a-z]+(?:-[a-z0-9]+)*|[0-9]+)$");
  const std::string alphabet = "a1-Z_";
  std::string s;
  for (int len = 0; len <= 6; ++len) {
    int total = 1;
    for (int i = 0; i < len; ++i) total *= static_cast<int>(alphabet.size());
    for (int n = 0; n < total; ++n) {
      s.clear();
      for (int k = 0, v = n; k < len; ++k, v /= static_cast<int>(alphabet.size())) s += alphabet[v % alphabet.size()];
      ASSERT_EQ(util::ValidConnectionID(s), std::regex_match(s, re)) << '"' << s << '"';
    }
  }
  for (const char* id : {"test", "line-2", "a-b-c", "4711", "ab-12cd"}) EXPECT_TRUE(util::ValidConnectionID(id)) << id;
  for (const char* id : {"", "-a", "a-", "a--b", "A", "1a", "a b", "a/../b", "a\n"}) EXPECT_FALSE(util::ValidConnectionID(id)) << id;
}

TEST(ConnectionID, LengthIsCapped) {
  EXPECT_TRUE(util::ValidConnectionID(std::string(util::kMaxConnectionIDLength, 'a')));
  EXPECT_FALSE(util::ValidConnectionID(std::string(util::kMaxConnectionIDLength + 1, 'a')));
  EXPECT_FALSE(util::ValidConnectionID(std::string(40000, 'a')));
  EXPECT_FALSE(util::ValidConnectionID(std::string(40000, '1')));
}

}  // namespace
