#include "zne-core/taghub/virtual/virtual.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::virtualtag {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

}  // namespace
}  // namespace taghub::virtualtag
