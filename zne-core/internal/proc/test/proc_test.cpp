#include "zne-core/internal/proc/proc.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

proc::ExecResult sh(const std::string& script, const proc::ExecOptions& o = {},
                    const base::Context& ctx = base::Context::Background()) {
  return proc::Exec(ctx, {"/bin/sh", "-c", script}, o);
}

}  // namespace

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
  EXPECT_NE(r.errText().find("fork/exec /nonexistent/prog"), std::string::npos) << r.errText();
}

TEST(Exec, TimeLimitAndCancelKillTheChild) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(Exec, OutputIsBoundedAndGrandchildrenDoNotHoldTheCall) {
  auto r = sh("head -c 300000 /dev/zero", {.maxOutput = 1000});
  EXPECT_TRUE(r.ok()) << r.errText();
  EXPECT_EQ(r.output.size(), 1000u);
  // The child leaves a background process holding its output open.
  auto t0 = std::chrono::steady_clock::now();
  auto g = sh("sleep 20 & echo done");
  EXPECT_TRUE(g.ok()) << g.errText();
  EXPECT_EQ(g.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}
