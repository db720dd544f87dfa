#pragma once
// Runs the built vyrclientd as a child process with stdout and stderr in files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace vyrtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) { return base::readFile(p.string()).value_or(""); }

// One run of the program with stdout and stderr in files.
class Proc {
 public:
  // `env`: "NAME=value" entries for the child on top of this process's.
  Proc(const seam::testing::TempRoot& root, std::vector<std::string> args, std::vector<std::string> env = {}) {
    out_ = root.dir() / "stdout";
    err_ = root.dir() / "stderr";
    args.insert(args.begin(), (seam::testing::binDir() / "vyrclientd").string());
    auto pid = proc::Spawn(args, {.out = out_.string(), .err = err_.string(), .nullInput = true, .extraEnv = std::move(env)});
    EXPECT_TRUE(pid) << pid.error().message();
    pid_ = pid.value_or(-1);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or 128+signal; -1 on timeout.
  int wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  // Never kill(-1, ...): after wait() the child is gone and pid_ is -1.
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits until the process catches the signal (it has subscribed to it).
  bool waitForHandler(int sig, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string status = slurp("/proc/" + std::to_string(pid_) + "/status");
      auto at = status.find("SigCgt:");
      if (at != std::string::npos) {
        unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
        if (mask & (1ULL << (sig - 1))) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool running() {
    int st = 0;
    return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

// dxctl publishing an int32 value on `topic` every 50 ms (counting up from
// `value`) until ended.
class Publisher {
 public:
  explicit Publisher(const std::string& topic, const std::string& value = "7") {
    pid_ = proc::Spawn({(seam::testing::binDir() / "dxctl").string(), "publish", topic, "int32", value, "--provide",
                        "--count", "4000", "--interval-us", "50000"})
               .value_or(-1);
  }
  ~Publisher() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 private:
  pid_t pid_ = -1;
};

// A PUT on a plug-in route of the running daemon for the connection `id`;
// the status (0 without an answer).
inline int putPlugin(const std::string& id, const std::string& path, const std::string& body) {
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 10s;
  auto r = httpc::request("PUT", "http://unix" + util::GetCloudSetting().PluginAPIPrefix + path,
                          {{"Content-Type", "application/json"}, {"connectionid", id}}, body, o);
  return r ? r->status : 0;
}

}  // namespace vyrtest
