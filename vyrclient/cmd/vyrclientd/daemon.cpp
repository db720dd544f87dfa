#include "vyrclient/cmd/vyrclientd/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/base/timefmt.hpp"

namespace vyrclientd {

namespace {

int wakeFds[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(wakeFds[1], &b, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

// From here on SIGINT and SIGTERM no longer end the process by themselves.
void subscribe() {
  if (wakeFds[0] < 0) {
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      wakeFds[0] = wakeFds[1] = -1;
      return;
    }
    // The reader blocks; only the writer (the handler) must never block.
    ::fcntl(wakeFds[0], F_SETFL, ::fcntl(wakeFds[0], F_GETFL) & ~O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForStopSignal() {
  char b;
  for (;;) {
    // Waits in poll, then reads what is there: a wait in read itself holds
    // the handler off under ThreadSanitizer (it runs handlers inside a
    // blocking read only once the read returns).
    struct pollfd p {wakeFds[0], POLLIN, 0};
    if (wakeFds[0] >= 0 && ::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    ssize_t n = ::read(wakeFds[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    // Without the pipe there is nothing to wait on; sleep until killed.
    ::pause();
  }
}

class Idle : public Runner {
 public:
  explicit Idle(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Start() override {}
  void Stop() override { cancel_(); }

 private:
  base::CancelFunc cancel_;
};

}  // namespace

std::unique_ptr<Runner> IdleRunner(const base::Context&, base::CancelFunc cancel) {
  return std::make_unique<Idle>(std::move(cancel));
}

int DaemonRoutine(std::ostream& out, const RunnerFactory& make) {
  std::string started = base::rfc3339(std::chrono::system_clock::now());
  out << kBanner << "version: " << kVersion << "\nstart time: " << started << "\n";
  out.flush();
  base::plainlog::toStdout();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::unique_ptr<Runner> runner = make(ctx, cancel);
  runner->Start();
  struct StopOnReturn {
    Runner& r;
    base::CancelFunc& cancel;
    ~StopOnReturn() {
      r.Stop();
      cancel();
    }
  } stop{*runner, cancel};

  subscribe();
  waitForStopSignal();
  return 0;
}

}  // namespace vyrclientd
