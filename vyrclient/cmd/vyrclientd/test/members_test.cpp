// The daemon's members inside the hub: the direct-command table rows, their
// audit events and the fallback route, through a connection's DirectCmd.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/badpeer/badpeer.hpp"
#include "sim/platform/testing.hpp"
#include "vyrclient/cmd/vyrclientd/members.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "members-test", 1);
    setenv("SECRET_ACCESS_KEY", "test-token", 1);
    platform.setToken("vyrclient", "test-token");
    sim::testing::installAuditProfiles();
    root.mkdirs("/tmp/x");
    (void)util::GetCloudSetting();
    beforeStart();
    hub = remote::Manager();
    vyrclientd::AddMembers(*hub);
    hub->Start(remote::ReadyFile());
    const auto& s = util::GetCloudSetting();
    client = std::make_unique<ipc::Client>(ipc::ClientOptions{s.RemoteCtrlUnixSock, s.UnixSock, s.RemoteAPIPrefix});
    ASSERT_TRUE(client->Connect({{"type", "connection"}, {"connectionid", "aws-1"}}, std::chrono::seconds(3)));
  }
  void TearDown() override {
    client->Disconnect();
    hub->Stop();
  }
  virtual void beforeStart() {}
  ipc::CmdReply cmd(const std::string& name, const std::string& payload = "{}") {
    auto r = client->DirectCmd(name, payload);
    EXPECT_TRUE(r) << name;
    return r ? *r : ipc::CmdReply{};
  }
  std::vector<std::string> audited() {
    std::vector<std::string> out;
    for (const auto& r : platform.requests("audit", "/audits")) {
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["auditId"], "CM01");
      out.push_back(nlohmann::json::parse(j["detail"].get<std::string>())["commandName"]);
    }
    return out;
  }

  seam::testing::TempRoot root{0.01};
  sim::testing::Platform platform;
  std::unique_ptr<remote::Worker> hub;
  std::unique_ptr<ipc::Client> client;
};

TEST_F(Members, PluginsUnderTheirNames) {
  EXPECT_TRUE(hub->GetPlugin("store"));
  EXPECT_TRUE(hub->GetPlugin("appman"));
  EXPECT_TRUE(hub->GetPlugin("apiV1"));
  EXPECT_TRUE(hub->GetPlugin("devicedb"));
  EXPECT_TRUE(hub->GetPlugin("message uploader"));
  std::vector<std::string> rows;
  for (const auto& e : hub->getCmds()) rows.push_back(e.command);
  EXPECT_EQ(rows, (std::vector<std::string>{"twin-clear", "message-policy-get", "message-policy-put",
                                            "zentrel-software-upgrade-check", "zentrel-software-upgrade",
                                            "zentrel-api-v1", "system-reboot", "checkUpdate", "triggerUpdate",
                                            "deregister-connection"}));
}

TEST_F(Members, CommandRowsAnswerAndAuditedOnesArePosted) {
  auto r = cmd("system-reboot");
  EXPECT_EQ(r.statecode(), 200);
  EXPECT_EQ(r.payload(), "rebooting");

  r = cmd("zentrel-api-v1", R"({"path":"/auth/x","method":"GET"})");
  EXPECT_EQ(r.statecode(), 400);
  EXPECT_EQ(r.payload(), "request is not allowed");

  r = cmd("zentrel-software-upgrade-check");
  EXPECT_EQ(r.statecode(), 200);
  EXPECT_EQ(r.payload(), R"({"data":{"updates":[]}})");

  r = cmd("zentrel-software-upgrade", R"({"downloadURL":""})");
  EXPECT_EQ(r.statecode(), 400);
  EXPECT_EQ(r.payload(), "empty downloadURL");

  // The twin's own row answers; it is not audited.
  EXPECT_NE(cmd("twin-clear").payload(), "unknown command input");

  // Not audited, or not in the table.
  EXPECT_EQ(cmd("System-Reboot").statecode(), 400);
  EXPECT_EQ(cmd("System-Reboot").payload(), "unknown command input");

  EXPECT_EQ(audited(), (std::vector<std::string>{"system-reboot", "zentrel-api-v1", "zentrel-software-upgrade-check",
                                                 "zentrel-software-upgrade"}));
}

TEST_F(Members, FallbackRouteAndTheHubsOwnRow) {
  // The settings' command names reach the service's own routes.
  auto r = cmd("vyr-export", R"({"all":true})");
  EXPECT_EQ(r.statecode(), 400);
  EXPECT_NE(r.payload().find("generate json conf failed"), std::string::npos) << r.payload();
  r = cmd("vyr-import");  // an empty URL is refused
  EXPECT_EQ(r.statecode(), 400);
  EXPECT_NE(r.payload().find("import file download failed"), std::string::npos) << r.payload();
  r = cmd("deregister-connection", "aws-1");
  EXPECT_EQ(r.statecode(), 200);
  EXPECT_EQ(r.payload(), "deregister connection id:aws-1 ok");
  EXPECT_TRUE(audited().empty());
}

// A daemon killed during saves left temporary files in every folder it
// saves into: the next start removes them and nothing else.
// Platform bytes reach a command's reply as UTF-8 (the reply's text is a
// proto3 string, which a client may refuse to decode otherwise), and a
// platform answer too large for one reply is answered as an error.
TEST_F(Members, RepliesCarryPlatformBytesAsUtf8WithinTheReplyLimit) {
  using Peer = sim::testing::BadPeer;
  Peer peer;
  peer.on("/api/v1/latin1", {.kind = Peer::Kind::Answer, .status = 200, .body = "caf\xe9 \xff\xfe ok \xe2\x82"});
  peer.on("/api/v1/utf8", {.kind = Peer::Kind::Answer, .status = 200, .body = "caf\xc3\xa9 \xe2\x82\xac"});
  peer.on("/api/v1/big", {.kind = Peer::Kind::Answer, .status = 200, .body = std::string(4 << 20, 'x')});
  const auto routed = peer.route("http://127.0.0.1:59000");
  // A command's deadline a tenth of its minute: the 4 MiB answer is read,
  // checked byte by byte and refused, which under sanitizers on a loaded
  // machine takes longer than the suite's hundredth.
  seam::testing::SetEnv("VYR_TIME_SCALE", "0.1");

  auto r = cmd("zentrel-api-v1", R"({"path":"/latin1","method":"GET"})");
  EXPECT_EQ(r.statecode(), 200);
  EXPECT_EQ(r.payload(), "caf\uFFFD \uFFFD\uFFFD ok \uFFFD");
  EXPECT_FALSE(nlohmann::json(r.payload()).dump().empty());  // decodes as UTF-8 (throws otherwise)
  r = cmd("zentrel-api-v1", R"({"path":"/utf8","method":"GET"})");
  EXPECT_EQ(r.payload(), "caf\u00E9 \u20AC");
  r = cmd("zentrel-api-v1", R"({"path":"/big","method":"GET"})");
  EXPECT_EQ(r.statecode(), 500);
  EXPECT_NE(r.payload().find("command reply too large"), std::string::npos) << r.payload().substr(0, 200);
}

class MembersAfterAKill : public Members {
 protected:
  void beforeStart() override {
    auto& s = util::GetCloudSetting();
    s.KeepAllTwinConf = true;  // the twin's folder is kept, not emptied
    const std::string cfg = s.ConfigFolderPath, certs = seam::path(vyr::CertFolder);
    folders = {cfg,           cfg + "/openvpn", cfg + "/openvpn/conf.d", cfg + "/openvpn/script.d", cfg + "/twin",
               cfg + "/messages", store::StoreFolder(), certs, certs + "/onprem"};
    for (const auto& d : folders) {
      fs::create_directories(d);
      std::ofstream(d + "/tmp-settings.json4242424242") << "{";
      std::ofstream(d + "/tmp-notes.txt") << "kept";  // not a save's name
    }
  }
  std::vector<std::string> folders;
};

TEST_F(MembersAfterAKill, TemporaryFilesOfCutSavesAreRemovedFromEveryFolder) {
  for (const auto& d : folders) {
    EXPECT_FALSE(fs::exists(d + "/tmp-settings.json4242424242")) << d;
    EXPECT_TRUE(fs::exists(d + "/tmp-notes.txt")) << d;
  }
}

}  // namespace
