// The private cloud folder: same-second names never shared, a folder that is
// a link refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "vyrclient/internal/util/cloudfolder.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace fs = std::filesystem;

TEST(CloudFolder, NewFilesArePrivateAndNeverShared) {
  seam::testing::TempRoot root;
  auto a = util::CreateCloudFile("vyr.export.1700000000");
  auto b = util::CreateCloudFile("vyr.export.1700000000");
  auto c = util::CreateCloudFile("vyr.import.1700000000", ".tar.gz");
  auto d = util::CreateCloudFile("vyr.import.1700000000", ".tar.gz");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(fs::path(*a).filename(), "vyr.export.1700000000");
  EXPECT_EQ(fs::path(*b).filename(), "vyr.export.1700000000.1");
  EXPECT_EQ(fs::path(*c).filename(), "vyr.import.1700000000.tar.gz");
  EXPECT_EQ(fs::path(*d).filename(), "vyr.import.1700000000.1.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(util::CloudFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(util::SafeFileName("../a b"), ".._a_b");
}

TEST(CloudFolder, ALinkInPlaceOfTheFolderIsRefused) {
  seam::testing::TempRoot root;
  fs::create_directories(root.at("/tmp/elsewhere"));
  fs::create_directory_symlink(root.at("/tmp/elsewhere"), util::CloudFolder());
  auto r = util::CreateCloudFile("vyr.export.1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a private folder"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root.at("/tmp/elsewhere")));
}
