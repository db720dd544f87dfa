/*
 * Hands out new files in one working folder that is created on demand and checked again on each
 * call. CreateCloudFile goes through PrivateCloudFolder before it picks a name and returns a path
 * with the descriptor closed; ReplaceExclusive takes the caller's path as given, does no folder
 * check and returns the descriptor open.
 */
#include "vyrclient/internal/util/cloudfolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace util {

std::string CloudFolder() { return seam::path("/tmp/.cloud"); }

base::Result<std::string> PrivateCloudFolder() {
  std::string folder = CloudFolder();
  std::error_code ec;
  // The error code is not read, because the lstat below decides: whatever creation reported, only
  // an existing folder of the effective user passes.
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return base::fail("download folder " + folder + " is not a private folder of this process");
  ::chmod(folder.c_str(), 0700);
  return folder;
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? c : '_';
  }
  return out;
}

base::Result<std::string> CreateCloudFile(std::string_view stem, std::string_view suffix) {
  auto folder = PrivateCloudFolder();
  if (!folder) return base::fail(folder.error());
  for (int n = 0; n < 1000; ++n) {
    std::string name = std::string(stem) + (n ? "." + std::to_string(n) : std::string()) + std::string(suffix);
    // Cleaned after the number is added, so a "/" in stem or suffix becomes "_" as well: "a/b"
    // with ".zip" gives "a_b.zip", then "a_b.1.zip".
    std::string path = *folder + "/" + SafeFileName(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth trying another number; other errors end the search at once.
    if (errno != EEXIST) return base::fail(base::errnoError("open", path, errno));
  }
  return base::fail("no free file name for " + std::string(stem) + " in " + *folder);
}

base::Result<int> ReplaceExclusive(const std::string& path) {
  ::unlink(path.c_str());  // a leftover of an earlier run; never followed
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  return fd;
}

}  // namespace util
