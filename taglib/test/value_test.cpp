#include "taglib/value.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>

namespace taglib {
namespace {

std::vector<uint8_t> bytesOf(const Encoded& e) {
  auto* p = static_cast<const uint8_t*>(e.data);
  return std::vector<uint8_t>(p, p + e.size);
}

struct RoundTrip {
  const char* name;
  Value value;
  int type;
  std::vector<uint8_t> wire;  // expected bus encoding (little-endian)
  int64_t i;
  uint64_t u;
  double d;
};

// Every type code: NewValue -> EncodeDxValue gives the bus bytes, and
// DecodeDxValue of those bytes gives the same numeric views.
TEST(TagValue, EncodeDecodeEveryTypeCode) {
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  std::vector<RoundTrip> cases = {
      {"boolean true", NewValue(true), kBoolean, {0x01}, 1, 1, 1},
      {"int8 -1", NewValue(int8_t{-1}), kInt8, {0xFF}, -1, max64, -1},
      {"int16 -2", NewValue(int16_t{-2}), kInt16, {0xFE, 0xFF}, -2, max64 - 1, -2},
      {"int32 0x01020304", NewValue(int32_t{0x01020304}), kInt32, {4, 3, 2, 1}, 0x01020304, 0x01020304, 0x01020304},
      {"int64 min", NewValue(std::numeric_limits<int64_t>::min()), kInt64, {0, 0, 0, 0, 0, 0, 0, 0x80},
       std::numeric_limits<int64_t>::min(), uint64_t{1} << 63, -9223372036854775808.0},
      {"uint8 200", NewValue(uint8_t{200}), kUint8, {200}, 200, 200, 200},
      {"uint16 65535", NewValue(uint16_t{65535}), kUint16, {0xFF, 0xFF}, 65535, 65535, 65535},
      {"uint32 max", NewValue(uint32_t{0xFFFFFFFF}), kUint32, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0xFFFFFFFF,
       4294967295.0},
      {"uint64 max", NewValue(max64), kUint64, std::vector<uint8_t>(8, 0xFF), -1, max64, 18446744073709551615.0},
      {"float 1.5", NewValue(1.5f), kFloat, {0, 0, 0xC0, 0x3F}, 1, 1, 1.5},
      {"double 2.9", NewValue(2.9), kDouble, {}, 2, 2, 2.9},
  };
  {
    double d = 2.9;
    cases.back().wire.resize(8);
    std::memcpy(cases.back().wire.data(), &d, 8);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded enc;
    ASSERT_EQ(EncodeDxValue(c.value, c.type, enc), static_cast<int32_t>(c.wire.size()));
    EXPECT_EQ(bytesOf(enc), c.wire);
    auto back = DecodeDxValue(enc.data, static_cast<uint32_t>(enc.size), c.type);
    FreeDxValue(enc, c.type);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->i, c.i);
    EXPECT_EQ(back->u, c.u);
    EXPECT_DOUBLE_EQ(back->d, c.d);
    EXPECT_EQ(back->f, static_cast<float>(c.d));
    EXPECT_TRUE(back->s.empty());
    EXPECT_TRUE(back->b.empty());
  }

  // Texts, byte arrays and raw values are separate copies of the bytes.
  Value text = NewValue("héllo");
  Encoded enc;
  ASSERT_EQ(EncodeDxValue(text, kString, enc), 7);
  EXPECT_EQ(std::memcmp(enc.data, "h\xc3\xa9llo", 7), 0);
  EXPECT_NE(enc.data, text.s.data());
  EXPECT_EQ(DecodeDxValue(enc.data, 7, kString)->s, "héllo");
  FreeDxValue(enc, kString);
  EXPECT_EQ(enc.data, nullptr);

  for (int type : {kByteArray, kRaw}) {
    Value bytes = NewValue(std::vector<uint8_t>{0, 1, 0xFF});
    ASSERT_EQ(EncodeDxValue(bytes, type, enc), 3);
    auto back = DecodeDxValue(enc.data, 3, type);
    FreeDxValue(enc, type);
    EXPECT_EQ(back->b, (std::vector<uint8_t>{0, 1, 0xFF}));
    EXPECT_EQ(back->i, 0);
  }
}

TEST(TagValue, EdgeEncodings) {
  Encoded enc;
  // int8 -1 keeps its four views through the bus.
  Value m1 = NewValue(int8_t{-1});
  EXPECT_EQ(m1.i, -1);
  EXPECT_EQ(m1.u, 18446744073709551615u);
  EXPECT_EQ(m1.f, -1.0f);
  EXPECT_EQ(m1.d, -1.0);
  EncodeDxValue(m1, kInt8, enc);
  EXPECT_EQ(*DecodeDxValue(enc.data, 1, kInt8), m1);

  // A boolean byte is read as signed: 0xFF is -1 and not true.
  uint8_t ff = 0xFF;
  auto b = DecodeDxValue(&ff, 1, kBoolean);
  EXPECT_EQ(b->i, -1);
  EXPECT_FALSE(GetBoolean(&*b));
  uint8_t one = 1;
  Value t = *DecodeDxValue(&one, 1, kBoolean);
  EXPECT_TRUE(GetBoolean(&t));
  EXPECT_EQ(NewValue(false), Value{});

  // uint64 max: i is -1, so not a true boolean.
  uint64_t max = std::numeric_limits<uint64_t>::max();
  auto u = DecodeDxValue(&max, 8, kUint64);
  EXPECT_EQ(u->u, max);
  EXPECT_EQ(u->i, -1);
  EXPECT_FALSE(GetBoolean(&*u));

  // An empty text is one zero byte; an empty byte array cannot be encoded.
  EXPECT_EQ(EncodeDxValue(NewValue(std::string()), kString, enc), 1);
  EXPECT_EQ(static_cast<const char*>(enc.data)[0], '\0');
  FreeDxValue(enc, kString);
  EXPECT_EQ(EncodeDxValue(NewValue(std::vector<uint8_t>{}), kByteArray, enc), 0);
  EXPECT_EQ(EncodeDxValue(NewValue(std::vector<uint8_t>{}), kRaw, enc), 0);
  EXPECT_EQ(EncodeDxValue(NewValue(5), 14, enc), 0);
  EXPECT_EQ(enc.data, nullptr);
  FreeDxValue(enc, 14);  // nothing to release
}

// Floats and doubles truncate toward zero in the integer views.
TEST(TagValue, FloatTruncation) {
  struct Case {
    double in;
    int64_t i;
    uint64_t u;
  };
  for (Case c : {Case{2.9, 2, 2}, Case{-2.9, -2, static_cast<uint64_t>(-2)}, Case{0.999, 0, 0}, Case{1e6 + 0.5, 1000000, 1000000}}) {
    SCOPED_TRACE(c.in);
    Value d = NewValue(c.in);
    EXPECT_EQ(d.i, c.i);
    EXPECT_EQ(d.u, c.u);
    EXPECT_EQ(d.f, static_cast<float>(c.in));
    Value f = NewValue(static_cast<float>(c.in));
    EXPECT_EQ(f.i, c.i);
    EXPECT_EQ(f.d, static_cast<double>(static_cast<float>(c.in)));
    // Decoding gives the same views as the constructor.
    double raw = c.in;
    EXPECT_EQ(*DecodeDxValue(&raw, 8, kDouble), d);
    float rawf = static_cast<float>(c.in);
    EXPECT_EQ(*DecodeDxValue(&rawf, 4, kFloat), f);
  }
  // Out of range and NaN give 0 rather than an undefined conversion.
  EXPECT_EQ(NewValue(1e30).i, 0);
  EXPECT_EQ(NewValue(std::numeric_limits<double>::quiet_NaN()).u, 0u);
}

TEST(TagValue, StringDecodingStopsAtZeroOrSize) {
  const char buf[] = {'a', 'b', 'c', '\0', 'd', 'e', 'f'};
  for (uint32_t size : {4u, 5u, 7u}) EXPECT_EQ(DecodeDxValue(buf, size, kString)->s, "abc") << size;
  // Without a zero byte the text ends at the size, never past the buffer.
  const char noZero[] = {'x', 'y', 'z'};
  EXPECT_EQ(DecodeDxValue(noZero, 3, kString)->s, "xyz");
  EXPECT_EQ(DecodeDxValue(buf, 2, kString)->s, "ab");
  // An empty byte array decodes to the empty view.
  EXPECT_TRUE(DecodeDxValue(buf, 0, kByteArray)->b.empty());
}

TEST(TagValue, InvalidTypeAndAbsentValue) {
  uint8_t b = 1;
  auto r = DecodeDxValue(&b, 1, 14);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid type 14");
  EXPECT_EQ(DecodeDxValue(&b, 1, -1).error().message(), "invalid type -1");

  const Value* none = nullptr;
  EXPECT_FALSE(GetBoolean(none));
  EXPECT_EQ(GetInt(none), 0);
  EXPECT_EQ(GetUint(none), 0u);
  EXPECT_EQ(GetFloat(none), 0.0f);
  EXPECT_EQ(GetDouble(none), 0.0);
  EXPECT_EQ(GetStr(none), "");
  EXPECT_TRUE(GetBytes(none).empty());
  EXPECT_TRUE(GetRaw(none).empty());

  Value v = NewValue(std::vector<uint8_t>{7, 8});
  EXPECT_EQ(GetRaw(&v), GetBytes(&v));
}

TEST(TagValue, UnsupportedKindsGiveEmptyValueAndLog) {
  testing::internal::CaptureStderr();
  Value a = NewValue(std::map<int, int>{{1, 2}});
  int x = 3;
  Value b = NewValue(&x);
  Value c = NewValue(std::vector<int>{1});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, Value{});
  EXPECT_EQ(b, Value{});
  EXPECT_EQ(c, Value{});
  EXPECT_NE(err.find("kind: map\n"), std::string::npos) << err;
  EXPECT_NE(err.find("kind: ptr\n"), std::string::npos) << err;
  EXPECT_NE(err.find("kind: slice\n"), std::string::npos) << err;
  // Lines carry the date and time prefix "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[19], ' ');

  // Kinds that are accepted.
  EXPECT_EQ(NewValue(-5).u, static_cast<uint64_t>(-5));
  EXPECT_EQ(NewValue(7u).i, 7);
  EXPECT_EQ(NewValue(std::string_view("t")).s, "t");
  EXPECT_EQ(TypeName(kByteArray), "bytearray");
  EXPECT_EQ(TypeCodeOf("uint16"), kUint16);
  EXPECT_EQ(TypeCodeOf("nope"), -1);
}

}  // namespace
}  // namespace taglib
