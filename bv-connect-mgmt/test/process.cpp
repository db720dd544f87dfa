/*
 * Starts the program under test as a child process, collects its output through pipes and reads
 * back the calls logged for it. A Bench owns the folder with the fixture and the log, and passes
 * both paths to the child through its environment. Running owns the child's pid and the two read
 * ends: pump() moves bytes into out_ and err_, and waitFor() and finish() call it in a loop
 * against a deadline. check() ties these together, reading the call log only after the run has
 * ended.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bvcm_test {

namespace {

// Spawns the program with both output streams on pipes and stdin on /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& stdoutPath,
            int& outFd, int& errFd) {
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the dup2 copies
  // on 1 and 2.
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  } else {
    // Opened without O_CREAT, so the path must already exist. The stdout pipe then has no writer
    // left in the child, and the parent reads end of file with nothing captured.
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::string prog = program();
  std::vector<char*> argv{prog.data()};
  // argv needs writable char pointers, so the strings are copied; the copies must stay unchanged
  // until posix_spawn returns.
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> en = env;
  std::vector<char*> envp;
  for (auto& s : en) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed as well, since an open one would keep the pipes from ever
  // reaching end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + prog);
  outFd = o[0];
  errFd = e[0];
  return pid;
}

int waitStatus(pid_t pid) {
  int ws = 0;
  // A signal to the test process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

std::vector<std::string> callLines(const Bench& bench) {
  std::vector<std::string> out;
  for (const Call& c : bench.calls()) out.push_back(c.fn + " " + c.args.dump());
  return out;
}

void check(const Case& c) {
  Bench bench(c.fixture);
  Result r = bench.run(c.args);
  EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // An unset list skips this check, while an empty one demands that no call was made.
  if (c.calls) {
    EXPECT_EQ(callLines(bench), *c.calls);
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Characters other than letters and digits become '_', as gtest names allow no others: index 3
// with {"nwk", "-J"} gives "3_nwk__J". The index keeps apart arguments that map to the same text.
std::string caseName(size_t index, const std::vector<std::string>& args) {
  std::string n = std::to_string(index);
  for (const auto& a : args) {
    n += '_';
    for (char c : a) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return n;
}

std::string program() { return BVCM_PROGRAM; }

Bench::Bench(const Json& f) : root_(0.01) {
  fixture_ = root_.dir() / "fixture.json";
  log_ = root_.dir() / "calls.log";
  fixture(f);
}

void Bench::fixture(const Json& f) {
  // The temporary stream is flushed and closed at the end of this statement, so a program started
  // afterwards reads the whole fixture. Removing the log makes calls() start again from nothing.
  std::ofstream(fixture_) << f.dump(2);
  std::filesystem::remove(log_);
}

std::vector<std::string> Bench::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["QORL_SIM_FIXTURE"] = fixture_.string();
  env["QORL_SIM_LOG"] = log_.string();
  // Appended to an inherited value, so "a=1" becomes "a=1:detect_leaks=0". The entries in extra
  // are applied last and replace whatever was set here.
  env["ASAN_OPTIONS"] = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":detect_leaks=0" : "detect_leaks=0";
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Result Bench::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
  Running r(*this, args, env);
  return r.finish(std::chrono::seconds(30));
}

Result Bench::runTo(const std::string& path, const std::vector<std::string>& args) const {
  Running r(*this, args, {}, path);
  return r.finish(std::chrono::seconds(30));
}

std::vector<Call> Bench::calls() const {
  std::vector<Call> out;
  // With no log file the stream fails to open and the result is empty. Otherwise each line must be
  // one complete JSON object, or parse throws.
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    out.push_back({j["fn"].get<std::string>(), j["args"]});
  }
  return out;
}

std::vector<Call> Bench::calls(const std::string& fn) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.fn == fn) out.push_back(c);
  return out;
}

Running::Running(const Bench& bench, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& stdoutPath) {
  pid_ = spawn(args, bench.environment(env), stdoutPath, outFd_, errFd_);
}

Running::~Running() {
  // Still positive only if finish() has not reaped the child; the wait after the kill leaves no
  // zombie behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitStatus(pid_);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Reads what is ready within `wait`; false once both streams are closed.
bool Running::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  // poll skips negative descriptors and leaves their revents at 0, so a stream that has closed
  // needs no special case. A timeout or an interrupted poll returns true, meaning the caller may
  // try again.
  int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n <= 0) return true;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? outFd_ : errFd_;
    if (fd < 0 || fds[i].revents == 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(fd);
      // fd refers to the member, so this also stops later polling and a second close in the
      // destructor.
      fd = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool Running::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Searches everything gathered so far, so text that came earlier or was split over two reads is
  // found.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void Running::signal(int sig) { ::kill(pid_, sig); }

long Running::cpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // fields after the command name in parentheses; utime and stime are the 14th and 15th
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The first field after the parenthesis is number 3, the state, hence the start at 3. Searching
  // for the last ')' copes with command names that contain one.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Both pipes are read while the child runs, because a child blocked on a full pipe would never
// exit. At the limit it is killed, and the status becomes 137.
Result Running::finish(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    if (!pump(left)) break;
  }
  // Picks up what is still in the pipes after a kill; if both streams have already closed, pump()
  // returns false at once.
  while (pump(std::chrono::milliseconds(100))) {
  }
  Result r;
  r.status = waitStatus(pid_);
  // The pid may be reused once reaped, so the destructor must not signal it.
  pid_ = -1;
  r.out = out_;
  r.err = err_;
  return r;
}

}  // namespace bvcm_test
