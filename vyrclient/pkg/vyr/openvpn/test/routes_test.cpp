// The routes of the OpenVPN group, dispatched through the router.
#include "vyrclient/pkg/vyr/openvpn/test/fixture.hpp"

#include <cstdio>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/test/fulldisk.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "vyrclient/pkg/ipc/json.hpp"

namespace {

using namespace ovpntest;
using Env = plugintest::PlatformEnv;

// Builds a body with a single part. The boundary XyZ is fixed here and must match the one upload()
// puts in the Content-Type header. The data goes in as it is, so it must not hold the line "--XyZ"
// itself.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// Requests go straight into the router with no socket, so a test sees the finished response as
// soon as call() returns. Tests also reach past the routes to the manager and to the files below
// base.
class Routes : public ::testing::Test {
 protected:
  // Leaves the client ready, the state in which the user's import, export and delete are accepted.
  // Tests for the cloud's PATCH have to switch it off first. A failed ASSERT here keeps the test
  // body from running with a null client.
  void SetUp() override {
    Env::fresh();
    base = util::GetCloudSetting().ConfigFolderPath + "/openvpn";
    vpn = openvpn::New(base);
    ASSERT_TRUE(vpn);
    vpn->SetReady(true);
    auto g = router.group("/api/v1/openvpn");
    openvpn::InitRoutes(g, vpn);
  }
  server::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& contentType = "application/json") {
    server::Request req(method, target);
    req.body = body;
    req.headers.set("Content-Type", contentType);
    server::Response res;
    router.dispatch(req, res);
    return res;
  }
  // Sends the file in a form field that is itself called "filename"; the name of the profile
  // travels separately, in the part's filename attribute.
  server::Response upload(const std::string& filename, const std::string& data) {
    return call("POST", "/api/v1/openvpn/profile", multipart("filename", filename, data),
                "multipart/form-data; boundary=XyZ");
  }
  // Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value and
  // fails is_object(). The raw body then comes back in angle brackets, which matches no expected
  // message and shows up in the failure output.
  static std::string message(const server::Response& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<" + r.body + ">";
  }
  // Declared first, so it is built before the client and the router and destroyed after both of
  // them.
  Fakes fakes;
  std::string base;
  std::shared_ptr<openvpn::OpenVPN> vpn;
  server::Router router;
};

// Covers refusals only: each upload answers 400 with its own message and none becomes the active
// profile. The state is checked last, because with ready off the same routes answer with a
// different message whatever the file holds.
TEST_F(Routes, ImportChecksNamesContentAndState) {
  const std::string good = "client\ndev tun\nremote 127.0.0.1 1194\n";
  struct Case {
    std::string filename, data, message;
  } cases[] = {
      {"vyr.ovpn", good, "invalid input"},
      {"sub/x.ovpn", good, "invalid input"},
      {"x.conf", good, "invalid input"},
      {"x.OVPN", good, "invalid input"},
      {"sample.ovpn", good, "cannot overwrite sample.ovpn"},
      {"evil.ovpn", good + "up /bin/sh\n", "profile validation failed: forbidden directive detected at: up /bin/sh"},
      {"nodev.ovpn", "client\n", "no dev found in profile"},
      // Hidden names, and a name the folder cannot hold.
      {".ovpn", good, "invalid input"},
      {"..ovpn", good, "invalid input"},
      {"-x.ovpn", good, "invalid input"},
      {std::string(300, 'a') + ".ovpn", good, "invalid input"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.filename, c.data);
    EXPECT_EQ(r.status, 400) << c.filename;
    EXPECT_EQ(message(r), c.message) << c.filename;
  }
  EXPECT_TRUE(fs::exists(fs::path(base) / "conf.d/nodev.ovpn"));  // written, not made active
  // Validation comes before the write, so a refused directive leaves no file. The missing dev line
  // is noticed only after the write, which is why nodev.ovpn does exist.
  EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/evil.ovpn"));
  EXPECT_EQ(vpn->manager->GetProfile(), "");
  // A JSON body carries no file part and gets the same answer as a bad name.
  EXPECT_EQ(message(call("POST", "/api/v1/openvpn/profile", "{}")), "invalid input");

  // The name and content used below would pass the checks, so these three answers depend on the
  // ready flag alone.
  vpn->SetReady(false);
  EXPECT_EQ(message(upload("a.ovpn", good)), "please disable service before upload");
  EXPECT_EQ(message(call("DELETE", "/api/v1/openvpn/profile")), "please disable service before delete");
  EXPECT_EQ(message(call("GET", "/api/v1/openvpn/profile")), "please disable service before download");
}

// Follows one profile through its life: import, replacement by a second one, export and delete.
// The steps build on each other, so their order matters: the export expects the text of
// second.ovpn, and the last request expects that no profile is left.
TEST_F(Routes, ImportExportDeleteAndTheFirewallEntry) {
  auto& p = *Env::platform;
  auto r = upload("first.ovpn", "client\ndev tun\nremote a 1194\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(message(r), "Upload config successfully");
  EXPECT_EQ(modeOf(fs::path(base) / "conf.d/first.ovpn"), 0600u);
  auto snat = p.requests("app", "/api/v1/device/firewall/user/snat/interfaces");
  ASSERT_EQ(snat.size(), 1u);
  // The interface comes from the profile's dev line: "dev tun" has no number, so 0 is appended and
  // the entry names tun0.
  EXPECT_EQ(snat[0].body, R"({"name":"openvpnClient","wanifaces":["tun0"]})");
  // The settings were saved and mirrored with the device database's own token header.
  EXPECT_NE(readText(fs::path(base) / "configuration.json").find("\"profile\": \"first.ovpn\""), std::string::npos);
  auto mirror = p.requests("app", "/api/v1/devicedb");
  ASSERT_FALSE(mirror.empty());
  EXPECT_EQ(mirror.back().header("bv-api-token"), "test-token");
  EXPECT_EQ(mirror.back().status, 200);
  // The mirror posts the settings wrapped in an array, so the object is at index 0.
  auto posted = nlohmann::json::parse(mirror.back().body);
  ASSERT_TRUE(posted.is_array());
  EXPECT_EQ(posted[0]["profile"], "first.ovpn");

  // A refused token is renewed once for the mirror.
  p.clearRequests();
  // "times" 1 limits the 401 to the first post. SaveConfig() then makes exactly two, 401 followed
  // by 200. The requests are cleared beforehand because the posts made by the import would be
  // counted too.
  p.script({{"service", "app"}, {"path", "/api/v1/devicedb"}, {"status", 401}, {"times", 1}});
  ASSERT_TRUE(vpn->SaveConfig());
  mirror = p.requests("app", "/api/v1/devicedb");
  ASSERT_EQ(mirror.size(), 2u);
  EXPECT_EQ(mirror[0].status, 401);
  EXPECT_EQ(mirror[1].status, 200);

  // A second profile replaces the first.
  ASSERT_EQ(upload("second.ovpn", "dev tap\nremote b 1194\n").status, 200);
  // Only one imported profile is kept: a successful import removes the file of the one before it.
  EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/first.ovpn"));
  EXPECT_EQ(vpn->manager->GetProfile(), "second.ovpn");

  auto ex = call("GET", "/api/v1/openvpn/profile");
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, "dev tap\nremote b 1194\n");
  EXPECT_EQ(ex.headers.get("Content-Disposition"), "attachment; filename=second.ovpn");
  EXPECT_EQ(ex.headers.get("Content-Type"), "multipart/form-data");
  auto sample = call("GET", "/api/v1/openvpn/profile?name=sample");
  EXPECT_EQ(sample.body, openvpn::SampleProfileText());
  EXPECT_TRUE(sample.headers.get("Content-Disposition").starts_with("attachment; filename=sample-"));
  // The sample's name carries the current time, so only its prefix and length can be compared. The
  // length holds because every field of the time is padded: January is "01", not "1".
  EXPECT_EQ(sample.headers.get("Content-Disposition").size(), std::string("attachment; filename=sample-2026-01-05-09-07.ovpn").size());

  auto del = call("DELETE", "/api/v1/openvpn/profile");
  EXPECT_EQ(del.status, 201);
  EXPECT_EQ(message(del), "Delete config successfully");
  EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/second.ovpn"));
  EXPECT_EQ(vpn->manager->GetProfile(), "");
  // The entry is removed by the name it was added under, openvpnClient, which is now the last part
  // of the path.
  auto removed = p.requests("app", "/api/v1/device/firewall/user/snat/interfaces/openvpnClient");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].method, "DELETE");
  EXPECT_EQ(removed[0].status, 200);
  EXPECT_EQ(message(call("GET", "/api/v1/openvpn/profile")), "ovpn file not found");
}

// A failed import must leave everything as it was: settings file, old profile and active name. The
// second round relies on this too, since it compares with the copies taken before the first.
TEST_F(Routes, AFullDeviceKeepsTheProfileAndSettingsAndAnswers507) {
  ASSERT_EQ(upload("first.ovpn", "client\ndev tun\nremote a 1194\n").status, 200);
  const fs::path conf = fs::path(base) / "configuration.json", first = fs::path(base) / "conf.d/first.ovpn";
  const std::string settings = readText(conf), profile = readText(first);
  // A profile larger than the device can take; then one that fits, whose
  // settings cannot be saved.
  std::string big = "client\ndev tun\nremote b 1194\n";
  // Each line is 63 bytes, so 130 of them add 8190 to the 29 of the head: 8219 bytes, well over
  // the 4096 allowed below.
  for (int i = 0; i < 130; ++i) big += "# " + std::string(60, 'x') + "\n";
  for (const std::string& data : {big,
                                  std::string("client\ndev tun\nremote c 1194\n")}) {
    server::Response r;
    {
      // The big profile gets 4096 and fails on its own write. The small one is 29 bytes and gets
      // 30, so it fits, but the longer settings file does not. The inner block ends the full disk
      // before the files are read back.
      util::testing::FullDisk full(data.size() > 4096 ? 4096 : data.size() + 1);
      r = upload("second.ovpn", data);
    }
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_NE(message(r).find("file too large"), std::string::npos) << r.body;
    if (data == big) EXPECT_EQ(message(r).find(seam::root()), std::string::npos) << "names the file only: " << r.body;
    EXPECT_EQ(readText(conf), settings);
    EXPECT_EQ(readText(first), profile);
    EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/second.ovpn"));
    EXPECT_EQ(vpn->manager->GetProfile(), "first.ovpn");
  }
}

// Each profile through the user's import and the cloud's patch: refused
// ones answer 400 on both roads and are never written.
TEST_F(Routes, ProfileChecksOnBothRoads) {
  const std::string head = "client\ndev tun\nremote 127.0.0.1 1194\n";
  const std::string secret = seam::root() + "/secret.txt";
  struct Case {
    std::string profile;
    std::string refused;  // the line named in the answer; "" when accepted
  } cases[] = {
      {head + "# a comment \\\nplugin /x/lib.so\n", "plugin /x/lib.so"},
      {head + "# a comment \\\r\nplugin /x/lib.so\r\n", "plugin /x/lib.so"},
      {"client\ndev tun\nremote 1.2.3.4 1194 \\\nup /x/run.sh\n", "up /x/run.sh"},
      {head + "<connection>\nremote 127.0.0.2 1194\nroute-up /x/run.sh\n</connection>\n", "route-up /x/run.sh"},
      {head + "http-proxy 127.0.0.1 3128 " + secret + " basic\n", "http-proxy 127.0.0.1 3128 " + secret + " basic"},
      {head + "socks-proxy 127.0.0.1 1080 " + secret + "\n", "socks-proxy 127.0.0.1 1080 " + secret},
      {head + "auth-user-pass " + secret + "\n", "auth-user-pass " + secret},
      {head + "askpass " + secret + "\n", "askpass " + secret},
      {head + "tls-export-cert /x\n", "tls-export-cert /x"},
      {head + "dev-node /dev/sda\n", "dev-node /dev/sda"},
      {head + "script-security 2\n", "script-security 2"},
      {head + "script-security 3\n", "script-security 3"},
      {head + "setenv opt plugin /x/lib.so\n", "setenv opt plugin /x/lib.so"},
      {head + "ca " + secret + "\n", "ca " + secret},
      {head + "remote 127.0.0.1 1194 ;up /x/run.sh\n# plugin /x/lib.so \\\nverb 3\nauth-user-pass\n", ""},
  };
  // The ready flag is switched for each road, as the import needs it on and the patch needs it
  // off. Files are not cleared between cases, so an accepted profile belongs at the end of the
  // table: its file could still be there when a later refused case checks that none was written.
  for (const auto& c : cases) {
    vpn->SetReady(true);
    auto local = upload("site.ovpn", c.profile);
    vpn->SetReady(false);
    // The patch carries the profile as base64 inside JSON, so backslashes and line ends reach the
    // checks unchanged.
    auto cloud = call("PATCH", "/api/v1/openvpn/vyr", nlohmann::json{{"profile", ipc::Base64Encode(c.profile)}}.dump());
    if (c.refused.empty()) {
      EXPECT_EQ(local.status, 200) << c.profile << local.body;
      EXPECT_EQ(cloud.status, 200) << c.profile << cloud.body;
      continue;
    }
    const std::string want = "profile validation failed: forbidden directive detected at: " + c.refused;
    EXPECT_EQ(local.status, 400) << c.profile;
    EXPECT_EQ(message(local), want);
    EXPECT_EQ(cloud.status, 400) << c.profile;
    EXPECT_EQ(message(cloud), want);
    EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/site.ovpn")) << c.profile;
    EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/vyr.ovpn")) << c.profile;
  }
}

// The log folder holds a file, a file in a subfolder and a link to a file outside it. The first
// two must be in the archive and the link must not.
TEST_F(Routes, LogDownloadIsAZipOfRegularFiles) {
  EXPECT_EQ(message(call("GET", "/api/v1/openvpn/log")), "invalid operation");
  // The log route refuses while no profile is set. Setting a name on the manager is enough; x.ovpn
  // does not exist on disk.
  vpn->manager->SetProfile("x.ovpn");
  auto logDir = fs::path(seam::path(openvpn::LogDir));
  writeFile(logDir / "openvpn.log", "line one\nline two\n");
  writeFile(logDir / "old" / "openvpn.log.1", std::string(200000, 'x'));
  writeFile(fs::path(seam::root()) / "secret.txt", "not for download");
  fs::create_symlink(fs::path(seam::root()) / "secret.txt", logDir / "link.log");
  auto r = call("GET", "/api/v1/openvpn/log");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  auto disp = r.headers.get("Content-Disposition");
  ASSERT_TRUE(disp.starts_with("attachment; filename=OpenVPN-Log-")) << disp;
  std::string name = disp.substr(std::string("attachment; filename=").size());
  // Cuts the four characters of ".zip". What remains is also the name of the folder inside the
  // archive.
  name = name.substr(0, name.size() - 4);
  auto zip = fs::path(seam::root()) / "log.zip";
  writeFile(zip, r.body);
  // The first command tests the archive and the second lists its names, one per line. The exit
  // status is that of the second only, so the result of the test has to be read from its text.
  std::string cmd = "unzip -t '" + zip.string() + "' 2>&1; unzip -Z1 '" + zip.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // Both entries sit directly under the top folder, without "old", and the rotated log comes
  // first.
  EXPECT_NE(out.find(name + "/openvpn.log.1\n" + name + "/openvpn.log\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("link.log"), std::string::npos) << out;
}

TEST_F(Routes, StatusReportsAndCloudSide) {
  auto r = call("PUT", "/api/v1/openvpn/status", R"({"network":{"netmask":"255.255.255.0","gateway":"10.8.0.1"},"dev":"tun0","connected":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(vpn->manager->Config().status, "connected");
  // The follow-up task saves and mirrors the state.
  EXPECT_TRUE(eventually([&] {
    // The PUT answers before the file is written, so the test has to wait for the text to appear.
    return readText(fs::path(base) / "configuration.json").find("\"gateway\": \"10.8.0.1\"") != std::string::npos;
  }));
  EXPECT_EQ(message(call("PUT", "/api/v1/openvpn/status", R"({"dev":"tun0"})")),
            "request body missing property `connected`");
  // Only addresses and interface names, as the scripts send them; the
  // stored state stays as it was.
  struct Bad {
    std::string body, message;
  } bad[] = {
      {R"({"network":{"remoteip":"evil\r\nserver"},"connected":true})", "invalid network.remoteip: not an IPv4 address"},
      {R"({"network":{"localip":"10.8.0.256"},"connected":true})", "invalid network.localip: not an IPv4 address"},
      {R"({"network":{"gateway":"10.8.0"},"connected":true})", "invalid network.gateway: not an IPv4 address"},
      {R"({"network":{"netmask":7},"connected":true})", "invalid network.netmask: not an IPv4 address"},
      {R"({"Network":{"gateway":"1.2.3.4.5"},"connected":true})", "invalid network.gateway: not an IPv4 address"},
      {R"({"dev":"tun0; reboot","connected":true})", "invalid dev: not an interface name"},
      {R"({"DEV":"..","connected":false})", "invalid dev: not an interface name"},
  };
  // Keys are matched without regard to case: "Network" and "DEV" are checked like the others, and
  // the message gives them in lower case.
  for (const auto& b : bad) {
    auto res = call("PUT", "/api/v1/openvpn/status", b.body);
    EXPECT_EQ(res.status, 400) << b.body;
    EXPECT_EQ(message(res), b.message) << b.body;
  }
  // The gateway is still the one from the first, accepted report; none of the refused bodies
  // changed a field.
  EXPECT_EQ(vpn->manager->Config().network.gateway, "10.8.0.1");
  EXPECT_EQ(vpn->manager->Config().network.remoteIp, "");

  auto g = call("GET", "/api/v1/openvpn");
  EXPECT_EQ(g.status, 200);
  EXPECT_TRUE(g.body.starts_with(R"({"data":{"type":"openvpn","version":"2.6.14","enable":false,"connected":true)")) << g.body;
  EXPECT_TRUE(call("GET", "/api/v1/openvpn/vyr").body.starts_with(R"({"type":"openvpn")"));

  // The cloud may act only while the user's side is not ready.
  EXPECT_EQ(message(call("PATCH", "/api/v1/openvpn/vyr", R"({"profile":"ZGV2IHR1bgo="})")), "invalid input");
  EXPECT_FALSE(fs::exists(fs::path(base) / "conf.d/vyr.ovpn"));
  // The body refused just above is accepted once ready is off, so the flag alone decides.
  vpn->SetReady(false);
  auto pr = call("PATCH", "/api/v1/openvpn/vyr", R"({"profile":"ZGV2IHR1bgo="})");
  EXPECT_EQ(pr.status, 200) << pr.body;
  EXPECT_EQ(readText(fs::path(base) / "conf.d/vyr.ovpn"), "dev tun\n");
  EXPECT_FALSE(vpn->manager->client());  // nothing started
  // Decoding comes before validation: "@" is not in the base64 alphabet, so it stops at byte 0.
  EXPECT_EQ(message(call("PATCH", "/api/v1/openvpn/vyr", R"({"profile":"@@@@"})")),
            "illegal base64 data at input byte 0");
  EXPECT_EQ(message(call("PATCH", "/api/v1/openvpn/vyr", R"({"profile":"dXAgL2Jpbi9zaAo="})")),
            "profile validation failed: forbidden directive detected at: up /bin/sh");
  // The down script's report.
  EXPECT_EQ(call("PUT", "/api/v1/openvpn/status",
                 R"({"network":{"netmask":"","gateway":"","remoteIp":"","localIp":""},"connected":false})")
                .status,
            200);
}

// Needs a real server on a Unix socket, because the stream stays open and is read line by line
// while it runs.
TEST_F(Routes, SettingsAsAnEventStream) {
  server::Server srv(router);
  std::string sock = (fs::path(seam::root()) / "api.sock").string();
  ASSERT_TRUE(srv.start({.unixSocket = sock}));
  httpc::Options o;
  o.unixSocket = sock;
  o.timeout = 30s;
  std::vector<std::string> lines;
  int events = 0;
  std::string contentType;
  o.onHeaders = [&](int, const httpc::HeaderList& h) {
    for (const auto& [k, v] : h)
      if (k == "Content-Type" || k == "content-type") contentType = v;
    return true;
  };
  o.onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false ends the request. The counter moves only on "data:" lines, so reading stops
    // at the second event; the timeout covers the case where that never comes.
    return !(line.starts_with("data:") && ++events == 2);
  };
  (void)httpc::request("GET", "http://unix/api/v1/openvpn?event=1", {}, {}, o);
  EXPECT_EQ(contentType, "text/event-stream");
  // Two events make seven lines: id, event, data and a blank, then id, event and data, where
  // reading stops.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "id:1");
  EXPECT_EQ(lines[1], "event:data");
  EXPECT_TRUE(lines[2].starts_with(R"(data:{"type":"openvpn","version":"2.6.14")")) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "id:2");
  srv.shutdown(1s);
}

// The routes can be registered without a client; each one tried here then answers 400 instead of
// using the null pointer.
TEST(RoutesWithoutClient, AnswerInstanceNotFound) {
  server::Router router;
  auto g = router.group("/api/v1/openvpn");
  openvpn::InitRoutes(g, nullptr);
  // The first element sets the type of the list, and the other braces convert to that pair.
  for (auto [method, path] : {std::pair{"GET", ""}, {"POST", "/profile"}, {"GET", "/log"}, {"PATCH", "/vyr"}}) {
    server::Request req(method, std::string("/api/v1/openvpn") + path);
    server::Response res;
    router.dispatch(req, res);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"message":"OpenVpn instance not found"})");
  }
}

}  // namespace
