#include "vyrclient/internal/util/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <vector>

#include "vyrclient/internal/util/test/fulldisk.hpp"

#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) { return base::readFile(p.string()).value_or(""); }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool noTempLeft(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("tmp-", 0) == 0) return false;
  return true;
}

// Captures the plain log while alive.
struct PlainCapture {
  int fds[2];
  PlainCapture() {
    EXPECT_EQ(pipe(fds), 0);
    base::plainlog::toFd(fds[1], false);
  }
  std::string take() {
    base::plainlog::toStderr();
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
  }
};

}  // namespace

TEST(WriteFile, ExactModesUnderAnyUmaskAndNoTempFile) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "data";
  fs::create_directories(dir);
  for (mode_t mask : {mode_t(077), mode_t(0), mode_t(0277)}) {
    mode_t old = umask(mask);
    for (mode_t perm : {mode_t(0644), mode_t(0600), mode_t(0755), mode_t(0666), mode_t(0400)}) {
      fs::path f = dir / ("f" + std::to_string(perm));
      ASSERT_TRUE(util::WriteFile(f.string(), "content " + std::to_string(perm), perm));
      EXPECT_EQ(modeOf(f), perm) << "umask " << mask;
      EXPECT_EQ(slurp(f), "content " + std::to_string(perm));
      // Replacing keeps the new bits and whole content.
      ASSERT_TRUE(util::WriteFile(f.string(), "x", perm));
      EXPECT_EQ(slurp(f), "x");
      fs::remove(f);
    }
    umask(old);
  }
  EXPECT_TRUE(noTempLeft(dir));
}

TEST(WriteFile, ReplacesSymlinkItselfAndWorksWithoutFolderPart) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "d";
  fs::create_directories(dir);
  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(util::WriteFile((dir / "link").string(), "new", 0640));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "link"), "new");
  EXPECT_EQ(slurp(dir / "target"), "keep");

  auto cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(util::WriteFile("plain.json", "{}", 0600));
  fs::current_path(cwd);
  EXPECT_EQ(slurp(dir / "plain.json"), "{}");
  EXPECT_TRUE(noTempLeft(dir));
}

TEST(WriteFile, AFailedWriteKeepsTheOldFileAndSaysWhy) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "d";
  fs::create_directories(dir);
  // A base name so long that the temporary name cannot be created.
  fs::path f = dir / std::string(250, 'a');
  std::ofstream(f) << "old";
  PlainCapture cap;
  auto r = util::WriteFile(f.string(), "new", 0644);
  std::string log = cap.take();
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(f), "old");
  EXPECT_EQ(log.rfind("write file " + f.string() + " failed, the old content is kept, err: open ", 0), 0u) << log;
  EXPECT_NE(log.find("file name too long"), std::string::npos) << log;
  EXPECT_EQ(util::SaveErrorCode(r.error()), 500);
  EXPECT_TRUE(noTempLeft(dir));
}

TEST(WriteFile, AFullDeviceKeepsTheWholeOldFile) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "d";
  fs::create_directories(dir);
  fs::path f = dir / "vyr-1.json";
  const std::string old(3000, 'o');
  ASSERT_TRUE(util::WriteFile(f.string(), old, 0644));
  base::Status r;
  {
    util::testing::FullDisk full(4096);
    PlainCapture cap;
    r = util::WriteFile(f.string(), std::string(10000, 'n'), 0644);
    std::string log = cap.take();
    EXPECT_NE(log.find(f.string()), std::string::npos) << log;
    EXPECT_NE(log.find("file too large"), std::string::npos) << log;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(f), old);
  EXPECT_EQ(util::SaveErrorCode(r.error()), 507);
  EXPECT_EQ(util::SaveErrorCode(base::Error("write /x: no space left on device")), 507);
  EXPECT_TRUE(noTempLeft(dir));
}

TEST(WriteFile, TemporaryFilesOfAnInterruptedSaveAreKnownAndRemoved) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "messages";
  fs::create_directories(dir / "sub");
  for (const char* name : {"tmp-vyr-1.json123", "tmp-vyr-1.json4294967295", "tmp-a0"}) {
    EXPECT_TRUE(util::IsTempFileName(name)) << name;
    std::ofstream(dir / name) << "[]";
  }
  for (const char* name : {"tmp-1.json", "tmp-vyr-1.json", "vyr-1.json", "tmp-", "tmp-12", "x-tmp-a1"}) {
    EXPECT_FALSE(util::IsTempFileName(name)) << name;
    std::ofstream(dir / name) << "[]";
  }
  util::RemoveTempFiles(dir.string());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sub", "tmp-", "tmp-1.json", "tmp-12", "tmp-vyr-1.json", "vyr-1.json", "x-tmp-a1"}));
}

TEST(WriteFile, MissingFolderFails) {
  seam::testing::TempRoot root;
  PlainCapture cap;
  auto r = util::WriteFile((root.dir() / "nope" / "f").string(), "x", 0644);
  cap.take();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(root.dir() / "nope"));
}
