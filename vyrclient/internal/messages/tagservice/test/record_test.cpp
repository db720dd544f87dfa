// The record's JSON form and the kind-keeping value.
#include <cmath>

#include <gtest/gtest.h>

#include "vyrclient/internal/messages/tagservice/record.hpp"

namespace {

using tagservice::DataValue;
using tagservice::TagfResponse;

// Covers a single-precision value written in short form, the escaping of <, > and &, and the event
// fields, absent in the first record and present in the second. key() joins the raw names without
// escaping.
TEST(Record, JSONFormInFieldOrder) {
  TagfResponse r{"p", "s", "t<1>", DataValue(0.1f), 1581659603000000, "float", "", ""};
  TagfResponse e{"events", "system", "login", DataValue("a&b"), 5, "string", "warning", "admin"};
  auto text = tagservice::ToJSON({r, e});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"prvdName":"p","srcName":"s","tagName":"t\u003c1\u003e","dataValue":0.1,"ts":1581659603000000,)"
            R"("dataType":"float"},{"prvdName":"events","srcName":"system","tagName":"login","dataValue":"a\u0026b",)"
            R"("ts":5,"dataType":"string","eventSeverity":"warning","eventUser":"admin"}])");
  EXPECT_EQ(r.key(), "p,s,t<1>");
}

TEST(Record, ValueKinds) {
  EXPECT_EQ(DataValue(std::int64_t(1)), DataValue(std::int64_t(1)));
  EXPECT_FALSE(DataValue(std::int64_t(1)) == DataValue(1.0));
  EXPECT_FALSE(DataValue(std::int64_t(1)) == DataValue(std::uint64_t(1)));
  // Numerically equal, yet different: only the single flag separates the two.
  EXPECT_FALSE(DataValue(1.0f) == DataValue(1.0));
  EXPECT_EQ(DataValue(1.5f), DataValue(1.5f));
  EXPECT_FALSE(DataValue("1") == DataValue(std::int64_t(1)));
  EXPECT_TRUE(DataValue(std::nan("")).nonFinite());
  // A float infinity stays infinite when widened to double, so it is caught as well, while 1e308
  // below is large but finite.
  EXPECT_TRUE(DataValue(-HUGE_VALF).nonFinite());
  EXPECT_FALSE(DataValue(1e308).nonFinite());
}

// The integer 11 turns into a double, whereas ts keeps its integer value.
TEST(Record, FromPlatformJSON) {
  auto r = tagservice::FromJSON(nlohmann::json::parse(
      R"({"prvdName":"p","srcName":"s","tagName":"t","dataValue":11,"ts":7,"dataType":"int32"})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Value.v.is_number_float());  // numbers decode as doubles
  EXPECT_EQ(r->Ts, 7u);
  // Absent fields are accepted, so these two fail only because of the negative timestamp and the
  // number given for a name.
  EXPECT_FALSE(tagservice::FromJSON(nlohmann::json::parse(R"({"ts":-1})")));
  EXPECT_FALSE(tagservice::FromJSON(nlohmann::json::parse(R"({"tagName":3})")));
}

}  // namespace
