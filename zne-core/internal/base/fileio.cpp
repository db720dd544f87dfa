#include "zne-core/internal/base/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  const auto tooLarge = [&] { return fail("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
  // The size is only a hint: a file may grow while it is read, and the
  // kernel's files (/proc) tell 0.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", path, errno));
    }
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace base
