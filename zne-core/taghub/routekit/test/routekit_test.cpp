#include "zne-core/taghub/routekit/routekit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::routekit {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TaghubJson, WriterEscapesAndNeverFails) {
  Json v{{"a", "<b>&"}, {"bad", std::string("x\xff" "y")}, {"n", core::NumberText("12345678901234567890")}};
  EXPECT_EQ(core::Marshal(v), R"({"a":"\u003cb\u003e\u0026","bad":"x)" "\xEF\xBF\xBD" R"(y","n":12345678901234567890})");
  EXPECT_EQ(core::Marshal(Json{{"o", {{"k", Json::array({1, 2})}}}, {"e", Json::array()}}, 1),
            "{\n \"e\": [],\n \"o\": {\n  \"k\": [\n   1,\n   2\n  ]\n }\n}");
  auto p = core::ParseKeepNumbers(R"({"x": 1e+06, "y": [12345678901234567890, -3], "z": "t"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(core::AsNumberText((*p)["x"]), "1e+06");
  EXPECT_EQ(core::Marshal(*p), R"({"x":1e+06,"y":[12345678901234567890,-3],"z":"t"})");
  EXPECT_EQ(core::ParseKeepNumbers("").error().message(), "empty request body");
  EXPECT_FALSE(core::ParseKeepNumbers("{} x"));
  EXPECT_FALSE(core::ParseKeepNumbers(std::string(300, '[') + std::string(300, ']')));
}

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
  Module(std::string n, std::vector<std::string>* log, bool failStart = false)
      : name(std::move(n)), events(log), failStart(failStart) {}
  void Index(CoreRouteBase& r) override {
    events->push_back(name + ".index");
    if (name != "basic") return;
    r.SetEndpointHandler(GET, "tags/:p/x", [](RequestData& rd) {
      Json q = Json::object();
      if (rd.Query)
        for (auto& [k, v] : *rd.Query) q[k] = v;
      return Reply{200, RespBody({{"route", rd.RoutePath}, {"p", (*rd.Param)["p"]}, {"params", rd.ParamSize},
                                  {"querySize", rd.QuerySize}, {"query", q}, {"hasQuery", rd.Query.has_value()}})};
    });
    r.SetEndpointHandler(POST, "echo", [](RequestData& rd) { return Reply{201, Json{{"body", rd.Body}}}; });
    r.SetEndpointHandler(GET, "nocontent", [](RequestData&) { return Reply{204, Json{{"x", 1}}}; });
    r.SetEndpointHandler(GET, "nobody", [](RequestData&) { return Reply{202, std::nullopt}; });
    r.SetEndpointHandler(GET, "zero", [](RequestData&) { return Reply{0, Json{{"x", 1}}}; });
    r.SetEndpointHandler(GET, "throws", [](RequestData&) -> Reply { throw std::runtime_error("boom"); });
    r.SetEndpointHandler(3, "weird", [](RequestData&) { return Reply{200, std::nullopt}; });
  }
  void Init(core::Context&) override { events->push_back(name + ".init"); }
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
  EXPECT_EQ(events, (std::vector<std::string>{"basic.init", "basic.index", "monitor.init", "monitor.index"}));
  auto& table = kit->Services()[0]->Route().Handler();
  EXPECT_TRUE(table.contains("gettags/:p/x"));
  EXPECT_TRUE(table.contains("postecho"));
  EXPECT_TRUE(table.contains("weird"));  // no method bit: filed under the bare pattern, no route

  server::Server srv(router);
  ASSERT_TRUE(srv.start({.unixSocket = sock}));

  auto r = call("GET", "/api/v1/tags/plc/x?a=1&a=2&b=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  auto j = Json::parse(r.body)["data"];
  EXPECT_EQ(j["route"], "tags/:p/x");
  EXPECT_EQ(j["p"], "plc");
  EXPECT_EQ(j["params"], 1);
  EXPECT_EQ(j["querySize"], 2);
  EXPECT_EQ(j["query"]["a"], Json::array({"1", "2"}));
  r = call("GET", "/api/v1/tags/plc/x");
  EXPECT_EQ(Json::parse(r.body)["data"]["hasQuery"], false);
  EXPECT_EQ(Json::parse(r.body)["data"]["querySize"], 0);

  r = call("POST", "/api/v1/echo", "<raw>");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"body":"\u003craw\u003e"})");
  r = call("GET", "/api/v1/nocontent");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/v1/nobody");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/v1/zero");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/v1/throws");
  EXPECT_EQ(r.status, 500);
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
  events.clear();
  auto st = kit->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no start");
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
  std::thread t([&] { EXPECT_TRUE(kit->GracefullyServe(sock, true)); });
  // Served once the socket answers.
  httpc::Response r;
  for (int i = 0; i < 500 && r.status != 201; ++i) {
    httpc::Options o;
    o.unixSocket = sock;
    auto x = httpc::request("POST", "http://unix/api/v1/echo", {}, "hi", o);
    if (x) r = *x;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 201);
  ::kill(::getpid(), SIGTERM);
  t.join();
  EXPECT_TRUE(core::InitContext().IsDone());
  EXPECT_NE(std::find(events.begin(), events.end(), "basic.stop"), events.end());
}

class ConfigTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string prod = "/var/zentrel/data/taghub/state.json";
  std::string file = root.at(prod);
};

TEST_F(ConfigTest, FirstStartWritesTheDefaultWithItsBackupUnderExactModes) {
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

TEST_F(ConfigTest, RestoresFromBackupAndReadsJunkAsEmpty) {
  root.mkdirs(prod);
  std::ofstream(file + ".backup") << R"({"k": [1]})";
  EXPECT_EQ(Config().LoadWithDefault(prod, Json::array()), R"({"k": [1]})");
  EXPECT_EQ(slurp(file), R"({"k": [1]})");

  // Content that is no object or list reads as empty and leaves the backup alone.
  for (const char* junk : {"42", "\"text\"", "{broken", "[] []"}) {
    std::ofstream(file, std::ios::trunc) << junk;
    EXPECT_EQ(Config().LoadWithDefault(prod, Json::array()), "") << junk;
    EXPECT_EQ(slurp(file + ".backup"), R"({"k": [1]})") << junk;
  }
  std::ofstream(file, std::ios::trunc) << "null";
  EXPECT_EQ(Config().LoadWithDefault(prod, Json::array()), "null");
  // A missing file without default or backup gives nothing and makes nothing.
  EXPECT_EQ(Config().LoadWithDefault("/var/zentrel/data/none.json", std::nullopt), "");
  EXPECT_FALSE(fs::exists(root.at("/var/zentrel/data/none.json")));
}

}  // namespace
}  // namespace taghub::routekit
