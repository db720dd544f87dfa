/*
 * Replaces files by way of a temporary neighbour: atomicWrite fills and flushes it, then renames
 * it over the target, and WriteFile adds the logging and the error text. IsTempFileName must match
 * the names atomicWrite builds, since RemoveTempFiles picks the regular files it deletes by that
 * test alone. SetAside relies on BadName for a free name, and SaveErrorCode works from the text of
 * an error.
 */
#include "vyrclient/internal/util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "zne-core/internal/base/plainlog.hpp"

namespace util {

namespace {

// One write may take only part of the data, so off moves on by what was taken and the loop sends
// the rest; a signal before any byte was written (EINTR) just repeats the call.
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

// One generator per thread, so concurrent saves need no lock. A repeated number does no harm:
// O_EXCL makes the open fail with EEXIST and atomicWrite draws again.
std::uint32_t randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

base::Status atomicWrite(const std::string& path, std::string_view data, mode_t perm) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Kept in the target's folder because rename cannot cross file systems. "/etc/x.json" gives
  // "/etc/tmp-x.json", "x.json" gives "./tmp-x.json".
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

  // fchmod is not subject to the process mask, as the mode given to open is. The & drops file type
  // bits, so 0100644 becomes 0644.
  if (::fchmod(fd, perm & 07777) != 0) return std::unexpected(base::errnoError("chmod", tmp, errno));
  if (auto w = writeAll(fd, data, tmp); !w) return w;
  // A full device may only show at the flush: the new content is not
  // complete until it is on the device, and the old file stays until then.
  // (A file system that cannot flush at all, EINVAL, is taken as written.)
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(base::errnoError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared before rc is looked at, so that Cleanup, which holds a reference to fd, does not close
  // the same number twice.
  fd = -1;
  if (rc != 0) return std::unexpected(base::errnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(base::errnoError("rename " + tmp, path, errno));
  cleanup.renamed = true;
  // The rename itself reaches the device with the folder.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace

base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  auto atomic = atomicWrite(path, data, perm);
  if (atomic) return {};
  // No in-place write: on a full device it would leave the file cut off.
  base::plainlog::printf("write file %s failed, the old content is kept, err: %v\n", path, atomic.error());
  return base::fail("save " + path + ": " + atomic.error().message());
}

base::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return base::fail("mkdir: empty path");
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // The last part is also recognised before trailing slashes: "/a/b//" makes "/a" with 0755,
    // then the whole path with `mode`.
    const bool leaf = end == std::string::npos || path.find_first_not_of('/', end) == std::string::npos;
    const std::string part = leaf ? path : path.substr(0, end);
    const mode_t want = leaf ? mode : 0755;
    if (::mkdir(part.c_str(), want) == 0) {
      if (::chmod(part.c_str(), want) != 0) return std::unexpected(base::errnoError("chmod", part, errno));
    } else if (errno != EEXIST) {
      return std::unexpected(base::errnoError("mkdir", part, errno));
    }
    if (leaf) break;
  }
  struct stat st {};
  // EEXIST above may also have come from a plain file, so the kind is checked at the end; stat
  // follows links, so a link to a folder passes.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::errnoError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(path + " is not a folder");
  return {};
}

bool IsTempFileName(std::string_view name) {
  // "tmp-" + the target's name + the random decimal suffix.
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  // end now stands after the last non-digit. "tmp-a.json42" passes; "tmp-a.json" has no digits at
  // its end and "tmp-42" has no name in between, so both fail.
  return name.starts_with("tmp-") && end < name.size() && end > 4;
}

void RemoveTempFiles(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (!IsTempFileName(it->path().filename().string())) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm))
      base::plainlog::printf("removed the temporary file %s of an interrupted save\n", it->path().string());
  }
}

std::string BadName(const std::string& path, std::initializer_list<std::string_view> companions) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".bad-" + stamp;
  auto taken = [](const std::string& name) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken, and so does a name
    // that cannot be examined.
    return std::filesystem::symlink_status(name, ec).type() != std::filesystem::file_type::not_found;
  };
  for (int n = 0; n < 100; ++n) {
    std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    bool free = !taken(to);
    for (std::string_view c : companions) free = free && !taken(to + std::string(c));
    if (free) return to;
  }
  return {};
}

base::Result<std::string> SetAside(const std::string& path) {
  std::string to = BadName(path);
  if (to.empty()) return base::fail("rename " + path + ": no free name " + path + ".bad-<time>-<n>");
  if (::rename(path.c_str(), to.c_str()) != 0) return std::unexpected(base::errnoError("rename " + path, to, errno));
  return to;
}

int SaveErrorCode(const base::Error& e) {
  // The match is on text: the wording of each errno value, less its first two characters, is
  // searched for anywhere in the message, so the "save <path>: " that WriteFile puts in front does
  // not hinder it.
  for (int err : {ENOSPC, EDQUOT, EFBIG})
    if (e.message().find(base::errnoError("", "", err).message().substr(2)) != std::string::npos) return 507;
  return 500;
}

}  // namespace util
