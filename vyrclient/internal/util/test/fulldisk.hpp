#pragma once
// A device that fills, for tests of the code that saves: while alive, every
// write of this process that would take a regular file beyond `bytes` fails
// with EFBIG (the file size limit; SIGXFSZ is ignored meanwhile). Writes to
// pipes and sockets are not limited.
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace util::testing {

class FullDisk {
 public:
  explicit FullDisk(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
};

}  // namespace util::testing
