// Runs the built vyrclientd under a private root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) { return base::readFile(p.string()).value_or(""); }

// One run of the program with stdout and stderr in files.
class Proc {
 public:
  Proc(const seam::testing::TempRoot& root, std::vector<std::string> args) {
    out_ = root.dir() / "stdout";
    err_ = root.dir() / "stderr";
    std::string bin = (seam::testing::binDir() / "vyrclientd").string();
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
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
  void signal(int sig) { kill(pid_, sig); }
  bool running() {
    int st = 0;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

void tokenOverride(const char* token) {
  setenv("IOTEDGE_MODULEID", "vyrclient", 1);
  setenv("SECRET_ACCESS_KEY", token, 1);
}

void runsUntilSignal(std::vector<std::string> args, int sig) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc p(root, std::move(args));
  ASSERT_TRUE(p.waitForOutput("start time: ")) << p.out() << p.err();
  std::this_thread::sleep_for(300ms);  // past the banner it subscribes at once
  EXPECT_TRUE(p.running());
  p.signal(sig);
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string out = p.out();
  EXPECT_EQ(out.find("\n*************************************************************************\n"), 0u);
  EXPECT_NE(out.find("version: 3.1.0+368-368\n"), std::string::npos);
}

}  // namespace

TEST(Vyrclientd, NoArgumentsRunsDaemonUntilSigterm) { runsUntilSignal({}, SIGTERM); }

TEST(Vyrclientd, DaemonCommandRunsUntilSigint) { runsUntilSignal({"daemon"}, SIGINT); }

TEST(Vyrclientd, SecondSignalDoesNotCutTheStopShort) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc p(root, {"daemon"});
  ASSERT_TRUE(p.waitForOutput("start time: "));
  std::this_thread::sleep_for(300ms);
  p.signal(SIGTERM);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Vyrclientd, UnknownCommandOrFlagExitsOne) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  for (std::vector<std::string> args : {std::vector<std::string>{"bogus"}, {"conf", "--nope"}, {"report", "-d"}}) {
    Proc p(root, args);
    EXPECT_EQ(p.wait(), 1) << args[0];
    EXPECT_FALSE(p.out().empty());
    EXPECT_FALSE(p.err().empty());
    EXPECT_EQ(p.out().find("start time"), std::string::npos);
  }
  Proc help(root, {"--help"});
  EXPECT_EQ(help.wait(), 0);
  std::string h = help.out();
  for (const char* text : {"Brenvo Cloud Service", "monitor services", "Run daemon", "configure application",
                           "report openvpn status"})
    EXPECT_NE(h.find(text), std::string::npos) << text << "\n" << h;
}

TEST(Vyrclientd, ConfPrintsDefaultsWithoutToken) {
  seam::testing::TempRoot root;
  tokenOverride("tok-VERY-SECRET");
  Proc p(root, {"conf"});
  EXPECT_EQ(p.wait(), 0);
  std::string out = p.out();
  EXPECT_NE(out.find("\"unixSock\": \"" + root.at("/run/zne/vyrclient/connMgmt.sock") + "\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"commands\": [\n    \"vyr-export\",\n    \"vyr-import\"\n  ],\n  \"Services\": null\n}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("VERY-SECRET"), std::string::npos);
  EXPECT_EQ(p.err().find("VERY-SECRET"), std::string::npos);
}

TEST(Vyrclientd, ConfWithoutTokenServiceStillPrints) {
  seam::testing::TempRoot root;  // no token service under this root
  unsetenv("IOTEDGE_MODULEID");
  Proc p(root, {"conf"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find("\"appmanIP\": \"127.0.0.1:59000\""), std::string::npos) << p.out();
}

TEST(Vyrclientd, ConfUpdateStoresTextVerbatim) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  root.mkdirs("/var/zentrel/data/vyrclient/x");
  Proc p(root, {"conf", "-u", "not json"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "configuration update success, need restart application\n");
  EXPECT_EQ(slurp(root.at("/var/zentrel/data/vyrclient/.configuration")), "not json");

  // A folder that does not exist: the error text, still status 0.
  fs::remove_all(root.at("/var/zentrel/data/vyrclient"));
  Proc q(root, {"conf", "--update", "{}"});
  EXPECT_EQ(q.wait(), 0);
  EXPECT_NE(q.out().find("no such file or directory"), std::string::npos) << q.out();
}
