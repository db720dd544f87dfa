/*
 * Drives the facade through one scenario on a simulated platform: two virtual tags and a
 * registered protocol whose tag list is a prepared reply. It then checks the merged lists, the
 * refusals by provider and access mode, and the length rule for raw writes. The steps build on
 * each other, since the counts and lookups need the tags added and the protocol registered first.
 */
#include "zne-core/taghub/providers/providers.hpp"

#include <gtest/gtest.h>

#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::providers {
namespace {

using model::Json;

TEST(TaghubProviders, ListsAccessChecksAndRawLength) {
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
  Providers p(nullptr);
  ASSERT_TRUE(p.AddTag({"virtual", "s", "v1", "int16", 0, "", "rw"}));
  ASSERT_TRUE(p.AddTag({"virtual", "s", "v2", "string", 0, "", "r"}));
  EXPECT_EQ(p.AddTag({"other", "s", "x", "int16", 0, "", "rw"}).error().message(), "invalid provider: other");
  // The method values become the last part of the paths below: "tags" gives /api/v1/mb/tags and
  // "write" gives /api/v1/mb/write.
  ASSERT_TRUE(p.Register(R"({"protocolName":"modbus","domainName":"mb","providers":["mb1"],"methods":{"tag-list":"tags","direct-write":"write"}})"));
  platform.put("app", "/api/v1/mb/tags",
               Json::array({{{"prvdName", "mb1"}, {"srcName", "s"}, {"tagName", "raw2"}, {"dataType", "raw"},
                             {"dataSize", 2}, {"access", "rw"}},
                            {{"prvdName", "mb1"}, {"srcName", "s"}, {"tagName", "ro"}, {"dataType", "int8"},
                             {"access", "r"}},
                            {{"prvdName", "mb1"}, {"srcName", "s"}, {"tagName", "wo"}, {"dataType", "int8"},
                             {"access", "w"}}}));
  EXPECT_EQ(p.GetProviders(), (std::vector<std::string>{"virtual", "mb1"}));
  auto mb = p.GetTagList("mb1");
  ASSERT_EQ(mb.size(), 3u);
  // Two virtual tags and three protocol tags; the refused "other" tag left nothing behind.
  EXPECT_EQ(p.GetTagList("").size(), 5u);
  EXPECT_EQ(p.GetTagList("").front().PrvdName, "mb1");  // system (none), protocol, then virtual

  EXPECT_EQ(p.ReadTag({"system", "a", "b"}).err->message(), "invalid provider (system)");
  EXPECT_EQ(p.ReadTag({"mb1", "s", "none"}).err->message(), "tag not exist");
  EXPECT_EQ(p.ReadTag({"mb1", "s", "wo"}).err->message(), "wrong access type (w), shoubld be readable (r, rw)");
  EXPECT_EQ(p.WriteTag({"mb1", "s", "ro"}).err->message(), "wrong access type (r), shoubld be writable (w, rw)");
  platform.script({{"service", "app"}, {"path", "/api/v1/mb/write"}, {"status", 200}, {"body", "{}"}});
  // raw2 holds two bytes, so four digits fit, three are odd and six are too many; the scripted 200
  // lets the accepted values finish without an error.
  for (auto [value, ok] : std::vector<std::pair<std::string, bool>>{{"0aff", true}, {"", true}, {"0af", false},
                                                                    {"0aff00", false}}) {
    auto r = p.WriteTag({"mb1", "s", "raw2", 0, "raw", value});
    if (ok)
      EXPECT_FALSE(r.err) << value << ": " << r.err->message();
    else
      EXPECT_EQ(r.err ? r.err->message() : "", "raw data length is not correct") << value;
  }
}

}  // namespace
}  // namespace taghub::providers
