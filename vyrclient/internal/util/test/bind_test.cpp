#include "vyrclient/internal/util/bind.hpp"

#include <gtest/gtest.h>

namespace {
struct Body {
  std::string name;
  int count = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE_WITH_DEFAULT(Body, name, count)
};
}  // namespace

TEST(BindJSONBytes, Table) {
  struct Case {
    std::string in;
    std::string err;  // "" ok; text a prefix of the error
  };
  const Case cases[] = {
      {"", "empty request body"},
      {R"({"name":"a","count":2})", ""},
      {R"({"name":"a"}   )" "\n", ""},
      {R"({"name":"a"}})", ""},
      {R"({"name":"a"}])", ""},
      {R"({"name":"a"} {"name":"b"})", "extra data after JSON object"},
      {R"({"name":"a"}x)", "extra data after JSON object"},
      {"not json", "invalid json: "},
      {"   ", "invalid json: "},
      {R"({"name":)", "invalid json: "},
      {R"({"name":5})", "invalid json: "},
      {R"({"name":"a","unknown":[1,{"x":"}"}]})", ""},
  };
  for (const auto& c : cases) {
    Body b;
    auto r = util::BindJSONBytes(c.in, b);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(b.name, "a") << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << c.in << ": " << r.error().message();
    }
  }
  nlohmann::json j;
  ASSERT_TRUE(util::BindJSONBytes(R"([1,2])", j));
  EXPECT_EQ(j.size(), 2u);
  std::map<std::string, int> m;
  ASSERT_TRUE(util::BindJSONBytes(R"({"a":1})", m));
  EXPECT_EQ(m["a"], 1);
}
