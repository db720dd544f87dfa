/*
 * Starts child processes through posix_spawnp, waits for them and turns their end into exit codes,
 * signals or error texts. Spawn and Exec each prepare file actions and attributes and hand them to
 * one common start function. A spawned child belongs to the caller, who must wait for it once,
 * while Exec does everything in one call: it reads the child's pipes in a poll loop that also
 * watches for the child's end, cancellation and the time limit, and reaps the child before it
 * returns.
 */
#include "zne-core/internal/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string_view>

extern char** environ;

namespace proc {

namespace {

// posix_spawnp with the file actions and attributes given and the
// environment with `extraEnv` put in.
base::Result<pid_t> start(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* fa,
                          const posix_spawnattr_t* attr, const std::vector<std::string>& extraEnv,
                          int* failure = nullptr) {
  if (argv.empty()) return base::fail("exec: no command");
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  // posix_spawnp wants char* but does not change the strings. The pointers lead into argv, which
  // outlives the call.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Declared outside the block below because cenv points into these strings and both have to live
  // until the spawn.
  std::vector<std::string> envs;
  std::vector<char*> cenv;
  if (!extraEnv.empty()) {
    envs = MergedEnv(extraEnv);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno. A file action that fails in
  // the child, such as opening a log, also arrives here and is reported under the program's name.
  int rc = ::posix_spawnp(&pid, cargv[0], fa, attr, cargv.data(), extraEnv.empty() ? environ : cenv.data());
  if (rc != 0) {
    if (failure) *failure = rc;
    return base::fail("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Used for both output files, so append or truncate applies to the two alike.
  int mode = O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC);
  if (options.nullInput) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!options.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, options.out.c_str(), mode, 0644);
  // The child carries out file actions in the order added, so descriptor 1 is already the opened
  // file when it is copied to 2. The paths are compared as text.
  if (!options.err.empty() && options.err == options.out) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (!options.err.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, options.err.c_str(), mode, 0644);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An attribute has an effect only when its flag is set here; with flags 0 the child keeps this
  // process's group and the calling thread's signal mask.
  short flags = 0;
  if (options.ownGroup) {
    // Group 0 stands for the child's own pid, which makes it the leader of a new group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (options.unblockSignals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&attr, flags);
  auto pid = start(argv, &fa, &attr, options.extraEnv);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Reaps the child, so the pid must not be used afterwards. A signal arriving here only restarts
// the wait. When waitpid fails, for example because the child was already reaped, the defaults
// remain: code -1 and signal 0, which Text() gives as "unknown".
ExitState WaitState(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitState s;
  if (r < 0) return s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

std::string ExitState::Text() const {
  if (signal) {
    std::string name = ::strsignal(signal) ? ::strsignal(signal) : "unknown";
    // strsignal gives "Killed", which becomes "signal: killed". The cast keeps tolower defined for
    // bytes above 127.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (code >= 0) return "exit status " + std::to_string(code);
  return "unknown";
}

int Wait(pid_t pid) { return WaitState(pid).code; }

// Only a failure to start is an error; a child ended by a signal is a successful result holding
// -1.
base::Result<int> Run(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid) return base::fail(pid.error());
  return Wait(*pid);
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  // The part before the first "="; an entry without one counts as a name in full.
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envs(extra.begin(), extra.end());
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // With "LANG=C" in extra, an inherited "LANG=de" is left out, while "LANGUAGE=de" stays
    // because whole names are compared.
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) envs.emplace_back(entry);
  }
  return envs;
}

std::string ExitText(int code) { return code < 0 ? "signal: killed" : "exit status " + std::to_string(code); }

namespace {

// Owns one descriptor and closes it on every way out of a function. Copying is forbidden because
// two owners would close the same number twice, and reset() stores -1 so that a repeated call does
// nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Appends what can be read now; false at end of stream.
bool drain(int fd, std::string& into, std::size_t max) {
  // Reads until the pipe is empty, so the descriptor must be non-blocking or this would wait for
  // the child.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With max 1000 and a first read of 16384 bytes, 1000 are kept; from then on room is 0 and
      // data is read only to keep the pipe from filling up.
      std::size_t room = into.size() < max ? max - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

ExecResult Exec(const base::Context& ctx, const std::vector<std::string>& argv, const ExecOptions& options) {
  ExecResult res;
  if (argv.empty()) {
    res.err = base::Error("exec: no command");
    return res;
  }
  if (ctx.done()) {
    res.err = base::Error(ctx.errText());
    return res;
  }
  int outPipe[2], errPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of children that other threads start meanwhile; a
  // stray copy of a write end would delay the end of the stream. The copies made by dup2 below do
  // stay open in the child.
  if (::pipe2(outPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.err = base::Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  Fd outR(outPipe[0]), outW(outPipe[1]), errR, errW;
  if (options.separateStderr) {
    if (::pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      res.err = base::Error(std::string("pipe: ") + std::strerror(errno));
      return res;
    }
    errR.fd = errPipe[0];
    errW.fd = errPipe[1];
  }
  // The child's ends must block as usual.
  ::fcntl(outW.fd, F_SETFL, 0);
  if (errW.fd >= 0) ::fcntl(errW.fd, F_SETFL, 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd >= 0 ? errW.fd : outW.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  // An ignored SIGPIPE would survive exec, so it is set back to its default for the child.
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto started = start(argv, &fa, &attr, options.extraEnv, &res.startErrno);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends must go, or the reads below would never see the end of the
  // stream.
  outW.reset();
  errW.reset();
  if (!started) {
    res.err = started.error();
    return res;
  }
  pid_t pid = *started;

  // Cancellation wakes the poll below through an eventfd.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If the stop was requested since the check at the top, the constructor runs the callback at
  // once, so it is not lost. Declared after wake and therefore destroyed first: its destructor
  // waits for a callback running in another thread, so the write never meets a closed descriptor.
  std::stop_callback onStop(ctx.token(), [fd = wake.fd] {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  // A pidfd becomes readable when the child ends. If it cannot be had, the value is negative and
  // the loop falls back to checking every 50 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;
  bool outOpen = true, errOpen = errR.fd >= 0, exited = false;
  std::optional<std::string> killReason;
  while (!killReason) {
    if (ctx.done()) {
      killReason = ctx.errText();
      break;
    }
    int waitMs = -1;
    if (limit) {
      // Rounded down to whole milliseconds, so less than 1 ms left counts as expired. The 1 added
      // below keeps poll from waking too early: 299.6 ms left gives 299 and a wait of 300.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now()).count();
      if (left <= 0) {
        killReason = base::contextErrText(base::ContextErr::DeadlineExceeded);
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    // Without a pidfd the child's end is noticed by polling now and then.
    if (pidfd.fd < 0 && (waitMs < 0 || waitMs > 50)) waitMs = 50;
    pollfd fds[4];
    int n = 0;
    // An index of -1 means not watched in this round. A stream at its end is left out, since poll
    // would report it at once every time and the loop would spin.
    int iOut = -1, iErr = -1, iPid = -1;
    if (outOpen) fds[iOut = n++] = {outR.fd, POLLIN, 0};
    if (errOpen) fds[iErr = n++] = {errR.fd, POLLIN, 0};
    if (pidfd.fd >= 0 && !exited) fds[iPid = n++] = {pidfd.fd, POLLIN, 0};
    if (wake.fd >= 0) fds[n++] = {wake.fd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (iOut >= 0 && fds[iOut].revents) outOpen = drain(outR.fd, res.output, options.maxOutput);
    if (iErr >= 0 && fds[iErr].revents) errOpen = drain(errR.fd, res.errors, options.maxOutput);
    if (iPid >= 0 && fds[iPid].revents) exited = true;
    if (pidfd.fd < 0 && !exited) {
      // WNOWAIT only looks and leaves the child to be reaped by the waitpid below. si_pid stays 0
      // while the child is still running.
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid)
        exited = true;
    }
    // The child is gone: take what its streams hold now and stop; a
    // grandchild that keeps a stream open must not hold us here.
    if (exited) {
      if (outOpen) drain(outR.fd, res.output, options.maxOutput);
      if (errOpen) drain(errR.fd, res.errors, options.maxOutput);
      break;
    }
  }
  if (killReason) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else {
    res.killed = true;
    if (r == pid && WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  }
  // The reason for the kill comes first, so a child that managed to exit with 0 just before the
  // signal is still reported as cancelled or timed out.
  if (killReason) {
    res.err = base::Error(*killReason);
  } else if (res.killed) {
    res.err = base::Error("signal: killed");
  } else if (res.exitCode != 0) {
    res.err = base::Error(ExitText(res.exitCode));
  }
  return res;
}

}  // namespace proc
