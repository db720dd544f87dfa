/*
 * Checks the routekit from JSON text up to a running server. JSON writing, parsing and the reply
 * envelope are tested as plain functions. Routing and module life are tested with recording
 * modules, whose shared event list shows the order of calls, and with requests over a unix socket.
 * State file tests put files under a temporary root, load or save them through Config by their
 * production path, and then look at what is on disk. In both fixtures the root is declared first,
 * because the members after it are initialised from it.
 */
#include "zne-core/taghub/routekit/routekit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <filesystem>
#include <fstream>

#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::routekit {
namespace {

namespace fs = std::filesystem;

// Gives the whole file as text, and an empty string when it cannot be opened, so a missing file
// shows up as a failed comparison.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TaghubJson, WriterEscapesAndNeverFails) {
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. The number
  // is above the int64 maximum of 9223372036854775807, so it is carried as text to keep every
  // digit.
  Json v{{"a", "<b>&"}, {"bad", std::string("x\xff" "y")}, {"n", core::NumberText("12345678901234567890")}};
  EXPECT_EQ(core::Marshal(v), R"({"a":"\u003cb\u003e\u0026","bad":"x)" "\xEF\xBF\xBD" R"(y","n":12345678901234567890})");
  // With indent 1 each level adds one space. Keys come out sorted, "e" before "o", and an empty
  // array stays on one line.
  EXPECT_EQ(core::Marshal(Json{{"o", {{"k", Json::array({1, 2})}}}, {"e", Json::array()}}, 1),
            "{\n \"e\": [],\n \"o\": {\n  \"k\": [\n   1,\n   2\n  ]\n }\n}");
  // Numbers keep their spelling through parse and write: 1e+06 does not turn into 1000000.
  auto p = core::ParseKeepNumbers(R"({"x": 1e+06, "y": [12345678901234567890, -3], "z": "t"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(core::AsNumberText((*p)["x"]), "1e+06");
  EXPECT_EQ(core::Marshal(*p), R"({"x":1e+06,"y":[12345678901234567890,-3],"z":"t"})");
  EXPECT_EQ(core::ParseKeepNumbers("").error().message(), "empty request body");
  EXPECT_FALSE(core::ParseKeepNumbers("{} x"));
  // The brackets balance, so it is the depth of 300 that gets this text refused.
  EXPECT_FALSE(core::ParseKeepNumbers(std::string(300, '[') + std::string(300, ']')));
}

// A count goes only with lists and binary data. Binary is counted in bytes before encoding: "abcd"
// gives 4, though its base64 text has 8 characters.
TEST(TaghubJson, RespBodyCountsLists) {
  EXPECT_EQ(core::Marshal(RespBody(Json::array({1, 2, 3}))), R"({"count":3,"data":[1,2,3]})");
  EXPECT_EQ(core::Marshal(RespBody(Json::array())), R"({"count":0,"data":[]})");
  EXPECT_EQ(core::Marshal(RespBody(Json{{"k", 1}})), R"({"data":{"k":1}})");
  EXPECT_EQ(core::Marshal(RespBody(nullptr)), R"({"data":null})");
  EXPECT_EQ(core::Marshal(RespBody(Json::binary({'a', 'b', 'c', 'd'}))), R"({"count":4,"data":"YWJjZA=="})");
  EXPECT_EQ(core::Marshal(RespErr("bad")), R"({"message":"bad"})");
}

// A module recording its life and answering by the table below.
struct Module : CoreBase {
  // The log is borrowed, not owned: the vector must outlive the module, and modules sharing one
  // vector record their calls in one common order.
  Module(std::string n, std::vector<std::string>* log, bool failStart = false)
      : name(std::move(n)), events(log), failStart(failStart) {}
  // Only the module named "basic" adds routes, so further modules can be registered in the same
  // kit without repeating a pattern.
  void Index(CoreRouteBase& r) override {
    events->push_back(name + ".index");
    if (name != "basic") return;
    // Sends back what the handler was given, so a test can check the parsed request from the
    // outside.
    r.SetEndpointHandler(GET, "tags/:p/x", [](RequestData& rd) {
      // Starts as an object so that a request without a query reports {} rather than null.
      Json q = Json::object();
      if (rd.Query)
        for (auto& [k, v] : *rd.Query) q[k] = v;
      return Reply{200, RespBody({{"route", rd.RoutePath}, {"p", (*rd.Param)["p"]}, {"params", rd.ParamSize},
                                  {"querySize", rd.QuerySize}, {"query", q}, {"hasQuery", rd.Query.has_value()}})};
    });
    r.SetEndpointHandler(POST, "echo", [](RequestData& rd) { return Reply{201, Json{{"body", rd.Body}}}; });
    // This reply and "zero" carry a body on purpose: the test expects that the client receives
    // none.
    r.SetEndpointHandler(GET, "nocontent", [](RequestData&) { return Reply{204, Json{{"x", 1}}}; });
    r.SetEndpointHandler(GET, "nobody", [](RequestData&) { return Reply{202, std::nullopt}; });
    r.SetEndpointHandler(GET, "zero", [](RequestData&) { return Reply{0, Json{{"x", 1}}}; });
    r.SetEndpointHandler(GET, "throws", [](RequestData&) -> Reply { throw std::runtime_error("boom"); });
    r.SetEndpointHandler(3, "weird", [](RequestData&) { return Reply{200, std::nullopt}; });
  }
  void Init(core::Context&) override { events->push_back(name + ".init"); }
  // Records the call before failing, so a module that refuses to start still appears in the log.
  base::Status Start() override {
    events->push_back(name + ".start");
    if (failStart) return base::fail("no start");
    return {};
  }
  void Stop() override { events->push_back(name + ".stop"); }
  std::string name;
  std::vector<std::string>* events;
  bool failStart;
};

class RoutekitTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string sock = root.mkdirs("/run/zne/taghub") + "/t.sock";
  // A request that gets no answer is recorded as a failure and gives a default Response, so the
  // checks after it still run.
  httpc::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = std::chrono::seconds(30);
    auto r = httpc::request(method, "http://unix" + target, {}, body, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : httpc::Response{};
  }
};

TEST_F(RoutekitTest, AnswerRulesOnARealSocket) {
  server::Router router;
  std::vector<std::string> events;
  auto kit = BuildWithRouter(router, "/api/v1");
  kit->Register("basic", std::make_shared<Module>("basic", &events));
  kit->Register("monitor", std::make_shared<Module>("monitor", &events));
  // Register runs Init and then Index at once, before the next module is registered.
  EXPECT_EQ(events, (std::vector<std::string>{"basic.init", "basic.index", "monitor.init", "monitor.index"}));
  // A table key is the lower-case method joined directly to the pattern, without the /api/v1
  // prefix: "get" and "tags/:p/x" give "gettags/:p/x".
  auto& table = kit->Services()[0]->Route().Handler();
  EXPECT_TRUE(table.contains("gettags/:p/x"));
  EXPECT_TRUE(table.contains("postecho"));
  EXPECT_TRUE(table.contains("weird"));  // no method bit: filed under the bare pattern, no route

  server::Server srv(router);
  ASSERT_TRUE(srv.start({.unixSocket = sock}));

  // Three pairs but two names: querySize counts distinct names, and "a" keeps both values in the
  // order sent.
  auto r = call("GET", "/api/v1/tags/plc/x?a=1&a=2&b=3");
  EXPECT_EQ(r.status, 200);
  // The content type is plain text even though the body is JSON.
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  auto j = Json::parse(r.body)["data"];
  EXPECT_EQ(j["route"], "tags/:p/x");
  EXPECT_EQ(j["p"], "plc");
  EXPECT_EQ(j["params"], 1);
  EXPECT_EQ(j["querySize"], 2);
  EXPECT_EQ(j["query"]["a"], Json::array({"1", "2"}));
  // Without a query string the optional is unset, which a handler can tell apart from its
  // contents.
  r = call("GET", "/api/v1/tags/plc/x");
  EXPECT_EQ(Json::parse(r.body)["data"]["hasQuery"], false);
  EXPECT_EQ(Json::parse(r.body)["data"]["querySize"], 0);

  // The body is not JSON and reaches the handler as raw text; the escapes come from writing the
  // reply.
  r = call("POST", "/api/v1/echo", "<raw>");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"body":"\u003craw\u003e"})");
  r = call("GET", "/api/v1/nocontent");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/v1/nobody");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // A handler status of 0 goes out as 200, and the body given with it is dropped.
  r = call("GET", "/api/v1/zero");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/v1/throws");
  EXPECT_EQ(r.status, 500);
  // The exception's text, "boom", stays out of the reply.
  EXPECT_EQ(Json::parse(r.body), (Json{{"message", "internal error"}}));
  EXPECT_EQ(call("GET", "/api/v1/weird").status, 404);
  srv.shutdown();
}

TEST_F(RoutekitTest, ModulesStartInOrderUntilOneFailsAndStopInTheSameOrder) {
  server::Router router;
  std::vector<std::string> events;
  auto kit = BuildWithRouter(router, "/api/v1");
  kit->Register("basic", std::make_shared<Module>("basic", &events));
  kit->Register("monitor", std::make_shared<Module>("monitor", &events, true));
  kit->Register("third", std::make_shared<Module>("third", &events));
  // Drops the init and index entries so that only starts and stops are compared.
  events.clear();
  auto st = kit->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no start");
  // Stop reaches each registered module, also "monitor", whose start failed, and "third", which
  // was never started.
  kit->Stop();
  EXPECT_TRUE(core::InitContext().IsDone());
  EXPECT_EQ(events, (std::vector<std::string>{"basic.start", "monitor.start", "basic.stop", "monitor.stop",
                                              "third.stop"}));
}

TEST_F(RoutekitTest, GracefullyServeEndsWithTheProcessContext) {
  server::Router router;
  std::vector<std::string> events;
  auto kit = BuildWithRouter(router, "/api/v1");
  kit->Register("basic", std::make_shared<Module>("basic", &events));
  // GracefullyServe blocks until the process context ends, so it needs a thread of its own.
  std::thread t([&] { EXPECT_TRUE(kit->GracefullyServe(sock, true)); });
  // Served once the socket answers.
  httpc::Response r;
  // Up to 500 tries with pauses of 20 ms give the server about 10 seconds to come up; 201 is the
  // echo route's own status.
  for (int i = 0; i < 500 && r.status != 201; ++i) {
    httpc::Options o;
    o.unixSocket = sock;
    auto x = httpc::request("POST", "http://unix/api/v1/echo", {}, "hi", o);
    if (x) r = *x;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 201);
  ::kill(::getpid(), SIGTERM);
  // SIGTERM went to the test's own process, and GracefullyServe has to return because of it for
  // this join to end. The join also orders the thread's writes to events before the reads below.
  t.join();
  EXPECT_TRUE(core::InitContext().IsDone());
  EXPECT_NE(std::find(events.begin(), events.end(), "basic.stop"), events.end());
}

class ConfigTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  // Config is given the production path, while the test looks at the same file through its place
  // under the temporary root.
  std::string prod = "/var/zentrel/data/taghub/state.json";
  std::string file = root.at(prod);
};

TEST_F(ConfigTest, FirstStartWritesTheDefaultWithItsBackupUnderExactModes) {
  // With the umask at 0 no permission bits are masked out, so the modes checked below are those
  // the code asks for. The old mask is put back right after the load.
  mode_t old = ::umask(0);
  auto got = Config().LoadWithDefault(prod, Json::array());
  ::umask(old);
  EXPECT_EQ(got, "[]");
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_EQ(slurp(file + ".backup"), "[]");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto bytes = Config().UpdateDB(prod, Json{{"a", {{"b", 1}}}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n \"a\": {\n  \"b\": 1\n }\n}");
  EXPECT_EQ(slurp(file + ".backup"), *bytes);
}

TEST_F(ConfigTest, RestoresAMissingFileFromItsBackup) {
  // The folder has to exist before the test can place a backup in it.
  root.mkdirs(prod);
  std::ofstream(file + ".backup") << R"({"k": [1]})";
  // The odd spacing shows that the stored bytes are returned and copied as they are, not parsed
  // and written anew.
  EXPECT_EQ(Config().LoadWithDefault(prod, Json::array()), R"({"k": [1]})");
  EXPECT_EQ(slurp(file), R"({"k": [1]})");
  // "null" is valid JSON and no check is passed here, so it is returned as it stands instead of
  // the backup or the default.
  std::ofstream(file, std::ios::trunc) << "null";
  EXPECT_EQ(Config().LoadWithDefault(prod, Json::array()), "null");
  // A missing file without default or backup gives nothing and makes nothing.
  EXPECT_EQ(Config().LoadWithDefault("/var/zentrel/data/none.json", std::nullopt), "");
  EXPECT_FALSE(fs::exists(root.at("/var/zentrel/data/none.json")));
}

// What a gateway's disk may hold in place of a state file or its backup, and
// what the hub then reads: never waiting on a FIFO nor reading a device, a
// file that cannot be used set aside with its content kept, the backup read in
// its place, and no save writing over either.
TEST_F(ConfigTest, StateFilesThatCannotBeReadAreSetAsideAndTheBackupServes) {
  const std::string good = R"({"virtual/s/t": {"tagName": "t"}})";
  const std::string damaged = "{\"virtual/s/t\": {\"tagN";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> mainFile;    // makes the main file (none when null)
    std::function<void(const std::string&)> backupFile;   // makes the backup (none when null)
    std::string loaded;                                   // what the load gives
    int setAside;                                         // ".bad-" files left beside
  };
  // The returned function holds its own copy of the text, since it runs long after this call has
  // ended.
  auto text = [](std::string t) { return [t](const std::string& p) { std::ofstream(p) << t; }; };
  auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  auto zero = [](const std::string& p) { fs::create_symlink("/dev/zero", p); };
  // Extends the file to one byte past the limit, the smallest size that must be refused.
  auto huge = [](const std::string& p) { std::ofstream(p) << "{}"; fs::resize_file(p, kStateFileLimit + 1); };
  auto folder = [](const std::string& p) { fs::create_directories(p); };
  const std::string dflt = "{}";
  // In the first case the backup differs from the main file, so the result shows which was read.
  // One file set aside with a good backup gives the backup's text; two set aside leave only the
  // default.
  std::vector<Case> cases = {
      {"good file", text(good), text("[]"), good, 0},
      {"FIFO, good backup", fifo, text(good), good, 1},
      {"link to /dev/zero, good backup", zero, text(good), good, 1},
      {"larger than the limit, good backup", huge, text(good), good, 1},
      {"a folder, good backup", folder, text(good), good, 1},
      {"damaged, good backup", text(damaged), text(good), good, 1},
      {"a list where an object belongs, good backup", text("[1]"), text(good), good, 1},
      {"a bare number, good backup", text("42"), text(good), good, 1},
      {"damaged, damaged backup", text(damaged), text("{\"a\""), dflt, 2},
      {"FIFO, FIFO backup", fifo, fifo, dflt, 2},
      {"no file, FIFO backup", nullptr, fifo, dflt, 1},
      {"no file, damaged backup", nullptr, text(damaged), dflt, 1},
      {"no file, no backup", nullptr, nullptr, dflt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files set aside by the previous case, which would otherwise be counted again.
    fs::remove_all(fs::path(file).parent_path());
    root.mkdirs(prod);
    if (c.mainFile) c.mainFile(file);
    if (c.backupFile) c.backupFile(file + ".backup");
    // Reads only small regular files. symlink_status does not follow the link to /dev/zero, and a
    // FIFO is never opened, so taking the snapshot cannot block.
    auto before = [&](const std::string& p) {
      return fs::is_regular_file(fs::symlink_status(p)) && fs::file_size(p) < 4096 ? slurp(p) : "";
    };
    std::string mainBytes = before(file);

    // Run where a blocked open can be released, so a fault fails the test
    // instead of hanging it.
    std::atomic<bool> done{false};
    std::string got;
    std::thread load([&] {
      // The check turns down "[1]" and "42", which parse well but are no objects.
      got = Config().LoadWithDefault(prod, Json::object(), [](const Json& j) { return j.is_object(); });
      done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "the load waited on the file";
    // Opening a FIFO for writing releases a reader blocked in open, so the join below can finish.
    // O_NONBLOCK makes the open fail at once when there is no reader, and without O_TRUNC a
    // regular file keeps its content.
    for (const auto& p : {file, file + ".backup"})
      if (int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    load.join();

    EXPECT_EQ(got, c.loaded);
    EXPECT_EQ(slurp(file), c.loaded) << "the file holds what was loaded";
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
      if (e.path().filename().string().find(".bad-") != std::string::npos) aside.push_back(e.path());
    EXPECT_EQ(static_cast<int>(aside.size()), c.setAside);
    // Damaged content is kept as it was.
    if (!mainBytes.empty() && c.setAside > 0 && mainBytes != good) {
      bool kept = false;
      // The name given to a file set aside is not fixed here, so the content is searched for in
      // each of them.
      for (const auto& a : aside) kept |= before(a.string()) == mainBytes;
      EXPECT_TRUE(kept);
    }
    // A save writes file and backup from what was loaded and nothing else.
    Json next = Json::parse(got);
    next["added"] = 1;
    ASSERT_TRUE(Config().UpdateDB(prod, next));
    // Compared as parsed values, because a save lays the text out in its own way.
    EXPECT_EQ(Json::parse(slurp(file + ".backup")), next);
  }
}

}  // namespace
}  // namespace taghub::routekit
