// vyr-jq: runs one jq program for the daemon's jq runner (see jq.hpp).
//
//   vyr-jq <memory limit in bytes> <CPU seconds per run> <output bytes per run>
//
// Frames (frame.hpp) arrive on standard input and answers leave on standard
// output, one answer a request. The address-space limit bounds the memory
// of the program; before each run the CPU limit is moved to the time used so
// far plus the per-run seconds, so a worker whose runner has gone ends too.
// Standard error carries libjq's own last words (its out-of-memory message).
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "vyrclient/internal/jq/engine.hpp"
#include "vyrclient/internal/jq/frame.hpp"

namespace {

// Requests are the daemon's own batches; this bound only keeps a broken
// stream from asking for absurd buffers.
constexpr std::size_t kMaxRequest = 256u << 20;

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

rlim_t cpuUsed() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  rlim_t memory = std::strtoull(argv[1], nullptr, 10);
  rlim_t cpuPerRun = std::strtoull(argv[2], nullptr, 10);
  std::size_t maxOutput = std::strtoull(argv[3], nullptr, 10);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (memory > 0) {
    rlimit as{memory, memory};
    if (setrlimit(RLIMIT_AS, &as) != 0) return 3;
  }
  jq::engine::Program program(maxOutput > 0 ? maxOutput : std::numeric_limits<std::size_t>::max());
  jq::frame::Reader in(kMaxRequest, "PAB");
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto f = in.next();
    if (!f) {
      if (in.bad()) return 4;
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // the runner has gone
      in.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    jq::engine::Outcome out;
    try {
      if (f->type == 'P') {
        auto parts = jq::frame::splitProgram(f->payload);
        out = parts ? program.compile(parts->second, parts->first) : jq::engine::Outcome{false, "malformed program frame"};
      } else {
        rlimit cpu{};
        if (cpuPerRun > 0 && getrlimit(RLIMIT_CPU, &cpu) == 0) {
          rlim_t want = cpuUsed() + cpuPerRun;
          cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY || want < cpu.rlim_max ? want : cpu.rlim_max;
          setrlimit(RLIMIT_CPU, &cpu);
        }
        if (f->type == 'A') {
          out = program.apply(f->payload);
        } else {
          std::string_view rest = f->payload;
          out.ok = true;
          while (!rest.empty()) {
            auto input = jq::frame::takePiece(rest);
            if (!input) {
              out = {false, "malformed batch frame"};
              break;
            }
            auto one = program.apply(*input);
            out.text.push_back(one.ok ? 'K' : 'E');
            jq::frame::putPiece(out.text, one.text);
          }
        }
      }
      f.reset();
      if (!writeAll(1, jq::frame::encode(out.ok ? 'K' : 'E', out.text))) return 0;
    } catch (const std::bad_alloc&) {
      // The runner tells the memory limit from this word.
      ::write(2, "jq: error: cannot allocate memory\n", 34);
      return 5;
    }
  }
}
