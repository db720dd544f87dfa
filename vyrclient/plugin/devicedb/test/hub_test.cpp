// The plug-in inside a running hub: its routes on the hub's HTTP API, and the
// twin end to end with a cloud connection double on the real ExportEngine
// client.
#include <filesystem>
#include <fstream>

#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/devicedb/test/fixture.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

namespace devicedb::testing {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

struct Http {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string message() const { return json()["error"]["message"].get<std::string>(); }
};

Http call(const std::string& method, const std::string& path, std::optional<std::string> id,
          const std::string& body = {}) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = 20s;
  httpc::HeaderList h{{"Content-Type", "application/json"}};
  if (id) h.emplace_back("connectionid", *id);
  auto r = httpc::request(method, "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/devicedb" + path, h,
                          body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

class HubTwin : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::platform->reset();
    hub = remote::Manager();
    hub->AddPlugin("devicedb", devicedb::New);
    hub->Start(remote::ReadyFile());
  }
  void TearDown() override {
    if (conn) conn->Disconnect();
    conn.reset();
    hub->Stop();
    hub.reset();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  std::shared_ptr<Plugin> plugin() { return std::dynamic_pointer_cast<Plugin>(hub->GetPlugin("devicedb")); }
  void connect(const std::string& id) {
    conn = std::make_unique<ipc::Client>();
    ASSERT_TRUE(conn->Connect({{"type", "connection"}, {"connectionid", id}}, 50ms));
    // Registered, with its twin stream attached (a report sent before that is dropped).
    ASSERT_TRUE(Eventually([&] {
      auto entry = hub->GetClientPool().Get(id);
      return entry && entry->HasDesiredStream();
    }));
  }
  // The next reported state on the double's Desired stream, or null.
  nlohmann::json nextReported(std::chrono::milliseconds wait = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), wait);
    auto r = conn->RecvReported().Pop(ctx);
    cancel();
    if (!r) return nullptr;
    return nlohmann::json::parse(r->data(), nullptr, false);
  }
  std::unique_ptr<remote::Worker> hub;
  std::unique_ptr<ipc::Client> conn;
};

Setting wifiTwin(const std::string& id, bool enable) {
  Setting s;
  s.connectionID = id;
  s.enable = enable;
  s.properties = {PropertyTable{"device app", {prop("wifi", "device/wifi", "device/wifi"),
                                               prop("ntp", "device/ntp", "device/ntp")}}};
  s.selections = Selection{{"device app", {{"wifi", {plain("wifi", "wifi")}}, {"ntp", {plain("ntp", "ntp")}}}}};
  return s;
}

TEST_F(HubTwin, RoutesCheckIdsAndManageRecords) {
  for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>{"Vyr"},
                                         std::optional<std::string>{"vyr_1"}}) {
    auto r = call("GET", "", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message(), "invalid connectionID");
  }
  auto r = call("GET", "", "vyr-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "connectionID is not exist");
  for (const char* path : {"/source", "/properties"}) EXPECT_EQ(call("GET", path, "vyr-1").message(), "connectionID is not exist");
  EXPECT_EQ(call("PUT", "/test", "vyr-1").message(), "connectionID is not exist");

  r = call("PUT", "", "vyr-1", "{broken");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message().rfind("invalid payload, err:", 0), 0u) << r.body;
  Setting bodyBadID = wifiTwin("Bad_ID", false);
  EXPECT_EQ(call("PUT", "", "vyr-1", Json(bodyBadID).dump()).message(), "invalid connectionID");

  // Install: worker, file, answer.
  r = call("PUT", "", "vyr-1", Json(wifiTwin("vyr-1", true)).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["connectionID"], "vyr-1");
  std::string file = util::GetCloudSetting().ConfigFolderPath + "/twin/vyr-1.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(call("GET", "", "vyr-1").json()["data"], nlohmann::json::parse(r.body)["data"]);
  EXPECT_EQ(call("GET", "/source", "vyr-1").json()["data"][0]["name"], "device app");
  EXPECT_TRUE(call("GET", "/properties", "vyr-1").json()["data"]["device app"].contains("wifi"));

  // A selection of a property the record lacks: refused, nothing changes.
  r = call("PUT", "/properties", "vyr-1", R"({"network":{"hostName":[{"source":"","reportedPath":"h","desiredPath":"h"}]}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "invalid payload, err:invalid selection[network:hostName]");
  r = call("PUT", "/properties", "vyr-1", R"({"device app":{"ntp":[{"source":"","reportedPath":"n","desiredPath":"n"}]}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json()["data"]["device app"].contains("wifi"));
  EXPECT_FALSE(nlohmann::json::parse(std::ifstream(file))["selections"]["device app"].contains("wifi"));

  // Disabled: the record stays, the worker stops.
  auto off = wifiTwin("vyr-1", false);
  ASSERT_EQ(call("PUT", "", "vyr-1", Json(off).dump()).status, 200);
  EXPECT_EQ(call("GET", "", "vyr-1").json()["data"]["enable"], false);
  r = call("PUT", "/source", "vyr-1", R"([{"name":"t","properties":null}])");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["properties"][0]["name"], "t");

  r = call("PUT", "/reported", "vyr-2");
  EXPECT_EQ(r.message(), "reported failed, err:reported all failed, connectionID:vyr-2 is not found");
  EXPECT_EQ(call("PUT", "/reported", "vyr-1").json()["data"], "ok");
  // Reports for an id that is neither a record nor a connection are refused, not "sent".
  EXPECT_EQ(call("PUT", "/custom/reported", "vyr-2", "{}").message(), "connectionID is not exist");
  EXPECT_EQ(call("PUT", "/clear", "vyr-2", R"(["a"])").json()["data"], "ok");
  r = call("PUT", "/onchange?name=nothing&eventKey=x", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// PUT "/custom/reported" needs no twin record: a connection of the hub
// without one gets the text as its reported state. PUT "/source" with null
// (or no body) empties the record's property tables.
TEST_F(HubTwin, CustomReportWithoutRecordAndNullSource) {
  connect("vyr-9");
  ASSERT_TRUE(remote::testing::ReportStatus(*conn, 0));
  auto r = call("PUT", "/custom/reported", "vyr-9", R"({"general":{"hostName":"gw"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], "send success");
  EXPECT_EQ(nextReported(), nlohmann::json::parse(R"({"general":{"hostName":"gw"}})"));
  EXPECT_EQ(call("GET", "", "vyr-9").message(), "connectionID is not exist");  // still no record

  ASSERT_EQ(call("PUT", "", "vyr-1", Json(wifiTwin("vyr-1", true)).dump()).status, 200);
  for (const char* body : {"null", ""}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(call("PUT", "/source", "vyr-1", Json(wifiTwin("vyr-1", true).properties).dump()).status, 200);
    r = call("PUT", "/source", "vyr-1", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json()["data"]["properties"].is_null() || r.json()["data"]["properties"].empty()) << r.body;
    EXPECT_TRUE(call("GET", "/source", "vyr-1").json()["data"].is_null());
    auto file = nlohmann::json::parse(std::ifstream(util::GetCloudSetting().ConfigFolderPath + "/twin/vyr-1.json"));
    EXPECT_TRUE(file["properties"].is_null() || file["properties"].empty()) << file;
  }
}

// Hostile requests get a clear 400 and the hub keeps serving; none of them
// may replace another connection's record.
TEST_F(HubTwin, HostileRequestsAreRefusedAndTheHubKeepsServing) {
  ASSERT_EQ(call("PUT", "", "vyr-1", Json(wifiTwin("vyr-1", false)).dump()).status, 200);
  ASSERT_EQ(call("PUT", "", "vyr-2", Json(wifiTwin("vyr-2", false)).dump()).status, 200);
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string longID(40000, 'a');
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> id;
    std::string body;
  };
  const Case cases[] = {
      {"deep properties", "PUT", "/properties", "vyr-1", deep},
      {"deep record", "PUT", "", "vyr-1", deep},
      {"deep source", "PUT", "/source", "vyr-1", deep},
      {"deep clear", "PUT", "/clear", "vyr-1", deep},
      {"deep custom report", "PUT", "/custom/reported", "vyr-1", deep},
      {"long header id", "GET", "", longID, ""},
      {"long body id", "PUT", "", "vyr-1", Json(wifiTwin(longID, false)).dump()},
      {"body id of another connection", "PUT", "", "vyr-1", Json(wifiTwin("vyr-2", true)).dump()},
      {"source that is not a list of objects", "PUT", "/source", "vyr-1", "[1,2]"},
      {"source that is a number", "PUT", "/source", "vyr-1", "5"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.id, c.body);
    // A 40,000-character header is refused by the server's header limit (431).
    EXPECT_TRUE(r.status == 400 || r.status == 431) << c.name << ": " << r.status << " " << r.body.substr(0, 200);
    EXPECT_EQ(call("GET", "", "vyr-1").status, 200) << "after " << c.name;
  }
  // vyr-2's record is still its own.
  EXPECT_EQ(call("GET", "", "vyr-2").json()["data"]["enable"], false);
  EXPECT_EQ(call("GET", "", "vyr-1").json()["data"]["connectionID"], "vyr-1");
}

// A table whose platform path could leave the API prefix is refused where
// it is set, whole record or tables alone; the record stays as it was.
TEST_F(HubTwin, TablesWithPathsOutsideTheApiPrefixAreRefused) {
  ASSERT_EQ(call("PUT", "", "vyr-1", Json(wifiTwin("vyr-1", false)).dump()).status, 200);
  auto bad = wifiTwin("vyr-1", false);
  bad.properties[0].properties[0].source.path = "../../../../X?x=1#f";
  for (const auto& r : {call("PUT", "", "vyr-1", Json(bad).dump()), call("PUT", "/source", "vyr-1", Json(bad.properties).dump())}) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.message().find("invalid payload, err:property wifi of table device app, source: path "
                               "\"../../../../X?x=1#f\" holds a query or a fragment"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(call("GET", "/source", "vyr-1").json()["data"][0]["properties"][0]["source"]["path"], "device/wifi");
}

TEST_F(HubTwin, TestRouteAnswersPlainValues) {
  auto& p = *Env::platform;
  p.put("app", appPath("device/wifi"), Json::parse(R"({"ssid":"a"})"));
  p.put("app", appPath("device/ntp"), Json::parse(R"({"server":"s"})"));
  Setting s = wifiTwin("test", false);
  s.selections->at("device app").at("ntp")[0].urlModePath = "cfg";
  ASSERT_EQ(call("PUT", "", "test", Json(s).dump()).status, 200);
  auto r = call("PUT", "/test", "test");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"], nlohmann::json::parse(R"({"wifi":{"ssid":"a"},"ntp":{"server":"s"}})"));
}

TEST_F(HubTwin, EndToEndThroughTheHub) {
  auto& p = *Env::platform;
  p.put("app", appPath("device/wifi"), Json::parse(R"({"ssid":"edge","psk":"k1"})"));
  p.put("app", appPath("device/ntp"), Json::parse(R"({"server":"pool"})"));
  ASSERT_EQ(call("PUT", "", "conn", Json(wifiTwin("conn", true)).dump()).status, 200);
  connect("conn");
  ASSERT_TRUE(remote::testing::ReportStatus(*conn, 0));

  // The complete desired document: only the changed property is written.
  ASSERT_TRUE(conn->SendDesired("$completeDesired", R"({"wifi":{"ssid":"cloud"},"ntp":{"server":"pool"}})"));
  auto rep = nextReported();
  ASSERT_TRUE(rep.is_object()) << rep;
  EXPECT_EQ(rep["wifi"]["ssid"], "cloud");
  EXPECT_EQ(rep["ntp"]["server"], "pool");
  std::vector<std::string> written;
  for (auto& r : p.requests("app", "/api/v1/device/"))
    if (r.method == "PUT") written.push_back(r.path);
  EXPECT_EQ(written, std::vector<std::string>{"/api/v1/device/wifi"});
  EXPECT_EQ(p.get("app", "/api/v1/device/wifi")->at("psk"), "k1");

  // A change in the platform's store reaches the connection as reported state.
  int n = 0;
  nlohmann::json changed;
  ASSERT_TRUE(Eventually([&] {
    p.put("app", appPath("device/ntp"), Json{{"server", "s" + std::to_string(++n)}});
    changed = nextReported(50ms);
    return changed.is_object() && changed.contains("ntp");  // not a late report of the wifi write
  }));
  EXPECT_EQ(changed["ntp"]["server"].get<std::string>().substr(0, 1), "s");
  while (nextReported(200ms).is_object()) {
  }  // reports of earlier writes still on their way

  // The connection goes down: changes are not delivered.
  ASSERT_TRUE(remote::testing::ReportStatus(*conn, 1));
  for (int i = 0; i < 5; ++i) {
    p.put("app", appPath("device/ntp"), Json{{"server", "down" + std::to_string(i)}});
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(nextReported(300ms).is_null());

  // Up again: a new complete document brings the cloud side up to date.
  ASSERT_TRUE(remote::testing::ReportStatus(*conn, 0));
  ASSERT_TRUE(conn->SendDesired("$completeDesired", R"({"wifi":{"ssid":"cloud"}})"));
  nlohmann::json latest;
  ASSERT_TRUE(Eventually([&] {
    auto r = nextReported(100ms);
    if (r.is_object() && r.contains("wifi")) latest = r;
    return latest.is_object();
  }));
  EXPECT_EQ(latest["ntp"], p.get("app", "/api/v1/device/ntp").value());
}

}  // namespace
}  // namespace devicedb::testing
