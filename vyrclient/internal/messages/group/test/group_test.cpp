// The group record: JSON form, decoding, size limits and mode flags.
#include <gtest/gtest.h>

#include "vyrclient/internal/messages/group/group.hpp"

namespace {

// Checks the size before and after SetMaxSize. One entry is reused for the whole table, so the
// cases also show that a later call replaces the stored size: the last "aws" brings 262144 back to
// 131072.
TEST(Group, MaxSizeByConnection) {
  group::ThresholdEntry t;
  EXPECT_EQ(t.GetMaxSize(), 131072);
  struct Case {
    const char* id;
    std::int64_t want;
  } cases[] = {{"aws-azure-1", 131072}, {"my-azure", 261120}, {"vyr-1", 262144}, {"aws", 131072}};
  for (const auto& c : cases) {
    t.SetMaxSize(c.id);
    EXPECT_EQ(t.GetMaxSize(), c.want) << c.id;
  }
}

// The two texts that differ from a known mode only in case, "LatestValues" and "bysize", must fall
// back to the default flags.
TEST(Group, ModeFlags) {
  using group::SamplingFlag;
  using group::SendOutFlag;
  EXPECT_EQ(group::SamplingMode2Flag("latestValues"), SamplingFlag::LatestValues);
  EXPECT_EQ(group::SamplingMode2Flag("allChangedValues"), SamplingFlag::AllChangedValues);
  EXPECT_EQ(group::SamplingMode2Flag("latestChangedValues"), SamplingFlag::LatestChangedValues);
  EXPECT_EQ(group::SamplingMode2Flag("LatestValues"), SamplingFlag::AllValues);
  EXPECT_EQ(group::SendOutMode2Flag("byTime"), SendOutFlag::ByTime);
  EXPECT_EQ(group::SendOutMode2Flag("bySize"), SendOutFlag::BySize);
  EXPECT_EQ(group::SendOutMode2Flag("bysize"), SendOutFlag::Immediately);
}

TEST(Group, JSONRoundTripAndOptionalMembers) {
  // sendFirstRecordImmediately is left out on purpose, to follow an absent optional through
  // decoding and writing.
  const char* body = R"({"id":3,"description":"d","outputTopic":"t/<x>","properties":[{"key":"k","value":"v"}],
    "tags":{"system":{"status":["cpu","mem"]}},"sendOutThreshold":{"mode":"bySize","size":5120,"time":0,
    "sizeIdleTimer":{"enable":true,"time":9}},"minPublishInterval":2,"samplingMode":"allValues",
    "customSamplingRate":true,"pollingInterval":5,"onChange":false,"enable":true,"formatMode":"custom",
    "format":".","sendOutFormat":"."})";
  group::ConfEntry c;
  ASSERT_TRUE(group::Decode(nlohmann::json::parse(body), c));
  EXPECT_EQ(c.Tags.at("system").at("status").size(), 2u);
  EXPECT_EQ(c.Threshold.SizeIdleTimer.Time, 9);
  EXPECT_EQ(c.FormatMode, "custom");
  EXPECT_FALSE(c.SendFirst);
  auto j = group::ToJSON(c);
  EXPECT_FALSE(j.contains("sendFirstRecordImmediately"));
  // Joining the keys in iteration order pins the member order, which comparing parsed values would
  // not notice.
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "id,description,outputTopic,properties,tags,sendOutThreshold,minPublishInterval,samplingMode,"
            "customSamplingRate,pollingInterval,onChange,enable,formatMode,format,sendOutFormat,");
  // nlohmann::json sorts members while parsing, so this also shows that decoding does not depend
  // on their order. The comparison covers the unwritten maximum size too, which is still 0 on both
  // sides.
  group::ConfEntry back;
  ASSERT_TRUE(group::Decode(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back, c);

  group::V1ConfEntry v1;
  // "ID" and "Enable" differ in case from the field keys, and connectionID sits beside them in one
  // flat object.
  ASSERT_TRUE(group::Decode(nlohmann::json::parse(R"({"ID":7,"connectionID":"vyr-1","Enable":true})"), v1));
  EXPECT_EQ(v1.Conf.ID, 7);
  EXPECT_TRUE(v1.Conf.Enable);
  EXPECT_EQ(group::ToJSON(v1)["connectionID"], "vyr-1");
}

// Compares whole error texts, so a change of wording, path or type name fails here. The cases
// cover a wrong scalar, a fraction for an integer, a nested path, a tag list of the wrong type and
// an outer value that is no object.
TEST(Group, DecodeErrorsNameTheField) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"enable":"yes"})", "json: cannot unmarshal string into Go struct field ConfEntry.enable of type bool"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into Go struct field ConfEntry.id of type int"},
      {R"({"sendOutThreshold":{"mode":1}})",
       "json: cannot unmarshal number into Go struct field ConfEntry.sendOutThreshold.mode of type string"},
      {R"({"tags":{"p":{"s":"x"}}})",
       "json: cannot unmarshal string into Go struct field ConfEntry.tags of type []string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type group.ConfEntry"},
  };
  for (const auto& c : cases) {
    group::ConfEntry e;
    auto s = group::Decode(nlohmann::json::parse(c.body), e);
    EXPECT_EQ(base::errorText(s), c.want) << c.body;
  }
}

}  // namespace
