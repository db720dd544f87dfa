// The plug-in "message uploader" on a real hub: routes and commands over the
// daemon's sockets, group files, the legacy upgrade, the format test, and a
// group that sends bus values to a connection double.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taglib/tagf.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/test/fulldisk.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "vyrclient/plugin/store/test/platform_env.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using Env = plugintest::PlatformEnv;
// GoogleTest owns the environment and deletes it after the last test, so the pointer must not be
// freed here.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Env(0.01));

struct Http {
  int status = 0;
  std::string body;
  // Exceptions are off: text that is not JSON gives a discarded value, which then fails the
  // comparison made on it.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// `limit` bounds the whole request, so a test that measures response times can give up early.
// `path` is added after the plug-in's "/messages" prefix, and an empty `id` sends no connectionid
// header.
Http call(const std::string& method, const std::string& path, const std::string& id, const std::string& body = {},
          std::chrono::milliseconds limit = 30s) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = limit;
  httpc::HeaderList h{{"Content-Type", "application/json"}};
  if (!id.empty()) h.emplace_back("connectionid", id);
  auto r = httpc::request(method, "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/messages" + path, h,
                          body, o);
  // Status 0 stands for no answer at all, such as a timeout; real answers have an HTTP status.
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 20s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // The condition may have become true during the last sleep, so it is asked once more after the
  // deadline.
  return pred();
}

// `extra` is JSON member text without braces: the closing brace is cut off, the text is added
// after a comma and the brace is put back. A member that repeats a base one, such as a second
// "outputTopic", comes later in the object, and the tests count on the later one winning.
std::string groupBody(const std::string& extra = "") {
  std::string b = R"({"outputTopic":"t/1","enable":true,"sendOutThreshold":{"mode":"immediately"}})";
  return extra.empty() ? b : b.substr(0, b.size() - 1) + "," + extra + "}";
}

// Throws when the answer carries no error message, which GoogleTest reports as a failure of the
// running test.
std::string errorOf(const Http& h) { return h.json()["error"]["message"].get<std::string>(); }

class MessageHub : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::fresh();
    std::error_code ec;
    // Done before the hub starts, since the plug-in loads whatever group files it finds. A folder
    // that does not exist is no error here.
    std::filesystem::remove_all(message::Plugin::folder(), ec);
    hub = remote::Manager();
    hub->AddPlugin("message uploader", message::New);
    hub->Start(remote::ReadyFile());
  }
  // The connections are dropped while the hub still runs, and the hub stops after them. `hub` is
  // checked because SetUp may have failed before setting it.
  void TearDown() override {
    conns.clear();
    if (hub) hub->Stop();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  message::Plugin& plugin() { return dynamic_cast<message::Plugin&>(*hub->GetPlugin("message uploader")); }
  // The vector holds pointers, so a returned reference stays valid when later calls make it grow,
  // until TearDown clears it. A failed Connect is recorded, but the test goes on.
  remote::testing::ConnectionDouble& connect(const std::string& id) {
    conns.push_back(std::make_unique<remote::testing::ConnectionDouble>(id));
    EXPECT_TRUE(conns.back()->Connect());
    return *conns.back();
  }
  // A missing or unreadable file gives a null value and malformed text a discarded one, so neither
  // equals the empty list that an emptied connection leaves behind.
  nlohmann::json file(const std::string& id) {
    auto t = base::readFile(message::Plugin::fileOf(id));
    return t ? nlohmann::json::parse(*t, nullptr, false) : nlohmann::json();
  }
  std::unique_ptr<remote::Worker> hub;
  std::vector<std::unique_ptr<remote::testing::ConnectionDouble>> conns;
};

TEST_F(MessageHub, BusValuesReachTheConnection) {
  // The group is stored before its connection registers; it waits, then sends.
  auto put = call("PUT", "", "vyr-1",
                  "[" + groupBody(R"("properties":[{"key":"class","value":"a&b"}],"samplingMode":"allValues",)"
                                  R"("tags":{"p":{"s":["t"]}})") + "]");
  ASSERT_EQ(put.status, 200) << put.body;
  // The body had no id; the first group of a connection gets 1.
  EXPECT_EQ(put.json()["data"][0]["id"], 1);
  ASSERT_TRUE(eventually([&] { return plugin().groupState("vyr-1", 1) == "waiting"; }));
  auto& conn = connect("vyr-1");

  auto pub = taglib::Tagf::NewClientProv("publisher");
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->SetTagType("p/s/t", taglib::kInt32, 0));
  auto v = taglib::NewValue(int32_t{5});
  std::optional<ipc::MessageData> m;
  // A value published before the group has subscribed produces no message, so publishing is
  // repeated, with up to 200 ms of listening after each try.
  for (int i = 0; i < 100 && !m; ++i) {  // until the subscription is in place
    ASSERT_TRUE((*pub)->Publish("p", "s", "t", &v, taglib::kInt32, 1581659603000000));
    m = conn.NextMessage(200ms);
  }
  ASSERT_TRUE(m);
  // The id is the group id times 10^17 plus a running number: group 1 and its first message give
  // 100000000000000001.
  EXPECT_EQ(m->messageid(), 100000000000000001LL);
  EXPECT_EQ(m->topic(), "t/1");
  ASSERT_EQ(m->properties_size(), 1);
  EXPECT_EQ(m->properties(0).value(), "a&b");
  // The published 1581659603000000 microseconds appear as an ISO time with milliseconds, under the
  // provider, source and tag names.
  EXPECT_EQ(m->data(), R"({"tags":{"p":{"s":{"t":{"values":[{"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":5}]}}}}})");
  std::optional<ipc::MessageData> next;
  // The loop is needed again because one publish is not certain to bring a message within 200 ms.
  // It ends at the first arrival, whose running number must be 2.
  for (int i = 0; i < 100 && !next; ++i) {
    ASSERT_TRUE((*pub)->Publish("p", "s", "t", &v, taglib::kInt32, 1581659603000000));
    next = conn.NextMessage(200ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->messageid(), 100000000000000002LL);

  // The cloud's commands read and replace the groups.
  auto get = conn.client().DirectCmd("message-policy-get", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->statecode(), 200);
  auto groups = nlohmann::json::parse(get->payload());
  EXPECT_EQ(groups["data"]["groups"][0]["outputTopic"], "t/1");
  EXPECT_NE(get->payload().find("a\\u0026b"), std::string::npos);
  auto bad = conn.client().DirectCmd("message-policy-put", "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->statecode(), 400);
  EXPECT_EQ(bad->payload(), "empty request body");
  auto badTopic =
      conn.client().DirectCmd("message-policy-put", R"({"groups":[)" + groupBody(R"("outputTopic":"vyr/\u007f")") + "]}");
  ASSERT_TRUE(badTopic);
  EXPECT_EQ(badTopic->statecode(), 400);
  EXPECT_EQ(badTopic->payload(), "invalid outputTopic: control character U+007F");
  auto ok = conn.client().DirectCmd("message-policy-put", R"({"groups":[)" + groupBody() + "]}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statecode(), 200);
  // The replacing group named no tags; it comes back with an empty object, not null, and without
  // the tags of the group it replaced.
  EXPECT_EQ(nlohmann::json::parse(ok->payload())["data"]["groups"][0]["tags"], nlohmann::json::object());
  (*pub)->Delete();
}

TEST_F(MessageHub, PolledSystemTags) {
  auto& conn = connect("vyr-1");
  auto pub = taglib::Tagf::NewClientProv("publisher");
  ASSERT_TRUE(pub);
  // The space, "&" and "#" each would break a query string if sent as they are, so this name shows
  // whether the poll escapes it.
  const std::string tag = "a b&c#d";
  ASSERT_TRUE((*pub)->SetTagType("system/cpu/" + tag, taglib::kInt32, 0));
  auto v = taglib::NewValue(int32_t{7});
  ASSERT_TRUE((*pub)->Publish("system", "cpu", tag, &v, taglib::kInt32, 1581659603000000));
  // The first poll and the first control call meet 401: one new token, one repeat each.
  Env::platform->script(nlohmann::json::array(
      {{{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/tags/monitor/system/cpu"}, {"status", 401}, {"times", 1}},
       {{"service", "app"}, {"method", "POST"}, {"path", "/api/v1/tags/monitor/enable"}, {"status", 401}, {"times", 1}}}));

  auto put = call("PUT", "", "vyr-1",
                  "[" + groupBody(R"("samplingMode":"allChangedValues","customSamplingRate":true,"pollingInterval":5,)"
                                  R"("tags":{"system":{"cpu":["a b&c#d"]}})") + "]");
  ASSERT_EQ(put.status, 200) << put.body;
  auto m = conn.NextMessage(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), R"({"tags":{"system":{"cpu":{"a b\u0026c#d":{"values":[{"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":7}]}}}}})");
  // Deleting the group is what sends the disable call, so it has to come before the recorded
  // requests are read.
  ASSERT_EQ(call("DELETE", "/1", "vyr-1").status, 200);

  auto seen = Env::platform->requests("app", "/api/v1/tags/monitor/");
  std::vector<std::string> controls;
  bool escaped = false;
  int unauthorized = 0;
  for (const auto& r : seen) {
    // Only successful calls are kept: the enable call that met 401 is left out, and its repeat
    // stands for it.
    if (r.method == "POST" && r.status == 200) controls.push_back(r.path + " " + r.body);
    // The escaped form of "a b&c#d": the space becomes %20, "&" becomes %26 and "#" becomes %23.
    if (r.method == "GET" && r.path == "/api/v1/tags/monitor/system/cpu") escaped = escaped || r.query == "tags=a%20b%26c%23d";
    if (r.status == 401) ++unauthorized;
  }
  EXPECT_TRUE(escaped);
  // One for the GET and one for the POST, as scripted. A third would mean that a repeat was sent
  // without the new token.
  EXPECT_EQ(unauthorized, 2);
  const std::string body = R"({"id":"message-group_vyr-1_1","list":{"system":{"cpu":["a b&c#d"]}}})";
  // Comparing the whole list checks count and order as well: one enable, then one disable, with
  // the same body. The id in it joins the connection id and the group id, so the disable call
  // names what the enable call registered.
  EXPECT_EQ(controls, (std::vector<std::string>{"/api/v1/tags/monitor/enable " + body,
                                                "/api/v1/tags/monitor/disable " + body}));
  (*pub)->Delete();
}

// A call to the stand-in's application origin (with the accepted token).
int simCall(const std::string& method, const std::string& path, const std::string& body = {}) {
  httpc::Options o;
  o.timeout = 10s;
  auto r = httpc::request(method, Env::platform->origin("app") + path,
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-token"}}, body, o);
  // Failures of any kind become -1, which no caller takes for success, as they ask for more than 0
  // or at least 1.
  if (!r || r->status != 200) return -1;
  return nlohmann::json::parse(r->body)["data"].get<int>();
}

TEST_F(MessageHub, AuditEventsWithReconnect) {
  auto& conn = connect("vyr-1");
  auto put = call("PUT", "", "vyr-1",
                  "[" + groupBody(R"("tags":{"events":{"system":["login"]}},"samplingMode":"allValues",)"
                                  R"("format":"{ev: [{s: .eventSeverity, u: .eventUser, d: .dataValue, c: .srcName}]}")") +
                      "]");
  ASSERT_EQ(put.status, 200) << put.body;
  auto post = [&](const std::string& detail) {
    nlohmann::json ev = {{"id", 3},          {"category", "system"}, {"severity", "warning"},
                         {"message", "login"}, {"detail", detail},    {"source", "admin"},
                         {"createdAt", "2020-02-14T05:53:23Z"}};
    return eventually([&] { return simCall("POST", "/sim/audits/events", ev.dump()) > 0; });
  };
  ASSERT_TRUE(post("first"));
  auto m = conn.NextMessage(20s);
  ASSERT_TRUE(m);
  // Shows how the event's fields reach the format: severity becomes eventSeverity, source becomes
  // eventUser, detail becomes dataValue and category becomes srcName.
  EXPECT_EQ(m->data(), R"({"ev":[{"c":"system","d":"first","s":"warning","u":"admin"}]})");

  // The stand-in cuts the stream: the listener connects again and events flow.
  ASSERT_GE(simCall("DELETE", "/sim/audits/streams"), 1);
  ASSERT_TRUE(post("second"));
  m = conn.NextMessage(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), R"({"ev":[{"c":"system","d":"second","s":"warning","u":"admin"}]})");
  auto seen = Env::platform->requests("app", "/api/v1/audits");
  // The first request and the one after the cut; fewer would mean that the listener never came
  // back.
  ASSERT_GE(seen.size(), 2u);
  // The tag map {"events":{"system":["login"]}} turns into the query: the source names the
  // category and the tag names the event.
  EXPECT_EQ(seen[0].query, "monitor=true&categories=system&names=login");
  ASSERT_EQ(call("DELETE", "/1", "vyr-1").status, 200);  // stops the listener with its open stream
}

TEST_F(MessageHub, RouteErrors) {
  struct Case {
    std::string method, path, id, body;
    int status;
    std::string message;  // error message, or "" for success
  };
  // Capital letters and underscores make a connection id invalid, while digits and hyphens are
  // fine. That check comes before the one on the path, so "/abc" with the id "Bad" reports the
  // connection. "/test" and "/restart" are routes for PUT alone; with GET or DELETE their last
  // part is read as a group id and refused. The control characters are JSON escapes inside raw
  // strings, so they take shape only when the plug-in parses the body.
  const Case cases[] = {
      {"GET", "", "", "", 400, "invalid connectionID"},
      {"GET", "", "Vyr-1", "", 400, "invalid connectionID"},
      {"GET", "", "vyr_1", "", 400, "invalid connectionID"},
      {"GET", "", "test", "", 200, ""},
      {"GET", "", "aws-1-22", "", 200, ""},
      {"GET", "", "42", "", 200, ""},
      {"PUT", "/abc", "Bad", groupBody(), 400, "invalid connectionID"},
      {"PUT", "/abc", "vyr-1", groupBody(), 400, "Need input param:id"},
      {"GET", "/test", "vyr-1", "", 400, "Need input param:id"},
      {"DELETE", "/restart", "vyr-1", "", 400, "Need input param:id"},
      {"GET", "/7", "vyr-1", "", 400, "message policy id:7, is not found"},
      {"PUT", "/7", "vyr-1", groupBody(), 400, "message policy id:7, is not found"},
      {"DELETE", "/7", "vyr-1", "", 400, "message policy id:7, is not found"},
      {"POST", "", "vyr-1", R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"}})", 400,
       "invalid payload, err:enable required"},
      {"PUT", "", "vyr-1", "{}", 400,
       "invalid payload, err:invalid json: json: cannot unmarshal object into Go value of type []group.ConfEntry"},
      {"PUT", "/test", "", R"({"format":"{"})", 400, "format compile error: jq: 1 compile error"},
      // Topics a broker refuses (it would drop the connection at every send).
      {"POST", "", "vyr-1", groupBody(R"("outputTopic":"vyr/a\u0007b")"), 400,
       "invalid payload, err:invalid outputTopic: control character U+0007"},
      {"PUT", "", "vyr-1", "[" + groupBody(R"("outputTopic":"vyr/a\r\nb")") + "]", 400,
       "invalid payload, err:invalid outputTopic: control character U+000D"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // EXPECT_EQ brings its own else, so the else below belongs to this if.
    if (!c.message.empty()) EXPECT_EQ(errorOf(r), c.message) << c.method << " " << c.path;
    else EXPECT_EQ(r.body, R"({"data":[]})") << c.method << " " << c.path;
  }
  // Listing the groups of an unknown connection above answered an empty list and must not leave a
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(message::Plugin::fileOf("test")));
}

TEST_F(MessageHub, EditsAndFiles) {
  ASSERT_EQ(call("POST", "", "vyr-1", groupBody(R"("id":1)")).status, 200);
  ASSERT_EQ(call("POST", "", "vyr-1", groupBody(R"("id":3,"outputTopic":"a<b>&c")")).status, 200);
  auto added = call("POST", "", "vyr-1", groupBody());
  ASSERT_EQ(added.status, 200);
  // A new id is one above the highest in use: with 1 and 3 present it is 4, and the gap at 2 stays
  // open.
  EXPECT_EQ(added.json()["data"][2]["id"], 4);
  auto text = *base::readFile(message::Plugin::fileOf("vyr-1"));
  // Stored files are indented by two spaces and end with a newline, and they keep "<", ">" and "&"
  // as they are, unlike the answers checked below.
  EXPECT_NE(text.find("\n  {\n    \"id\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"outputTopic\": \"a<b>&c\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  // A POST does not refuse an id that is already taken; the list grows to four with two groups
  // numbered 3.
  auto dup = call("POST", "", "vyr-1", groupBody(R"("id":3,"description":"second")"));
  EXPECT_EQ(dup.json()["data"].size(), 4u);
  auto three = call("GET", "/3", "vyr-1");
  EXPECT_EQ(three.json()["data"]["description"], "");  // the first group with id 3 answers
  EXPECT_NE(three.body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);  // answers escape as JSON does

  auto replaced = call("PUT", "/4", "vyr-1", groupBody(R"("id":5,"description":"new")"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // The id in the path wins over the 5 in the body, so a replacement cannot renumber a group.
  EXPECT_EQ(replaced.json()["data"]["id"], 4);
  EXPECT_EQ(replaced.json()["data"]["description"], "new");

  // The id 3 is deleted twice because each call removes one group, and two share that id.
  for (int id : {1, 3, 3, 4}) ASSERT_EQ(call("DELETE", "/" + std::to_string(id), "vyr-1").status, 200);
  // The file of an emptied connection stays and holds an empty list; only DeleteConnection,
  // further down, removes it.
  EXPECT_EQ(file("vyr-1"), nlohmann::json::array());

  ASSERT_EQ(call("PUT", "", "vyr-1", "[" + groupBody() + "," + groupBody(R"("id":9)") + "]").status, 200);
  auto all = call("GET", "", "vyr-1").json()["data"];
  // The first group has no id but is numbered after the whole list has been looked at: the highest
  // given id is 9, so it gets 10 and cannot clash with the later entry.
  EXPECT_EQ(all[0]["id"], 10);
  EXPECT_EQ(all[1]["id"], 9);
  ASSERT_EQ(call("PUT", "", "vyr-1", "[]").status, 200);
  EXPECT_EQ(file("vyr-1"), nlohmann::json::array());

  // Restart rereads every file; the stored mode-less group gets a mode on load only.
  std::ofstream(message::Plugin::fileOf("c2")) << R"([{"id":2,"outputTopic":"x","enable":false,"sendOutThreshold":{"size":4096}}])";
  EXPECT_EQ(call("PUT", "/restart", "", "").status, 200);
  auto c2 = plugin().groupsOf("c2");
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0].Threshold.Mode, "byTime");
  // The default mode lives in memory only. The file on disk must not be rewritten by a mere load.
  EXPECT_FALSE(file("c2")[0]["sendOutThreshold"].contains("mode"));
  EXPECT_TRUE(plugin().DeleteConnection("c2"));
  EXPECT_FALSE(std::filesystem::exists(message::Plugin::fileOf("c2")));
}

// Stored files holding more groups than the bounds (written before they
// held) stay as they are; only the bound's groups run.
TEST_F(MessageHub, StoredGroupsBeyondTheBoundsStayStoredAndDoNotRun) {
  std::map<std::string, std::string> texts;
  for (auto [id, n] : {std::pair{"c1", 20}, {"c2", 20}, {"c3", 5}}) {
    auto list = nlohmann::json::array();
    for (int i = 1; i <= n; ++i) list.push_back(nlohmann::json::parse(groupBody(R"("id":)" + std::to_string(i))));
    // Compact text, while the plug-in saves with indentation. A save during the restart would
    // therefore change the bytes compared at the end.
    texts[id] = list.dump();
    std::ofstream(message::Plugin::fileOf(id)) << texts[id];
  }
  EXPECT_EQ(call("PUT", "/restart", "", "").status, 200);
  auto states = [&] {
    std::map<std::string, int> n;
    // Keys join the connection id and the state, so a group that was not started, with its empty
    // state, counts under "c1:".
    for (const auto& [id, g] : plugin().GetGroups()) ++n[id + ":" + plugin().groupState(id, g.ID)];
    return n;
  };
  ASSERT_TRUE(eventually([&] { return states()["c1:waiting"] == 16 && states()["c2:waiting"] == 16; })) << states().size();
  // Gives a group beyond the bounds time to start by mistake before the exact counts are compared.
  std::this_thread::sleep_for(100ms);
  // At most 16 groups run for a connection and 32 in all: c1 and c2 take 16 each, which leaves
  // none for c3 although its 5 are within its own bound.
  EXPECT_EQ(states(), (std::map<std::string, int>{{"c1:waiting", 16}, {"c1:", 4}, {"c2:waiting", 16}, {"c2:", 4}, {"c3:", 5}}));
  for (const auto& [id, text] : texts) {
    EXPECT_EQ(plugin().groupsOf(id).size(), nlohmann::json::parse(text).size()) << id;
    EXPECT_EQ(*base::readFile(message::Plugin::fileOf(id)), text) << id;
  }
  // Edits within the bounds are refused while the stored ones fill them.
  auto r = call("POST", "", "vyr-1", groupBody());
  EXPECT_EQ(r.status, 400) << r.body;
  // vyr-1 has no groups yet, so the bound per connection cannot be the reason; the 45 stored ones
  // already exceed the total.
  EXPECT_NE(r.body.find("at most 32 in all"), std::string::npos) << r.body;
}

TEST_F(MessageHub, AFullDeviceKeepsTheGroupsItHadAndAnswers507) {
  // `n` sets the length of the description and so roughly the size of the stored group, which lets
  // the cases below control the size of the file.
  auto described = [](int n) { return groupBody(R"("description":")" + std::string(n, 'd') + "\""); };
  ASSERT_EQ(call("PUT", "", "vyr-1", "[" + described(1000) + "," + described(1000) + "," + described(1000) + "," +
                                          described(1000) + "," + described(1000) + "," + described(1000) + "]").status,
            200);
  const std::string before = *base::readFile(message::Plugin::fileOf("vyr-1"));
  ASSERT_GT(before.size(), 6000u);
  const auto listed = call("GET", "", "vyr-1").body;
  struct Case {
    const char *method, *path;
    std::string body;
  };
  // Every edit would still leave at least five descriptions of 1000 characters, the DELETE
  // included, so even the smallest new file exceeds 4096 bytes.
  const std::vector<Case> cases{{"PUT", "", "[" + described(1000) + "," + described(1000) + "," + described(1000) + "," +
                                                described(1000) + "," + described(1000) + "]"},
                                {"POST", "", described(10)},
                                {"PUT", "/1", described(10)},
                                {"DELETE", "/1", ""}};
  {
    // The inner block ends the limit before the checks that follow, where the device has room
    // again.
    util::testing::FullDisk full(4096);  // every new content is larger
    for (const auto& c : cases) {
      auto r = call(c.method, c.path, "vyr-1", c.body);
      EXPECT_EQ(r.status, 507) << c.method << " " << c.path << " " << r.body;
      EXPECT_NE(r.body.find("file too large"), std::string::npos) << r.body;
      // The answer has to name the file, so that an operator can tell which one could not be
      // saved.
      EXPECT_NE(r.body.find(message::Plugin::fileOf("vyr-1")), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(*base::readFile(message::Plugin::fileOf("vyr-1")), before);
  // The list in memory must not have taken over an edit that could not be stored.
  EXPECT_EQ(call("GET", "", "vyr-1").body, listed);
  EXPECT_EQ(call("PUT", "/restart", "", "").status, 200);
  // After the restart the list comes from the disk, so this shows that file and memory still
  // agree.
  EXPECT_EQ(call("GET", "", "vyr-1").body, listed);
}

TEST_F(MessageHub, TemporaryFilesOfACutSaveAreRemovedAndNeverLoaded) {
  ASSERT_EQ(call("PUT", "", "vyr-1", "[" + groupBody() + "]").status, 200);
  const std::string dir = message::Plugin::folder();
  // What a kill during a save leaves, and files that are no connection's.
  const std::string leftover = dir + "/tmp-vyr-1.json2718281828";
  std::ofstream(leftover) << "[" << groupBody() << "]";
  std::ofstream(dir + "/notes.txt") << "[]";
  EXPECT_EQ(call("PUT", "/restart", "", "").status, 200);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // A set, because GetGroups gives one entry for each group and a connection may appear several
  // times.
  std::set<std::string> ids;
  for (const auto& [id, g] : plugin().GetGroups()) ids.insert(id);
  EXPECT_EQ(ids, std::set<std::string>{"vyr-1"});
  // The monitor would show a group loaded by mistake under the odd file name as a connection of
  // its own.
  for (const auto& r : plugin().GetMonitor())
    for (const auto& item : r.items())
      if (item.name() == "connection id") {
        EXPECT_EQ(item.stringdata(), "vyr-1");
      }
}

// A connection's file that cannot be read is never written over: the
// connection starts without groups, an error names the file, and the file
// stays as it was until an edit of the connection sets it aside.
TEST_F(MessageHub, AGroupFileThatCannotBeReadStaysAsItWas) {
  namespace fs = std::filesystem;
  const std::string groups = "[" + groupBody() + "]";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  // The oversized file is a valid list followed by 5 MiB of spaces, 5242880 bytes against a bound
  // of 4194304, so only its size can make it fail. Reading /dev/zero would never end, and opening
  // a FIFO without a writer would block, so both must be recognised by their type before they are
  // read. The first link points to a name that does not exist.
  const std::vector<Case> cases{
      {"a link to nothing", [](const std::string& p) { fs::create_symlink("gone.json", p); }, "no such file"},
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "[{\"id\":1,"; }, "invalid json"},
      {"too large", [&](const std::string& p) { std::ofstream(p) << groups << std::string(5 << 20, ' '); },
       "larger than 4194304 bytes"},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
  };
  seam::testing::Watchdog dog("loading unreadable group files", 120s);
  const std::string path = message::Plugin::fileOf("aws-9");
  for (const auto& c : cases) {
    // remove_all takes away a symbolic link itself and not what it points to, so clearing the
    // folder leaves /dev/zero alone.
    for (const auto& e : fs::directory_iterator(message::Plugin::folder())) fs::remove_all(e.path());
    c.make(path);
    // symlink_status does not follow links, so a link counts as a link whatever it points to.
    const auto kind = fs::symlink_status(path).type();
    auto target = [&](const fs::path& p) { return kind == fs::file_type::symlink ? fs::read_symlink(p).string() : ""; };
    // Only regular files are read back, since a FIFO or the link to /dev/zero would hang the test
    // itself. The bound of 8 MiB leaves room for the 5 MiB case.
    auto content = [&](const fs::path& p) {
      return kind == fs::file_type::regular ? base::readFile(p.string(), 8 << 20).value_or("?") : "";
    };
    const std::string had = content(path), link = target(path);
    ::testing::internal::CaptureStdout();
    // The load happens during this call, and its error goes to standard output, which is captured
    // just around it.
    auto restarted = call("PUT", "/restart", "", "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(restarted.status, 200) << c.what;
    EXPECT_TRUE(plugin().groupsOf("aws-9").empty()) << c.what;
    EXPECT_NE(out.find("load conf[" + path + "] context failed"), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << "\n" << out;
    // Loading must leave the entry alone: same kind, same link target, same content.
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << c.what;
    EXPECT_EQ(target(path), link) << c.what;
    EXPECT_EQ(content(path), had) << c.what;

    // An edit keeps the unread file aside and saves the new list.
    ASSERT_EQ(call("POST", "", "aws-9", groupBody()).status, 200) << c.what;
    EXPECT_EQ(file("aws-9").size(), 1u) << c.what;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(message::Plugin::folder()))
      if (e.path().filename().string().starts_with("aws-9.json.bad-")) kept.push_back(e.path());
    // Exactly one: none would mean that the old file was lost, and two that it was set aside more
    // than once.
    ASSERT_EQ(kept.size(), 1u) << c.what;
    // The file is kept under a new name just as it was: a link is still a link and a FIFO still a
    // FIFO, with nothing read or copied through them.
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind) << c.what;
    EXPECT_EQ(content(kept[0]), had) << c.what;
    EXPECT_EQ(target(kept[0]), link) << c.what;
  }
}

TEST_F(MessageHub, FormatTest) {
  struct Case {
    std::string body;
    std::string data;  // compact JSON of "data", or the error message
    int status = 200;
  };
  // The test feeds a made-up value for each data type: 11 for uint16, 0.22 for float, true for
  // boolean. A format in brackets gives one array entry for each tag. sendOutFormat works on the
  // result of format, so {"v":true} with "{w: .v}" becomes {"w":true}. Formats that are empty or
  // blank are no error and give an empty object when there are no tags.
  const Case cases[] = {
      {R"({"format":""})", "{}"},
      {R"({"format":"   "})", "{}"},
      {R"({"format":"{v: .dataValue}","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"uint16"}]})",
       R"({"v":11})"},
      {R"({"format":"[{v: .dataValue}]","tags":[{"prvdName":"p","srcName":"s","tagName":"a","dataType":"float"},)"
       R"({"prvdName":"p","srcName":"s","tagName":"b","dataType":"float"}]})",
       R"([{"v":0.22},{"v":0.22}])"},
      {R"({"format":"{n: .tagName, u: .eventUser}","tags":[{"prvdName":"events","srcName":"x","tagName":"a\"b"}]})",
       R"({"n":"a\"b","u":"admin"})"},
      {R"({"format":"{v: .dataValue}","sendOutFormat":"{w: .v}","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"boolean"}]})",
       R"({"w":true})"},
      {R"({"tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"complex"}]})", "unknown tag type:complex", 400},
      {R"({"format":"{"})", "format compile error: jq: 1 compile error", 400},
      {R"j({"format":".","sendOutFormat":"error(\"no\")"})j", "format apply error: no", 400},
      {R"({"format":3})", "input payload is invalid, err:json: cannot unmarshal number into Go struct field format of type string", 400},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/test", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // Both sides are parsed and dumped again, so spacing and the order of members cannot make them
    // differ.
    if (c.status == 200) EXPECT_EQ(r.json()["data"].dump(), nlohmann::json::parse(c.data).dump()) << c.body;
    else EXPECT_EQ(errorOf(r), c.data) << c.body;
  }
  auto def = call("PUT", "/test", "", R"({"tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32"}]})");
  // Without a format the default layout is used. Its sample time has no milliseconds, unlike the
  // time of a real bus value.
  EXPECT_EQ(def.json()["data"]["tags"]["p"]["s"]["t"]["values"][0]["updateTimeStamp"], "2020-02-14T05:53:23Z");
}

TEST_F(MessageHub, MonitorRecords) {
  ASSERT_EQ(call("PUT", "", "vyr-1", "[" + groupBody() + "," + groupBody(R"("enable":false)") + "]").status, 200);
  ASSERT_EQ(call("PUT", "", "test", "[" + groupBody() + "]").status, 200);
  ASSERT_EQ(call("PUT", "", "my-azure",
                 "[" + groupBody(R"("sendOutThreshold":{"mode":"byTime","time":7})") + "]").status, 200);
  // The group starts in the background; without this wait its record could still show an earlier
  // state than the "waiting" checked below.
  ASSERT_TRUE(eventually([&] { return plugin().groupState("my-azure", 1) == "waiting"; }));
  auto recs = plugin().GetMonitor();
  // Four groups are stored, two of them for vyr-1.
  ASSERT_EQ(recs.size(), 3u);  // the disabled group has none
  std::vector<std::pair<std::string, std::int64_t>> ids;
  for (const auto& r : recs) {
    ASSERT_EQ(r.items_size(), 9);
    EXPECT_EQ(r.name(), "message uploader");
    EXPECT_EQ(r.items(8).name(), "last format error");
    EXPECT_EQ(r.items(8).stringdata(), "");
    ids.emplace_back(r.items(1).stringdata(), r.items(0).intdata());
  }
  // Records come sorted by connection id, not in the order of the PUTs. Their number is the
  // connection's place times 1000 plus the group id: vyr-1 is third, so its group 1 becomes 3001.
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::int64_t>>{{"my-azure", 1001}, {"test", 2001}, {"vyr-1", 3001}}));
  EXPECT_EQ(recs[0].items(5).description(), "261120");
  // The 7 is the time from this group's byTime threshold.
  EXPECT_EQ(recs[0].items(7).description(), "7");
  EXPECT_EQ(recs[0].items(3).description(), "1000");
  EXPECT_EQ(recs[0].items(2).stringdata(), "waiting");
  EXPECT_EQ(recs[0].items(6).description(), "Jan  1 00:00:00");
}

// The dashboard group ("remote-ctrl": its source reads the hub's monitor, which
// reads this plug-in's records) is edited, replaced and deleted while the hub's
// monitor runs: no edit waits for the monitor while it holds what the monitor
// needs, and every route and the monitor answer within their bounds throughout.
TEST_F(MessageHub, DashboardGroupEditsWhileTheMonitorRuns) {
  seam::testing::Watchdog dog("dashboard group edits while the monitor runs", 60s);
  connect("vyr-1");
  remote::SnapshotChannel snapshots(100);
  auto [mctx, mcancel] = base::WithCancel(base::Context());
  // The context is copied into the thread, while `hub` and `snapshots` are shared by reference and
  // must outlive it.
  std::jthread monitor([&, ctx = mctx] { hub->RemoteMonitor(ctx, snapshots); });
  // Empties the channel of 100 places so that the monitor cannot come to a halt on a full one. Pop
  // gives nothing once the context is cancelled, which ends the loop.
  std::jthread drain([&, ctx = mctx] {
    while (snapshots.Pop(ctx)) {
    }
  });

  // Guards `slow`, which the reader thread and the test's own thread both append to.
  std::mutex mu;
  std::vector<std::string> slow;
  // Notes a failed or late step instead of asserting, so one slow call does not cut the run short
  // and the final check lists every one.
  auto timed = [&](const std::string& what, std::chrono::milliseconds bound, const std::function<bool()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = f();
    auto took = std::chrono::steady_clock::now() - t0;
    if (!ok || took > bound) {
      std::lock_guard l(mu);
      slow.push_back(what + (ok ? " took " : " failed after ") +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
    }
  };
  std::atomic<bool> editing{true};
  std::jthread reader([&] {
    while (editing) {
      timed("GET list", 1s, [&] { return call("GET", "", "vyr-1", {}, 1s).status == 200; });
      // The group may be deleted at this very moment, so any HTTP status will do; only 0, no
      // answer within the second, is a failure.
      timed("GET group", 1s, [&] { return call("GET", "/1", "vyr-1", {}, 1s).status != 0; });
      timed("GetMonitor", 1s, [&] {
        (void)plugin().GetMonitor();
        return true;
      });
      std::this_thread::sleep_for(5ms);
    }
  });

  const std::string dashboard = groupBody(R"("tags":{"remote-ctrl":{}},"samplingMode":"allValues")");
  // "ready" means that the group is up, so each following edit hits a running group and not one
  // still starting.
  auto running = [&] { return eventually([&] { return plugin().groupState("vyr-1", 1) == "ready"; }, 10s); };
  // Each round takes the running group through replacing the list, replacing the group, restarting
  // the connection and deleting the group. Several rounds give the edits more chances to meet a
  // monitor pass.
  for (int round = 0; round < 6; ++round) {
    timed("PUT list", 5s, [&] { return call("PUT", "", "vyr-1", "[" + dashboard + "]", 5s).status == 200; });
    ASSERT_TRUE(running());
    std::this_thread::sleep_for(50ms);  // the group's monitor source ticks
    timed("PUT group", 5s, [&] {
      return call("PUT", "/1", "vyr-1", groupBody(R"("tags":{"remote-ctrl":{}},"outputTopic":"t/2")"), 5s).status ==
             200;
    });
    ASSERT_TRUE(running());
    std::this_thread::sleep_for(50ms);
    timed("restart connection", 5s, [&] { return plugin().RestartConnection("vyr-1").has_value(); });
    ASSERT_TRUE(running());
    std::this_thread::sleep_for(50ms);
    timed("DELETE group", 5s, [&] { return call("DELETE", "/1", "vyr-1", {}, 5s).status == 200; });
  }
  // The rounds end with the group deleted, so it is put back to let DeleteConnection meet a
  // running group too.
  ASSERT_EQ(call("PUT", "", "vyr-1", "[" + dashboard + "]").status, 200);
  ASSERT_TRUE(running());
  timed("delete connection", 5s, [&] { return plugin().DeleteConnection("vyr-1").has_value(); });
  editing = false;
  // Joined before `slow` is read below without the lock.
  reader.join();
  // Ends the monitor and the drain threads, which are joined when they go out of scope; without it
  // those joins would never return.
  mcancel();
  EXPECT_TRUE(slow.empty()) << ::testing::PrintToString(slow);
  EXPECT_TRUE(plugin().groupsOf("vyr-1").empty());
}

// Builds the record that a connection gives the hub's monitor: the first item has the size in its
// number and the delivery time in its description, the second has the outcome.
ipc::MonitorResponse connRecord(const std::string& id, std::int64_t size, const std::string& when, bool ok) {
  ipc::MonitorResponse r;
  r.set_name(id);
  r.set_type("connection");
  auto* s = r.add_items();
  s->set_name("last D2C message size");
  s->set_intdata(size);
  s->set_description(when);
  auto* st = r.add_items();
  st->set_name("last D2C message state");
  st->set_stringdata(ok ? "success" : "failed");
  return r;
}

TEST(MessageRemote, DeliveredBytesPerCycle) {
  output::InputQueue q(10);
  message::remoteMonitor m(base::Logger(), q, nullptr, "vyr-1");
  auto now = std::chrono::system_clock::now();
  m.process({connRecord("vyr-1", 99, "2026-01-01T00:00:00Z", true)}, now);
  // The records hold nothing but vyr-1, the connection this object belongs to, and its own traffic
  // is not counted.
  EXPECT_TRUE(m.cycle(now).empty());  // only its own connection

  // A failed record without a time adds no bytes but makes aws-1 known, so later deliveries can be
  // told from what was there before.
  m.process({connRecord("vyr-1", 99, "", true), connRecord("aws-1", 0, "", false)}, now);  // aws-1 becomes known
  m.process({connRecord("aws-1", 500, "2030-01-01T00:00:00Z", true)}, now);
  m.process({connRecord("aws-1", 500, "2030-01-01T00:00:00Z", true)}, now);  // the same delivery again
  // 01:00:02 at an offset of one hour is 00:00:02Z, two seconds after the delivery before it.
  // Compared as an instant it is new, so its 300 bytes count.
  m.process({connRecord("aws-1", 300, "2030-01-01T01:00:02+01:00", true)}, now);
  m.process({connRecord("aws-1", 700, "2030-01-01T00:00:09Z", false)}, now);  // not delivered
  auto first = m.cycle(now);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].SrcName, "aws-1");
  EXPECT_EQ(first[0].TagName, "outputBytes");
  // 500 + 300. The repeated record has the same time and is not added twice, and the failed 700 is
  // left out.
  EXPECT_EQ(first[0].Value, tagservice::DataValue(std::int64_t(800)));
  // The time of the last delivery that counted, in microseconds, not the later time of the failed
  // one.
  EXPECT_EQ(first[0].Ts, 1893456002000000ull);  // 2030-01-01T00:00:02Z
  auto second = m.cycle(now);
  ASSERT_EQ(second.size(), 1u);
  // A cycle takes the sum and starts again from 0. A known connection is still reported when
  // nothing was delivered, then with the current time in whole seconds.
  EXPECT_EQ(second[0].Value, tagservice::DataValue(std::int64_t(0)));
  EXPECT_EQ(second[0].Ts, static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(now)) * 1000000ull);
}

TEST(SimTags, PublishListAndMonitor) {
  Env::fresh();
  httpc::Options o;
  o.timeout = 10s;
  httpc::HeaderList h{{"Content-Type", "application/json"}, {"Authorization", "Bearer test-token"}};
  const std::string app = Env::platform->origin("app") + "/api/v1/tags/";
  auto pub = httpc::request("POST", app + "publish", h,
                            R"({"prvdName":"sim","srcName":"s 1","tagName":"x&y","dataType":"double","dataValue":2.5})", o);
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->status, 200) << pub->body;
  // A text value for an int32 tag has to be refused rather than stored.
  EXPECT_EQ(httpc::request("POST", app + "publish", h, R"({"prvdName":"sim","srcName":"s","tagName":"t","dataType":"int32","dataValue":"x"})", o)->status, 400);
  auto list = httpc::request("GET", app + "list?provider=sim", h, "", o);
  ASSERT_TRUE(list);
  // The names come back unescaped, joined by slashes as provider, source and tag.
  EXPECT_EQ(nlohmann::json::parse(list->body)["data"], nlohmann::json::array({"sim/s 1/x&y"}));
  // The escaped %26 belongs to the tag name, while the plain comma separates two names. No tag is
  // called "none"; it is skipped without an error, so the count is 1.
  auto mon = httpc::request("GET", app + "monitor/sim/s%201?tags=x%26y,none", h, "", o);
  ASSERT_TRUE(mon);
  auto j = nlohmann::json::parse(mon->body);
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["data"][0]["tagName"], "x&y");
  EXPECT_EQ(j["data"][0]["dataValue"], 2.5);
  EXPECT_EQ(j["data"][0]["dataType"], "double");
}

TEST(MessagePlugin, LegacyUpgradeNumbersGroups) {
  std::string cfg = util::GetCloudSetting().ConfigFolderPath;
  std::filesystem::create_directories(cfg);
  std::error_code ec;
  // The test starts without stored groups, so the files read below can only come from the upgrade.
  std::filesystem::remove_all(message::Plugin::folder(), ec);
  std::ofstream(cfg + "/message.json") << R"({"groups":[
    {"id":7,"connectionID":"vyr-1","outputTopic":"a","enable":true,"sendOutThreshold":{"mode":"immediately"}},
    {"id":9,"connectionID":"vyr-1","outputTopic":"b","enable":true,"sendOutThreshold":{"mode":"immediately"}},
    {"id":9,"connectionID":"test","outputTopic":"c","enable":false,"sendOutThreshold":{"mode":"byTime"}}]})";
  { auto p = message::New(base::Context(), nullptr); }
  // Reads what is on disk after the plug-in object is gone. Creating it is enough for the upgrade;
  // no hub is running.
  auto read = [](const std::string& id) { return nlohmann::json::parse(*base::readFile(message::Plugin::fileOf(id))); };
  auto v = read("vyr-1");
  ASSERT_EQ(v.size(), 2u);
  // The old file has one list for all connections. Each connection's groups are numbered anew from
  // 1 in their old order: 7 and 9 become 1 and 2 for vyr-1, and the 9 of "test" becomes 1.
  EXPECT_EQ(v[0]["id"], 1);
  EXPECT_EQ(v[1]["id"], 2);
  EXPECT_EQ(v[1]["outputTopic"], "b");
  EXPECT_EQ(read("test")[0]["id"], 1);
  // The old file goes once it has been converted, or the next start would convert it again over
  // newer edits.
  EXPECT_FALSE(std::filesystem::exists(cfg + "/message.json"));

  // "groups" has the wrong type here. There is nothing to convert, yet the file is removed all the
  // same and the constructor does not throw.
  std::ofstream(cfg + "/message.json") << R"({"groups":{"not":"a list"}})";
  { auto p = message::New(base::Context(), nullptr); }
  EXPECT_FALSE(std::filesystem::exists(cfg + "/message.json"));
}

TEST(MessageGroup, IdsAndEarlyStop) {
  // 2 times 10^17 plus 1.
  EXPECT_EQ(message::GroupEntry::messageID(2, 1), 200000000000000001LL);
  EXPECT_EQ(message::GroupEntry::nextMid(99999999999999997LL), 99999999999999998LL);
  // The running number returns to 1 before it can reach 10^17, where it would spill into the
  // digits that hold the group id.
  EXPECT_EQ(message::GroupEntry::nextMid(99999999999999998LL), 1);
  // 93 times 10^17 is above the largest 64-bit signed number, about 9.22 times 10^18, so large and
  // negative group ids need a result that still is not negative.
  for (std::int64_t id : {93, 1000, -1}) EXPECT_GE(message::GroupEntry::messageID(id, 5), 0) << id;

  // A group waiting for a connection that never registers ends at once when stopped.
  auto hub = remote::Manager();
  group::ConfEntry c;
  c.Topic = "t";
  c.Enable = true;
  c.Threshold.Mode = "immediately";
  message::GroupEntry g(c);
  // init comes first: it ties the group to its connection, its number and the hub that start works
  // with.
  g.init("nobody", 1, hub.get());
  // start stays in its call until the group is stopped, so it needs a thread of its own. `g` is
  // declared earlier and therefore outlives the thread.
  std::jthread t([&] { g.start(); });
  ASSERT_TRUE(eventually([&] { return g.state() == "waiting"; }));
  auto t0 = std::chrono::steady_clock::now();
  g.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Read right after stop returns: by then the group must have left its wait, not merely been
  // asked to.
  EXPECT_EQ(g.state(), "exited");

  // A stop before the start task runs makes that start end at once.
  message::GroupEntry late(c);
  late.init("nobody", 2, hub.get());
  late.stop();
  // Runs on the test's own thread and would hang there if the earlier stop were forgotten.
  late.start();
  EXPECT_EQ(late.state(), "exited");
}

}  // namespace
