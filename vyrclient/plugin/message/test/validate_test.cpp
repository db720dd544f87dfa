// Group bodies against the stored record or the exact error text.
#include <gtest/gtest.h>

#include "vyrclient/plugin/message/validate.hpp"

namespace {

// Has to match the format in Validator::fail character for character. The path is the full one and
// the name only its last member, as in 'ConfEntry.Threshold.Mode' with 'Mode'.
std::string field(const char* path, const char* name, const char* tag) {
  return std::string("Key: '") + path + "' Error:Field validation for '" + name + "' failed on the '" + tag + "' tag";
}

// Repeats a whole string, where the std::string(n, c) constructor repeats a single byte. The topic
// cases need the two-byte character "\xc3\xa9" 128 times to reach exactly 256 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// A valid body with some members replaced ("__X__" stands for the replacement).
std::string body(const std::string& extra, bool withEnable = true) {
  // These members come before extra, so a key given again in extra has to win over the one here.
  // With "outputTopic":"vyr/#" in extra, the case expects the wildcard error and not a pass with
  // "t".
  std::string b = R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"})";
  // Left out where a case needs "enable" to be missing, or where extra brings its own null or
  // number for it.
  if (withEnable) b += R"(,"enable":true)";
  if (!extra.empty()) b += "," + extra;
  return b + "}";
}

// Shared by the '#' and the '+' case; it has to equal the text in topicProblem.
const std::string kWildcard = "invalid outputTopic: a topic to publish to has no MQTT wildcard ('#', '+')";

TEST(Validate, BodiesToRecordsOrErrors) {
  struct Case {
    std::string body;
    std::string err;  // "" passes
    // Runs only for a body that passes; left null where passing is all the case asks for.
    std::function<void(const group::ConfEntry&)> check = nullptr;
  };
  // "enable" comes as missing, as null and as 1 because these stop at different steps: the first
  // two get through decoding and meet "enable required", while 1 has the wrong type and already
  // fails in group::Decode.
  const Case cases[] = {
      {body("", false), "enable required"},
      {body(R"("enable":null)", false), "enable required"},
      {body(R"("enable":1)", false), "invalid json: json: cannot unmarshal number into Go struct field ConfEntry.enable of type bool"},
      {"", "empty request body"},
      {body("") + " x", "extra data after JSON object"},
      {body(""), "",
       [](const group::ConfEntry& c) {
         // The body names no sampling mode, so this is the default filled in before paramCheck
         // derives the next two values from it.
         EXPECT_EQ(c.SamplingMode, "allChangedValues");
         EXPECT_TRUE(c.OnChange);
         EXPECT_EQ(c.Interval, 0);
       }},
      {R"({"outputTopic":"t","enable":false,"samplingMode":"latestValues","pollingInterval":5,
          "sendOutThreshold":{"mode":"byTime","time":60}})",
       "",
       [](const group::ConfEntry& c) {
         // The 5 sent as pollingInterval is replaced by the threshold's time of 60, because
         // customSamplingRate is not set. A later case sets it and keeps its 5.
         EXPECT_EQ(c.Interval, 60);
         EXPECT_FALSE(c.OnChange);
         // An "enable" of false counts as present: the check refuses a missing or non-boolean
         // value, not a false one.
         EXPECT_FALSE(c.Enable);
       }},
      {R"({"outputTopic":"t","enable":true,"samplingMode":"latestChangedValues",
          "sendOutThreshold":{"mode":"bySize","size":5120}})",
       "",
       [](const group::ConfEntry& c) {
         // In paramCheck the bySize branch sets 0 before the branch that copies the threshold's
         // time is reached.
         EXPECT_EQ(c.Interval, 0);
         EXPECT_TRUE(c.OnChange);
       }},
      {body(R"("samplingMode":"latestValues","sendOutThreshold":{"mode":"immediately","time":30})"), "",
       [](const group::ConfEntry& c) { EXPECT_EQ(c.Interval, 30); }},
      {body(R"("customSamplingRate":true,"pollingInterval":5)"), "",
       [](const group::ConfEntry& c) { EXPECT_EQ(c.Interval, 5); }},
      {body(R"("format":"{a:\r\n.b}\r\n")"), "", [](const group::ConfEntry& c) { EXPECT_EQ(c.Format, "{a:\n.b}\n"); }},
      {body(R"("samplingMode":"everything")"), "invalid sampling mode input"},
      {body(R"("sendOutThreshold":{"mode":"bySize","size":0})"), "mode: send out by size need input valid max size"},
      {body(R"("sendOutThreshold":{"mode":"bySize","size":300000})"), field("ConfEntry.Threshold.Size", "Size", "max")},
      {body(R"("sendOutThreshold":{"mode":"bySize","size":10,"sizeIdleTimer":{"enable":true}})"),
       "enable idle timer need input valid time"},
      {body(R"("sendOutThreshold":{"mode":"byTime"})"), "mode: send out by time need input valid upload interval"},
      {body(R"("sendOutThreshold":{"mode":"daily"})"), field("ConfEntry.Threshold.Mode", "Mode", "oneof")},
      {R"({"enable":true,"sendOutThreshold":{},"minPublishInterval":61,"pollingInterval":-1})",
       field("ConfEntry.Topic", "Topic", "required") + "\n" + field("ConfEntry.Threshold.Mode", "Mode", "required") +
           "\n" + field("ConfEntry.MinPublishInterval", "MinPublishInterval", "max") + "\n" +
           field("ConfEntry.Interval", "Interval", "min")},
      {body(R"("outputTopic":")" + std::string(256, 'x') + "\""), field("ConfEntry.Topic", "Topic", "max")},
      // Names a broker drops a publisher for.
      {body(R"("outputTopic":"vyr/#")"), kWildcard},
      {body(R"("outputTopic":"vyr/+/x")"), kWildcard},
      // Names a broker takes: UTF-8 without control characters, at most
      // 256 bytes and 7 '/' (not counting "$aws/rules/<rule>/").
      {body(R"("outputTopic":"vyr/a\u0000b")"), "invalid outputTopic: control character U+0000"},
      {body(R"("outputTopic":"vyr/a\u0007b")"), "invalid outputTopic: control character U+0007"},
      {body(R"("outputTopic":"vyr/a\r\nb")"), "invalid outputTopic: control character U+000D"},
      {body(R"("outputTopic":"vyr/a\u007fb")"), "invalid outputTopic: control character U+007F"},
      {body(R"("outputTopic":"vyr/a\u0085b")"), "invalid outputTopic: control character U+0085"},
      {body(R"("outputTopic":"vyr/a\u00a0b/\u00e9")"), ""},
      {body(R"("outputTopic":")" + repeat("\xc3\xa9", 128) + "\""), ""},
      {body(R"("outputTopic":")" + repeat("\xc3\xa9", 129) + "\""), "invalid outputTopic: longer than 256 bytes"},
      {body(R"("outputTopic":"a/b/c/d/e/f/g/h")"), ""},
      {body(R"("outputTopic":"a/b/c/d/e/f/g/h/i")"), "invalid outputTopic: more than 7 '/'"},
      {body(R"("outputTopic":"$aws/rules/r/b/c/d/e/f/g/h/i")"), ""},
      {body(R"("outputTopic":"$aws/rules/r/b/c/d/e/f/g/h/i/j")"), "invalid outputTopic: more than 7 '/'"},
      {body(R"("outputTopic":"vyr/a b/$c")"), ""},
      {body(R"("format":")" + std::string(4096, 'x') + "\""), ""},
      {body(R"("description":")" + std::string(1025, 'x') + "\""), field("ConfEntry.Description", "Description", "max")},
      {body(R"("properties":[{"key":"class","value":"a"},{"key":"class","value":"b"}])"), "duplicate properties input"},
      {body(R"("properties":[{"key":"class","value":""}])"), "Properties min len need > 0"},
      {body(R"("tags":{"system":{"":["cpu"]}})"), "invalid source name length (0<len<=255)"},
      {body(R"("tags":{"":{"s":["cpu"]}})"), "invalid module name length (0<len<=255)"},
      {body(R"("tags":{"p":{"s":[")" + std::string(256, 'n') + R"("]}})"), "invalid tag name length (0<len<=255)"},
  };
  for (const auto& c : cases) {
    auto r = message::validateMessage("vyr-1", c.body);
    if (c.err.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run. It also keeps
      // check from reading a record that is not there. The streamed text is evaluated only on
      // failure, when r does hold an error.
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.body;
      // The whole text is compared, so a change of wording or of line order in the validator has
      // to be made in the cases too.
      EXPECT_EQ(r.error().message(), c.err) << c.body;
    }
  }
}

TEST(Validate, ListOfGroups) {
  auto r = message::validateMessages("vyr-1", "[" + body(R"("id":1)") + "," + body(R"("id":2,"samplingMode":"allValues")") + "]");
  ASSERT_TRUE(r) << r.error().message();
  // Stops here on a wrong size, since the next lines index both entries.
  ASSERT_EQ(r->size(), 2u);
  // Each group is completed on its own and the order of the array is kept: the first gets the
  // default mode, the second keeps its "allValues", which turns OnChange off.
  EXPECT_EQ((*r)[0].SamplingMode, "allChangedValues");
  EXPECT_FALSE((*r)[1].OnChange);

  // The first group is valid and the second lacks "enable". The list fails as a whole, and the
  // text is the group's own error without its position.
  auto bad = message::validateMessages("vyr-1", "[" + body("") + "," + body("", false) + "]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "enable required");
  // A single group object is not taken as a list of one.
  auto notList = message::validateMessages("vyr-1", body(""));
  ASSERT_FALSE(notList);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(notList.error().message().rfind("invalid json: ", 0), 0u);
}

}  // namespace
