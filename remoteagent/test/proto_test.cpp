// Sparkplug B payloads: golden bytes, cross-read by protoc, and the metric rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "remoteagent/metric/metric.hpp"
#include "remoteagent/metric/sparkplugb/sparkplugb.hpp"
#include "remoteagent/proto/proto.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
namespace spb = proto::spb;

namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string encode(const spb::Payload& p) {
  std::string s;
  EXPECT_TRUE(p.SerializeToString(&s));
  return s;
}

// protoc's schema-free reading of the bytes.
std::string decodeRaw(const std::string& bytes) {
  seam::testing::TempRoot root;
  std::string path = (root.dir() / "payload.bin").string();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::string cmd = "protoc --decode_raw < '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

}  // namespace

TEST(SparkplugPayload, BirthAndDeathGoldenBytes) {
  // NBIRTH with an empty uuid: the uuid field is still written (field 4, length 0).
  auto birth = encode(proto::NBirthPayload("", 1000, 1));
  EXPECT_EQ(hex(birth),
            "08e807"                                     // timestamp 1000
            "1214"                                       // metrics, 20 bytes
            "0a056264536571" "18e807" "2008"             // "bdSeq", timestamp, datatype 8
            "2800" "3000" "3800"                         // the three flags, false
            "5801"                                       // long_value 1
            "2200");                                     // uuid ""
  EXPECT_EQ(decodeRaw(birth),
            "1: 1000\n2 {\n  1: \"bdSeq\"\n  3: 1000\n  4: 8\n  5: 0\n  6: 0\n  7: 0\n  11: 1\n}\n4: \"\"\n");

  // NDEATH: uuid "myuuid", no seq.
  auto death = encode(proto::NDeathPayload(1000, 7));
  EXPECT_EQ(hex(death), "08e807" "1214" "0a056264536571" "18e807" "2008" "2800" "3000" "3800" "5807"
                        "22066d7975756964");
  EXPECT_EQ(decodeRaw(death),  // no top-level field 3 (seq)
            "1: 1000\n2 {\n  1: \"bdSeq\"\n  3: 1000\n  4: 8\n  5: 0\n  6: 0\n  7: 0\n  11: 7\n}\n4: \"myuuid\"\n");

  // A birth given a sequence number carries it; timestamp 0 stamps the metric only.
  auto p = proto::NBirthPayload("u", 0, 2, 0);
  EXPECT_TRUE(p.has_seq());
  EXPECT_EQ(p.timestamp(), 0u);
  EXPECT_GT(p.metrics(0).timestamp(), 1600000000000u);
}

TEST(SparkplugPayload, FormMetricRulesAndGoldenBytes) {
  struct Case {
    const char* type;
    Value v;
    std::uint32_t datatype;
    std::string check;  // value field and its text
  };
  const Case cases[] = {
      {"int16", -1.5, 2, "int:4294967295"},                 // a double: truncated, low 32 bits
      {"int16", -1.5f, 2, "int:0"},                         // a float: clamped at 0
      {"int8", std::int32_t{300}, 1, "int:300"},            // not narrowed to the type
      {"int32", std::int8_t{-1}, 3, "int:4294967295"},      // sign-extended, cut to 32 bits
      {"uint32", std::uint64_t{0x1'0000'0005}, 7, "int:5"}, // low 32 bits
      {"uint64", std::int8_t{-1}, 8, "long:18446744073709551615"},
      {"int64", -2.9, 4, "long:18446744073709551614"},      // -2 in two's complement
      {"int64", true, 4, "long:0"},                         // not a number
      {"float", 0.1, 9, "float:0.1"},                       // double rounded to float
      {"float", std::int32_t{3}, 9, "float:0"},             // integers give 0.0
      {"double", 1.5f, 10, "double:0"},                     // only 64-bit floats
      {"double", 2.25, 10, "double:2.25"},
      {"boolean", true, 11, "bool:1"},
      {"boolean", std::int32_t{1}, 11, "bool:0"},
      {"string", std::string("x"), 12, "string:x"},
      {"string", 1.0, 12, "string:"},
      {"bytearray", std::string("abc"), 17, "bytes:0abc"},  // odd length: leading 0
      {"bytearray", std::string("0g"), 17, "bytes:"},
      {"bytearray", std::int32_t{10}, 17, "bytes:"},
      {"Int32", std::int32_t{5}, 8, "long:0"},              // names match exactly
      {"bool", true, 8, "long:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + ValueText(c.v));
    auto m = metric::sparkplugb::FormMetric("m", c.type, c.v, 42);
    EXPECT_EQ(m.datatype(), c.datatype);
    EXPECT_FALSE(m.has_is_historical() || m.has_is_transient() || m.has_is_null() || m.has_alias());
    std::string got;
    switch (m.value_case()) {
      case spb::Payload::Metric::kIntValue: got = "int:" + std::to_string(m.int_value()); break;
      case spb::Payload::Metric::kLongValue: got = "long:" + std::to_string(m.long_value()); break;
      case spb::Payload::Metric::kFloatValue:
        got = m.float_value() == 0.1f ? "float:0.1" : "float:" + std::to_string(static_cast<int>(m.float_value()));
        break;
      case spb::Payload::Metric::kDoubleValue:
        got = m.double_value() == 2.25 ? "double:2.25" : "double:" + std::to_string(static_cast<int>(m.double_value()));
        break;
      case spb::Payload::Metric::kBooleanValue: got = "bool:" + std::to_string(m.boolean_value()); break;
      case spb::Payload::Metric::kStringValue: got = "string:" + m.string_value(); break;
      case spb::Payload::Metric::kBytesValue: got = "bytes:" + hex(m.bytes_value()); break;
      default: got = "none";
    }
    EXPECT_EQ(got, c.check);
  }
  // Golden bytes of one metric: name, timestamp, datatype, int_value; no flags.
  auto m = metric::sparkplugb::FormMetric("t", "int16", -1.5, 5);
  std::string bytes;
  ASSERT_TRUE(m.SerializeToString(&bytes));
  EXPECT_EQ(hex(bytes), "0a0174" "1805" "2002" "50ffffffff0f");
  EXPECT_EQ(decodeRaw(bytes), "1: \"t\"\n3: 5\n4: 2\n10: 4294967295\n");
  // Timestamp 0 means now.
  EXPECT_GT(metric::sparkplugb::FormMetric("t", "int8", 1, 0).timestamp(), 1600000000000u);
}

TEST(SparkplugPayload, SequenceTopicAndHistory) {
  proto::Sequence seq;
  EXPECT_EQ(seq.Next(true), 0u);
  for (int i = 1; i <= 254; ++i) seq.Next(false);
  EXPECT_EQ(seq.Next(false), 255u);
  EXPECT_EQ(seq.Next(false), 0u);  // wraps
  EXPECT_EQ(seq.Next(false), 1u);
  EXPECT_EQ(seq.Next(true), 0u);

  EXPECT_EQ(proto::NdataTopic("g", "n"), "spBv1.0/g/NDATA/n");
  EXPECT_EQ(proto::NdataTopic("", "n"), "spBv1.0/myGroup/NDATA/myNode");
  EXPECT_EQ(proto::NdataTopic("g", ""), "spBv1.0/myGroup/NDATA/myNode");

  proto::Message msg;
  msg.Payload = proto::Payload(3, 9);
  *msg.Payload.add_metrics() = proto::NewMetric("a", proto::Int32, false, false, false, 9);
  proto::ToHistorical(msg);  // no Data attached: nothing to re-encode into
  EXPECT_FALSE(msg.Data);
  msg.Data = proto::MessageData{"t", "", 3, 4, ""};
  proto::ToHistorical(msg);
  spb::Payload back;
  ASSERT_TRUE(back.ParseFromString(msg.Data->Raw));
  EXPECT_TRUE(back.metrics(0).is_historical());
  EXPECT_FALSE(msg.IsHistorical);
  EXPECT_EQ(proto::ToJSON(proto::MessageData{"t", "", 0, 5, "\x01"}).dump(), R"({"Created":5,"Raw":"AQ==","Topic":"t"})");
}
