#include "zne-core/internal/proc/proc.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace proc {

base::Result<pid_t> Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("exec: no command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return base::fail("fork/exec " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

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
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (code >= 0) return "exit status " + std::to_string(code);
  return "unknown";
}

int Wait(pid_t pid) { return WaitState(pid).code; }

base::Result<int> Run(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid) return base::fail(pid.error());
  return Wait(*pid);
}

std::string ExitText(int code) { return code < 0 ? "signal: killed" : "exit status " + std::to_string(code); }

}  // namespace proc
