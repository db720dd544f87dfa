// The service "vyr" in the running daemon: zne-sim (platform and the HTTPS
// cloud with a CA made by openssl) and vyrclientd as processes under a
// private root, a connection double "vyr-1" on the real IPC client sending
// the cloud commands, and the service's routes over the daemon's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <fstream>
#include <stop_token>
#include <tuple>

#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/test/bad_https.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace vyrtest;
using Json = nlohmann::json;

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The cloud's TLS material in /run/zne/sim/cloud and its CA as the
// relocated system trust bundle.
void makeCloudTLS(const seam::testing::TempRoot& root) {
  std::string d = root.at("/run/zne/sim/cloud");
  fs::create_directories(d);
  std::string q = " >/dev/null 2>&1";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=sim-ca -keyout " + d +
      "/ca.key -out " + d + "/ca.crt" + q);
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
      "/server.key -out " + d + "/server.csr" + q);
  std::ofstream(d + "/ext") << "subjectAltName=IP:127.0.0.1\n";
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
      d + "/ext -out " + d + "/server.crt" + q);
  std::string certs = root.at("/etc/ssl/certs");
  fs::create_directories(certs);
  fs::copy_file(d + "/ca.crt", certs + "/ca-certificates.crt", fs::copy_options::overwrite_existing);
}

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

Reply call(const std::string& method, const std::string& path, const std::string& body = "",
           httpc::HeaderList headers = {{"Content-Type", "application/json"}}) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = std::chrono::seconds(30);
  auto r = httpc::request(method, "http://unix" + path, headers, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

// One root, stand-in and daemon for the suite (the settings record is built
// once per process). The daemon's waits are a twentieth of their length, not
// a hundredth: under sanitizers on a loaded machine its calls to the stand-in
// take more than the 100 ms a hundredth leaves of a 10 s deadline.
//
// Under ThreadSanitizer a tenth: the stand-in takes seconds to start a
// 64 MiB answer there, more than a twentieth leaves of the first answer's 60 s.
#if defined(__SANITIZE_THREAD__)
constexpr double kDaemonScale = 0.1;
#else
constexpr double kDaemonScale = 0.05;
#endif

class VyrDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new seam::testing::TempRoot(kDaemonScale);
    makeCloudTLS(*root);
    // The platform's audit profiles (the service audits its changes).
    sim::testing::installAuditProfiles();
    platform = new sim::testing::Platform();
    // The cloud's own hosts go to the stand-in: no test calls them.
    std::string origins = platform->origins();
    for (const char* host : {"https://api.vyr.brenvo.com", "https://qov.vyr.brenvo.com", "https://api.stage.vyr.brenvo.com",
                             "https://qov.stage.vyr.brenvo.com", "https://api.dev.vyr.brenvo.com", "https://qov.dev.vyr.brenvo.com"})
      origins += std::string(",") + host + "=" + platform->origin("cloud");
    setenv("VYR_ORIGINS", origins.c_str(), 1);
    // The busy hold of the reconfiguring routes at its production length,
    // so a second request right after the first is surely inside it.
    setenv("VYR_TIMINGS", "vyr.busyHold=3000", 1);
    // Working files of an earlier run that ended inside a transfer.
    fs::create_directories(root->at("/tmp/.cloud"));
    fs::permissions(root->at("/tmp/.cloud"), fs::perms::owner_all);
    for (const char* f : {"vyr.export.1", "vyr.import.1.tar.gz"}) std::ofstream(root->at("/tmp/.cloud") + "/" + f) << "left";
    daemon = new Proc(*root, std::vector<std::string>{"daemon"});
    unsetenv("VYR_TIMINGS");
    ASSERT_TRUE(daemon->waitForOutput("all started")) << daemon->out() << daemon->err();
    // The suite's own deadlines (its commands to the daemon) are twice as
    // long as the daemon's: a command calls the stand-in a few times.
    seam::testing::SetEnv("VYR_TIME_SCALE", std::to_string(2 * kDaemonScale).c_str(), 1);
    conn = new remote::testing::ConnectionDouble("vyr-1");
    ASSERT_TRUE(conn->Connect());
    // The service's twin record (its start-up job writes it once enrolled).
    auto twin = call("PUT", util::GetCloudSetting().PluginAPIPrefix + "/devicedb",
                     R"({"connectionID":"vyr-1","enable":false})",
                     {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
    ASSERT_EQ(twin.status, 200) << twin.body;
  }
  static void TearDownTestSuite() {
    delete conn;
    if (daemon) {
      daemon->signal(SIGTERM);
      EXPECT_EQ(daemon->wait(), 0) << daemon->err();
    }
    delete daemon;
    delete platform;
    delete root;
  }
  void SetUp() override {
    ASSERT_TRUE(conn && daemon && daemon->running());
    cloud = platform->origin("cloud");
    platform->clearScripts();
    platform->clearRequests();
  }
  std::pair<long long, std::string> command(const std::string& name, const Json& payload) {
    auto r = conn->client().DirectCmd(name, payload.dump());
    EXPECT_TRUE(r) << name;
    return r ? std::make_pair(static_cast<long long>(r->statecode()), r->payload()) : std::make_pair(0LL, std::string());
  }
  std::vector<std::string> cloudFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(seam::path("/tmp/.cloud"), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The command's route, as the hub's command dispatch calls it, under the
  // suite's 30 s limit (the dispatch's own deadline is shorter).
  std::pair<long long, std::string> route(const std::string& name, const Json& payload) {
    auto r = call("PUT", util::GetCloudSetting().RemoteAPIPrefix + "/commands/" + name, payload.dump());
    return {r.status, r.body};
  }
  // The export and import working files in the cloud folder.
  std::vector<std::string> workingFiles() {
    std::vector<std::string> out;
    for (auto& f : cloudFiles())
      if (f.starts_with("vyr.export.") || f.starts_with("vyr.import.")) out.push_back(f);
    return out;
  }

  static inline seam::testing::TempRoot* root = nullptr;
  static inline sim::testing::Platform* platform = nullptr;
  static inline Proc* daemon = nullptr;
  static inline remote::testing::ConnectionDouble* conn = nullptr;
  std::string cloud;
};

TEST_F(VyrDaemon, ExportAndImportThroughCloudCommands) {
  const std::string archive = "zne-sim archive \x01\x02 bytes\n";
  platform->put("app", "/api/v1/system/configuration", Json{{"bytes", archive}});
  auto twin = call("PUT", util::GetCloudSetting().PluginAPIPrefix + "/devicedb/test", "",
                   {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
  ASSERT_EQ(twin.status, 200) << twin.body;

  auto r = command("vyr-export", {{"tarUrl", cloud + "/files/conf.tar.gz"}, {"jsonUrl", cloud + "/files/twin.json"}});
  ASSERT_EQ(r.first, 200) << r.second;
  EXPECT_NE(r.second.find("upload configuration success"), std::string::npos) << r.second;
  auto json = platform->requests("cloud", "/files/twin.json");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(Json::parse(json[0].body), twin.json()["data"]) << json[0].body;
  EXPECT_EQ(json[0].header("content-type"), "application/json");
  auto tar = platform->requests("cloud", "/files/conf.tar.gz");
  ASSERT_EQ(tar.size(), 1u);
  EXPECT_EQ(tar[0].body, archive);
  EXPECT_EQ(tar[0].header("content-type"), "application/x-compressed-tar");
  EXPECT_EQ(platform->requests("app", "/api/v1/system/configuration")[0].header("authorization"),
            "Bearer " + platform->token());

  // Import: the downloaded archive reaches the platform as the part "file";
  // the working file does not stay.
  const std::string incoming = "incoming archive\n";
  platform->put("cloud", "/files/in.tar.gz", Json{{"bytes", incoming}});
  r = command("vyr-import", {{"downloadUrl", cloud + "/files/in.tar.gz"}});
  ASSERT_EQ(r.first, 200) << r.second;
  EXPECT_NE(r.second.find("import configuration success"), std::string::npos) << r.second;
  auto applied = platform->get("app", "/api/v1/system/configuration");
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["bytes"], incoming);
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
}

TEST_F(VyrDaemon, ExportAndImportFailures) {
  // The twin upload refused: no archive is fetched.
  platform->script(Json{{"service", "cloud"}, {"method", "PUT"}, {"path", "/files/twin.json"}, {"status", 403}, {"times", 1}});
  platform->clearRequests();
  auto r = command("vyr-export", {{"tarUrl", cloud + "/files/c.tgz"}, {"jsonUrl", cloud + "/files/twin.json"}});
  EXPECT_EQ(r.first, 400);
  EXPECT_NE(r.second.find("export json file to server failed, path: " + cloud + "/files/twin.json"), std::string::npos)
      << r.second;
  EXPECT_TRUE(platform->requests("app", "/api/v1/system/configuration").empty());

  // Four refused tokens: four renewals, then the 401 error.
  platform->script(Json{{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/system/configuration"}, {"status", 401}, {"times", 4}});
  platform->clearRequests();
  r = command("vyr-export", {{"tarUrl", cloud + "/files/c.tgz"}, {"jsonUrl", cloud + "/files/twin.json"}});
  EXPECT_EQ(r.first, 400);
  EXPECT_NE(r.second.find("get system conf failed, err:code:401"), std::string::npos) << r.second;
  EXPECT_EQ(platform->requests("app", "/api/v1/system/configuration").size(), 4u);
  EXPECT_EQ(platform->requests("auth").size(), 4u);
  EXPECT_TRUE(platform->requests("cloud", "/files/c.tgz").empty());

  struct Case {
    const char* name;
    Json payload;
    const char* text;
  } cases[] = {
      {"vyr-export", {{"tarUrl", cloud + "/files/c.tgz"}, {"jsonUrl", "http://127.0.0.1:1/twin.json"}},
       "export json file to server failed, path: http://127.0.0.1:1/twin.json, err:only https URLs are accepted"},
      {"vyr-export", {{"tarUrl", "file:///etc/passwd"}, {"jsonUrl", cloud + "/files/twin.json"}},
       "upload system conf failed, err:only https URLs are accepted"},
      {"vyr-import", {{"downloadUrl", "file:///etc/passwd"}},
       "import file download failed, path: file:///etc/passwd, err:only https URLs are accepted"},
      {"vyr-import", {{"downloadUrl", cloud + "/files/none.tgz"}}, "import file download failed, path: "},
      {"vyr-import", "not an object", "invalid request body, err:"},
  };
  for (const auto& c : cases) {
    r = command(c.name, c.payload);
    EXPECT_EQ(r.first, 400) << c.text;
    EXPECT_NE(r.second.find(c.text), std::string::npos) << r.second;
  }
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
}

// A misbehaving HTTPS peer with the cloud stand-in's certificate.
util::testing::BadHttps badPeer(const seam::testing::TempRoot& root, util::testing::BadHttps::Mode mode) {
  std::string d = root.at("/run/zne/sim/cloud");
  return util::testing::BadHttps(d + "/server.crt", d + "/server.key", mode);
}

TEST_F(VyrDaemon, ImportFromASilentOrDrippingServerEndsWithAnError) {
  for (bool drip : {false, true}) {
    auto peer = badPeer(*root, drip ? util::testing::BadHttps::Mode::Drip : util::testing::BadHttps::Mode::Silent);
    auto start = std::chrono::steady_clock::now();
    // The command's route, as the hub's command dispatch calls it (the
    // dispatch's own deadline is shorter than a scaled period).
    auto got = call("PUT", util::GetCloudSetting().RemoteAPIPrefix + "/commands/vyr-import",
                    Json{{"downloadUrl", peer.url()}}.dump());
    std::pair<int, std::string> r{got.status, got.body};
    EXPECT_EQ(r.first, 400) << r.second;
    EXPECT_NE(r.second.find("import file download failed, path: " + peer.url()), std::string::npos) << r.second;
    EXPECT_NE(r.second.find(drip ? "less than 1024 B/s" : "no answer from the server"), std::string::npos) << r.second;
    // A period is 3 s at the daemon's time scale; without the bounds the
    // command never ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  // The daemon still serves.
  EXPECT_EQ(call("GET", util::GetCloudSetting().RemoteAPIPrefix + "/services").status, 200);
}

// Every way out of an export or import removes its working file (those an
// earlier run left are gone since the start), and an archive past the cap
// (64 MiB) ends the transfer at the cap.
TEST_F(VyrDaemon, ExportAndImportLeaveNoWorkingFilesAndStopAtTheCap) {
  using Mode = util::testing::BadHttps::Mode;
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  const std::string twinUrl = cloud + "/files/twin.json";
  struct Case {
    const char* what;
    std::function<std::pair<long long, std::string>()> run;
    const char* text;
  } cases[] = {
      {"export success", [&] {
         platform->put("app", "/api/v1/system/configuration", Json{{"bytes", "archive"}});
         return route("vyr-export", {{"tarUrl", cloud + "/files/c.tgz"}, {"jsonUrl", twinUrl}});
       }, "upload configuration success"},
      {"export of an archive past the cap", [&] {
         platform->script(Json{{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/system/configuration"},
                               {"status", 200}, {"body", std::string(64 << 10, 'a')}, {"repeat", 1040}, {"times", 1}});
         return route("vyr-export", {{"tarUrl", cloud + "/files/c.tgz"}, {"jsonUrl", twinUrl}});
       }, "get system conf failed, err:file larger than 67108864 bytes"},
      {"export whose upload breaks off", [&] {
         platform->put("app", "/api/v1/system/configuration", Json{{"bytes", std::string(256 << 10, 'b')}});
         auto peer = badPeer(*root, Mode::Hangup);
         return route("vyr-export", {{"tarUrl", peer.url()}, {"jsonUrl", twinUrl}});
       }, "upload system conf failed, err:"},
      {"import of an endless answer", [&] {
         auto peer = badPeer(*root, Mode::Endless);
         auto r = route("vyr-import", {{"downloadUrl", peer.url()}});
         // Stopped at the cap: what the peer could send is the cap and the
         // sockets' buffers.
         EXPECT_LT(peer.sent(), std::uint64_t{96} << 20);
         return r;
       }, "err:file larger than 67108864 bytes"},
      {"import that breaks off", [&] { return route("vyr-import", {{"downloadUrl", badPeer(*root, Mode::Midway).url()}}); },
       "import file download failed, path: https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    EXPECT_NE(r.second.find(c.text), std::string::npos) << r.second;
    EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  }
}

// One export or import at a time: while an import waits for a silent peer,
// both commands are answered "busy"; afterwards they run again.
TEST_F(VyrDaemon, OneExportOrImportAtATime) {
  auto peer = badPeer(*root, util::testing::BadHttps::Mode::Silent);
  std::jthread first([&] { (void)route("vyr-import", {{"downloadUrl", peer.url()}}); });
  ASSERT_TRUE(remote::testing::Eventually([&] { return peer.accepted() >= 1; }, std::chrono::seconds(30)));
  for (const char* name : {"vyr-import", "vyr-export"}) {
    auto r = command(name, {{"downloadUrl", cloud + "/files/in.tar.gz"}, {"tarUrl", cloud + "/files/c.tgz"},
                            {"jsonUrl", cloud + "/files/twin.json"}});
    EXPECT_EQ(r.first, 400) << name;
    EXPECT_NE(r.second.find("busy"), std::string::npos) << r.second;
  }
  first.join();
  platform->put("cloud", "/files/in.tar.gz", Json{{"bytes", "incoming"}});
  auto r = command("vyr-import", {{"downloadUrl", cloud + "/files/in.tar.gz"}});
  EXPECT_EQ(r.first, 200) << r.second;
}

// The twin record of "vyr-1" with one table "vyr" whose property
// "updateStatus" follows the change notice of the update tasks.
Reply putUpdateTwin(bool enable) {
  Json twin = Json::parse(R"({
    "connectionID": "vyr-1", "SkipFirstComplete": true,
    "properties": [{"name": "vyr", "properties": [{"name": "updateStatus", "eventKey": "vyr/updateStatus",
                                                   "source": {"path": "system/update", "method": "GET"}}]}],
    "selections": {"vyr": {"updateStatus": [{"source": "", "reportedPath": "updateStatus", "desiredPath": "updateStatus"}]}}
  })");
  twin["enable"] = enable;
  return call("PUT", util::GetCloudSetting().PluginAPIPrefix + "/devicedb", twin.dump(),
              {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
}

TEST_F(VyrDaemon, UpdateCommands) {
  // The twin plug-in follows the update state: each change notice makes it
  // report the state to the connection.
  auto twin = putUpdateTwin(true);
  ASSERT_EQ(twin.status, 200) << twin.body;
  ASSERT_TRUE(remote::testing::ReportStatus(conn->client(), 0));
  while (conn->NextReported(std::chrono::milliseconds(300))) {
  }
  struct RestoreTwin {
    ~RestoreTwin() { putUpdateTwin(false); }
  } restore;

  auto r = command("checkUpdate", {{"patches", true}});
  ASSERT_EQ(r, std::make_pair(200LL, std::string("accepted")));
  // The scan reached the platform (the twin's own reads of the state carry no query).
  ASSERT_TRUE(remote::testing::Eventually(
      [&] {
        for (const auto& q : platform->requests("app", "/api/v1/system/update"))
          if (q.query == "scan=true") return true;
        return false;
      },
      std::chrono::seconds(30)));
  // The scan ends: the status read is idle again.
  ASSERT_TRUE(remote::testing::Eventually(
      [&] { return call("GET", "/api/v1/vyr/update").json()["data"]["status"] == "idle"; }, std::chrono::seconds(30)));
  std::optional<ipc::ReportedReply> reported;
  ASSERT_TRUE(remote::testing::Eventually(
      [&] {
        reported = conn->NextReported(std::chrono::milliseconds(200));
        return reported && Json::parse(reported->data(), nullptr, false).contains("updateStatus");
      },
      std::chrono::seconds(30)))
      << daemon->out();

  platform->put("app", "/api/v1/system/update", Json{{"product", {{"name", "fw"}, {"newVersion", ""}}}});
  r = command("triggerUpdate", {{"requestBody", {{{"name", "a"}, {"newVersion", "1.2"}}, {{"name", "b"}, {"newVersion", ""}}}}});
  ASSERT_EQ(r, std::make_pair(200LL, std::string("accepted")));
  ASSERT_TRUE(remote::testing::Eventually([&] { return !platform->requests("app", "/api/v1/system/upgrade").empty(); },
                                          std::chrono::seconds(30)));
  EXPECT_EQ(Json::parse(platform->requests("app", "/api/v1/system/upgrade")[0].body),
            Json::parse(R"({"pkgs":[{"name":"a","version":"1.2"},{"name":"b"}],"mode":"apt","allowReboot":true})"));
  // A successful upgrade leaves the service busy.
  r = command("triggerUpdate", {{"requestBody", Json::array()}});
  EXPECT_EQ(r.first, 400);
  EXPECT_NE(r.second.find("code:400, msg:"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("service is busy, please try again later."), std::string::npos) << r.second;
  EXPECT_EQ(call("GET", "/api/v1/vyr/update").json(),
            Json::parse(R"({"data":{"checktime":"","firmware":{},"history":[],"patchs":[],"status":"busy"}})"));
}

TEST_F(VyrDaemon, MessageDashboardAndFacts) {
  const auto& s = util::GetCloudSetting();
  auto put = call("PUT", s.PluginAPIPrefix + "/messages",
                  R"([{"outputTopic":"plant/1/x","enable":true,"samplingMode":"allValues","tags":{"p":{"s":["t"]}},
                      "sendOutThreshold":{"mode":"immediately"}}])",
                  {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto list = call("GET", "/api/v1/vyr/messages");
  ASSERT_EQ(list.status, 200) << list.body;
  auto groups = list.json()["data"];
  ASSERT_EQ(groups.size(), 1u) << list.body;
  std::string id = groups[0]["id"].dump();
  auto direct = call("GET", s.PluginAPIPrefix + "/messages/" + id, "",
                     {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
  auto viaService = call("GET", "/api/v1/vyr/messages/" + id);
  EXPECT_EQ(viaService.status, direct.status);
  EXPECT_EQ(viaService.body, direct.body);
  // The service's view is vyr-1's whatever connection id the client names:
  // another connection's groups are neither read nor written through it.
  const httpc::HeaderList other{{"Content-Type", "application/json"}, {"connectionid", "other-1"}};
  auto asOther = call("GET", "/api/v1/vyr/messages", "", other);
  EXPECT_EQ(asOther.body, list.body);
  auto added = call("POST", "/api/v1/vyr/messages",
                    R"({"outputTopic":"plant/1/y","enable":false,"samplingMode":"allValues","tags":{"p":{"s":["t"]}},
                        "sendOutThreshold":{"mode":"immediately"}})", other);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(call("GET", s.PluginAPIPrefix + "/messages", "", other).json()["data"].size(), 0u);
  ASSERT_EQ(call("GET", "/api/v1/vyr/messages").json()["data"].size(), 2u);
  ASSERT_EQ(call("DELETE", "/api/v1/vyr/messages/" + call("GET", "/api/v1/vyr/messages").json()["data"][1]["id"].dump(),
                 "", other).status, 200);
  ASSERT_EQ(call("GET", "/api/v1/vyr/messages").json()["data"].size(), 1u);

  // An empty dashboard list leaves one disabled dashboard beside the group.
  auto dash = call("PUT", "/api/v1/vyr/dashboard", "[]");
  ASSERT_EQ(dash.status, 200) << dash.body;
  auto now = call("GET", "/api/v1/vyr/dashboard").json()["data"];
  ASSERT_EQ(now.size(), 1u) << now;
  EXPECT_EQ(now[0]["enable"], false);
  EXPECT_EQ(now[0]["outputTopic"], "vyr//dashboard");  // no device id before enrolment
  EXPECT_EQ(call("GET", "/api/v1/vyr/messages").json()["data"].size(), 2u);
  auto bad = call("PUT", "/api/v1/vyr/dashboard", R"([{"outputTopic":"a/b"}])");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"]["message"], "messages topic is invalid");

  // The platform down: only the daemon's own entry.
  platform->script(Json::array({{{"service", "app"}, {"path", "/api/v1/system/modules*"}, {"status", 500}},
                                {{"service", "core"}, {"path", "/api/v1/system/modules*"}, {"status", 500}}}));
  EXPECT_EQ(call("GET", "/api/v1/vyr/apps").json(),
            Json::parse(R"({"data":{"vyrclient":{"enable":true,"name":"vyrclient","displayName":"VYR Client Application","version":"3.1.0","status":"good"}}})"));
  platform->clearScripts();
  auto general = call("GET", "/api/v1/vyr/general");
  ASSERT_EQ(general.status, 200) << general.body;
  EXPECT_EQ(general.json()["data"]["zentrelVersion"], "3.0.0");
  EXPECT_EQ(call("GET", "/api/v1/vyr/edition").json(), Json::parse(R"({"data":{"edition":"1.2"}})"));
  auto act = call("PUT", "/api/v1/vyr?action=reboot");
  EXPECT_EQ(act.status, 400);
  EXPECT_EQ(act.json()["error"]["message"], "action is not support");
}

}  // namespace

namespace {

// An enrolment pair by hand as a form: both files land in the secret store,
// the record is saved with their ids, the connection is started again with
// the pair and the change is audited.
TEST_F(VyrDaemon, FormPairIsImportedSavedRestartedAndAudited) {
  const std::string d = root->at("/work-pair");
  fs::create_directories(d);
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=gw-pair -keyout " + d +
      "/k.pem -out " + d + "/c.pem >/dev/null 2>&1");
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = std::chrono::seconds(30);
  o.form = {httpc::FormPart::fileFromBytes("caCertFile", "c.pem", slurp(d + "/c.pem")),
            httpc::FormPart::fileFromBytes("caPkFile", "k.pem", slurp(d + "/k.pem")),
            httpc::FormPart::field("enable", "true"), httpc::FormPart::field("retryDelaySec", "30")};
  auto post = httpc::request("POST", "http://unix/api/v1/vyr", {}, {}, o);
  ASSERT_TRUE(post);
  ASSERT_EQ(post->status, 200) << post->body;
  auto data = Json::parse(post->body)["data"];
  EXPECT_EQ(data["certificates"]["caCertFile"], "enroll.crt");
  EXPECT_EQ(data["certificates"]["caPkFile"], "enroll.key");
  EXPECT_FALSE(data["certificates"]["caCertID"].get<std::string>().empty()) << post->body;
  EXPECT_FALSE(data["certificates"]["caPkID"].get<std::string>().empty()) << post->body;
  EXPECT_EQ(data["connection"]["enable"], true);
  EXPECT_EQ(data["connection"]["retryDelaySec"], 30);
  // Saved: the record read back says the same.
  auto rec = call("GET", "/api/v1/vyr").json()["data"];
  EXPECT_EQ(rec["certificates"]["caCertID"], data["certificates"]["caCertID"]);
  EXPECT_EQ(rec["connection"]["enable"], true);
  // Started again: the supervision makes its first attempt with the pair.
  EXPECT_TRUE(remote::testing::Eventually(
      [&] {
        auto s = call("GET", "/api/v1/vyr").json()["data"]["connectionStatus"]["status"];
        return s == "connecting" || s == "connectFailure";
      },
      std::chrono::seconds(30)));
  bool cu01 = false;
  for (const auto& a : platform->requests("audit", "/audits")) cu01 = cu01 || a.body.find("CU01") != std::string::npos;
  EXPECT_TRUE(cu01);
}

TEST_F(VyrDaemon, SettingsRoutes) {
  // A form with only the key and a retry delay that is no number.
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = std::chrono::seconds(30);
  o.form = {httpc::FormPart::fileFromBytes("caPkFile", "k.pem", "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n"),
            httpc::FormPart::field("enable", "false"), httpc::FormPart::field("retryDelaySec", "ten")};
  auto post = httpc::request("POST", "http://unix/api/v1/vyr", {}, {}, o);
  ASSERT_TRUE(post);
  if (post->status == 200) {
    auto d = Json::parse(post->body)["data"];
    EXPECT_EQ(d["connection"]["retryDelaySec"], 0) << post->body;
    EXPECT_EQ(d["certificates"]["caPkFile"], "enroll.key") << post->body;
    EXPECT_EQ(d["certificates"]["caCertFile"], "") << post->body;
  } else {
    // The secret store refuses a key without a certificate: its error text.
    EXPECT_EQ(post->status, 400) << post->body;
  }

  const auto firstSent = std::chrono::steady_clock::now();
  auto patch = call("PATCH", "/api/v1/vyr", R"({"connection":{"enable":false,"retryDelaySec":7,"qovTarget":"stage"}})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.json()["data"]["connection"], Json::parse(R"({"enable":false,"retryDelaySec":7,"qovTarget":"stage"})"));
  // A second PATCH right after it is refused as busy; one is accepted again
  // only once the hold after the first one's end has passed.
  const std::string second = R"({"connection":{"retryDelaySec":8}})";
  auto busy = call("PATCH", "/api/v1/vyr", second);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.json()["error"]["message"], "service is busy, please try again later.") << busy.body;
  ASSERT_TRUE(remote::testing::Eventually([&] { return (patch = call("PATCH", "/api/v1/vyr", second)).status == 200; },
                                          std::chrono::seconds(30)))
      << patch.body;
  EXPECT_GE(std::chrono::steady_clock::now() - firstSent, std::chrono::seconds(3));
  EXPECT_EQ(patch.json()["data"]["connection"]["retryDelaySec"], 8);
  EXPECT_EQ(call("GET", "/api/v1/vyr/_/device").json(), Json::parse(R"({"data":""})"));

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* message;
  } cases[] = {
      {"PUT", "/api/v1/vyr/control", R"({"status":"restart"})", "request:restart is not support"},
      {"PUT", "/api/v1/vyr?action=reboot", "", "action is not support"},
      {"PUT", "/api/v1/vyr/update", "", "service is busy, please try again later."},
  };
  // Keep the service busy with an upgrade first (it stays busy once accepted).
  ASSERT_TRUE(remote::testing::Eventually([&] { return call("PUT", "/api/v1/vyr/update", "{}").status == 202 ||
                                                         call("GET", "/api/v1/vyr/update").json()["data"]["status"] == "busy"; },
                                          std::chrono::seconds(30)));
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json()["error"]["message"], c.message) << r.body;
  }
}

}  // namespace
