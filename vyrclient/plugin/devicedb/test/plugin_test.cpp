// The plug-in against the platform stand-in with a hub double: desired
// passes, URL mode, twin-clear, the change stream and the reported path.
#include <filesystem>
#include <thread>

#include "vyrclient/plugin/devicedb/test/fixture.hpp"
#include "zne-core/internal/base/json.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

namespace devicedb::testing {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

class Twin : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::platform->reset();
    util::GetCloudSetting().KeepAllTwinConf = true;
    std::error_code ec;
    std::filesystem::remove_all(util::GetCloudSetting().ConfigFolderPath + "/twin", ec);
  }
  void TearDown() override {
    if (plugin) (void)plugin->Stop(base::Context());
    plugin.reset();
  }
  // Starts the plug-in with these records installed as files.
  void start(const std::vector<Setting>& records) {
    std::filesystem::create_directories(util::GetCloudSetting().ConfigFolderPath + "/twin");
    for (const auto& r : records) ASSERT_TRUE(saveConf(r.connectionID, r));
    plugin = std::make_shared<Plugin>(base::Context(), &hub);
    ASSERT_TRUE(plugin->Start());
  }
  std::vector<sim::testing::Recorded> writes(const std::string& p) {
    std::vector<sim::testing::Recorded> out;
    for (auto& r : Env::platform->requests("app", appPath(p)))
      if (r.method != "GET" && r.status == 200) out.push_back(r);
    return out;
  }

  HubDouble hub;
  std::shared_ptr<Plugin> plugin;
};

// A connection whose twin holds wifi (plain, whole value) and general
// (hostName at general.hostName).
Setting twinSetting(bool enable = false, bool skipFirst = false) {
  Setting s;
  s.connectionID = "c1";
  s.enable = enable;
  s.SkipFirstComplete = skipFirst;
  auto wifi = prop("wifi", "device/wifi", "device/wifis");
  wifi.sourceFilter = {"capabilities"};
  auto general = prop("general", "device/general", "device/general");
  auto ro = prop("info", "device/info", "", false);
  s.properties = {PropertyTable{"device app", {wifi, general, ro}}};
  s.selections = Selection{{"device app",
                            {{"wifi", {plain("wifi", "wifi")}},
                             {"general", {plain("general.hostName", "general.hostName", "hostName")}},
                             {"info", {plain("info", "info")}}}}};
  return s;
}

void seed() {
  auto& p = *Env::platform;
  p.put("app", appPath("device/wifi"), Json::parse(R"({"ssid":"old","psk":"secret1","capabilities":["x"]})"));
  p.put("app", appPath("device/general"), Json::parse(R"({"hostName":"gw","uptime":5})"));
  p.put("app", appPath("device/info"), Json::parse(R"({"model":"m"})"));
}

TEST_F(Twin, DesiredForUnknownConnectionReportsNothing) {
  start({});
  auto err = plugin->desired("nobody", "$completeDesired", "{}");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "connectionID is not exist");
  EXPECT_TRUE(hub.reports().empty());
}

TEST_F(Twin, CompleteDesiredWritesOnlyChangedPropertiesAndReportsState) {
  seed();
  start({twinSetting()});
  plugin->DesiredHandler("c1", "$completeDesired",
                         R"({"wifi":{"ssid":"new","big":9223372036854775807},"general":{"hostName":"gw"},)"
                         R"("info":{"model":"other"},"foo":1})");
  // wifi differs: written once, merged over the current value, integers whole.
  auto w = writes("device/wifi");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].method, "PUT");
  auto body = nlohmann::json::parse(w[0].body);
  EXPECT_EQ(body["ssid"], "new");
  EXPECT_EQ(body["psk"], "secret1");
  EXPECT_EQ(body["big"].get<std::int64_t>(), 9223372036854775807LL);
  EXPECT_NE(w[0].body.find("9223372036854775807"), std::string::npos);
  // general equals the platform's value: not written; info takes no desired values.
  EXPECT_TRUE(writes("device/general").empty());
  EXPECT_TRUE(writes("device/info").empty());

  auto reports = hub.data();
  ASSERT_EQ(reports.size(), 1u);
  auto r = reports[0];
  EXPECT_EQ(r["foo"], "Not Support");
  EXPECT_EQ(r["wifi"]["ssid"], "new");
  EXPECT_FALSE(r["wifi"].contains("capabilities"));
  EXPECT_EQ(r["general"]["hostName"], "gw");
  EXPECT_EQ(r["info"]["model"], "m");
  EXPECT_TRUE(plugin->client("c1")->completeDesired());

  // The same complete document again: nothing written, still reported.
  plugin->DesiredHandler("c1", "$completeDesired", R"({"wifi":{"ssid":"new"}})");
  EXPECT_EQ(writes("device/wifi").size(), 1u);
  EXPECT_EQ(hub.reports().size(), 2u);
  // A partial pass with nothing to do reports {} once, then not again.
  plugin->DesiredHandler("c1", "", R"({"wifi":{"ssid":"new"}})");
  plugin->DesiredHandler("c1", "", R"({"wifi":{"ssid":"new"}})");
  ASSERT_EQ(hub.reports().size(), 3u);
  EXPECT_EQ(hub.reports()[2].second, "{}");
  // Not JSON: nothing written, a complete pass still reports.
  plugin->DesiredHandler("c1", "$completeDesired", "not json");
  EXPECT_EQ(writes("device/wifi").size(), 1u);
  EXPECT_EQ(hub.reports().size(), 4u);
}

TEST_F(Twin, ArrayFromFirstPathIsWrittenAlone) {
  auto& p = *Env::platform;
  p.put("app", appPath("net/dns"), Json::parse(R"(["1.1.1.1"])"));
  Setting s;
  s.connectionID = "c1";
  s.properties = {PropertyTable{"net", {prop("dns", "net/dns")}}};
  s.selections = Selection{{"net", {{"dns", {plain("dns", "dns"), plain("extra", "extra", "x")}}}}};
  start({s});
  plugin->DesiredHandler("c1", "", R"({"dns":["8.8.8.8","9.9.9.9"],"extra":5})");
  auto w = writes("net/dns");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].body, R"(["8.8.8.8","9.9.9.9"])");
}

// URL mode: "ntp" travels through files at URLs.
Setting urlSetting() {
  Setting s;
  s.connectionID = "c1";
  s.SkipFirstComplete = true;
  s.properties = {PropertyTable{"device app", {prop("ntp", "device/ntp", "device/ntp")}}};
  RelativePath rp = plain("ntp", "ntp");
  rp.urlModePath = "cfg";
  s.selections = Selection{{"device app", {{"ntp", {rp}}}}};
  return s;
}

Json urlRecord(const std::string& status, const std::string& desired, const std::string& reported) {
  return Json{{"status", status}, {"version", "v1"}, {"desiredURL", desired}, {"reportedURL", reported}};
}

TEST_F(Twin, UrlModeCreatedDownloadApplyUploadSuccess) {
  auto& p = *Env::platform;
  p.put("app", appPath("device/ntp"), Json::parse(R"({"server":"old","interval":60})"));
  putCloudFile("/files/desired", R"({"ntp":{"server":"pool","n":18446744073709551615}})");
  start({urlSetting()});
  std::string durl = p.origin("cloud") + "/files/desired", rurl = p.origin("cloud") + "/files/reported";
  Json doc{{"cfg", urlRecord("created", durl, rurl)}};
  plugin->DesiredHandler("c1", "", doc.dump());

  auto w = writes("device/ntp");
  ASSERT_EQ(w.size(), 1u);
  auto body = nlohmann::json::parse(w[0].body);
  EXPECT_EQ(body["server"], "pool");
  EXPECT_EQ(body["interval"], 60);
  EXPECT_EQ(body["n"].get<std::uint64_t>(), 18446744073709551615ULL);
  auto uploaded = cloudFile("/files/reported");
  ASSERT_FALSE(uploaded.empty());
  auto up = nlohmann::json::parse(uploaded);
  EXPECT_EQ(up["ntp"]["server"], "pool");

  auto reports = hub.data();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["cfg"]["status"], "success");
  EXPECT_EQ(reports[0]["cfg"]["version"], "v1");
  EXPECT_FALSE(reports[0].contains("ntp"));
  // The download file is gone; the folder is private.
  EXPECT_TRUE(std::filesystem::is_empty(cloudFolder()));

  // A platform change marks the record "outOfSync" and reports it.
  plugin->client("c1")->reportedHandler(urlSetting().properties[0], "device/ntp");
  ASSERT_EQ(hub.reports().size(), 2u);
  EXPECT_EQ(hub.data()[1]["cfg"]["status"], "outOfSync");

  // The same "created" record again fetches, applies and uploads again.
  putCloudFile("/files/desired", R"({"ntp":{"server":"pool2"}})");
  plugin->DesiredHandler("c1", "", doc.dump());
  EXPECT_EQ(writes("device/ntp").size(), 2u);
  EXPECT_EQ(hub.data().back()["cfg"]["status"], "success");
}

TEST_F(Twin, UrlModeEmptyUrlInvalidAndFailedFetch) {
  auto& p = *Env::platform;
  p.put("app", appPath("device/ntp"), Json::parse(R"({"server":"old"})"));
  start({urlSetting()});
  std::string rurl = p.origin("cloud") + "/files/rep";
  // Empty desired URL: nothing written, current data uploaded.
  plugin->DesiredHandler("c1", "", Json{{"cfg", urlRecord("created", "", rurl)}}.dump());
  EXPECT_TRUE(writes("device/ntp").empty());
  ASSERT_FALSE(cloudFile("/files/rep").empty());
  EXPECT_EQ(hub.data().back()["cfg"]["status"], "success");
  // No reported URL: invalid, reported as "fail".
  plugin->DesiredHandler("c1", "", Json{{"cfg", urlRecord("sync", "", "")}}.dump());
  EXPECT_EQ(hub.data().back()["cfg"]["status"], "fail");
  // A fetch that fails: "fail", nothing written.
  plugin->DesiredHandler("c1", "", Json{{"cfg", urlRecord("created", p.origin("cloud") + "/files/none", rurl)}}.dump());
  EXPECT_EQ(hub.data().back()["cfg"]["status"], "fail");
  EXPECT_TRUE(writes("device/ntp").empty());
  // "sync" uploads the current data.
  putCloudFile("/files/rep", "");
  plugin->DesiredHandler("c1", "", Json{{"cfg", urlRecord("sync", "", rurl)}}.dump());
  EXPECT_EQ(hub.data().back()["cfg"]["status"], "success");
  EXPECT_EQ(nlohmann::json::parse(cloudFile("/files/rep"))["ntp"]["server"], "old");
}

// Records whose links are not https fail: a refused link reaches no peer
// (the plain listener behind the gopher and http links sees nothing), and
// the cloud is told "fail".
TEST_F(Twin, UrlModeLinksThatAreNotHttpsFail) {
  auto& p = *Env::platform;
  p.put("app", appPath("device/ntp"), Json::parse(R"({"server":"old"})"));
  putCloudFile("/files/desired", R"({"ntp":{"server":"new"}})");
  start({urlSetting()});
  const std::string https = p.origin("cloud") + "/files/desired", plainHttp = p.origin("core") + "/files/desired";
  struct Case {
    const char* status;
    std::string desired, reported;
  } cases[] = {
      {"created", "gopher" + p.origin("core").substr(4) + "/_PUT%20/x", p.origin("cloud") + "/files/rep"},
      {"created", "file://" + Env::root->dir().string() + "/kept", p.origin("cloud") + "/files/rep"},
      {"created", plainHttp, p.origin("cloud") + "/files/rep"},
      {"created", https, plainHttp},
      {"sync", "", "gopher" + p.origin("core").substr(4) + "/_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired + " " + c.reported);
    p.clearRequests();
    plugin->DesiredHandler("c1", "", Json{{"cfg", urlRecord(c.status, c.desired, c.reported)}}.dump());
    EXPECT_EQ(hub.data().back()["cfg"]["status"], "fail");
    EXPECT_TRUE(p.requests("core").empty());
    EXPECT_TRUE(cloudFile("/files/rep").empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(cloudFolder()));
}

TEST_F(Twin, TwinClearReportsNullsLaterInOrder) {
  start({});
  auto begin = std::chrono::steady_clock::now();
  auto r = plugin->DoTwinClearCommand("c1", "twin-clear", R"(["hostName","","ntp"])");
  EXPECT_EQ(r.code, 202);
  EXPECT_EQ(r.response, R"(["hostName","","ntp"])");
  EXPECT_TRUE(r.err);
  ASSERT_TRUE(Eventually([&] { return hub.reports().size() == 2; }));
  // Not before 2 s (scaled).
  EXPECT_GE(std::chrono::steady_clock::now() - begin, seam::scaled(std::chrono::seconds(2)));
  EXPECT_EQ(hub.reports()[0].second, R"({"hostName":null})");
  EXPECT_EQ(hub.reports()[1].second, R"({"ntp":null})");
  auto empty = plugin->DoTwinClearCommand("c1", "twin-clear", "");
  EXPECT_EQ(empty.code, 202);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub.reports().size(), 2u);
  EXPECT_TRUE(plugin->GetCommandHandler("twin-clear"));
  EXPECT_FALSE(plugin->GetCommandHandler("other"));
}

// Threads of the process (the twin-clear requests must not leave any behind).
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Twin, TwinClearRequestsLeaveNoThreadsAndRefuseDeepPayloads) {
  start({});
  // ThreadSanitizer's runtime starts a thread of its own with the process's
  // first one: let that happen before the count is taken.
  std::thread([] {}).join();
  auto before = threadCount();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(plugin->DoTwinClearCommand("c1", "twin-clear", R"(["n"])").code, 202);
  EXPECT_LE(threadCount(), before + 1);  // one thread waits for all of them
  ASSERT_TRUE(Eventually([&] { return hub.reports().size() == 500; }, 60s));
  EXPECT_LE(threadCount(), before + 1);

  auto deep = plugin->DoTwinClearCommand("c1", "twin-clear", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(deep.code, 400);
  EXPECT_FALSE(deep.err);
  // A desired document nested that deep is logged and skipped.
  auto skipped = plugin->desired("c1", "$completeDesired", std::string(100000, '{'));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), base::jsonTooDeepText());
}

TEST_F(Twin, ChangeEventsWaitForCompleteDesiredAndSkipRepeats) {
  seed();
  start({twinSetting(false, false)});
  auto cli = plugin->client("c1");
  auto table = twinSetting().properties[0];
  cli->reportedHandler(table, "device/wifis");
  EXPECT_TRUE(hub.reports().empty());  // waits for "$completeDesired"
  plugin->DesiredHandler("c1", "$completeDesired", "{}");
  ASSERT_EQ(hub.reports().size(), 1u);
  Env::platform->put("app", appPath("device/wifi"), Json::parse(R"({"ssid":"changed"})"));
  cli->reportedHandler(table, "device/wifis");
  cli->reportedHandler(table, "device/wifis");  // same values: skipped
  ASSERT_EQ(hub.reports().size(), 2u);
  EXPECT_EQ(hub.reports()[1].second, R"({"wifi":{"ssid":"changed"}})");
  cli->reportedHandler(table, "unknown");
  EXPECT_EQ(hub.reports().size(), 2u);
  // A refused report is sent again next time.
  Env::platform->put("app", appPath("device/wifi"), Json::parse(R"({"ssid":"third"})"));
  hub.refuse = true;
  cli->reportedHandler(table, "device/wifis");
  hub.refuse = false;
  cli->reportedHandler(table, "device/wifis");
  EXPECT_EQ(hub.reports().size(), 3u);
  // ReportAll sends even when nothing changed.
  ASSERT_TRUE(plugin->ReportAll("c1"));
  ASSERT_TRUE(plugin->ReportAll("c1"));
  EXPECT_EQ(hub.reports().size(), 5u);
  auto missing = plugin->ReportAll("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reported all failed, connectionID:nobody is not found");
}

TEST_F(Twin, ChangeStreamReportsStoreWritesAndReconnects) {
  seed();
  start({twinSetting(true, true)});
  auto& p = *Env::platform;
  auto streamRequests = [&] { return p.requests("core", "/api/v1/core-db").size(); };
  ASSERT_TRUE(Eventually([&] { return streamRequests() >= 1; }));
  // The event key of device/wifi is mapped to the table's key.
  p.put("core", "/api/v1/core-db/x", 0);  // unrelated change: ends a round
  ASSERT_TRUE(Eventually([&] { return streamRequests() >= 2; }));
  std::this_thread::sleep_for(30ms);
  auto mapped = httpc::request("PUT", p.origin("core") + "/api/v1/core-db/event-keys", {},
                               R"({"/api/v1/device/wifi":"device/wifis"})");
  ASSERT_TRUE(mapped && mapped->status == 200);
  // Keep writing until the stream round that sees it reports (rounds restart).
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    p.put("app", appPath("device/wifi"), Json{{"ssid", "s" + std::to_string(++n)}});
    std::this_thread::sleep_for(20ms);
    return !hub.reports().empty();
  }));
  EXPECT_EQ(hub.data()[0]["wifi"]["ssid"].get<std::string>().substr(0, 1), "s");
  // A refused stream: reconnected.
  p.script({{"service", "core"}, {"path", "/api/v1/core-db"}, {"status", 500}, {"times", 1}});
  auto before = streamRequests();
  ASSERT_TRUE(Eventually([&] { return streamRequests() >= before + 2; }));
  ASSERT_TRUE(plugin->Stop(base::Context()));
  auto after = streamRequests();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(streamRequests(), after);
}

}  // namespace
}  // namespace devicedb::testing
