/*
 * Tests the value store from the outside: decoding records to JSON, the name and topic helpers,
 * cache reads, change listeners and dx mode. Most store tests run without a tag library client and
 * fill the cache through Update; the dx mode test makes a real client and publishes through it.
 * Each store is stopped explicitly, and some checks come after Stop because its effects are part
 * of what is tested.
 */
#include "zne-core/taghub/dx/dx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::dx {
namespace {

using namespace std::chrono_literals;

// The value message is created before `fill` runs, so a `fill` that does nothing gives a record
// with a value present but no field set, as the "empty raw" and "bool 0" cases need.
pb::Tag record(int type, std::function<void(pb::Value&)> fill) {
  pb::Tag t;
  t.set_tag("p/s/t");
  t.set_at_ms(5);
  t.set_value_type(type);
  fill(*t.mutable_value());
  return t;
}

// Compares the marshalled text rather than Json values, so number formatting and escaping are
// checked too.
TEST(TaghubValues, GetValueTable) {
  struct Case {
    const char* name;
    pb::Tag rec;
    std::string json;  // of {"dataType", "dataValue"[, "exception"]}
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The number rows guard exact digits: 0.1f must not appear widened as 0.10000000149011612, and
  // 18446744073709551615 would be rounded if it passed through a double. Type 200 has no name, so
  // its value is left null even though the record holds one.
  std::vector<Case> cases = {
      {"nan", record(9, [&](pb::Value& v) { v.set_float_value(nan); }),
       R"({"dataType":"float","dataValue":null,"exception":"JSON unsupported value: NaN"})"},
      {"+inf", record(9, [&](pb::Value& v) { v.set_float_value(inf); }),
       R"({"dataType":"float","dataValue":null,"exception":"JSON unsupported value: +Inf"})"},
      {"-inf double", record(10, [&](pb::Value& v) { v.set_double_value(-HUGE_VAL); }),
       R"({"dataType":"double","dataValue":null,"exception":"JSON unsupported value: -Inf"})"},
      {"float 0.1", record(9, [](pb::Value& v) { v.set_float_value(0.1f); }),
       R"({"dataType":"float","dataValue":0.1})"},
      {"double", record(10, [](pb::Value& v) { v.set_double_value(0.1); }), R"({"dataType":"double","dataValue":0.1})"},
      {"bytes", record(12, [](pb::Value& v) { v.set_bytes_value(std::string("\x00\xab\x10", 3)); }),
       R"({"dataType":"bytearray","dataValue":"00ab10"})"},
      {"empty raw", record(13, [](pb::Value&) {}), R"({"dataType":"raw","dataValue":""})"},
      {"bool 5", record(0, [](pb::Value& v) { v.set_int_value(5); }), R"({"dataType":"boolean","dataValue":true})"},
      {"bool 0", record(0, [](pb::Value&) {}), R"({"dataType":"boolean","dataValue":false})"},
      {"int64", record(4, [](pb::Value& v) { v.set_int_value(-9223372036854775807LL - 1); }),
       R"({"dataType":"int64","dataValue":-9223372036854775808})"},
      {"uint64", record(8, [](pb::Value& v) { v.set_uint_value(18446744073709551615ULL); }),
       R"({"dataType":"uint64","dataValue":18446744073709551615})"},
      {"string", record(11, [](pb::Value& v) { v.set_str_value("a<b"); }),
       R"({"dataType":"string","dataValue":"a\u003cb"})"},
      {"type 200", record(200, [](pb::Value& v) { v.set_int_value(1); }), R"({"dataType":"","dataValue":null})"},
  };
  for (auto& c : cases) {
    HubData h;
    GetValue(c.rec, h);
    Json j = ToJson(h);
    Json got{{"dataType", j["dataType"]}, {"dataValue", j["dataValue"]}};
    // Copied only when present, so a row without "exception" also proves that ToJson left the key
    // out.
    if (j.contains("exception")) got["exception"] = j["exception"];
    EXPECT_EQ(core::Marshal(got), c.json) << c.name;
  }
}

// "int" and "uint" are aliases for the 64-bit codes, which the table above shows as "int64" and
// "uint64". "rw" is not read as a combination of the two accesses and gives 0.
TEST(TaghubValues, NamesTopicsAndSerialize) {
  EXPECT_EQ(GetDataTypeIdByName("int"), 4);
  EXPECT_EQ(GetDataTypeIdByName("uint"), 8);
  EXPECT_EQ(GetDataTypeIdByName("raw"), 13);
  EXPECT_EQ(GetDataTypeIdByName(""), kUnknownType);
  EXPECT_EQ(GetDxAccessType("r"), 1);
  EXPECT_EQ(GetDxAccessType("w"), 2);
  EXPECT_EQ(GetDxAccessType("rw"), 0);
  EXPECT_FALSE(BreakTopic("a/b"));
  EXPECT_EQ(BreakTopic("a/b/c/d")->size(), 4u);
  EXPECT_EQ(Serialize("p/s/t", nullptr, 1, 1), "");
  // An int8 travels in the wide `int_value` field and must keep its sign; `value_type` alone
  // records the original width.
  taglib::Value v = taglib::NewValue(int8_t{-3});
  pb::Tag rec;
  ASSERT_TRUE(rec.ParseFromString(Serialize("p/s/t", &v, 1, 1700000000000000ULL)));
  EXPECT_EQ(rec.tag(), "p/s/t");
  EXPECT_EQ(rec.at_ms(), 1700000000000000ULL);
  EXPECT_EQ(rec.value().int_value(), -3);
  EXPECT_EQ(rec.value_type(), 1);
}

// With no client, reads are answered from the cache, and calls that need the tag library fail with
// a message.
TEST(TaghubStore, CacheReadsAndInvalidTopics) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto store = NewDXServer(ctx, false, nullptr);
  taglib::Value v = taglib::NewValue(uint16_t{7});
  store->Update("p/s/t", Serialize("p/s/t", &v, 6, 42));
  // These bytes do not decode as a record. ReadType tells that apart (-1) from a topic with no
  // record (0), and the bulk and source reads leave it out, so they return one entry. GetKeys
  // still counts it, as it lists topics without regard to their content.
  store->Update("p/s/u", "\xff\xff not a record");
  auto h = store->ReadValue("p/s/t");
  EXPECT_EQ(core::Marshal(ToJson(h)),
            R"({"dataType":"uint16","dataValue":7,"prvdName":"p","srcName":"s","tagName":"t","ts":42})");
  EXPECT_TRUE(store->ReadValue("p/s/none").Value.is_null());
  EXPECT_EQ(store->ReadType("p/s/none"), 0);
  EXPECT_EQ(store->ReadType("p/s/u"), -1);
  EXPECT_EQ(store->ReadType("p/s/t"), 6);
  EXPECT_EQ(store->BulkReadValue({"p/s/u", "p/s/none", "p/s/t"}).size(), 1u);
  EXPECT_EQ(store->ReadSourceValue("p/s").size(), 1u);
  EXPECT_EQ(store->GetKeys("").size(), 2u);
  EXPECT_TRUE(store->ReadValue("a/b").Module.empty());
  // The same message covers a missing client and a topic with fewer than three parts; here both
  // apply.
  EXPECT_EQ(store->Publish("a/b", &v, 6, 0).error().message(), "invalid tagf or names");
  EXPECT_EQ(store->SetKey("p/s/t", 1, 0).error().message(), "invalid tagf");
  store->Stop();
  // A stopped store reads nothing and refuses nothing.
  EXPECT_TRUE(store->ReadValue("p/s/t").Module.empty());
  EXPECT_TRUE(store->BulkReadValue({"p/s/t"}).empty());
  EXPECT_TRUE(store->ReadSourceValue("p/s").empty());
  EXPECT_TRUE(store->GetKeys("").empty());
  EXPECT_EQ(store->ReadType("p/s/t"), -1);
  EXPECT_TRUE(store->Publish("a/b", &v, 6, 0));
}

// Listeners get topic names, not values, so three updates of one topic leave three equal entries
// in the channel.
TEST(TaghubStore, ListenerHearsEachSetOnceDropsPast128AndClosesWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto store = NewDXServer(ctx, false, nullptr);
  auto [lctx, lcancel] = base::WithCancel(base::Context::Background());
  auto ch = store->ListenOnChange(lctx, {"p/s/t"});
  auto ch2 = store->ListenOnChange(ctx, {"p/s/t"});  // a second listener made in the same instant
  EXPECT_EQ(store->cache().ListenerCount("p/s/t"), 2u);
  taglib::Value v = taglib::NewValue(int32_t{1});
  for (int i = 0; i < 3; ++i) store->Update("p/s/t", Serialize("p/s/t", &v, 3, i));
  store->Update("p/s/other", Serialize("p/s/other", &v, 3, 1));
  EXPECT_EQ(ch->Len(), 3u);
  // Together with the three updates, 203 names are offered and 128 fit; the other 75 are dropped.
  // A Notify that waited for room would hang here, since nobody is reading.
  for (int i = 0; i < 200; ++i) store->Notify("p/s/t");
  EXPECT_EQ(ch->Len(), kListenerCapacity);
  EXPECT_EQ(std::any_cast<std::string>(*ch->Receive(0ns)), "p/s/t");

  lcancel();
  // Closed once drained; the other listener keeps the topic.
  bool closed = false;
  // The channel closes on another thread, so the test polls for up to 1000 rounds of 5 ms, about 5
  // s, draining what is left in each round.
  for (int i = 0; i < 1000 && !closed; ++i) {
    while (ch->Receive(0ns, &closed)) {
    }
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  // Checked right after the close is seen, so the listener has to be off the topic's list before
  // its channel closes.
  EXPECT_EQ(store->cache().ListenerCount("p/s/t"), 1u);
  store->Notify("p/s/t");
  EXPECT_EQ(ch2->Len(), 128u);  // full since the loop above
  // No polling is needed this time: Stop waits for the listener threads, so the channel is closed
  // and the list empty when it returns.
  store->Stop();
  EXPECT_TRUE(ch2->Closed());
  EXPECT_EQ(store->cache().ListenerCount("p/s/t"), 0u);
}

// The client is declared before the store, which keeps a plain pointer to it, so the store is
// destroyed first.
TEST(TaghubStore, DxModeListenersAreToldToReadAgain) {
  seam::testing::TempRoot root;
  auto client = taglib::Tagf::NewClientProv("dxmode");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->NewTag("p/s/t", taglib::kDouble, 0));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto store = NewDXServer(ctx, true, client->get());
  taglib::Value v = taglib::NewValue(2.5);
  ASSERT_TRUE(store->Publish("p/s/t", &v, taglib::kDouble, 0));
  auto h = store->ReadValue("p/s/t");
  EXPECT_EQ(h.Value, 2.5);
  // Published with stamp 0, yet read back with a current one; the margin is 60,000,000
  // microseconds, or 60 s.
  EXPECT_GT(h.AtMs, uint64_t(core::NowUs() - 60'000'000));  // stamped now
  EXPECT_EQ(store->ReadType("p/s/t"), taglib::kDouble);
  // An unknown tag gives -1 here, where the cache mode gives 0. GetKeys finds nothing even for the
  // tag just published.
  EXPECT_EQ(store->ReadType("p/s/none"), -1);
  EXPECT_TRUE(store->GetKeys("p/s").empty());
  // Nothing is published after the listener is made, so the name received within 10 s is a prompt
  // to read again, not a sign of a change.
  auto ch = store->ListenOnChange(ctx, {"p/s/t"});
  EXPECT_TRUE(ch->Receive(10s).has_value());
  store->Stop();
}

}  // namespace
}  // namespace taghub::dx
