/*
 * Checks the system tag provider against files under a temporary root. The first test takes one
 * group of two tags through adding, enabling, disabling, saving and removal, and the second loads
 * a profile written beforehand. The group's hook blocks on its context, so its thread lives
 * exactly as long as the provider keeps it running.
 */
#include "zne-core/taghub/device/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "zne-core/internal/seam/testing.hpp"

namespace taghub::device {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

model::SystemTag sys(const std::string& src, const std::string& tag) {
  return model::SystemTag{model::Tag{"system", src, tag, "double", 0, "", "r"}, 1000, nullptr};
}

TEST(TaghubDevice, PublisherRunsWhileAWatcherWantsATopicOfItsGroup) {
  seam::testing::TempRoot root;
  auto client = std::move(*taglib::Tagf::NewClientProv("taghub"));
  DevDB db(std::nullopt, client.get());
  // Constructing the object is enough to create the file and its backup, both with the default
  // empty array.
  EXPECT_EQ(slurp(root.at(kProfileFile)), "[]");
  EXPECT_EQ(slurp(root.at(kProfileFile) + ".backup"), "[]");
  EXPECT_TRUE(db.GetProfile().empty());

  std::atomic<int> starts{0};
  std::atomic<uint64_t> gotDuration{0};
  std::vector<model::SystemTag> group{sys("cpu", "load"), sys("mem", "used")};
  db.AddSystemTags(group, [&](taglib::Tagf*, const std::vector<std::string>& topics, uint64_t d,
                              const base::Context& ctx) {
    ++starts;
    gotDuration = d;
    EXPECT_EQ(topics.size(), 2u);
    // Holds the publisher until stop cancels the context, which then lets the join return.
    ctx.wait();
  });
  auto [key, topics] = GroupKey(group);
  EXPECT_EQ(key, "system/cpu/load)system/mem/used)");
  EXPECT_EQ(client->GetTagType("system/cpu/load"), taglib::kDouble);  // made on the bus

  ASSERT_TRUE(db.EnableTag("system/cpu", 0));  // substring of the group key
  ASSERT_TRUE(db.EnableTag("system/mem/used", 0));
  EXPECT_TRUE(db.Running(key));
  // One of the two wanted topics remains, so the publisher must go on.
  ASSERT_TRUE(db.DisableTag("system/cpu"));
  EXPECT_TRUE(db.Running(key));
  ASSERT_TRUE(db.DisableTag("system/mem/used"));
  EXPECT_FALSE(db.Running(key));
  // Two enables gave one start. The thread has been joined by now, so the counter is final.
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(gotDuration.load(), 1000u);
  EXPECT_EQ(db.EnableTag("system/none/x", 0).error().message(), "tag topic:system/none/x is not found in db");

  EXPECT_EQ(db.GetProfile().size(), 2u);
  // Depends on the GetProfile call just above, which fills the cache that Len counts.
  EXPECT_EQ(db.Len(), 2u);
  EXPECT_EQ(core::Json::parse(slurp(root.at(kProfileFile))).size(), 2u);
  ASSERT_TRUE(db.EnableTag("system/cpu/load", 0));
  // Removes the group while its publisher runs, so removal has to stop the thread too.
  db.RmSystemTags(group);
  EXPECT_FALSE(db.Running(key));
}

TEST(TaghubDevice, ProfileLoadedAtStartIsNotRewritten) {
  seam::testing::TempRoot root;
  root.mkdirs(kProfileFile);
  const char* text = R"([{"prvdName":"system","srcName":"a","tagName":"b","dataType":"int8","dataSize":0,"dataUnit":"","access":"r"}])";
  std::ofstream(root.at(kProfileFile)) << text;
  // A null client will do here, since no tags are added.
  DevDB db(std::nullopt, nullptr);
  EXPECT_EQ(db.GetProfile().size(), 1u);
  EXPECT_EQ(db.Len(), 1u);
  // No tags were added, so GetProfile returns the loaded list and skips the write.
  EXPECT_EQ(slurp(root.at(kProfileFile)), text);
}

}  // namespace
}  // namespace taghub::device
