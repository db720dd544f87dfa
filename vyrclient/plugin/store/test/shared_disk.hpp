#pragma once
// A small real filesystem for the store's folder, shared by every file of the
// database (main file, "-wal", "-shm", "-journal") and by "other programs": a
// tmpfs of a few MB mounted on the folder for the test's life (the suite runs
// as root; without the right to mount, the test is skipped with a message).
//
//   SharedDisk disk(folder, 2 << 20);
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   disk.fill();     // another program takes every free byte
//   disk.release();  // and gives it back
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace store::testing {

class SharedDisk {
 public:
  SharedDisk(std::string dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a small filesystem (needs root): ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SharedDisk() {
    release();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SharedDisk(const SharedDisk&) = delete;
  SharedDisk& operator=(const SharedDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Free bytes as the filesystem tells them.
  std::uint64_t freeBytes() const {
    struct statvfs v {};
    if (::statvfs(dir_.c_str(), &v) != 0) return 0;
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  }

  // Another program writes a file until no more than `leave` bytes are free.
  void fill(std::uint64_t leave = 0) {
    std::string path = dir_ + "/other-program-" + std::to_string(files_.size());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    files_.push_back(path);
    std::vector<char> block(4096, 'o');
    while (freeBytes() > leave) {
      auto want = std::min<std::uint64_t>(block.size(), freeBytes() - leave);
      if (::write(fd, block.data(), want) <= 0) break;
    }
    ::close(fd);
  }
  // The other program's files go.
  void release() {
    for (const auto& f : files_) ::unlink(f.c_str());
    files_.clear();
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
  std::vector<std::string> files_;
};

}  // namespace store::testing
