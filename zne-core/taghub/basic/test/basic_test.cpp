/*
 * Tests the tag API at three levels: the name comparison alone, the routes through a real server
 * on a Unix socket, and the virtual-tag operations as direct calls. The fixture gives each test a
 * temporary root, in which tests write their tag and protocol files before creating the Basic that
 * serves them. Protocol services are played either by a simulated platform with scripted answers
 * or by a local TCP server. Where exact digits matter, the raw reply text is checked beside the
 * parsed JSON.
 */
#include "zne-core/taghub/basic/basic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "sim/platform/testing.hpp"
#include "zne-core/taghub/helper/helper.hpp"
#include "zne-core/taghub/routekit/test/api_client.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::basic {
namespace {

TEST(TaghubBasic, NaturalNameOrder) {
  EXPECT_LT(CompareName("tag2", "tag10"), 0);
  EXPECT_LT(CompareName("tag", "tag0"), 0);
  EXPECT_LT(CompareName("a9", "b1"), 0);
  // Leading zeros do not count, so two different names can compare equal.
  EXPECT_EQ(CompareName("t007", "t7"), 0);
  EXPECT_LT(CompareName("99", "100"), 0);
  // Both numbers are beyond 64 bits, 20 digits against 21, so converting them to integers would
  // overflow.
  EXPECT_LT(CompareName("t99999999999999999999", "t100000000000000000000"), 0);
}

// A test that needs the routes calls serve() once its files are in place.
class BasicApi : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  // The initializer uses root, so root has to be declared first.
  std::string sock = root.mkdirs("/run/zne/taghub") + "/b.sock";
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<routekit::Routekit> kit;

  void serve() {
    server::Router router;
    kit = routekit::BuildWithRouter(router, "/api/v1");
    // The null Tagf is enough here, as these tests go through files and protocol services.
    kit->Register("basic", std::make_shared<Basic>(nullptr));
    srv = std::make_unique<server::Server>(router);
    ASSERT_TRUE(srv->start({.unixSocket = sock}));
  }
  void TearDown() override {
    // Tests that call Basic directly never start a server, so the pointer may be null.
    if (srv) srv->shutdown();
  }
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    // Keeps the unparsed reply, because parsing into ordinary numbers could hide a lost digit or
    // trailing zero.
    return testing::CallApi(sock, method, target, body, &rawBody);
  }
  std::string rawBody;
  // Writes the file anew on each call, with "provider/source/tag" as the key: "t1" is stored under
  // "virtual/s/t1".
  void addVirtual(const std::vector<std::string>& names) {
    Json all = Json::object();
    for (auto& n : names)
      all["virtual/s/" + n] = model::ToJson(model::Tag{"virtual", "s", n, "int16", 0, "", "rw"});
    root.mkdirs(virtualtag::kVirtualFile);
    std::ofstream(root.at(virtualtag::kVirtualFile)) << all.dump();
  }
};

TEST_F(BasicApi, EmptyHubListsNull) {
  serve();
  auto [st, j] = call("GET", "tags/list");
  EXPECT_EQ(st, 200);
  // No tags and no filter give null, while the filtered request below gives an empty array.
  EXPECT_EQ(core::Marshal(j), R"({"count":0,"data":null,"limit":0,"offset":0,"total":0})");
  std::tie(st, j) = call("GET", "tags/list?name=x");
  EXPECT_EQ(j["data"], Json::array());
}

TEST_F(BasicApi, TagListTable) {
  root.mkdirs(device::kProfileFile);
  std::ofstream(root.at(device::kProfileFile))
      << model::ToJson(std::vector<model::Tag>{{"system", "cpu", "load", "double", 0, "", "r"}}).dump();
  // Written out of order on purpose: the unsorted list shows t1 t10 t2 x, and natural sorting has
  // to move t2 before t10.
  addVirtual({"t10", "t2", "t1", "x"});
  serve();
  struct Case {
    std::string query;
    int status;
    std::string names;  // tag names of the page, or the message
    // Stays -1 in the rows that expect an error, where it is not compared.
    int total = -1;
  };
  // The rows with 9223372036854775807 guard the paging arithmetic: offset 3 plus that limit would
  // overflow, yet the page must be the last 2 of 5 tags. "provider=sys,,zz" returns everything
  // because its empty item matches any provider. "order=name" without a sort leaves the list as it
  // was.
  std::vector<Case> cases = {
      {"", 200, "load t1 t10 t2 x", 5},
      {"offset=5", 200, "", 5},
      {"offset=1&limit=2", 200, "t1 t10", 5},
      {"offset=1&limit=4", 200, "t1 t10 t2 x", 5},
      {"offset=3&limit=9223372036854775807", 200, "t2 x", 5},
      {"offset=9223372036854775807&limit=9223372036854775807", 200, "", 5},
      {"provider=SYS", 200, "load", 1},
      {"provider=sys,,zz", 200, "load t1 t10 t2 x", 5},
      {"name=t1,x&source=S", 200, "t1 t10 x", 3},
      {"sort=asc", 200, "load t1 t2 t10 x", 5},
      {"order=name&sort=desc", 200, "x t2 t10 t1 load", 5},
      {"order=name", 200, "load t1 t10 t2 x", 5},
      {"limit=-1", 400, "Key: 'Filter.Limit' Error:Field validation for 'Limit' failed on the 'min' tag"},
      {"limit=x", 400, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"provider=", 400, "Key: 'Filter.Provider' Error:Field validation for 'Provider' failed on the 'min' tag"},
      {"order=zz", 400, "Key: 'Filter.Order' Error:Field validation for 'Order' failed on the 'oneof' tag"},
  };
  for (auto& c : cases) {
    auto [st, j] = call("GET", "tags/list" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(st, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(j["message"], c.names) << c.query;
      // An error reply has no list, so the remaining checks do not apply.
      continue;
    }
    std::string names;
    for (auto& t : j["data"]) names += (names.empty() ? "" : " ") + t["tagName"].get<std::string>();
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
    EXPECT_EQ(j["count"], j["data"].size()) << c.query;
  }
  auto [st, j] = call("GET", "tags/providers");
  // Without registered protocols only the two built-in providers are listed.
  EXPECT_EQ(core::Marshal(j), R"({"count":2,"data":["system","virtual"]})");
  std::tie(st, j) = call("GET", "_/tags/devdb");
  EXPECT_EQ(j["count"], 1);
}

TEST_F(BasicApi, AccessAndRegistrationThroughAProtocol) {
  sim::testing::Platform platform;
  serve();
  // The methods map an operation to a path below the domain, so "direct-read" on "mb" becomes
  // /api/v1/mb/read, which the script below answers.
  std::string reg = R"({"protocolName":"modbus","domainName":"mb","providers":["mb1"],)"
                    R"("methods":{"direct-read":"read","direct-write":"write","tag-list":"tags"}})";
  auto [st, j] = call("POST", "tags/prtcl/update", reg);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["count"], reg.size());
  // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes would give 4 * 34 =
  // 136.
  EXPECT_EQ(j["data"].get<std::string>().size(), 4 * ((reg.size() + 2) / 3));  // base64 of the body
  // A domain name of ".." is refused at registration.
  std::tie(st, j) = call("POST", "tags/prtcl/update", R"({"protocolName":"p","domainName":"..","providers":["a"]})");
  EXPECT_EQ(st, 400);

  platform.put("app", "/api/v1/mb/tags", Json::array({{{"prvdName", "mb1"}, {"srcName", "s"}, {"tagName", "t"},
                                                       {"dataType", "uint64"}, {"access", "rw"}}}));
  // The integer is above the signed 64-bit range, and 1.50 would be printed as 1.5 after a trip
  // through a double, so both show whether numbers stay as written.
  platform.script({{"service", "app"}, {"method", "PUT"}, {"path", "/api/v1/mb/read"}, {"status", 200},
                   {"body", R"({"dataValue":12345678901234567890,"x":1.50})"}});
  std::tie(st, j) = call("GET", "tags/access/mb1/s/t");
  EXPECT_EQ(st, 200);
  EXPECT_NE(rawBody.find("12345678901234567890"), std::string::npos) << rawBody;
  EXPECT_NE(rawBody.find("1.50"), std::string::npos) << rawBody;
  std::tie(st, j) = call("GET", "tags/access/mb1/s/none");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["message"], "tag not exist");
  // The system provider is not served by a protocol, so the request is invalid (400) rather than
  // about an unknown tag (404).
  std::tie(st, j) = call("GET", "tags/access/system/s/t");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["message"], "invalid input, err: invalid provider (system)");

  // The path names the tag; the body's names are replaced.
  platform.script({{"service", "app"}, {"method", "PUT"}, {"path", "/api/v1/mb/write"}, {"status", 200}, {"body", "{}"}});
  // Drops the requests of the reads, so the one examined below belongs to this write.
  platform.clearRequests();
  // The value is 2^64 - 1, the largest a uint64 can hold; a signed or floating-point step on the
  // way would change it.
  std::tie(st, j) = call("PUT", "tags/access/mb1/s/t",
                         R"({"prvdName":"zz","tagName":"other","dataType":"uint64","dataValue":18446744073709551615})");
  EXPECT_EQ(st, 200);
  // The service answered just {}, so the tag name and value in the reply come from the hub's own
  // side.
  EXPECT_EQ(j["tagName"], "t");
  EXPECT_NE(rawBody.find("18446744073709551615"), std::string::npos);
  auto sent = Json::parse(platform.requests("app").back().body);
  EXPECT_EQ(sent["prvdName"], "mb1");
  std::tie(st, j) = call("PUT", "tags/access/mb1/s/t", "{broken");
  EXPECT_EQ(st, 400);
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("invalid input, err: ")) << j;

  std::tie(st, j) = call("DELETE", "tags/prtcl/update", R"({"protocolName":"modbus"})");
  EXPECT_EQ(st, 200);
  // The repeated removal fails, which shows that the first one took effect.
  std::tie(st, j) = call("DELETE", "tags/prtcl/update", R"({"protocolName":"modbus"})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["message"], "protocol not found");
}

// Protocol services on the wire: one answers a tag list far over the bound,
// one never answers. The list asks only the protocols serving a provider the
// filter names, and a protocol's answer is cut at its bound (no tags of it).
TEST_F(BasicApi, ProtocolTagListsAreBoundedAndAskedOnlyWhenNamed) {
  sim::testing::Platform platform;  // the core token for loopback services
  // These are declared before the server whose handlers refer to them, so they are destroyed after
  // it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> silentAsked{0};
  std::string big = R"({"data":[)";
  // Grows to 1 MiB past the limit and is then closed properly, so the list is valid JSON and only
  // its size can rule it out.
  for (int i = 0; big.size() < helper::kAnswerLimit + (1 << 20); ++i)
    big += (i ? "," : "") + model::ToJson(model::Tag{"b1", "s", "t" + std::to_string(i), "int16", 0, "", "rw"}).dump();
  big += "]}";
  server::Router router;
  router.get("/big/tags", [&](server::Request&, server::Response& res) { res.body = big; });
  router.get("/ok/tags", [](server::Request&, server::Response& res) {
    res.body = R"({"data":[{"prvdName":"o1","srcName":"s","tagName":"t","dataType":"int16","access":"rw"}]})";
  });
  router.get("/silent/tags", [&](server::Request&, server::Response& res) {
    ++silentAsked;
    std::unique_lock lk(mu);
    // The predicate also covers a release set before the wait begins. The 30-second bound keeps a
    // failed test from hanging, and is longer than the 20 seconds allowed below.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
    res.body = R"({"data":[]})";
  });
  server::Server proto(std::move(router));
  // Port 0 lets the system choose a free port, which is read back for the domain names.
  ASSERT_TRUE(proto.start({.tcpAddress = "127.0.0.1:0"}));
  std::string origin = "127.0.0.1:" + std::to_string(proto.tcpPort());
  root.mkdirs(std::string(fieldbus::kProtocolFolder) + "/x");
  for (auto [name, provider] : {std::pair{"big", "b1"}, {"ok", "o1"}, {"silent", "s1"}})
    std::ofstream(root.at(fieldbus::kProtocolFolder) + "/" + name + ".json")
        << Json{{"protocolName", name}, {"domainName", origin + "/" + name}, {"providers", {provider}},
                {"methods", {{"tag-list", "tags"}}}}.dump();
  addVirtual({"v"});
  serve();

  auto start = std::chrono::steady_clock::now();
  // None of the protocol providers contains "virtual", so the one tag comes from the file.
  auto [st, j] = call("GET", "tags/list?provider=virtual");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["total"], 1) << j;
  // Matching ignores case, so B1 selects the big service and o1 the small one; s1 is named by
  // neither item.
  std::tie(st, j) = call("GET", "tags/list?provider=o1,B1");
  EXPECT_EQ(j["total"], 1) << "the big answer gives no tags";
  EXPECT_EQ(j["data"][0]["prvdName"], "o1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(silentAsked, 0);
  {
    // Released before the unfiltered request, which does ask the silent service and would
    // otherwise sit in its wait.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  std::tie(st, j) = call("GET", "tags/list");
  // One virtual tag and one from o1; the oversized list still adds none.
  EXPECT_EQ(j["total"], 2) << "every protocol asked without a filter";
  EXPECT_EQ(silentAsked, 1);
  proto.shutdown();
}

// The virtual-tag operations no route reaches, called as functions.
TEST_F(BasicApi, VirtualTagOperations) {
  addVirtual({"a", "b"});
  Basic basic(nullptr);
  using Op = Reply (Basic::*)(RequestData&);
  struct Case {
    Op op;
    std::string body;
    routekit::Parameters params;
    std::optional<routekit::ExtraParams> query;
    int status;
    std::string message;  // "" for no check
  };
  // Names another provider on purpose; the replies below must say "virtual" all the same.
  const std::string c = R"({"prvdName":"other","srcName":"s","tagName":"c","dataType":"int16","access":"rw"})";
  const std::string cAsString = R"({"srcName":"s","tagName":"c","dataType":"string","access":"r"})";
  // The rows share one Basic and depend on their order: the first adds c, the second then finds it
  // existing, a later one changes its type, and the last removes a and b.
  const Case cases[] = {
      {&Basic::PostVirtualTag, c, {}, {}, 200, ""},
      {&Basic::PostVirtualTag, c, {}, {}, 400, "invalid input, err: tag existed"},
      {&Basic::PostVirtualTag, "{", {}, {}, 400, ""},
      // Nesting beyond the parser's limit is refused before anything walks it.
      {&Basic::PostVirtualTag, std::string(100000, '[') + std::string(100000, ']'), {}, {}, 400, ""},
      {&Basic::PostVirtualTag, R"({"srcName":"s","tagName":"d","dataType":"int99","access":"rw"})", {}, {}, 400, ""},
      {&Basic::PutVirtualTag, cAsString, {}, {}, 200, ""},
      {&Basic::PutVirtualTag, R"({"srcName":"s","tagName":"z","dataType":"string","access":"r"})", {}, {}, 404,
       "tag not exist"},
      {&Basic::DelVirtualTag, R"({"srcName":"s","tagName":"z"})", {}, {}, 404, "tag not exist"},
      {&Basic::DeleteVirtualTag, "", {{"source", ""}}, {}, 400, "invalid input, err: source is required"},
      {&Basic::DeleteVirtualTag, "", {{"source", "s"}, {"tag", "zz"}}, {}, 404, "tag not exist"},
      // Each listed name on its own: the missing one between them does not stop the others.
      {&Basic::DeleteVirtualTag, "", {{"source", "s"}}, routekit::ExtraParams{{"tags", {"a,zz,b"}}}, 204, ""},
  };
  for (const auto& k : cases) {
    RequestData rd;
    rd.Body = k.body;
    // Left unset when a row has no parameters, so the case of an absent map is exercised too.
    if (!k.params.empty()) rd.Param = k.params;
    rd.Query = k.query;
    auto r = (basic.*k.op)(rd);
    // A 204 reply has no body, so it is checked before being printed.
    EXPECT_EQ(r.status, k.status) << k.body << (r.body ? r.body->dump() : "");
    if (!k.message.empty()) {
      EXPECT_EQ((*r.body)["message"], k.message) << k.body;
    }
    if (k.status == 200) {
      EXPECT_EQ((*r.body)["data"]["prvdName"], "virtual");
    }
  }
  // Left: only "c", updated to a string tag, and stored in the file.
  auto list = basic.GetProviderCtl().GetTagList("virtual");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (model::Tag{"virtual", "s", "c", "string", 0, "", "r"}));
  // Reads the file again, so the changes are seen on disk and not just in memory.
  auto stored = Json::parse(std::ifstream(root.at(virtualtag::kVirtualFile)));
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["virtual/s/c"]["dataType"], "string");
  RequestData rd;
  rd.Body = cAsString;
  EXPECT_EQ(basic.DelVirtualTag(rd).status, 204);
  EXPECT_TRUE(basic.GetProviderCtl().GetTagList("virtual").empty());
}

}  // namespace
}  // namespace taghub::basic
