#include "vyrclient/internal/util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "zne-core/internal/base/plainlog.hpp"

namespace util {

namespace {

base::Status writeAll(int fd, std::string_view data, const std::string& name) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errnoError("write", name, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint32_t randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

base::Status atomicWrite(const std::string& path, std::string_view data, mode_t perm) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = dir == "/" ? "/tmp-" + base : dir + "/tmp-" + base;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + std::to_string(randomSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(base::errnoError("open", tmp, errno));

  // Closes and removes the temporary file on every way out that did not rename it.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool renamed = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  if (::fchmod(fd, perm & 07777) != 0) return std::unexpected(base::errnoError("chmod", tmp, errno));
  if (auto w = writeAll(fd, data, tmp); !w) return w;
  (void)::fsync(fd);  // a failed flush is not reported
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return std::unexpected(base::errnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(base::errnoError("rename " + tmp, path, errno));
  cleanup.renamed = true;
  return {};
}

}  // namespace

base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  auto atomic = atomicWrite(path, data, perm);
  if (atomic) return {};
  base::plainlog::printf("atomic write file fail. filename: %s, err: %v\n", path, atomic.error());
  base::plainlog::print("use regular write file");

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm & 07777);
  if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
  auto w = writeAll(fd, data, path);
  int rc = ::close(fd);
  if (!w) return w;
  if (rc != 0) return std::unexpected(base::errnoError("close", path, errno));
  return {};
}

}  // namespace util
