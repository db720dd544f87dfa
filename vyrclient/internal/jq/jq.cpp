/*
 * Runs jq programs in worker processes, one per VM, and exchanges framed requests and answers with
 * each over a socket pair. New and ready both go through start, which spawns a worker and sends it
 * the environment and program as a 'P' request; Apply and ApplyEach then send 'A' and 'B' requests
 * through the same exchange. An 'E' answer leaves the worker running as far as exchange is
 * concerned, while a timeout, an interrupt, a malformed answer or a dead worker ends it. A
 * negative pid then tells ready to start another. The VM's lock is held for a whole request, so
 * Interrupt reaches a run through an atomic flag instead.
 */
#include "vyrclient/internal/jq/jq.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyrclient/internal/jq/engine.hpp"
#include "vyrclient/internal/jq/frame.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"

extern char** environ;

namespace jq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Environment variables a program never sees: they hold the platform token.
constexpr const char* kHidden[] = {"SECRET_ACCESS_KEY", "IOTEDGE_MODULEID"};

// How often a wait on the worker looks at Interrupt.
constexpr auto kSlice = 20ms;

// The worker's CPU seconds per run: a backstop for a worker whose runner
// has gone in the middle of a run (the runner kills it at its deadline).
constexpr int kCpuSecondsPerRun = 30;

bool hidden(std::string_view name) {
  for (const char* h : kHidden)
    if (name == h) return true;
  return false;
}

// Guards the map behind givenEnv. That function hands out a bare reference, so a caller takes this
// lock first and keeps it while using the map.
std::mutex envMu;
std::map<std::string, std::string>& givenEnv() {
  static std::map<std::string, std::string> m;
  return m;
}

// The environment a program sees, as a JSON object text.
std::string safeEnv() {
  nlohmann::json obj = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    // The split is at the first '=', so a value may hold more of them: "A=b=c" gives name A and
    // value "b=c".
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    if (!hidden(name)) obj[name] = std::string(eq + 1);
  }
  {
    std::lock_guard lk(envMu);
    for (const auto& [k, v] : givenEnv()) obj[k] = v;
  }
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw on such a variable.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The worker program: in VYR_BIN_DIR, else beside the running program, else
// where it is installed, else (test programs of the build tree) in the build
// tree's bin folder.
std::string workerProgram() {
  std::string p = seam::program("vyr-jq");
  // A slash means a path was given, and it is used without looking whether the file exists. A bare
  // name goes through the search below, because posix_spawn does not search PATH.
  if (p.find('/') != std::string::npos) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = (self.parent_path() / "vyr-jq").string();
    if (isFile(beside)) return beside;
  }
  if (isFile("/usr/bin/vyr-jq")) return "/usr/bin/vyr-jq";
#ifdef VYR_JQ_BUILD_WORKER
  if (isFile(VYR_JQ_BUILD_WORKER)) return VYR_JQ_BUILD_WORKER;
#endif
  return "/usr/bin/vyr-jq";
}

std::string limitText(std::chrono::nanoseconds d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::chrono::nanoseconds RunLimit() {
  // Zero stands for "not given", so a zero or negative setting also falls back to 5 s.
  auto given = seam::timing("jq.runLimit", 0ns);
  return given > 0ns ? given : std::chrono::nanoseconds(5s);
}

void SetEnv(const std::string& name, const std::string& value) {
  if (hidden(name)) return;
  std::lock_guard lk(envMu);
  givenEnv()[name] = value;
}

base::Result<std::unique_ptr<VM>> VM::New(std::string_view program) {
  if (engine::usesModules(program)) return base::fail(kModulesRefused);
  if (program.find('\0') != std::string_view::npos) return base::fail("jq program holds a NUL character");
  std::unique_ptr<VM> vm(new VM());
  vm->program = std::string(program);
  // The environment is captured once. A worker started later for this VM compiles with the same
  // object, whatever SetEnv has stored since.
  vm->env = safeEnv();
  // Declared after vm, so on the error return the lock is released before the destructor of vm
  // calls Close, which locks the same non-recursive mutex.
  std::lock_guard lk(vm->lock);
  if (auto s = vm->start(); !s) {
    vm->endWorker();
    return std::unexpected(s.error());
  }
  return vm;
}

// Starts a worker and compiles the program in it.
base::Status VM::start() {
  // sv[0] stays here and sv[1] becomes the worker's standard input and output. Close-on-exec keeps
  // other spawned programs from inheriting a copy, which would hide the end of the stream when the
  // worker dies.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return base::fail(std::string("jq worker: socketpair: ") + std::strerror(errno));
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return base::fail(std::string("jq worker: pipe: ") + std::strerror(e));
  }
  // The worker never blocks on its standard error (libjq's `stderr` writes
  // there); what does not fit is lost.
  ::fcntl(ep[1], F_SETFL, O_NONBLOCK);
  ::fcntl(ep[0], F_SETFL, O_NONBLOCK);
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 survive the exec while the
  // originals do not.
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_adddup2(&fa, ep[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals stay so across exec. Resetting both lets SIGXCPU end the worker, a
  // case deathText reports by name.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog = workerProgram();
  std::string mem = std::to_string(kMemoryLimit), cpu = std::to_string(kCpuSecondsPerRun),
              maxOut = std::to_string(kMaxOutput);
  char* argv[] = {prog.data(), mem.data(), cpu.data(), maxOut.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number rather than setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&child, prog.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  ::close(ep[1]);
  if (rc != 0) {
    ::close(sv[0]);
    ::close(ep[0]);
    return base::fail("jq worker: fork/exec " + prog + ": " + std::strerror(rc));
  }
  // The members are set before the first exchange, so endWorker can clean up if compiling fails.
  pid = child;
  sock = sv[0];
  err = ep[0];
  auto out = exchange('P', frame::programPayload(env, program));
  if (!out) return std::unexpected(out.error());
  return {};
}

// Kills the worker and waits for it; a second call does nothing.
void VM::endWorker() {
  // The test is essential: kill with pid -1 would signal every process this one may signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
  if (sock >= 0) ::close(sock);
  if (err >= 0) ::close(err);
  sock = err = -1;
}

// Why the worker ended, from its wait status and its last words.
std::string VM::deathText(int status, bool killed) {
  std::string words;
  if (err >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err, buf, sizeof buf);
      if (n <= 0) break;
      words.append(buf, static_cast<std::size_t>(n));
      // Bounds the memory for a chatty worker: past 16384 bytes just the newest 4096 are kept,
      // since the end is what gets reported.
      if (words.size() > 16384) words.erase(0, words.size() - 4096);
    }
  }
  // Checked before the signal cases, so a worker that reports an allocation failure and then dies
  // by a signal is still described as out of memory.
  if (words.find("cannot allocate memory") != std::string::npos || (WIFEXITED(status) && WEXITSTATUS(status) == 5))
    return fmt::format("{} {} MiB of memory", kTooLarge, kMemoryLimit >> 20);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    return fmt::format("jq program stopped: it used more than {} s of CPU time", kCpuSecondsPerRun);
  std::string how = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                    : WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : std::string("unknown");
  (void)killed;
  auto nl = words.find_last_not_of('\n');
  words = nl == std::string::npos ? std::string() : words.substr(0, nl + 1);
  // Keeps the last line: "a\nb\n" has lost its final newline above and becomes "b" here.
  if (auto last = words.rfind('\n'); last != std::string::npos) words.erase(0, last + 1);
  if (words.size() > 200) words.resize(200);
  return "jq program stopped: its worker ended (" + how + ")" + (words.empty() ? "" : ": " + words);
}

// Sends one request and reads its answer within the run limit. Any failure
// but the program's own ends the worker.
base::Result<std::string> VM::exchange(char type, std::string_view payload) {
  // One deadline covers sending the request, the run and receiving the answer.
  auto deadline = Clock::now() + RunLimit();
  std::string request = frame::encode(type, payload);
  frame::Reader reader(kMaxAnswer, "KE");
  std::size_t sent = 0;
  std::string failure;
  bool dead = false;  // the worker closed its end
  char buf[64 * 1024];
  while (failure.empty()) {
    if (interrupted.load()) {
      failure = kInterrupted;
      break;
    }
    if (sent == request.size()) {
      if (auto f = reader.next()) {
        if (f->type == 'K') return std::move(f->payload);
        return base::fail(std::move(f->payload));
      }
      if (reader.bad()) {
        failure = reader.tooLong() ? fmt::format("{} {} in all", kOutputTooLarge, engine::bytesText(kMaxAnswer))
                                   : std::string("jq program stopped: its worker answered out of turn");
        break;
      }
    }
    auto now = Clock::now();
    if (now >= deadline) {
      failure = fmt::format("{} {}", kTooLong, limitText(RunLimit()));
      break;
    }
    if (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a dead worker into an EPIPE error; otherwise SIGPIPE could
      // end this process.
      ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        dead = true;
        break;
      }
    } else {
      ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        dead = true;
        break;
      }
    }
    pollfd p{sock, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    // Interrupt sets a flag and does not wake poll, so the wait is cut into slices and the flag is
    // seen within about 20 ms.
    auto wait = std::min<Clock::duration>(deadline - now, kSlice);
    // Rounded up, because 0.4 ms left would otherwise become 0 and make the loop spin until the
    // deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    ::poll(&p, 1, ms);
  }
  if (dead) {
    // The worker ended by itself: wait for it and say why.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    failure = deathText(status, false);
    // The process is already reaped and its number may be reused, so endWorker must not signal it.
    // It still closes the descriptors, which is why deathText had to read err first.
    pid = -1;
  }
  endWorker();
  return base::fail(std::move(failure));
}

// A worker to run on (lock held).
base::Status VM::ready() {
  // Tested before interrupted because Close sets both flags, and a closed VM must answer kClosed.
  if (closed) return base::fail(kClosed);
  if (interrupted.load()) return base::fail(kInterrupted);
  if (pid < 0) {
    // The last run failed and took its worker along: a fresh one.
    if (auto s = start(); !s) {
      // After a compile error the worker is still alive without a usable program. Ending it resets
      // pid, so the next call starts afresh instead of running on it.
      endWorker();
      return std::unexpected(s.error());
    }
  }
  return {};
}

base::Result<std::string> VM::Apply(std::string_view input) {
  std::lock_guard lk(lock);
  if (auto s = ready(); !s) return std::unexpected(s.error());
  return exchange('A', input);
}

base::Result<std::vector<base::Result<std::string>>> VM::ApplyEach(const std::vector<std::string>& inputs) {
  std::lock_guard lk(lock);
  if (auto s = ready(); !s) return std::unexpected(s.error());
  std::string request;
  for (const auto& in : inputs) frame::putPiece(request, in);
  auto answer = exchange('B', request);
  if (!answer) return std::unexpected(answer.error());
  std::vector<base::Result<std::string>> out;
  out.reserve(inputs.size());
  std::string_view rest = *answer;
  // Stopping at the number of inputs leaves surplus answers in rest, where the check below finds
  // them. An empty input list expects an empty answer and gives an empty vector.
  while (!rest.empty() && out.size() < inputs.size()) {
    char kind = rest.front();
    rest.remove_prefix(1);
    auto text = frame::takePiece(rest);
    if (!text || (kind != 'K' && kind != 'E')) break;
    if (kind == 'K') out.emplace_back(std::string(*text));
    else out.emplace_back(base::fail(std::string(*text)));
  }
  if (out.size() != inputs.size() || !rest.empty()) {
    endWorker();
    return base::fail("jq program stopped: its worker answered out of turn");
  }
  return out;
}

void VM::Interrupt() { interrupted = true; }

base::Status VM::Close() {
  // Set before locking: a running Apply holds the lock until exchange sees the flag, so the other
  // order would wait for the run to finish or time out.
  interrupted = true;
  std::lock_guard lk(lock);
  endWorker();
  closed = true;
  return {};
}

pid_t VM::workerPid() {
  std::lock_guard lk(lock);
  return pid;
}

VM::~VM() { Close(); }

}  // namespace jq
