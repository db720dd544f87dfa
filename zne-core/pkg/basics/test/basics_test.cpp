/*
 * Exercises profile parsing and caching, process start-up, the Lua runner with its `af` commands,
 * and the logger's text format. The tests write real files, through seam::path or under a
 * TempRoot, and then read results back from return values, string streams or the file system.
 * Several of them change the process-wide AF_PATH variable and unset it at the end so that later
 * tests see the default folder. The Lua test first calls Do directly, then runs the same functions
 * through a parsed command line, with a new CLI::App for each command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/pkg/basics/commands.hpp"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, as ofstream does not. Truncating lets a test replace a file by
// writing it again. The stream is a temporary, so the text is flushed and the file closed when the
// statement ends.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(Profile, OnlyTheFimFlagSet) {
  auto p = basics::ParseProfile("security:\n  fim:\n    enable: true\n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Security.Fim.Enable);
  EXPECT_FALSE(p->Security.OpenVPN.Enable);
  EXPECT_FALSE(p->Maintenance.SSHServer.Enable);
  // Optional settings tell "not given" from a given value: here httpPort is absent, further down
  // it holds 80.
  EXPECT_FALSE(p->Systems.HttpServer.HttpPort.has_value());
  EXPECT_TRUE(p->Updater.HidePkgs.empty());

  auto full = basics::ParseProfile(
      "systems: {httpserver: {httpPort: 80, httpsEnable: true}}\n"
      "peripherals: {serialconsole: {enable: true, defaultDisable: true}}\n"
      "updater: {hidepkgs: [{name: a}, {name: b}]}\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Systems.HttpServer.HttpPort, 80);
  EXPECT_EQ(full->Systems.HttpServer.HttpsEnable, true);
  EXPECT_FALSE(full->Systems.HttpServer.Ipv6Enable.has_value());
  EXPECT_TRUE(full->Peripherals.SerialConsole.DefaultDisable);
  ASSERT_EQ(full->Updater.HidePkgs.size(), 2u);
  EXPECT_EQ(full->Updater.HidePkgs[1].Name, "b");

  // Three kinds of bad input: a value that is no boolean, a list where a map is expected, and YAML
  // that does not parse.
  EXPECT_FALSE(basics::ParseProfile("security: {fim: {enable: maybe}}"));
  EXPECT_FALSE(basics::ParseProfile("security: [1, 2]"));
  EXPECT_FALSE(basics::ParseProfile("a: [b"));
}

TEST(Profile, MissingOrBrokenFileIsReadAgainUntilItLoads) {
  seam::testing::TempRoot root;
  // With no file, and then with a broken one, GetProfile returns defaults without keeping them. If
  // either result were cached, the valid file written next would never be seen.
  EXPECT_FALSE(basics::GetProfile().Security.Fim.Enable);
  writeFile(basics::ProfilePath(), "security: {fim: {enable: [}");
  EXPECT_FALSE(basics::GetProfile().Security.Fim.Enable);
  writeFile(basics::ProfilePath(), "security: {fim: {enable: true}}");
  EXPECT_TRUE(basics::GetProfile().Security.Fim.Enable);
  // Loaded once: later changes to the file are not seen.
  writeFile(basics::ProfilePath(), "security: {fim: {enable: false}}");
  EXPECT_TRUE(basics::GetProfile().Security.Fim.Enable);
}

TEST(ProcessStart, FoldersAndLuaPath) {
  seam::testing::TempRoot root;
  unsetenv("AF_PATH");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
  // text".
  EXPECT_EQ(basics::LuaSearchPath().rfind(seam::path("/etc/zentrel/platform") + "/internal/?.lua;", 0), 0u);
  // An empty AF_PATH counts as unset and gives the default folder.
  setenv("AF_PATH", "", 1);
  EXPECT_EQ(basics::LuaAppFolder(), seam::path("/etc/zentrel/platform"));
  setenv("AF_PATH", "/opt/af/", 1);
  // The trailing slash of "/opt/af/" is dropped, so the first entry is /opt/af/internal/?.lua
  // without a double slash.
  EXPECT_EQ(basics::LuaSearchPath(), "/opt/af/internal/?.lua;/opt/af/lib/?.lua;/opt/af/brenvo/?.lua;/opt/af/?.lua");

  basics::ProcessStart();
  EXPECT_STREQ(std::getenv("LUA_PATH"), basics::LuaSearchPath().c_str());
  for (auto f : basics::PlatformFolders()) {
    std::string p = seam::path(f);
    EXPECT_TRUE(fs::is_directory(p)) << p;
    // The mask removes the bits outside fs::perms::all, and the rest must equal 0644 exactly, even
    // though these are folders.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0644)) << p;
  }
  unsetenv("AF_PATH");
}

TEST(Lua, DoRunsIndexAndCallsTheFunction) {
  seam::testing::TempRoot root;
  fs::path app = root.dir() / "af";
  setenv("AF_PATH", app.c_str(), 1);
  writeFile((app / "lib/index.lua").string(),
            "function Echo(req) return 'got:' .. req end\n"
            "function GetFunctions(req) return '{\"data\":[\"Echo\",\"Fail\"]}' end\n"
            "function Fail(req) error('boom') end\n"
            "function Data(req) return '{\"data\":{\"x\":1},\"code\":7}' end\n");
  auto r = basics::Do("Echo", "abc");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.response, "got:abc");

  auto f = basics::Do("Fail", "{}");
  ASSERT_TRUE(f.err);
  EXPECT_NE(f.err->message().find("boom"), std::string::npos);
  EXPECT_EQ(f.response, "{}");
  // A name that index.lua does not define is reported as an error and does not throw.
  EXPECT_TRUE(basics::Do("Missing", "{}").err);

  std::ostringstream out;
  CLI::App app1;
  basics::AddAfCommand(app1, out);
  // The false tells CLI11 that the string does not begin with a program name.
  app1.parse("af list", false);
  EXPECT_EQ(out.str(), "- Echo\n- Fail\n");

  out.str("");
  CLI::App app2;
  basics::AddAfCommand(app2, out);
  app2.parse("af exec -f Echo", false);
  // Echo answers "got:...", which is not JSON, so the envelope is printed with its defaults: null
  // data, code 0 and null error.
  EXPECT_EQ(out.str(), "{\n  \"data\": null,\n  \"code\": 0,\n  \"error\": null\n}\n");

  out.str("");
  CLI::App app3;
  basics::AddAfCommand(app3, out);
  app3.parse("af exec -f Data", false);
  EXPECT_EQ(nlohmann::json::parse(out.str()), nlohmann::json::parse(R"({"data":{"x":1},"code":7,"error":null})"));

  out.str("");
  CLI::App app4;
  basics::AddAfCommand(app4, out);
  // The error raised in Lua does not escape parse. It shows up in the printed envelope as an empty
  // object, without the "boom" text.
  app4.parse("af exec -f Fail", false);
  EXPECT_EQ(nlohmann::json::parse(out.str())["error"], nlohmann::json::object());

  CLI::App app5;
  basics::AddAfCommand(app5, out);
  try {
    // A missing function name, unlike a failing function, does throw out of parse.
    app5.parse("af exec", false);
    FAIL() << "exec without func must fail";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "need input function name");
  }

  // Broken entry file: every call fails with "{}".
  writeFile((app / "lib/index.lua").string(), "this is not lua");
  auto b = basics::Do("Echo", "x");
  EXPECT_TRUE(b.err);
  EXPECT_EQ(b.response, "{}");
  unsetenv("AF_PATH");
}

TEST(Logger, KeyValueFormAndDebugMarkerAtCreation) {
  seam::testing::TempRoot root;
  writeFile(seam::path(basics::DebugMarker), "");
  ASSERT_TRUE(basics::DebugMode());
  std::ostringstream os;
  auto log = basics::Logger();
  log.AddSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  // The marker is gone before the debug line is logged, yet the line must appear: the level was
  // settled while the marker existed. The sink added through log also receives what a later
  // Logger() writes.
  fs::remove(seam::path(basics::DebugMarker));
  EXPECT_FALSE(basics::DebugMode());
  basics::Logger().WithField("origin", "bootstrap").WithField("b", "two words").Debug("hello \"x\"");
  std::string line = os.str();
  EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
  // Fields come out sorted by key, so b precedes origin although it was added second. Only values
  // that need it are quoted: "two words" is, bootstrap is not.
  EXPECT_NE(line.find(" level=debug msg=\"hello \\\"x\\\"\" b=\"two words\" origin=bootstrap\n"), std::string::npos)
      << line;

  basics::TextFormatter plain(false);
  base::Entry e;
  e.level = base::Level::Info;
  e.message = "ok";
  // Built with false, the formatter leaves out the time field, which makes the whole line
  // predictable.
  EXPECT_EQ(plain.Format(e), "level=info msg=ok\n");
  EXPECT_EQ(basics::LogFormatter("cmd").Format(e), "[cmd] ok\n");
}

}  // namespace
