/*
 * Tests the name rule, the tag checks and the JSON decoders, mostly at the edges of what they
 * accept.
 */
#include "zne-core/taghub/model/model.hpp"

#include <gtest/gtest.h>

namespace taghub::model {
namespace {

TEST(TaghubModel, NameRule) {
  // 128 characters is the longest name accepted; 129 below is the first refused.
  for (std::string ok : {std::string("tag_1"), std::string("a.b~c-d"), std::string(128, 'x')}) EXPECT_TRUE(ValidateName(ok)) << ok;
  for (std::string bad : {std::string(), std::string("a/b"), std::string("a b"), std::string(129, 'x')}) EXPECT_FALSE(ValidateName(bad)) << bad;
}

TEST(TaghubModel, TagChecksAndDecoding) {
  // Sits on the limit with a size of 4000, so the 4001 case below fails by one.
  Tag good{"virtual", "s", "t", "raw", 4000, "mm", "rw"};
  EXPECT_TRUE(ValidateTag(good));
  struct Case {
    std::function<void(Tag&)> change;
    std::string field;
  };
  std::vector<Case> cases = {
      {[](Tag& t) { t.DataType = "bytearray"; }, "DataType"},
      {[](Tag& t) { t.DataSize = 4001; }, "DataSize"},
      {[](Tag& t) { t.Access = "x"; }, "Access"},
      {[](Tag& t) { t.PrvdName = ""; }, "PrvdName"},
      {[](Tag& t) { t.SrcName = "a/b"; }, "SrcName"},
      {[](Tag& t) { t.DataUnit = std::string(17, 'u'); }, "DataUnit"},
  };
  // Each case spoils one field of a fresh copy, so the field named in the error can only be the
  // changed one.
  for (auto& c : cases) {
    Tag t = good;
    c.change(t);
    auto st = ValidateTag(t);
    ASSERT_FALSE(st) << c.field;
    EXPECT_NE(st.error().message().find("'" + c.field + "'"), std::string::npos) << st.error().message();
  }
  auto t = TagFromJson(Json{{"PRVDNAME", "p"}, {"srcName", "s"}, {"tagName", "t"}, {"dataSize", 3}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PrvdName, "p");
  EXPECT_EQ(t->DataSize, 3u);
  EXPECT_FALSE(TagFromJson(Json{{"prvdName", 1}}));
  EXPECT_FALSE(TagFromJson(Json{{"dataSize", -1}}));
  // 12345678901234567890 is beyond a signed 64-bit integer and would be rounded as a double, so
  // equal digits at the end show that the number was carried through exactly.
  auto m = AccessMethodFromJson(*core::ParseKeepNumbers(R"({"method":"direct-write","data":{"prvdName":"p","dataValue":12345678901234567890}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Method, "direct-write");
  EXPECT_EQ(core::Marshal(m->Data.DataValue), "12345678901234567890");
}

}  // namespace
}  // namespace taghub::model
