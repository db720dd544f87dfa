#include "zne-core/internal/base/plainlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace base::plainlog {

namespace {
std::mutex mu;
int target = STDERR_FILENO;
bool withPrefix = true;

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}
}  // namespace

void print(std::string_view text) {
  std::string line;
  std::lock_guard lk(mu);
  if (withPrefix) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line = buf;
  }
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(target, line);
}

void toStdout() { toFd(STDOUT_FILENO, false); }
void toStderr() { toFd(STDERR_FILENO, true); }

void toFd(int fd, bool prefix) {
  std::lock_guard lk(mu);
  target = fd;
  withPrefix = prefix;
}

}  // namespace base::plainlog
