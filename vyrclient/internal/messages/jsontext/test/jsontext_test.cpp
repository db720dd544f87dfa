// The text form of batch values: escapes, number forms, member order.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vyrclient/internal/messages/jsontext/jsontext.hpp"

namespace {

TEST(JsonText, Forms) {
  struct Case {
    nlohmann::json v;
    const char* want;
  };
  // The first case is parsed with "b" before "a" and must come out sorted. The string cases cover
  // HTML characters, a control character, U+2028, a kept two-byte character and an invalid byte;
  // the numbers include both exponent limits' outer sides and the 64-bit integer extremes.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"b":[1,-2,true,null],"a":"x"})"), R"({"a":"x","b":[1,-2,true,null]})"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01 \\ \xe2\x80\xa8 \xc3\xa9", R"("tab\tnl\ncr\r\u0001 \\ \u2028 é")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {11.0, "11"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789012345678.0, "123456789012345680"},
      {std::uint64_t(18446744073709551615ull), "18446744073709551615"},
      {std::int64_t(-9223372036854775807ll - 1), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto t = jsontext::Marshal(c.v);
    ASSERT_TRUE(t) << c.want;
    EXPECT_EQ(*t, c.want);
  }
}

TEST(JsonText, SinglePrecisionKeepsItsShortForm) {
  std::string out;
  ASSERT_TRUE(jsontext::AppendFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");
  EXPECT_EQ(*jsontext::Marshal(nlohmann::json(jsontext::FloatAsDouble(0.1f))), "0.1");
  // The largest finite float, which also takes the exponent form.
  EXPECT_EQ(*jsontext::Marshal(nlohmann::json(jsontext::FloatAsDouble(3.4028235e38f))), "3.4028235e+38");
  // Without the conversion the double value of 0.1f shows its extra digits.
  EXPECT_EQ(*jsontext::Marshal(nlohmann::json(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonText, NonFiniteFails) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside an object, so the failure has to pass up through the recursive
    // call.
    nlohmann::json v = {{"a", d}};
    EXPECT_FALSE(jsontext::Marshal(v));
  }
}

// With nlohmann::json the same members would come out sorted, "a" first.
TEST(JsonText, OrderedKeepsInsertionOrder) {
  nlohmann::ordered_json v;
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(*jsontext::Marshal(v), R"({"z":1,"a":2})");
}

}  // namespace
