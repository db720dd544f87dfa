// The jq runner against Debian's jq program as the oracle, and its confinement.
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vyrclient/internal/jq/jq.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A short run limit for the bound tests (the production 5 s would do too).
struct ShortRunLimit {
  // The value is in milliseconds, as the " 3000 ms" expected in the error text shows. An object of
  // this type must exist before the first New or Apply that should feel the limit.
  ShortRunLimit() { setenv("VYR_TIMINGS", "jq.runLimit=3000", 1); }
  ~ShortRunLimit() { unsetenv("VYR_TIMINGS"); }
};

// Signal 0 delivers nothing and just tests that the process exists. A zombie still counts as
// existing, so false for a former worker also shows that it was reaped. The pid test keeps 0 and
// -1 away from kill, where they address many processes.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The last line `jq -c` prints for the program and input.
std::string oracle(const seam::testing::TempRoot& root, const std::string& program, const std::string& input) {
  // Program and input go through files, so their quotes and dollar signs never meet the shell.
  auto prog = root.dir() / "prog.jq";
  auto in = root.dir() / "in.json";
  // The temporary stream is closed at the end of the statement, so the text is complete on disk
  // before jq is started.
  std::ofstream(prog) << program;
  std::ofstream(in) << input;
  // Error output is dropped and the exit status is not looked at, so this helper suits programs
  // that succeed.
  std::string cmd = "jq -c -f '" + prog.string() + "' '" + in.string() + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out, line;
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  pclose(f);
  // Removing the final newline first makes the search below find the start of the last line:
  // "1\n2\n" gives "2". No output at all stays an empty text, which is also what Apply gives for
  // `empty`.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  auto nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

TEST(Jq, LastOutputMatchesJqProgram) {
  seam::testing::TempRoot root;
  // The cases cover several outputs, none at all, number formatting, key order, escapes, a leading
  // comment and a blank program, which passes its input through.
  struct Case {
    const char* program;
    const char* input;
  } cases[] = {
      {"map( . )", "[1,2]"},
      {".[]", "[1,2,3]"},
      {"empty", "{\"a\":1}"},
      {".a", "{\"a\":{\"z\":1,\"b\":[true,null,\"x<&>\"]}}"},
      {"map( {tags:{(.prvdName):{(.srcName):{(.tagName):{values:[{updateTimeStamp:(.ts/1000000|todateiso8601),"
       "value:.dataValue}]}}}}} )",
       R"([{"prvdName":"p","srcName":"s","tagName":"t","dataValue":5,"ts":1581659603000000,"dataType":"int32"}])"},
      {"map( { data: [ {n: .tagName, v: .dataValue} ] } )",
       R"([{"tagName":"a","dataValue":1.5},{"tagName":"b","dataValue":"\u00e9"}])"},
      {". * 3.3", "11"},
      {"[.[] | . / 3]", "[1, 10, 1e300]"},
      {"{ (.k): .v } | to_entries", R"({"k":"key","v":[1,{"b":2,"a":1}]})"},
      {"def f: .+1; f | f", "1"},
      {"# leading comment\n.x", R"({"x":"y"})"},
      {"  ", R"({"kept":true})"},
      {"[limit(3; repeat(1))]", "null"},
      {"tostring", "123456789012345678"},
  };
  for (const auto& c : cases) {
    auto vm = jq::VM::New(c.program);
    // ASSERT leaves the test here, since the dereferences below need a value; the EXPECT on the
    // output lets the remaining cases run.
    ASSERT_TRUE(vm) << c.program << ": " << vm.error().message();
    auto out = (*vm)->Apply(c.input);
    ASSERT_TRUE(out) << c.program << ": " << out.error().message();
    EXPECT_EQ(*out, oracle(root, c.program, c.input)) << c.program;
  }
}

TEST(Jq, Errors) {
  // An unclosed parenthesis here and an undefined variable below both give the closing count of
  // the compiler, as New reports the last message.
  auto bad = jq::VM::New("map( .a ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "jq: 1 compile error");
  EXPECT_EQ(jq::VM::New("$nope").error().message(), "jq: 1 compile error");

  auto vm = jq::VM::New(".[] | if . == 2 then error(\"two\") else . end");
  ASSERT_TRUE(vm);
  // The program outputs 1 before it fails on 2. The error must replace that earlier output, not
  // follow it as a success.
  EXPECT_EQ((*vm)->Apply("[1,2,3]").error().message(), "two");
  // rfind with position 0 equal to 0 is a prefix test, so whatever the library appends to this
  // message is left open.
  EXPECT_EQ((*vm)->Apply("[1").error().message().rfind("Unfinished JSON term at EOF at line 1, column 2", 0), 0u);
  // Type errors carry the library's text.
  auto te = jq::VM::New(".a + 1");
  EXPECT_EQ((*te)->Apply("{\"a\":\"x\"}").error().message(), "string (\"x\") and number (1) cannot be added");

  EXPECT_TRUE((*vm)->Close());
  EXPECT_TRUE((*vm)->Close());
  // Close also sets the interrupted flag; this pins that the closed state wins in the message.
  EXPECT_EQ((*vm)->Apply("[1]").error().message(), jq::kClosed);
}

TEST(Jq, EveryFailedRunIsAFailure) {
  // Longer than the 4096 bytes kept of an error text, so the matching case expects the first 4096
  // and a note of the full 10000.
  const std::string big(10000, 'x');
  // Two of the programs output 1 before they fail, which would pass for a result if the failure
  // were lost. The 300 nested arrays go past the printable depth, and 1100000 characters exceed
  // the 1048576 bytes of kMaxOutput.
  struct Case {
    const char* program;
    const char* input;
    std::string error;  // the whole error text
  } cases[] = {
      {"1, {e: error({a:1})}", "null", R"(error (not a string): {"a":1})"},
      {"{x: (.|error)}", R"({"k":[1]})", R"(error (not a string): {"k":[1]})"},
      {"{x: error(2)}", "null", "error (not a string): 2"},
      {R"({h: ("boom"|halt_error)})", "null", "jq program halted with exit status 5: boom"},
      {"1, ({a:1} | halt_error(3))", "null", R"(jq program halted with exit status 3: {"a":1})"},
      {"reduce range(300) as $i (1; [.])", "null", jq::kTooDeep},
      {R"("x" * 1100000)", "null", std::string(jq::kOutputTooLarge) + " 1 MiB"},
      // An error text is cut (the first 4096 bytes, then its length).
      {R"(error("x" * 10000))", "null", big.substr(0, 4096) + "... (10000 bytes)"},
  };
  for (const auto& c : cases) {
    auto vm = jq::VM::New(c.program);
    ASSERT_TRUE(vm) << c.program << ": " << vm.error().message();
    auto out = (*vm)->Apply(c.input);
    ASSERT_FALSE(out) << c.program << " gave " << out->substr(0, 100);
    EXPECT_EQ(out.error().message(), c.error) << c.program;
  }
  // What still ends the outputs normally: `halt`, a halt with status 0, a
  // caught error, the deepest output libjq prints, the marker's words in a text.
  struct Ok {
    const char* program;
    const char* output;
  } oks[] = {
      {"1, halt, 2", "1"},
      {R"(3, ("bye" | halt_error(0)))", "3"},
      {"try error({a:1}) catch .a", "1"},
      {"reduce range(255) as $i (1; [.]) | flatten", "[1]"},
      {R"("<stripped: exceeds max depth>")", R"("<stripped: exceeds max depth>")"},
  };
  for (const auto& c : oks) {
    auto vm = jq::VM::New(c.program);
    ASSERT_TRUE(vm) << c.program;
    auto out = (*vm)->Apply("null");
    ASSERT_TRUE(out) << c.program << ": " << out.error().message();
    EXPECT_EQ(*out, c.output) << c.program;
  }
  auto deepest = jq::VM::New("reduce range(255) as $i (1; [.])");
  auto text = (*deepest)->Apply("null");
  ASSERT_TRUE(text) << text.error().message();
  // 255 opening brackets, 255 closing ones and the digit 1 make 511 characters.
  EXPECT_EQ(text->size(), 2 * 255 + 1u);
  // A halted run leaves nothing behind for the next one.
  auto halting = jq::VM::New(R"(if . == 1 then "h" | halt_error else . end)");
  // Inputs equal to 1 halt and the others pass through, so halted and normal runs alternate in a
  // single worker.
  auto each = (*halting)->ApplyEach({"1", "2", "1", "3"});
  ASSERT_TRUE(each) << each.error().message();
  EXPECT_EQ((*each)[0].error().message(), "jq program halted with exit status 5: h");
  EXPECT_EQ(*(*each)[1], "2");
  EXPECT_FALSE((*each)[2]);
  EXPECT_EQ(*(*each)[3], "3");
}

TEST(Jq, EnvironmentHidesTokenVariables) {
  // The variables are set before New, because that is when the process environment is read.
  setenv("SECRET_ACCESS_KEY", "s3cr3t", 1);
  setenv("IOTEDGE_MODULEID", "module-x", 1);
  setenv("VYR_JQ_VISIBLE", "shown", 1);
  // The same question is asked through `$ENV`, through `env` and through `env` inside a function,
  // so each way of reading the environment is covered.
  for (const char* program :
       {"$ENV | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]",
        "env | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]",
        "def g: env; g | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]"}) {
    auto vm = jq::VM::New(program);
    ASSERT_TRUE(vm) << program;
    // A missing key reads as null in jq, so a hidden variable looks exactly like one that was
    // never set.
    EXPECT_EQ(*(*vm)->Apply("null"), R"([null,null,"shown"])") << program;
  }
  // Turns both whole objects into text, so a token value would be found under whatever name it
  // appeared.
  auto all = jq::VM::New("[$ENV, env] | tostring");
  ASSERT_TRUE(all) << all.error().message();
  auto text = *(*all)->Apply("null");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("module-x"), std::string::npos);
}

TEST(Jq, ModulesAreRefused) {
  seam::testing::TempRoot root;
  // The data file and the module really exist, so a failure below cannot be put down to a missing
  // file.
  std::ofstream(root.dir() / "data.json") << R"({"secret":1})";
  std::ofstream(root.dir() / "m.jq") << "def f: 1;";
  std::string dir = root.dir().string();
  // The second program puts blanks and a comment before the directive, which must not hide it from
  // the check.
  for (std::string program :
       {std::string("import \"m\" as m; m::f"), std::string("  # c\ninclude \"m\"; f"),
        "import \"data\" as $d {search:\"" + dir + "\"}; $d", std::string("module {a:1}; .")}) {
    auto vm = jq::VM::New(program);
    ASSERT_FALSE(vm) << program;
    EXPECT_EQ(vm.error().message(), jq::kModulesRefused);
  }
  // Further in, an import is a syntax error of the program.
  for (std::string program : {"def f: 1; import \"data\" as $d {search:\"" + dir + "\"}; $d",
                              std::string("map( import \"m\" as m; . )")}) {
    auto vm = jq::VM::New(program);
    ASSERT_FALSE(vm) << program;
    // A different message from kModulesRefused: these programs pass the check in New and are
    // turned down by the compiler in the worker.
    EXPECT_EQ(vm.error().message(), "jq: 1 compile error");
  }
  // Words that only begin like the directives are ordinary names.
  auto ok = jq::VM::New("{import: 1, includes: 2} | .import");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*(*ok)->Apply("null"), "1");
}

TEST(Jq, ProgramsRunInParallel) {
  auto a = jq::VM::New("[.[] * 2] | add");
  auto b = jq::VM::New("map(tostring) | join(\",\")");
  ASSERT_TRUE(a && b);
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  // Threads 0 and 2 share one VM and threads 1 and 3 the other, so calls queue on one lock while
  // two workers run side by side.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto r = (t % 2 ? *b : *a)->Apply("[1,2,3]");
        // Doubling gives [2,4,6], whose sum is 12. The joined text is a JSON string, so its quotes
        // belong to the expected output.
        if (!r || *r != (t % 2 ? "\"1,2,3\"" : "12")) ++bad;
      }
    });
  // Destroying the jthreads joins them, so the counter is final when it is read.
  ts.clear();
  EXPECT_EQ(bad, 0);
}

TEST(Jq, ApplyEachGivesWhatApplyGivesForEachInput) {
  auto vm = jq::VM::New(".[] | if . == 2 then error(\"two\") else . * 10 end");
  ASSERT_TRUE(vm);
  // In order: one output, a raised error, no output, several outputs and text that is not complete
  // JSON. The third must count as a success with an empty text.
  std::vector<std::string> inputs = {"[1]", "[2]", "[]", "[3,4]", "[1"};
  auto each = (*vm)->ApplyEach(inputs);
  ASSERT_TRUE(each) << each.error().message();
  ASSERT_EQ(each->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Apply runs after ApplyEach on the same VM, so this also shows that the batch left its worker
    // usable.
    auto one = (*vm)->Apply(inputs[i]);
    ASSERT_EQ(bool((*each)[i]), bool(one)) << inputs[i];
    if (one) EXPECT_EQ(*(*each)[i], *one) << inputs[i];
    else EXPECT_EQ((*each)[i].error().message(), one.error().message()) << inputs[i];
  }
  // [3,4] outputs 30 and then 40, and the last one counts.
  EXPECT_EQ(*(*each)[3], "40");
  EXPECT_EQ((*each)[1].error().message(), "two");
}

TEST(Jq, ProgramsOverABoundFailTheirRunAndTheNextRunGoesOn) {
  ShortRunLimit limit;
  seam::testing::Watchdog dog("programs over a bound", 60s);
  // One program, three behaviours chosen by the input.
  auto vm = jq::VM::New(R"(if . == "loop" then last(repeat(1))
                              elif . == "big" then [] | .[20000000] = 1 | length else . end)");
  ASSERT_TRUE(vm) << vm.error().message();
  // "loop" never yields a last value and meets the deadline. "big" needs an array of 20000001
  // elements, for which 128 MiB leaves less than 7 bytes each.
  struct Case {
    const char* input;
    std::string error;  // the beginning of the error
  } cases[] = {
      {R"("loop")", std::string(jq::kTooLong) + " 3000 ms"},
      {R"("big")", std::string(jq::kTooLarge) + " 128 MiB of memory"},
  };
  for (const auto& c : cases) {
    // Read before the run, because a failed run resets the stored pid to -1.
    pid_t before = (*vm)->workerPid();
    auto t0 = Clock::now();
    auto out = (*vm)->Apply(c.input);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(out) << c.input << " gave " << out->substr(0, 100);
    EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << c.input << ": " << out.error().message();
    // Leaves 2 s of slack over the 3 s limit.
    EXPECT_LT(took, 5s) << c.input;
    // The worker of the failed run is gone; the next run starts a fresh one.
    EXPECT_FALSE(alive(before)) << c.input;
    auto next = (*vm)->Apply("[1,2]");
    ASSERT_TRUE(next) << c.input << ": " << next.error().message();
    EXPECT_EQ(*next, "[1,2]");
  }
  // A program that fails by itself keeps its worker.
  auto own = jq::VM::New(R"(error("no"))");
  ASSERT_TRUE(own);
  pid_t w = (*own)->workerPid();
  EXPECT_EQ((*own)->Apply("1").error().message(), "no");
  // An unchanged pid shows that no new worker was started behind the scenes.
  EXPECT_EQ((*own)->workerPid(), w);
  EXPECT_TRUE(alive(w));
  (*own)->Close();
  EXPECT_FALSE(alive(w));
}

TEST(Jq, InterruptAndCloseEndARunningProgram) {
  seam::testing::Watchdog dog("interrupt and close of a running program", 60s);  // the production run limit (5 s) stays: the stop must not wait for it
  for (bool viaClose : {false, true}) {
    auto vm = jq::VM::New("last(repeat(1))");
    ASSERT_TRUE(vm);
    // The lambda refers to vm by reference, so run.get() has to return before vm goes out of scope
    // at the end of the pass.
    auto run = std::async(std::launch::async, [&] { return (*vm)->Apply("null"); });
    // If Close took the lock before Apply did, the run would report kClosed instead of the
    // kInterrupted expected below.
    std::this_thread::sleep_for(200ms);  // inside the run
    auto t0 = Clock::now();
    if (viaClose) (*vm)->Close();
    else (*vm)->Interrupt();
    auto out = run.get();
    // One second is far above the 20 ms between looks at the flag and far below the 5 s limit, so
    // passing means the flag ended the run.
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), jq::kInterrupted);
    EXPECT_EQ((*vm)->Apply("1").error().message(), viaClose ? jq::kClosed : jq::kInterrupted);
  }
}

TEST(Jq, GivenVariablesReachProgramsWithoutTheProcessEnvironment) {
  jq::SetEnv("VYR_PROJECT_ID", "p-1");
  // The quote in the value checks that it is escaped on its way through the JSON environment
  // object.
  jq::SetEnv("VYR_DEVICE_SN", "SN\"42");
  jq::SetEnv("SECRET_ACCESS_KEY", "never");  // hidden names stay hidden
  // SetEnv writes to a map inside the runner, so getenv must still find nothing.
  EXPECT_EQ(std::getenv("VYR_PROJECT_ID"), nullptr);
  auto vm = jq::VM::New("[env.VYR_PROJECT_ID, $ENV.VYR_DEVICE_SN, env.SECRET_ACCESS_KEY]");
  ASSERT_TRUE(vm);
  EXPECT_EQ(*(*vm)->Apply("null"), R"(["p-1","SN\"42",null])");
  // A later value reaches programs compiled afterwards.
  jq::SetEnv("VYR_PROJECT_ID", "p-2");
  // The environment is captured in New, so this needs a new VM; the earlier one keeps the object
  // that holds "p-1".
  auto again = jq::VM::New("env.VYR_PROJECT_ID");
  EXPECT_EQ(*(*again)->Apply("null"), R"("p-2")");
}

}  // namespace
