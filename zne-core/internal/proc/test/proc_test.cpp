/*
 * Runs real shell scripts through Spawn and Exec and compares their files, output, exit codes and
 * error texts with what is expected. The Spawn tests let the child write to files in a temporary
 * root and read them after Wait, while the Exec tests look at the collected result. Where a time
 * limit, cancellation or a lingering grandchild is involved, the script's sleep is longer than the
 * bound checked, so a call that merely waited it out would fail.
 */
#include "zne-core/internal/proc/proc.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "zne-core/internal/seam/testing.hpp"

using namespace std::chrono_literals;

namespace {

// Runs a script through Exec with a context that never ends unless the test passes its own.
proc::ExecResult sh(const std::string& script, const proc::ExecOptions& o = {},
                    const base::Context& ctx = base::Context::Background()) {
  return proc::Exec(ctx, {"/bin/sh", "-c", script}, o);
}

std::string slurp(const std::filesystem::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

TEST(Spawn, OutputFilesAreTruncatedOrAppendedTo) {
  seam::testing::TempRoot root;
  auto a = root.dir() / "a", b = root.dir() / "b";
  struct Case {
    std::string err;  // "a", "b" or "" (inherited)
    bool append;
    std::string a, b;
  } cases[] = {
      {"b", false, "one\nthree\n", "two\n"},
      {"a", false, "one\ntwo\nthree\n", "old\n"},
      {"a", true, "old\none\ntwo\nthree\n", "old\n"},
  };
  for (const auto& c : cases) {
    // Both files are refilled for each case, so "old" in the result means untouched or appended
    // to, and its absence means truncated.
    put(a, "old\n");
    put(b, "old\n");
    std::string err = c.err.empty() ? "" : (root.dir() / c.err).string();
    auto pid = proc::Spawn({"/bin/sh", "-c", "echo one; echo two >&2; echo three"},
                           {.out = a.string(), .err = err, .append = c.append});
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(proc::Wait(*pid), 0);
    EXPECT_EQ(slurp(a), c.a) << c.err << c.append;
    EXPECT_EQ(slurp(b), c.b) << c.err << c.append;
  }
  // The directory "no" does not exist, so opening the log fails in the child, yet the error names
  // the program.
  auto bad = proc::Spawn({"/bin/sh", "-c", "true"}, {.out = (root.dir() / "no" / "log").string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fork/exec /bin/sh: No such file or directory");
}

TEST(Spawn, InputGroupSignalsAndEnvironment) {
  seam::testing::TempRoot root;
  auto out = (root.dir() / "out").string();
  // This thread blocks SIGUSR1 while it starts the children.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Changes the mask of this thread only, and a child inherits the mask of the thread that starts
  // it.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  // Field 5 of /proc/<pid>/stat is the process group, which equals the shell's own pid ($$) only
  // when it leads a group. In the signal case exec puts grep in the shell's place, so /proc/self
  // shows the mask the child was started with.
  struct Case {
    proc::SpawnOptions options;
    std::string script, want;
  } cases[] = {
      {{.nullInput = true}, "cat; echo end", "end\n"},
      {{.ownGroup = true}, "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own || echo shared", "own\n"},
      {{}, "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own || echo shared", "shared\n"},
      {{.unblockSignals = true}, "exec grep SigBlk /proc/self/status", "SigBlk:\t0000000000000000\n"},
      {{.extraEnv = {"EXTRA=set"}}, "echo \"$EXTRA\"", "set\n"},
  };
  for (auto& c : cases) {
    // Without append the file is truncated at each start, so no case sees the output of the one
    // before.
    c.options.out = out;
    auto pid = proc::Spawn({"/bin/sh", "-c", c.script}, c.options);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(proc::Wait(*pid), 0) << c.script;
    EXPECT_EQ(slurp(out), c.want) << c.script;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Exec, CollectsOutputAndExitStatus) {
  struct Case {
    std::string script;
    bool separate;
    std::string out, errs;
    int code;
    std::string err;
  } cases[] = {
      {"echo one; echo two >&2", false, "one\ntwo\n", "", 0, ""},
      {"echo one; echo two >&2; exit 3", true, "one\n", "two\n", 3, "exit status 3"},
      {"kill -KILL $$", false, "", "", -1, "signal: killed"},
      {"printf '%s' \"$EXTRA\"", false, "set", "", 0, ""},
  };
  // EXTRA is set for each script, though only the last one prints it.
  for (const auto& c : cases) {
    auto r = sh(c.script, {.separateStderr = c.separate, .extraEnv = {"EXTRA=set"}});
    EXPECT_EQ(r.output, c.out) << c.script;
    EXPECT_EQ(r.errors, c.errs) << c.script;
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.errText(), c.err) << c.script;
  }
}

TEST(Exec, MissingProgramIsAnError) {
  auto r = proc::Exec(base::Context::Background(), {"/nonexistent/prog"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.exitCode, -1);
  // Compares only the start of the message, because the reason after it is the system's own text.
  EXPECT_NE(r.errText().find("fork/exec /nonexistent/prog"), std::string::npos) << r.errText();
}

TEST(Exec, TimeLimitAndCancelKillTheChild) {
  // exec replaces the shell with sleep, so the SIGKILL hits the sleep itself and none is left
  // running. What was written before the kill is kept.
  auto r = sh("echo started; exec sleep 30", {.timeout = 300ms});
  EXPECT_EQ(r.errText(), "context deadline exceeded");
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.output, "started\n");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto c = sh("exec sleep 30", {}, ctx);
  EXPECT_EQ(c.errText(), "context canceled");
  // Below the 30 s of the sleep, so the cancel after 200 ms must have ended it; the wide margin
  // allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(Exec, OutputIsBoundedAndGrandchildrenDoNotHoldTheCall) {
  // 300000 bytes are more than a pipe holds by default, so head could not finish if reading
  // stopped at the 1000 bytes kept.
  auto r = sh("head -c 300000 /dev/zero", {.maxOutput = 1000});
  EXPECT_TRUE(r.ok()) << r.errText();
  EXPECT_EQ(r.output.size(), 1000u);
  // The child leaves a background process holding its output open.
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits standard output, so the stream stays open for 20 s after the
  // shell has ended; returning within 15 s shows that the child's exit ends the call.
  auto g = sh("sleep 20 & echo done");
  EXPECT_TRUE(g.ok()) << g.errText();
  EXPECT_EQ(g.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}
