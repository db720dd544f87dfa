/*
 * Runs the phase runner with recording services, real child processes and a small script in place
 * of systemctl. Boot blocks, so the tests that use it give it a thread of its own, poll until the
 * awaited state is reached, send a signal and join. The order of events is then read from rec, the
 * banners from out and the log from logs, after the join, when the runner's threads no longer
 * write to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/pkg/bootstrap/bootstrap.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lock is needed because start events come from the boot task and stop events from the thread
// inside Boot. Tests read events directly, but only after joining that thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

class Svc : public bootstrap::Service {
 public:
  Svc(std::string name, Recorder& r, bool failStart = false) : name_(std::move(name)), r_(r), failStart_(failStart) {}
  base::Status ResetDefault() override { return {}; }
  base::Status Start() override {
    r_.add("start " + name_);
    // The event is recorded before the failure, so a failed start still shows up in the list.
    if (failStart_) return base::fail("no luck");
    return {};
  }
  base::Status Stop() override {
    r_.add("stop " + name_);
    return {};
  }
  std::string Version() override { return "1"; }

 private:
  std::string name_;
  Recorder& r_;
  bool failStart_;
};

// The name is copied into the lambda, but the recorder is held by reference and must outlive the
// runner.
bootstrap::Metadata svc(const std::string& name, Recorder& r, bool failStart = false) {
  return {name, [name, &r, failStart](bootstrap::Bootstrap&) { return std::make_shared<Svc>(name, r, failStart); }};
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that became true during the final sleep still counts.
  return cond();
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { basics::Logger().AddSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs)); }
  seam::testing::TempRoot root;
  std::ostringstream logs, out;
  Recorder rec;
};

TEST_F(Runner, PhasesStartInOrderAndStopInReverse) {
  bootstrap::BootstrapImpl b;
  b.SetLogo("taghub", "LOGO");
  b.SetReadFdPath("/tmp/.zne_module_taghub.ready");
  b.SetOutput(out);
  std::string ready = seam::path("/tmp/.zne_module_taghub.ready");
  fs::create_directories(fs::path(ready).parent_path());
  // Old content under the ready path: the later size check of 0 shows that the file was made anew
  // and not left over.
  std::ofstream(ready) << "stale";
  b.RegisterPostStartFunc("p", [&] { rec.add("post-old"); return base::Status{}; });
  // Same name again: only this hook may run, so "post-old" must not appear among the events.
  b.RegisterPostStartFunc("p", [&] { rec.add("post"); return base::Status{}; });
  // A failing ready hook is logged, yet the run state must still reach "ready".
  b.RegisterReadyFunc("r", [&] { rec.add("ready"); return base::Status(base::fail("nope")); });
  b.RegisterPreStopFunc("s", [&] { rec.add("prestop"); return base::Status{}; });

  std::vector<bootstrap::Phase> phases(3);
  phases[0].Name = "core";
  // b fails to start. c must start all the same, and b must still be stopped.
  phases[0].Services = {svc("a", rec), svc("b", rec, true)};
  phases[1].Name = "extra";
  phases[1].Disable = true;
  phases[1].Services = {svc("never", rec)};
  phases[2].Name = "service";
  phases[2].Services = {svc("c", rec)};
  phases[2].Services.push_back(svc("off", rec));
  phases[2].Services.back().Disable = true;

  std::thread t([&] { b.Boot(std::move(phases)); });
  ASSERT_TRUE(waitFor([&] { return b.RunState() == "ready"; }));
  EXPECT_TRUE(fs::exists(ready));
  EXPECT_EQ(fs::file_size(ready), 0u);
  EXPECT_EQ(fs::status(ready).permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_NE(b.GetSvc("c"), nullptr);
  // Its phase is disabled, so the service was never constructed.
  EXPECT_EQ(b.GetSvc("never"), nullptr);
  b.Signal(SIGTERM);
  t.join();
  EXPECT_EQ(b.RunState(), "stopping");

  // Stops mirror the starts: c, then b, then a. Neither "never" nor "off" appears, since they were
  // not made.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"start a", "start b", "start c", "post", "ready", "prestop", "stop c",
                                                  "stop b", "stop a"}));
  std::string text = out.str();
  EXPECT_EQ(text.rfind("LOGO\n", 0), 0u);
  std::vector<std::string> order = {"core(1/3) is starting)", "extra(2/3) is diasble)", "service(3/3) is starting)",
                                    "service(3/3) is ready)", "taghub is Ready",        "service(3/3) is stopping)",
                                    "extra(2/3) is stopping)", "core(1/3) is stopped)", "taghub is stopped"};
  // Each search begins at the previous hit, so the texts must occur in this order and not merely
  // somewhere. For example, "core(1/3) is stopped)" counts only if it follows "extra(2/3) is
  // stopping)".
  std::size_t at = 0;
  for (const auto& s : order) {
    auto pos = text.find(s, at);
    ASSERT_NE(pos, std::string::npos) << s << "\n" << text;
    at = pos;
  }
  // A disabled phase prints its one banner and skips the ready one.
  EXPECT_EQ(text.find("extra(2/3) is ready"), std::string::npos);
  std::string l = logs.str();
  for (const char* s : {"post start function p already registered", "READY:r is done(fail:nope)",
                        "failed to start service:b, err:no luck", "SERVICE:off(2/2) is diasble",
                        "skip to stop service:never, err: empty", "PRE STOP:s is done"})
    EXPECT_NE(l.find(s), std::string::npos) << s << "\n" << l;
}

// Another task looks services up while the boot task makes them (a race
// ThreadSanitizer reports when the table is read without the boot task's lock).
TEST_F(Runner, ServicesAreLookedUpWhileTheyAreMade) {
  bootstrap::BootstrapImpl b;
  b.SetOutput(out);
  std::vector<bootstrap::Phase> phases(1);
  phases[0].Name = "service";
  // s19 is the last of twenty, so the lookup thread keeps reading the table while the earlier
  // services are being stored.
  for (int i = 0; i < 20; ++i) phases[0].Services.push_back(svc("s" + std::to_string(i), rec));
  std::atomic<bool> seen{false};
  // Started before Boot, so its first lookups may meet an empty table. The deadline keeps a
  // failure from hanging the test.
  std::thread lookup([&] {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!seen && std::chrono::steady_clock::now() < end) seen = b.GetSvc("s19") != nullptr;
  });
  std::thread t([&] { b.Boot(std::move(phases)); });
  lookup.join();
  EXPECT_TRUE(seen);
  ASSERT_TRUE(waitFor([&] { return b.RunState() == "ready"; }));
  b.Signal(SIGTERM);
  t.join();
}

TEST_F(Runner, ChildIsRestartedAfterItExitsAndKilledAtStop) {
  fs::path count = root.dir() / "count";
  // The child adds a line to the count file, creates its ready file and exits with 2. The ready
  // file lets Run return so that the next phase can begin; the exit makes the keeper start it
  // again.
  auto proc = std::make_shared<bootstrap::Process>(
      "worker", std::vector<std::string>{"/bin/sh", "-c", "echo run >> '" + count.string() + "'; touch '" +
                                                              seam::path("/run/zne/worker.ready") + "'; exit 2"},
      "/run/zne/worker.ready");
  // touch does not create folders, so this one has to exist before the child runs.
  fs::create_directories(seam::path("/run/zne"));
  auto sleeper = std::make_shared<bootstrap::Process>("sleeper", std::vector<std::string>{"/bin/sleep", "30"});
  std::vector<bootstrap::Phase> phases(2);
  phases[0].Name = "worker";
  phases[0].ForkProcess = proc;
  phases[1].Name = "sleeper";
  phases[1].ForkProcess = sleeper;
  // The sleeper has no ready file and is started from a separate task, so the runner can be ready
  // before it has a pid.
  phases[1].NoWait = true;
  bootstrap::BootstrapImpl b;
  b.SetOutput(out);
  std::thread t([&] { b.Boot(std::move(phases)); });
  // 10 s between restarts, scaled to 100 ms.
  ASSERT_TRUE(waitFor([&] {
    std::ifstream f(count);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // Three lines mean the first run and at least two restarts.
    return std::count(all.begin(), all.end(), '\n') >= 3;
  }));
  // Without this wait the signal could arrive before the sleeper exists, and there would be no
  // running child to kill.
  ASSERT_TRUE(waitFor([&] { return sleeper->Pid() > 0; }));
  b.Signal(SIGINT);
  t.join();
  // Ready may stay true after a stop, so only the combination with a live pid would mean a child
  // still running.
  EXPECT_FALSE(sleeper->Ready() && sleeper->Pid() > 0);
  std::string l = logs.str();
  EXPECT_NE(l.find("stopped, code:2"), std::string::npos) << l;
  // The worker exits by itself with 2; the sleeper is ended by a signal, which is reported as -1.
  EXPECT_NE(l.find("stopped, code:-1"), std::string::npos) << l;
  EXPECT_NE(l.find("exiting, process ready:true"), std::string::npos) << l;
  auto stopSleeper = l.find("msg=exited origin=bootstrap process=sleeper");
  auto stopWorker = l.find("msg=exited origin=bootstrap process=worker");
  ASSERT_NE(stopSleeper, std::string::npos) << l;
  ASSERT_NE(stopWorker, std::string::npos) << l;
  EXPECT_LT(stopSleeper, stopWorker);  // the later phase stops first
}

TEST_F(Runner, UnstartableChildAndResetSignal) {
  fs::path bin = root.dir() / "bin";
  fs::create_directories(bin);
  fs::path marker = root.dir() / "systemctl.args";
  {
    // The script writes its arguments to the marker file, where the test reads them back.
    std::ofstream f(bin / "systemctl");
    f << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
  }
  fs::permissions(bin / "systemctl", fs::perms(0755));
  // Makes seam::program("systemctl") resolve to the script above.
  setenv("VYR_BIN_DIR", bin.c_str(), 1);

  std::vector<bootstrap::Phase> phases(1);
  phases[0].Name = "broken";
  // The ready file never appears, so Run can return only because the keeper gave up. The runner
  // then goes on and still becomes ready.
  phases[0].ForkProcess = std::make_shared<bootstrap::Process>(
      "broken", std::vector<std::string>{"/no/such/program"}, "/run/zne/broken.ready");
  bootstrap::BootstrapImpl b;
  b.SetOutput(out);
  std::thread t([&] { b.Boot(std::move(phases)); });
  ASSERT_TRUE(waitFor([&] { return b.RunState() == "ready"; }));
  b.Signal(SIGHUP);
  t.join();
  std::ifstream f(marker);
  std::string args;
  std::getline(f, args);
  // The program name is not part of "$@", so only the arguments are compared.
  EXPECT_EQ(args, "restart zne --no-block");
  std::string l = logs.str();
  EXPECT_NE(l.find("failed to start process:[/no/such/program], err:"), std::string::npos) << l;
  EXPECT_NE(l.find("got signal to reset"), std::string::npos) << l;
  unsetenv("VYR_BIN_DIR");
}

TEST(RunnerState, GetStateMapsTheServiceState) {
  bootstrap::BootstrapImpl b;
  // No state has been set yet, and an empty state is not "normal".
  EXPECT_EQ(b.GetState(), (std::pair<std::string, std::string>{"", "processing"}));
  b.SetState("reboot");
  EXPECT_EQ(b.GetState().second, "rebooting");
  b.SetState("upgrade");
  EXPECT_EQ(b.GetState().second, "upgrading");
  b.SetState("normal");
  // "normal" passes the run state through, which is empty because Boot was never called.
  EXPECT_EQ(b.GetState().second, "");
  // The frame has 56 bars between its corners, and the text line is neither padded nor closed on
  // the right.
  EXPECT_EQ(bootstrap::BootstrapImpl::Banner("║ x"),
            "\n╔════════════════════════════════════════════════════════╗\n║ x\n"
            "╚════════════════════════════════════════════════════════╝\n");
}

}  // namespace
