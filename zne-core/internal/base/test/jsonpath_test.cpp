#include "zne-core/internal/base/jsonpath.hpp"

#include <gtest/gtest.h>

namespace jp = base::jsonpath;

TEST(JsonPath, GetTable) {
  const std::string doc =
      R"({"error":{"code":100,"message":"invalid input, err: bad"},"data":{"token":"abc","n":12.5,"ok":true,)"
      R"("list":[{"name":"a"},{"name":"b"}],"nil":null,"a.b":1,"0":"zero"}})";
  struct Case {
    const char* path;
    jp::Type type;
    const char* str;
  };
  const Case cases[] = {
      {"error.message", jp::Type::String, "invalid input, err: bad"},
      {"error.code", jp::Type::Number, "100"},
      {"data.token", jp::Type::String, "abc"},
      {"data.n", jp::Type::Number, "12.5"},
      {"data.ok", jp::Type::Bool, "true"},
      {"data.list.1.name", jp::Type::String, "b"},
      {"data.list.2.name", jp::Type::Missing, ""},
      {"data.list.#", jp::Type::Number, "2"},
      {"data.list.x", jp::Type::Missing, ""},
      {"data.nil", jp::Type::Null, ""},
      {"data.a\\.b", jp::Type::Number, "1"},
      {"data.0", jp::Type::String, "zero"},  // numeric key in an object
      {"data.token.x", jp::Type::Missing, ""},
      {"nothing", jp::Type::Missing, ""},
      {"error", jp::Type::Object, R"({"code":100,"message":"invalid input, err: bad"})"},
  };
  for (const auto& c : cases) {
    auto v = jp::get(doc, c.path);
    EXPECT_EQ(v.type, c.type) << c.path;
    EXPECT_EQ(v.str(), c.str) << c.path;
  }
  EXPECT_EQ(jp::get(doc, "error.code").integer(), 100);
  EXPECT_DOUBLE_EQ(jp::get(doc, "data.n").num(), 12.5);
  EXPECT_TRUE(jp::get(doc, "data.ok").boolean());
  EXPECT_FALSE(jp::get("not json", "a").exists());
  EXPECT_FALSE(jp::get("", "a").exists());
}

TEST(JsonPath, SetTable) {
  struct Case {
    const char* doc;
    const char* path;
    const char* value;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({"z":1,"a":2})", "a", R"("x")", R"({"z":1,"a":"x"})"},  // key order kept
      {R"({"a":{"c":1}})", "a.b.c", "true", R"({"a":{"c":1,"b":{"c":true}}})"},
      {R"({"l":[1,2]})", "l.1", "5", R"({"l":[1,5]})"},
      {R"({"l":[1,2]})", "l.2", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1,2]})", "l.-1", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1]})", "l.3", "4", R"({"l":[1,null,null,4]})"},
      {R"({"l":[{"n":1}]})", "l.0.n", "2", R"({"l":[{"n":2}]})"},
      {R"({"a":null})", "a.b", "{}", R"({"a":{"b":{}}})"},
      {R"({"a":5})", "a.b", "1", nullptr},
      {R"({"l":[1]})", "l.x", "1", nullptr},
      {"{bad", "a", "1", nullptr},
      // Keys that could never be written back: refused, not thrown later.
      {"", "a.\xff", "1", nullptr},
      {"", "\xc0\xaf", "1", nullptr},         // overlong "/"
      {"", "\xed\xa0\x80", "1", nullptr},    // surrogate
      {"", "\xf4\x90\x80\x80", "1", nullptr},  // past U+10FFFF
      {"", "\xe2\x82", "1", nullptr},         // cut short
      {"", "caf\xc3\xa9.\xf0\x9f\x99\x82", "1", "{\"caf\xc3\xa9\":{\"\xf0\x9f\x99\x82\":1}}"},
  };
  for (const auto& c : cases) {
    auto out = jp::setRaw(c.doc, c.path, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.doc << " " << c.path;
    } else {
      ASSERT_TRUE(out.has_value()) << c.doc << " " << c.path << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.doc << " " << c.path;
    }
  }
}

TEST(JsonPath, RemoveTable) {
  struct Case {
    const char* doc;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", "a", R"({"b":2})"},
      {R"({"a":{"b":1,"c":2}})", "a.b", R"({"a":{"c":2}})"},
      {R"({"l":[1,2,3]})", "l.1", R"({"l":[1,3]})"},
      {R"({"l":[1]})", "l.5", R"({"l":[1]})"},
      {R"({"a":1})", "x.y", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto out = jp::remove(c.doc, c.path);
    ASSERT_TRUE(out.has_value()) << c.path;
    EXPECT_EQ(*out, c.want) << c.doc << " " << c.path;
  }
  EXPECT_FALSE(jp::remove("[", "a").has_value());
}
