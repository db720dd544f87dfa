// jq formats over their bounds, through the plug-in: the format test route
// answers 400 with the reason, a group fed by a cloud policy records the
// failure in its log and monitor record while the other groups and the
// routes go on, and a group whose format never ends stops at once.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taglib/tagf.hpp"
#include "vyrclient/internal/jq/jq.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "vyrclient/plugin/store/test/platform_env.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = plugintest::PlatformEnv;
// Registered at namespace scope, so it happens before main runs the tests. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Env(0.01));

// A request that got no answer has status 0 and the transport's error text in `body`, so a failed
// status check prints the cause.
struct Http {
  int status = 0;
  std::string body;
  Clock::duration took{};
  // Parsing runs with exceptions off: a body that is not JSON becomes a discarded value, fails
  // is_object and is returned raw. A body with an "error" member must hold a string "message" in
  // it, or get throws.
  std::string error() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"]["message"].get<std::string>() : body;
  }
};

// The request goes over the daemon's Unix socket, so the host name "unix" in the URL only fills
// the place a URL needs. An empty `id` leaves the connectionid header out, as the test route needs
// none.
Http call(const std::string& method, const std::string& path, const std::string& id, const std::string& body = {}) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = 30s;
  httpc::HeaderList h{{"Content-Type", "application/json"}};
  if (!id.empty()) h.emplace_back("connectionid", id);
  auto t0 = Clock::now();
  auto r = httpc::request(method, "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/messages" + path, h,
                          body, o);
  if (!r) return {0, r.error().text, Clock::now() - t0};
  return {r->status, r->body, Clock::now() - t0};
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 20s) {
  auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

nlohmann::json group(const std::string& topic, const std::string& format) {
  // The nested braces become {"p":{"s":["t"]}}, the tag that publish writes to. Mode "immediately"
  // lets a single value cause a message, which publishUntil relies on.
  nlohmann::json g = {{"outputTopic", topic},
                      {"enable", true},
                      {"samplingMode", "allValues"},
                      {"tags", {{"p", {{"s", {"t"}}}}}},
                      {"sendOutThreshold", {{"mode", "immediately"}}}};
  // The key is left out for an empty format, so the group then has none rather than an empty one.
  if (!format.empty()) g["format"] = format;
  return g;
}

class FormatBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::fresh();
    std::error_code ec;
    // The files go before the hub starts, or the plug-in would load the groups of the previous
    // test. The error_code overload keeps a missing folder from throwing.
    std::filesystem::remove_all(message::Plugin::folder(), ec);
    hub = remote::Manager();
    hub->AddPlugin("message uploader", message::New);
    hub->Start(remote::ReadyFile());
  }
  void TearDown() override {
    if (pub) pub->Delete();
    conn.reset();
    if (hub) hub->Stop();
    // The variable belongs to the whole process and would carry one test's run limit into the
    // next. It is cleared after the hub has stopped.
    unsetenv("VYR_TIMINGS");
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  message::Plugin& plugin() { return dynamic_cast<message::Plugin&>(*hub->GetPlugin("message uploader")); }
  // The last format error in the monitor record of the connection's group `id`.
  std::string formatError(std::int64_t id) {
    // The first item numbers the record with the group id in its last three digits: 1001 % 1000 is
    // group 1. An empty result means that the record exists and holds no error, which differs from
    // "no record".
    for (const auto& r : plugin().GetMonitor())
      if (r.items(0).intdata() % 1000 == id && r.items_size() > 8) return r.items(8).stringdata();
    return "no record";
  }
  // The publisher is made on first use, and the tag's type is set once with it. A failed ASSERT
  // leaves only this method; the calling test goes on with the failure recorded.
  void publish(std::int32_t value) {
    if (!pub) {
      auto p = taglib::Tagf::NewClientProv("publisher");
      ASSERT_TRUE(p);
      pub = std::move(*p);
      ASSERT_TRUE(pub->SetTagType("p/s/t", taglib::kInt32, 0));
    }
    auto v = taglib::NewValue(value);
    // The fixed time stamp is in microseconds: 1581659603 s is 2020-02-14T05:53:23Z.
    ASSERT_TRUE(pub->Publish("p", "s", "t", &v, taglib::kInt32, 1581659603000000));
  }
  // Publishes `value` until a message on `topic` arrives.
  std::optional<ipc::MessageData> publishUntil(const std::string& topic, std::int32_t value) {
    // Values sent before the group has subscribed may be lost, so each round publishes again and
    // then listens for 200 ms, about 20 s in all. Messages on other topics are dropped, and the
    // match is by topic only: a message from an earlier publish also ends the wait.
    for (int i = 0; i < 100; ++i) {
      publish(value);
      auto end = Clock::now() + 200ms;
      while (Clock::now() < end)
        if (auto m = conn->NextMessage(50ms); m && m->topic() == topic) return m;
    }
    return std::nullopt;
  }
  std::unique_ptr<remote::Worker> hub;
  std::unique_ptr<remote::testing::ConnectionDouble> conn;
  std::unique_ptr<taglib::Tagf> pub;
};

// The answer's bound: twice the run limit; ThreadSanitizer slows the hub's
// side of the call (the limit itself is the same).
#if defined(__SANITIZE_THREAD__)
constexpr auto kAnswerWithin = std::chrono::seconds(12);
#else
constexpr auto kAnswerWithin = std::chrono::seconds(6);
#endif

TEST_F(FormatBounds, TestRouteAnswersWithTheReasonWithinItsDeadline) {
  // Set before the first request. The same 3000 ms appears in the expected error text and is the
  // limit that kAnswerWithin doubles.
  setenv("VYR_TIMINGS", "jq.runLimit=3000", 1);
  seam::testing::Watchdog dog("the format test route", 60s);
  const std::string tags = R"("tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32"}])";
  // The first program never ends. The second assigns index 20000000 of an empty array, which fills
  // it with some 20 million nulls; even 8 bytes each make 160 MB, more than 128 MiB. The third has
  // a good format and an endless sendOutFormat, so the second stage must be bounded too. The raw
  // strings need the delimiter j because their text contains a parenthesis followed by a quote.
  struct Case {
    std::string body;
    std::string error;  // the beginning of the answer's message
  } cases[] = {
      {R"j({"format":"last(repeat(1))",)j" + tags + "}", std::string("format apply error: ") + jq::kTooLong + " 3000 ms"},
      {R"j({"format":"{n: ([] | .[20000000] = 1 | length)}",)j" + tags + "}",
       std::string("format apply error: ") + jq::kTooLarge + " 128 MiB of memory"},
      {R"j({"format":"{v: .dataValue}","sendOutFormat":"last(repeat(.))",)j" + tags + "}",
       std::string("format apply error: ") + jq::kTooLong},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/test", "", c.body);
    EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.body << ": " << r.error();
    EXPECT_LT(r.took, kAnswerWithin) << c.body;
  }
  // The route still works.
  auto ok = call("PUT", "/test", "", R"({"format":"{v: .dataValue}",)" + tags + "}");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(FormatBounds, TestRouteAnswersEveryFailedRunWithItsReason) {
  const std::string tags = R"("tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32"}])";
  // The programs are set as JSON values and escaped by dump, so their quotes need no care here.
  // Without `sendOut` the member is left out.
  auto body = [&](const std::string& format, const std::string& sendOut = "") {
    nlohmann::json b = nlohmann::json::parse("{" + tags + "}");
    b["format"] = format;
    if (!sendOut.empty()) b["sendOutFormat"] = sendOut;
    return b.dump();
  };
  const std::string apply = "format apply error: ";
  // Errors that are not strings are reported as their JSON text, and halt_error without an
  // argument exits with 5. The reduce wraps 1 in 300 arrays to pass the depth bound; 1100000
  // characters pass the 1 MiB (1048576 bytes) output bound. The last two cases fail in
  // sendOutFormat and must give the same kind of reason.
  struct Case {
    std::string body;
    std::string error;  // the beginning of the answer's message
  } cases[] = {
      {body("{e: error({a:1})}"), apply + R"(error (not a string): {"a":1})"},
      {body("{x: (.|error)}"), apply + "error (not a string): {"},
      {body(R"({h: ("boom"|halt_error)})"), apply + "jq program halted with exit status 5: boom"},
      {body("{d: (reduce range(300) as $i (1; [.]))}"), apply + jq::kTooDeep},
      {body(R"({v: ("x" * 1100000)})"), apply + jq::kOutputTooLarge + " 1 MiB"},
      {body("{v: .dataValue}", "error({b:2})"), apply + R"(error (not a string): {"b":2})"},
      {body("{v: .dataValue}", R"("x" | halt_error(1))"), apply + "jq program halted with exit status 1: x"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/test", "", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 200) << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.body.substr(0, 200) << ": " << r.error().substr(0, 200);
  }
  // A plain halt ends the program without output and without an error, so the answer is a success
  // with empty data.
  auto ok = call("PUT", "/test", "", body("{v: .dataValue}", "halt"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"data":{}})");
}

TEST_F(FormatBounds, TestRouteRunsAFewTestsAtOnceAndAnswers503Beyond) {
  setenv("VYR_TIMINGS", "jq.runLimit=5000", 1);  // each admitted test holds its place 5 s
  seam::testing::Watchdog dog("format tests at once", 90s);
  const std::string tags = R"("tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32"}])";
  const std::string slow = R"j({"format":"last(repeat(1))",)j" + tags + "}";
  std::vector<std::future<Http>> running;
  // std::launch::async gives each request a thread of its own; deferred calls would run one after
  // another in get and never meet the bound.
  for (int i = 0; i < message::kFormatTestsAtOnce + 2; ++i)
    running.push_back(std::async(std::launch::async, [&] { return call("PUT", "/test", "", slow); }));
  int ran = 0, refused = 0;
  for (auto& f : running) {
    auto r = f.get();
    // An admitted test ends with 400 because its endless program hits the run limit; a refused one
    // gets 503 without running.
    if (r.status == 400) ++ran;
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(r.error(), fmt::format("too many format tests at once (at most {})", message::kFormatTestsAtOnce));
    }
  }
  EXPECT_EQ(ran, message::kFormatTestsAtOnce);
  EXPECT_EQ(refused, 2);
  // The finished runs must have given their places back, or this request would be refused as well.
  auto after = call("PUT", "/test", "", R"({"format":"{v: .dataValue}",)" + tags + "}");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(FormatBounds, CloudPolicyGroupsOverABoundFailAloneAndTheRestGoesOn) {
  setenv("VYR_TIMINGS", "jq.runLimit=3000", 1);
  seam::testing::Watchdog dog("cloud policy groups over a bound", 90s);
  conn = std::make_unique<remote::testing::ConnectionDouble>("vyr-1");
  ASSERT_TRUE(conn->Connect());
  // The groups carry no ids and are numbered by position, so the checks below use 1 for the loop,
  // 2 for the big array and 3 for the good group.
  nlohmann::json groups = nlohmann::json::array(
      {group("t/loop", "last(repeat(1))"), group("t/big", "{n: ([] | .[20000000] = 1 | length)}"), group("t/good", "{v: .dataValue}")});
  auto put = conn->client().DirectCmd("message-policy-put", nlohmann::json{{"groups", groups}}.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->statecode(), 200) << put->payload();

  // The good group delivers, again and again, while the others fail every run.
  auto first = publishUntil("t/good", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), R"({"v":1})");
  // Every group subscribes on its own: values go on until both bad groups have had theirs.
  int tick = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // eventually asks about every 20 ms, so each 25th call publishes roughly twice a second.
        if (++tick % 25 == 0) publish(7);
        return !formatError(1).empty() && !formatError(2).empty();
      },
      30s));
  EXPECT_EQ(formatError(1).rfind(std::string("format apply error: ") + jq::kTooLong + " 3000 ms", 0), 0u)
      << formatError(1);
  EXPECT_EQ(formatError(2).rfind(std::string("format apply error: ") + jq::kTooLarge, 0), 0u) << formatError(2);
  EXPECT_EQ(formatError(3), "");
  auto again = publishUntil("t/good", 2);
  ASSERT_TRUE(again);
  // The plug-in's routes answer at once meanwhile.
  auto list = call("GET", "", "vyr-1");
  EXPECT_EQ(list.status, 200);
  // One second is less than the 3 s a looping run may take, so the list cannot be waiting for such
  // a run to finish.
  EXPECT_LT(list.took, 1s);
}

TEST_F(FormatBounds, StopOfAGroupWhoseFormatNeverEndsIsPrompt) {
  setenv("VYR_TIMINGS", "jq.runLimit=60000", 1);  // the run would go on for a minute
  seam::testing::Watchdog dog("the stop of a group whose format never ends", 40s);
  conn = std::make_unique<remote::testing::ConnectionDouble>("vyr-1");
  ASSERT_TRUE(conn->Connect());
  // The format loops only for the value 99. The value 1 can therefore prove the subscription
  // first, and 99 then traps the group at a known moment.
  auto put = call("PUT", "", "vyr-1",
                  nlohmann::json::array({group("t/1", "if .dataValue == 99 then last(repeat(1)) else {v: .dataValue} end")})
                      .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(publishUntil("t/1", 1));  // subscribed
  publish(99);
  std::this_thread::sleep_for(500ms);  // the group's loop is inside the program
  // Deleting the group stops it under the plug-in's edits; it answers at once.
  auto del = call("DELETE", "/1", "vyr-1");
  EXPECT_EQ(del.status, 200) << del.body;
  // Far below the 60 s run limit: the stop has to interrupt the running program, not wait until
  // the limit ends it.
  EXPECT_LT(del.took, 3s);
  auto list = call("GET", "", "vyr-1");
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(list.took, 1s);
}

}  // namespace
