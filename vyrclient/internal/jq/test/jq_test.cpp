// The jq runner against Debian's jq program as the oracle, and its confinement.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vyrclient/internal/jq/jq.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

// The last line `jq -c` prints for the program and input.
std::string oracle(const seam::testing::TempRoot& root, const std::string& program, const std::string& input) {
  auto prog = root.dir() / "prog.jq";
  auto in = root.dir() / "in.json";
  std::ofstream(prog) << program;
  std::ofstream(in) << input;
  std::string cmd = "jq -c -f '" + prog.string() + "' '" + in.string() + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out, line;
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  pclose(f);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  auto nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

TEST(Jq, LastOutputMatchesJqProgram) {
  seam::testing::TempRoot root;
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
    ASSERT_TRUE(vm) << c.program << ": " << vm.error().message();
    auto out = (*vm)->Apply(c.input);
    ASSERT_TRUE(out) << c.program << ": " << out.error().message();
    EXPECT_EQ(*out, oracle(root, c.program, c.input)) << c.program;
  }
}

TEST(Jq, Errors) {
  auto bad = jq::VM::New("map( .a ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "jq: 1 compile error");
  EXPECT_EQ(jq::VM::New("$nope").error().message(), "jq: 1 compile error");

  auto vm = jq::VM::New(".[] | if . == 2 then error(\"two\") else . end");
  ASSERT_TRUE(vm);
  EXPECT_EQ((*vm)->Apply("[1,2,3]").error().message(), "two");
  EXPECT_EQ((*vm)->Apply("[1").error().message().rfind("Unfinished JSON term at EOF at line 1, column 2", 0), 0u);
  // A failure whose message is not a text ends the outputs without error.
  auto obj = jq::VM::New("1, error({a:1})");
  EXPECT_EQ(*(*obj)->Apply("null"), "1");
  // Type errors carry the library's text.
  auto te = jq::VM::New(".a + 1");
  EXPECT_EQ((*te)->Apply("{\"a\":\"x\"}").error().message(), "string (\"x\") and number (1) cannot be added");

  EXPECT_TRUE((*vm)->Close());
  EXPECT_TRUE((*vm)->Close());
  EXPECT_EQ((*vm)->Apply("[1]").error().message(), jq::kClosed);
}

TEST(Jq, EnvironmentHidesTokenVariables) {
  setenv("SECRET_ACCESS_KEY", "s3cr3t", 1);
  setenv("IOTEDGE_MODULEID", "module-x", 1);
  setenv("VYR_JQ_VISIBLE", "shown", 1);
  for (const char* program :
       {"$ENV | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]",
        "env | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]",
        "def g: env; g | [.SECRET_ACCESS_KEY, .IOTEDGE_MODULEID, .VYR_JQ_VISIBLE]"}) {
    auto vm = jq::VM::New(program);
    ASSERT_TRUE(vm) << program;
    EXPECT_EQ(*(*vm)->Apply("null"), R"([null,null,"shown"])") << program;
  }
  auto all = jq::VM::New("[$ENV, env] | tostring");
  ASSERT_TRUE(all) << all.error().message();
  auto text = *(*all)->Apply("null");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("module-x"), std::string::npos);
}

TEST(Jq, ModulesAreRefused) {
  seam::testing::TempRoot root;
  std::ofstream(root.dir() / "data.json") << R"({"secret":1})";
  std::ofstream(root.dir() / "m.jq") << "def f: 1;";
  std::string dir = root.dir().string();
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
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto r = (t % 2 ? *b : *a)->Apply("[1,2,3]");
        if (!r || *r != (t % 2 ? "\"1,2,3\"" : "12")) ++bad;
      }
    });
  ts.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
