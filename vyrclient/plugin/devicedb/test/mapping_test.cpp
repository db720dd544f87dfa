// Mapping helpers, platform access and the settings records and files.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vyrclient/internal/util/test/bad_https.hpp"
#include "vyrclient/plugin/devicedb/test/fixture.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace devicedb::testing {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Expected values are compared as text, so key order counts too: "ssid" still comes before "n"
// once "capabilities" is gone. A dotted path such as "n.k" takes out the inner key and leaves its
// parent, and text that is not JSON comes back as it was.
TEST(Mapping, FilterRemovesPathsFromValueOrEveryElement) {
  struct Case {
    std::string in;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {R"([{"a":1,"b":2},{"a":3,"c":4}])", {"a"}, R"([{"b":2},{"c":4}])"},
      {R"([{"a":1},{"a":3}])", {"zz"}, R"([{"a":1},{"a":3}])"},
      {R"({"capabilities":[1],"ssid":"x","n":{"k":1,"m":2}})", {"capabilities", "n.k"}, R"({"ssid":"x","n":{"m":2}})"},
      {"not json", {"a"}, "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(c.in, c.paths), c.want) << c.in;
}

// The integer cases sit at the edges of the signed and unsigned 64-bit ranges.
// 18446744073709551615 does not fit a signed integer, and a double would round it, so a value
// stored as either one would fail the text comparison.
TEST(Mapping, JsonSetKeepsEveryKindAndFullIntegers) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"null", R"({"a":{"b":null}})"},
      {"true", R"({"a":{"b":true}})"},
      {"1.5", R"({"a":{"b":1.5}})"},
      {"10", R"({"a":{"b":10}})"},
      {"9223372036854775807", R"({"a":{"b":9223372036854775807}})"},
      {"18446744073709551615", R"({"a":{"b":18446744073709551615}})"},
      {"-9223372036854775808", R"({"a":{"b":-9223372036854775808}})"},
      {R"("text")", R"({"a":{"b":"text"}})"},
      {R"({"x":[1,2]})", R"({"a":{"b":{"x":[1,2]}}})"},
  };
  for (const auto& c : cases) {
    // The target starts as "{}", so setting "a.b" has to create the object "a" on the way.
    auto r = jsonSet("{}", "a.b", Json::parse(c.value));
    // The err member is a status that is true on success; checks in this file read
    // EXPECT_FALSE(r.err) where a failure is wanted.
    ASSERT_TRUE(r.err) << c.value;
    EXPECT_EQ(r.text, c.want);
  }
  // An empty path names no place to write: the call fails and hands back the input text untouched.
  auto bad = jsonSet(R"({"k":1})", "", Json(1));
  EXPECT_FALSE(bad.err);
  EXPECT_EQ(bad.text, R"({"k":1})");
}

TEST(Mapping, Edge2CloudAndCloud2Edge) {
  // The arguments of plain are desired path, reported path, source. Towards the cloud, source
  // picks the value out of the platform's answer and the reported path places it, so "x" does not
  // travel.
  auto hostName = plain("general.hostName", "general.hostName", "hostName");
  auto r = edge2CloudJSON(R"({"hostName":"gw","x":1})", hostName);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.text, R"({"general":{"hostName":"gw"}})");

  // Without a source the whole platform document goes under the reported path. 9007199254740993 is
  // 2^53 + 1, the first whole number a double cannot hold, so it shows that numbers are not passed
  // through one.
  auto whole = plain("general.hostName", "general.hostName");
  r = edge2CloudJSON(R"({"hostName":"gw","big":9007199254740993})", whole);
  EXPECT_EQ(r.text, R"({"general":{"hostName":{"hostName":"gw","big":9007199254740993}}})");

  auto missing = plain("a", "a", "nothere");
  r = edge2CloudJSON(R"({"hostName":"gw"})", missing);
  // A source that matches nothing still yields "{}" as text, next to the error, so the text stays
  // parseable JSON.
  EXPECT_EQ(r.text, "{}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "path:nothere, result empty");

  // The way back swaps the roles: the desired path picks the value from the cloud document and
  // source places it in the platform's.
  r = cloud2EdgeJSON(R"({"general":{"hostName":"gw"}})", hostName);
  EXPECT_EQ(r.text, R"({"hostName":"gw"})");
  r = cloud2EdgeJSON(R"({"general":{"hostName":"gw"}})", whole);
  // With no source there is no key to put the value under, so it becomes the whole text, and a
  // string comes out bare, without JSON quotes.
  EXPECT_EQ(r.text, "gw");
  r = cloud2EdgeJSON(R"({"general":{"n":18446744073709551615}})", plain("general.n", "", "n"));
  EXPECT_EQ(r.text, R"({"n":18446744073709551615})");
  r = cloud2EdgeJSON(R"({"other":1})", hostName);
  EXPECT_EQ(r.text, "{}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "path:general.hostName, result empty");
}

TEST(Mapping, MergeRuleAndEquality) {
  Json older = Json::parse(R"({"a":{"x":0,"y":2},"l":[1],"b":3})");
  // Objects merge key by key, so "x" goes from 0 to 1 while "y" stays. A null overwrites "b" and
  // does not delete the key. The last argument chooses the array rule: true appends, giving [1,2],
  // and false replaces, giving [9] below.
  mergeJSON(older, Json::parse(R"({"a":{"x":1},"l":[2],"b":null})"), true);
  EXPECT_EQ(older.dump(), R"({"a":{"x":1,"y":2},"l":[1,2],"b":null})");
  mergeJSON(older, Json::parse(R"({"l":[9]})"), false);
  EXPECT_EQ(older["l"].dump(), "[9]");

  EXPECT_TRUE(AreEqualJSON(R"({"a":1,"b":2})", R"({"b":2,"a":1})"));
  // These neighbours round to the same double, 2^63, so a comparison through doubles would call
  // them equal.
  EXPECT_FALSE(AreEqualJSON(R"({"n":9223372036854775807})", R"({"n":9223372036854775806})"));
  EXPECT_FALSE(AreEqualJSON("", "{}"));
  // Text that does not parse equals nothing, not even itself.
  EXPECT_FALSE(AreEqualJSON("x", "x"));
}

TEST(Mapping, SecretsMaskedWhateverTheirType) {
  // The key decides what is masked, so a number, a boolean and a value inside an array must vanish
  // just as a string does. The search runs over the whole text, which is why no unmasked field
  // here may contain one of these values.
  std::string text = maskJSON(R"({"wifi":{"ssid":"s","psk":"p1","key":1234,"token":true},"list":[{"password":"x"}]})");
  for (const char* secret : {"p1", "1234", "true", "\"x\""}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("\"ssid\":\"s\""), std::string::npos);
}

TEST(Mapping, SafeNameStaysInFolder) {
  // Slashes turn into underscores while dots stay, so the result is one file name instead of a
  // path that climbs out of the folder.
  EXPECT_EQ(safeName("../../etc/passwd"), ".._.._etc_passwd");
  EXPECT_EQ(safeName("twin.desired.cfg"), "twin.desired.cfg");
}

TEST(Platform, RestGetAnswersDataText) {
  auto& p = *Env::platform;
  p.put("app", appPath("t/obj"), {{"a", 1}});
  p.put("app", appPath("t/text"), "hello");
  // The body is scripted to give an explicit null under "data". That counts as success with empty
  // text, unlike the body further down that has no "data" at all, which is an error with the text
  // "{}".
  p.script({{"service", "app"}, {"path", "/api/v1/t/null"}, {"status", 200}, {"body", R"({"data":null})"}});
  // The method passed here is POST, yet the recorded request must be a GET: reading a property
  // does not use the method its table names.
  auto r = restGet("t/obj", "POST");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.text, R"({"a":1})");
  r = restGet("t/text", "GET");
  EXPECT_EQ(r.text, "hello");
  r = restGet("t/null", "GET");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(p.requests("app", "/api/v1/t/obj").at(0).method, "GET");

  p.script({{"service", "app"}, {"path", "/api/v1/t/nodata"}, {"status", 200}, {"body", R"({"x":1})"}});
  r = restGet("t/nodata", "GET");
  EXPECT_EQ(r.text, "{}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "api request:{t/nodata GET}, result empty");
}

TEST(Platform, RestCallRetriesOnceWithNewToken) {
  auto& p = *Env::platform;
  p.put("app", appPath("t/obj"), {{"a", 1}});
  p.rotateToken();  // the cached token is now refused
  auto r = restGet("t/obj", "GET");
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.text, R"({"a":1})");
  // The first attempt is refused with the old token and the second goes through with a fresh one,
  // so the caller sees a plain success.
  auto seen = p.requests("app", "/api/v1/t/obj");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 401);
  EXPECT_EQ(seen[1].status, 200);

  p.clearRequests();
  // Both the first attempt and the retry are refused this time. Two recorded requests show that
  // the call then gives up instead of asking for tokens in a loop.
  p.script({{"service", "app"}, {"path", "/api/v1/t/obj"}, {"status", 401}, {"times", 2},
            {"body", R"({"error":{"code":401,"message":"unauthorized"}})"}});
  r = restSet("t/obj", "PUT", R"({"a":2})");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "{}");
  EXPECT_EQ(p.requests("app", "/api/v1/t/obj").size(), 2u);
}

TEST(Platform, GenDesiredPayloadLaysPayloadOverCurrentState) {
  auto& p = *Env::platform;
  p.put("app", appPath("t/s"), Json::parse(R"({"a":{"x":0,"y":2},"b":3,"n":9223372036854775807})"));
  auto pr = prop("s", "t/s");
  // The pair holds the text to write and the state it was built on. Current {"x":0,"y":2} under
  // "a" with payload {"x":1} gives {"x":1,"y":2}; "b" and "n", absent from the payload, are
  // carried over so that the write does not drop them.
  auto [payload, current] = genDesiredPayload(base::Logger(), pr, R"({"a":{"x":1}})");
  EXPECT_TRUE(AreEqualJSON(payload, R"({"a":{"x":1,"y":2},"b":3,"n":9223372036854775807})")) << payload;
  EXPECT_NE(payload.find("9223372036854775807"), std::string::npos);
  EXPECT_TRUE(AreEqualJSON(current, R"({"a":{"x":0,"y":2},"b":3,"n":9223372036854775807})"));

  // An array cannot be laid over an object, so it passes through unchanged and the current state
  // is given as "{}".
  auto arr = genDesiredPayload(base::Logger(), pr, "[1,2]");
  EXPECT_EQ(arr.first, "[1,2]");
  EXPECT_EQ(arr.second, "{}");
  // When the platform has nothing at the path, the payload stands alone over an empty current
  // state.
  auto none = genDesiredPayload(base::Logger(), prop("s", "t/absent"), R"({"a":1})");
  EXPECT_EQ(none.first, R"({"a":1})");
  EXPECT_EQ(none.second, "{}");
}

TEST(Platform, PutReportsStatusAndBody) {
  auto& p = *Env::platform;
  std::string url = p.origin("cloud") + "/files/up";
  ASSERT_TRUE(put("payload", url));
  EXPECT_EQ(cloudFile("/files/up"), "payload");
  p.script({{"service", "cloud"}, {"path", "/files/deny"}, {"status", 403}, {"body", "denied"}});
  // An answer with status 403 is a failed upload even though the transfer itself worked; status
  // and body both reach the error text.
  auto ok = put("x", p.origin("cloud") + "/files/deny");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "code: 403, message: denied");
}

// The twin's links are https only: a gopher link would have the gateway
// speak raw bytes to a local port, file:// read a local file, http:// send
// the twin in the clear. Refused links reach no peer.
TEST(Platform, TransferLinksAreHttpsOnly) {
  auto& p = *Env::platform;
  putCloudFile("/files/doc", R"({"a":1})");
  // Nothing accepts on this listener. A link that did connect would stay queued in its backlog,
  // which the poll at the end of the test can see.
  auto [fd, port] = seam::testing::listenLoopback();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  const std::string kept = Env::root->dir().string() + "/kept";
  std::ofstream(kept) << "keep";
  // The last row replaces the five letters of "https" in the origin with capitals: the scheme is
  // matched without regard to case.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"gopher://" + local + "/_HELLO%0d%0a", false},
      {"file://" + kept, false},
      {"http://" + local + "/files/doc", false},
      {"dict://" + local + "/x", false},
      {"", false},
      {p.origin("cloud") + "/files/doc", true},
      {"HTTPS" + p.origin("cloud").substr(5) + "/files/doc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto down = downloadFile(c.url, "x");
    auto up = put("{}", c.url);
    EXPECT_EQ(bool(down), c.ok);
    EXPECT_EQ(bool(up), c.ok);
    if (!c.ok) {
      EXPECT_EQ(down.error().message(), "only https URLs are accepted");
      EXPECT_EQ(up.error().message(), "only https URLs are accepted");
    }
  }
  // The zero timeout means no waiting: the transfers have already returned, so a connection made
  // by one of them would be queued by now.
  pollfd pending{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a refused link reached the local port";
  EXPECT_EQ(*base::readFile(kept), "keep");
  ::close(fd);
  std::filesystem::remove(cloudFolder() + "/x");
}

// An endless https answer: the download stops where the reader of the
// document stops (4 MiB) and leaves nothing; an upload's endless answer is
// not read.
TEST(Platform, EndlessAnswersStopAtTheReaderLimit) {
  util::testing::BadHttps peer(Env::ca.serverCert, Env::ca.serverKey, util::testing::BadHttps::Mode::Endless,
                               std::uint64_t{64} << 20);
  std::atomic<std::uintmax_t> largest{0};
  std::atomic<bool> done{false};
  // The folder is sampled while the download runs, because afterwards a partial file that grew too
  // large and was then deleted would leave no trace. Files may vanish between the listing and the
  // size query, hence the error codes instead of exceptions.
  std::jthread watch([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(cloudFolder(), ec)) {
        std::error_code se;
        auto n = std::filesystem::file_size(e.path(), se);
        if (!se && n > largest) largest = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto down = downloadFile(peer.url("/doc.json"), "twin.desired.endless");
  // The watcher loops on this flag and does not look at the jthread's stop token, so the flag has
  // to be set before the join and before an assertion can leave the test; otherwise the join would
  // wait forever.
  done = true;
  watch.join();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "document larger than 4194304 bytes, download stopped");
  EXPECT_LE(largest.load(), base::kReadFileLimit);
  EXPECT_FALSE(std::filesystem::exists(cloudFolder() + "/twin.desired.endless"));
  const auto sentBefore = peer.sent();
  // The upload succeeds although the answer's body never ends. The bound below is 32 MiB and not
  // zero because the peer can push some bytes into socket buffers before the connection closes.
  EXPECT_TRUE(put("{}", peer.url("/reported.json")));
  EXPECT_LT(peer.sent() - sentBefore, std::uint64_t{32} << 20);
}

TEST(Platform, DownloadIntoPrivateFolderWithoutFollowingLinks) {
  auto& p = *Env::platform;
  putCloudFile("/files/doc", R"({"ntp":{"server":"a"}})");
  // The slash in the name must not create a subfolder; the parent check below holds the file
  // directly in the cloud folder.
  auto f = downloadFile(p.origin("cloud") + "/files/doc", "twin.desired.a/b");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(std::filesystem::path(*f).parent_path(), std::filesystem::path(cloudFolder()));
  EXPECT_EQ(*base::readFile(*f), R"({"ntp":{"server":"a"}})");
  struct stat st {};
  ASSERT_EQ(::stat(cloudFolder().c_str(), &st), 0);
  // Mode 0700 keeps other users of the device out of the folder that holds downloaded twin
  // documents.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted under the file's name is replaced, never written through.
  std::string victim = Env::root->dir().string() + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The regular file from the first download is removed so that a link can take its exact name. If
  // the next download opened that name and followed the link, "keep" in the victim file would be
  // overwritten.
  std::filesystem::remove(*f);
  std::filesystem::create_symlink(victim, *f);
  ASSERT_TRUE(downloadFile(p.origin("cloud") + "/files/doc", "twin.desired.a/b"));
  EXPECT_EQ(*base::readFile(victim), "keep");
  EXPECT_FALSE(downloadFile(p.origin("cloud") + "/files/none", "x"));
}

// Peers that accept and never answer: the platform call, the upload and the
// download each end at their limit (scaled) with an error.
TEST(Platform, CallsToAPeerThatNeverAnswersEnd) {
  // The time check in the lambda below runs only once a call has returned; the watchdog covers a
  // call that does not return.
  seam::testing::Watchdog dog("calls to a silent peer", 60s);
  auto& p = *Env::platform;
  // 3600000 ms is one hour, far past the 20 s allowed per call, so a call that ends in time ended
  // by its own limit. The trailing "*" in the next path covers both the upload and the download
  // link.
  p.script({{"service", "app"}, {"path", "/api/v1/t/silent"}, {"status", 200}, {"delayMs", 3600000}});
  p.script({{"service", "cloud"}, {"path", "/files/silent*"}, {"status", 200}, {"delayMs", 3600000}});
  // The destructor lets go of the held answers on each way out of the test, a failed assertion
  // included.
  struct Release {
    sim::testing::Platform& p;
    ~Release() { p.releaseHeld(); }
  } release{p};
  auto timed = [](auto f) {
    auto t0 = std::chrono::steady_clock::now();
    bool failed = f();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(failed);
    EXPECT_LT(took, 20s);
  };
  timed([] { return !restGet("t/silent", "GET").err; });
  timed([] { return !restSet("t/silent", "PUT", "{}").err; });
  timed([&] { return !put("payload", p.origin("cloud") + "/files/silent-up"); });
  timed([&] { return !downloadFile(p.origin("cloud") + "/files/silent-down", "x"); });
}

// ---------------------------------------------------------------------------
// Settings.

Setting sample(std::string id) {
  Setting s;
  s.connectionID = std::move(id);
  s.enable = true;
  PropertyTable t{"device app", {prop("wifi", "device/wifi", "device/wifis")}};
  t.properties[0].sourceFilter = {"capabilities"};
  s.properties = {t};
  RelativePath rp = plain("wifi", "wifi");
  RelativePath url = plain("ntp", "ntp");
  // An empty urlModePath is set but does not turn URL mode on. With the first path, which leaves
  // it unset, the sample covers both forms.
  url.urlModePath = "";
  s.selections = Selection{{"device app", {{"wifi", {rp, url}}}}};
  return s;
}

TEST(Settings, FileFormKeyOrderAndOptionalKeys) {
  std::string want = R"({
  "properties": [
    {
      "name": "device app",
      "properties": [
        {
          "name": "wifi",
          "eventKey": "device/wifis",
          "desired": {
            "path": "device/wifi",
            "method": "PUT"
          },
          "source": {
            "path": "device/wifi",
            "method": "GET"
          },
          "sourceFilter": [
            "capabilities"
          ]
        }
      ]
    }
  ],
  "selections": {
    "device app": {
      "wifi": [
        {
          "source": "",
          "reportedPath": "wifi",
          "desiredPath": "wifi"
        },
        {
          "urlModePath": "",
          "source": "",
          "reportedPath": "ntp",
          "desiredPath": "ntp"
        }
      ]
    }
  },
  "connectionID": "vyr-1",
  "enable": true,
  "SkipFirstComplete": false
})";
  // The comparison is exact, so it fixes indentation and key order as well. The unset urlModePath
  // of the first path is left out, while the empty one of the second is written as "".
  EXPECT_EQ(settingText(sample("vyr-1")), want);
  Setting empty;
  empty.connectionID = "x";
  // Properties and selections that are empty are written as null, not dropped.
  EXPECT_EQ(Json(empty).dump(), R"({"properties":null,"selections":null,"connectionID":"x","enable":false,"SkipFirstComplete":false})");
  // Reading the file back has to keep unset and empty apart, otherwise saving a loaded record
  // would change its text.
  auto back = Json::parse(settingText(sample("vyr-1"))).get<Setting>();
  EXPECT_FALSE(back.selections->at("device app").at("wifi")[0].urlModePath.has_value());
  EXPECT_FALSE(back.selections->at("device app").at("wifi")[1].urlMode());
}

TEST(Settings, LoadWalksInOrderSkipsBrokenFilesAndHonoursKeepAll) {
  // This is a reference to the process-wide setting, so changing KeepAllTwinConf here changes what
  // the loadConf calls below do.
  auto& setting = util::GetCloudSetting();
  std::string folder = setting.ConfigFolderPath + "/twin";
  setting.KeepAllTwinConf = true;
  std::filesystem::create_directories(folder + "/sub");
  ASSERT_TRUE(saveConf("a", sample("a")));
  { std::ofstream(folder + "/b.txt") << settingText(sample("b")); }
  { std::ofstream(folder + "/broken.json") << "{not json"; }
  { std::ofstream(folder + "/sub/c.json") << settingText(sample("a")); }  // same id as a.json
  auto loaded = loadConf();
  // Four files lie in the tree and two load: a.json and sub/c.json. b.txt has the wrong extension
  // and broken.json does not parse, and neither stops the walk. Two records with the same id are
  // both returned, so loading does not remove duplicates.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].connectionID, "a");
  EXPECT_EQ(loaded[1].connectionID, "a");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With the flag off, loadConf returns no records and also deletes the stored file; the folder
  // itself stays.
  setting.KeepAllTwinConf = false;
  EXPECT_TRUE(loadConf().empty());
  EXPECT_FALSE(std::filesystem::exists(folder + "/a.json"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(Settings, ValidateSelectionsAndNotSupported) {
  std::vector<PropertyTable> tables{{"network", {prop("dns", "network/dns")}}, {"general", {prop("hostName", "h")}}};
  EXPECT_TRUE(validateSelections(std::nullopt, tables));
  EXPECT_TRUE(validateSelections(Selection{{"general", {{"hostName", {}}}}}, tables));
  // "hostName" does exist, but in the table "general". The lookup goes by table and property
  // together, so naming it under "network" is refused.
  auto bad = validateSelections(Selection{{"network", {{"hostName", {plain("a", "a")}}}}}, tables);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid selection[network:hostName]");

  Selection sel{{"general", {{"hostName", {plain("general.hostName", "general.hostName")}}}},
                {"network", {{"dns", {plain("", "dns")}}}}};
  // "general" is covered because a desired path begins with it, although that path goes deeper.
  // "foo" has no such path and is listed; the empty key is not.
  auto ns = listNotSupport(Json::parse(R"({"general":{"hostName":"x"},"foo":1,"":2})"), sel);
  EXPECT_EQ(ns.dump(), R"({"foo":"Not Support"})");
  EXPECT_EQ(listNotSupport(Json::parse("[1]"), sel).dump(), "{}");
}

// A property's platform path stays under the API prefix: a ".." segment,
// a query or fragment and control characters are refused, as sent and in
// every percent-decoded form, with the path escaped in the error; a refused
// path is never called.
TEST(Settings, PlatformPathsStayUnderTheApiPrefix) {
  // Dots matter only as a whole segment, so "a..b/..c/d.." passes, and a backslash separates
  // segments like a slash. "%252e%252e/x" needs two rounds of decoding, first to "%2e%2e/x" and
  // then to "../x". The last row would take six rounds to reach a plain dot and is refused for its
  // depth. The embedded NUL needs an explicit length of 3, or the string would end after "a".
  struct Case {
    std::string path;
    const char* fault;  // "" when accepted
  } cases[] = {
      {"device/wifi", ""},
      {"/device/wifi", ""},
      {"", ""},
      {"a/./b", ""},
      {"a..b/..c/d..", ""},
      {"device/wifi%20x", ""},
      {"../../../../X?x=1#f", "a query or a fragment"},
      {"../../../../X", "a \"..\" segment"},
      {"device/../../x", "a \"..\" segment"},
      {"device/..", "a \"..\" segment"},
      {"..\\x", "a \"..\" segment"},
      {"%2e%2e/x", "a \"..\" segment"},
      {"%2E%2e/x", "a \"..\" segment"},
      {".%2e/x", "a \"..\" segment"},
      {"a/..%2fX", "a \"..\" segment"},
      {"%252e%252e/x", "a \"..\" segment"},
      {"a?x=1", "a query or a fragment"},
      {"a%3fx", "a query or a fragment"},
      {"a#f", "a query or a fragment"},
      {"a%23f", "a query or a fragment"},
      {"auth\n[ERRO] forged", "a control character"},
      {std::string("a\0b", 3), "a control character"},
      {"a%00", "a control character"},
      {"a%0d%0aX: y", "a control character"},
      {"a%25252525252e", "percent-encoded too many times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::clipText(c.path));
    auto ok = checkAPIPath(c.path);
    EXPECT_EQ(bool(ok), std::string(c.fault).empty());
    if (ok) continue;
    const std::string text = ok.error().message();
    // A path with several faults reports one of them: "../../../../X?x=1#f" also climbs, yet the
    // query or fragment is what the error names.
    EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    // A newline in the path must appear escaped, so the error stays on one line of a log. The
    // unsigned type keeps bytes from 0x80 up from comparing as negative.
    for (unsigned char ch : text) EXPECT_GE(ch, 0x20) << text;
  }
  // The issue's path reaches no platform route, with or without the token.
  Env::platform->clearRequests();
  // restGet and restSet check the path themselves, so a path that did not pass through the table
  // check is stopped here too. The empty request list shows that not even a token retry went out.
  auto r = restGet("../../../../X?x=1#f", "GET");
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.err.error().message().find("refused"), std::string::npos) << r.err.error().message();
  EXPECT_FALSE(restSet("a/%2e%2e/%2e%2e/%2e%2e/X", "PUT", "{}").err);
  EXPECT_TRUE(Env::platform->requests("app").empty());
  // Tables: the first property refused is named.
  std::vector<PropertyTable> tables{{"device app", {prop("wifi", "device/wifi")}}};
  EXPECT_TRUE(checkTablePaths(tables));
  tables[0].properties.push_back(prop("x", "device/x"));
  // The source of this property stays valid and just its desired path is bad, so the error has to
  // name the side as well as the property and table.
  tables[0].properties.back().desired.path = "../../X";
  auto bad = checkTablePaths(tables);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("property x of table device app, desired: path \"../../X\""), std::string::npos)
      << bad.error().message();
}

TEST(Settings, ConnectionIDPattern) {
  // Digits alone are accepted, but "1a", a digit followed by a letter, is not. Hyphens join
  // non-empty parts, so a leading, trailing or doubled one fails, as do capitals and underscores.
  for (const char* ok : {"test", "vyr-1", "abc", "a-b2-c3", "12345"}) EXPECT_TRUE(validConnectionID(ok)) << ok;
  for (const char* bad : {"", "Vyr", "vyr_1", "1a", "vyr-", "a--b", "-a", "test1x_"})
    EXPECT_FALSE(validConnectionID(bad)) << bad;
}

}  // namespace
}  // namespace devicedb::testing
