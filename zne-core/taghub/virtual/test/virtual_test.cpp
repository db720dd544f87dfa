#include "zne-core/taghub/virtual/virtual.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::virtualtag {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TaghubVirtual, FirstStartAddUpdateDeleteAndReservedNames) {
  seam::testing::TempRoot root;
  auto v = NewVirtualTagMgr();
  EXPECT_EQ(v.get(), NewVirtualTagMgr().get());
  std::string file = root.at(kVirtualFile);
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(slurp(file + ".backup"), "{}");

  model::Tag t{"virtual", "s", "t", "int16", 0, "", "rw"};
  ASSERT_TRUE(v->Add(t));
  EXPECT_EQ(v->Add(t).error().message(), "tag existed");
  model::Tag sys = t;
  sys.PrvdName = "system";
  EXPECT_EQ(v->Add(sys).error().message(), "system key is preserved for internal use");
  model::Tag other = t;
  other.TagName = "x";
  EXPECT_EQ(v->Update(other).error().message(), "tag not exist");
  EXPECT_EQ(v->Delete(other).error().message(), "tag not exist");
  t.DataUnit = "mm";
  ASSERT_TRUE(v->Update(t));
  EXPECT_EQ(v->Len(), 1u);
  auto stored = core::Json::parse(slurp(file));
  EXPECT_EQ(stored["virtual/s/t"]["dataUnit"], "mm");
  EXPECT_EQ(slurp(file + ".backup"), slurp(file));
  ASSERT_TRUE(v->Delete(t));
  EXPECT_EQ(v->GetTagList().size(), 0u);
}

TEST(TaghubVirtual, LoadsTheStoredFile) {
  seam::testing::TempRoot root;
  root.mkdirs(kVirtualFile);
  std::ofstream(root.at(kVirtualFile)) << R"({"virtual/a/b": {"prvdName":"virtual","srcName":"a","tagName":"b","dataType":"string","dataSize":0,"dataUnit":"","access":"r"}})";
  auto v = NewVirtualTagMgr();
  ASSERT_EQ(v->Len(), 1u);
  EXPECT_EQ(v->GetTagList()[0].Access, "r");
}

// More tags in the file than the hub serves (and an entry that is no tag):
// the first ones by topic are served, the rest left out but kept in the
// file through every save; an add beyond the bound is refused.
TEST(TaghubVirtual, TagsBeyondTheMaximumAreLeftOutAndKept) {
  seam::testing::TempRoot root;
  root.mkdirs(kVirtualFile);
  // The file as the hub writes it: one member per topic, in topic order.
  auto member = [](const std::string& name) {
    return fmt::format(" \"virtual/s/{0}\": {{\n  \"access\": \"rw\",\n  \"dataSize\": 0,\n  \"dataType\": \"int16\",\n"
                       "  \"dataUnit\": \"\",\n  \"prvdName\": \"virtual\",\n  \"srcName\": \"s\",\n"
                       "  \"tagName\": \"{0}\"\n }}",
                       name);
  };
  auto fileOf = [&](const std::vector<std::string>& members) {
    std::string text = "{\n";
    for (size_t i = 0; i < members.size(); ++i) text += (i ? ",\n" : "") + members[i];
    return text + "\n}";
  };
  std::vector<std::string> members{" \"virtual/s/bad\": {\n  \"tagName\": 7\n }"};
  for (size_t n = 0; n < kMaxVirtualTags + 3; ++n) members.push_back(member(fmt::format("t{:06}", n)));
  std::ofstream(root.at(kVirtualFile)) << fileOf(members);

  auto v = NewVirtualTagMgr();
  ASSERT_EQ(v->Len(), kMaxVirtualTags);
  EXPECT_EQ(v->GetTagList().back().TagName, fmt::format("t{:06}", kMaxVirtualTags - 1));
  EXPECT_FALSE(v->Get(fmt::format("virtual/s/t{:06}", kMaxVirtualTags)));
  model::Tag extra{"virtual", "s", "x", "int16", 0, "", "rw"};
  EXPECT_EQ(v->Add(extra).error().message(), "at most " + std::to_string(kMaxVirtualTags) + " virtual tags");

  // A change writes the file with every member, the left-out ones as they stood.
  model::Tag first{"virtual", "s", "t000000", "int16", 0, "", "rw"};
  ASSERT_TRUE(v->Delete(first));
  ASSERT_TRUE(v->Add(extra));
  members.erase(members.begin() + 1);
  members.push_back(member("x"));
  EXPECT_TRUE(slurp(root.at(kVirtualFile)) == fileOf(members));
  EXPECT_TRUE(slurp(root.at(kVirtualFile) + ".backup") == fileOf(members));
  EXPECT_EQ(v->Add(first).error().message(), "at most " + std::to_string(kMaxVirtualTags) + " virtual tags");
}

}  // namespace
}  // namespace taghub::virtualtag
