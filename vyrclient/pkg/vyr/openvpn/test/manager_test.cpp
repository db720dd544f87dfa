// The manager: construction, the supervised process, state queries and the
// scripts' state reports.
#include "vyrclient/pkg/vyr/openvpn/test/fixture.hpp"

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/proc/proc.hpp"

namespace {

using namespace ovpntest;

// Base of the manager tests. `fakes` is built before SetUp and points VYR_BIN_DIR at the fake
// programs, so whatever make() constructs runs those unless a test sets another folder. `base` is
// the configuration folder the object works in.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    plugintest::PlatformEnv::fresh();
    // Read after fresh(), so that the path belongs to the environment this test runs in.
    base = util::GetCloudSetting().ConfigFolderPath + "/openvpn";
  }
  std::shared_ptr<openvpn::OpenVPN> make() {
    auto vpn = openvpn::New(base);
    // ADD_FAILURE does not end the test and a null pointer is returned, so callers still need
    // their own ASSERT_TRUE.
    if (!vpn) ADD_FAILURE() << "no OpenVPN object";
    return vpn;
  }
  void profile(const std::string& name, std::string_view text = "client\ndev tun\nremote 127.0.0.1 1194\n") {
    writeFile(fs::path(base) / "conf.d" / name, text, fs::perms(0600));
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const auto& r : plugintest::PlatformEnv::platform->requests("audit", "/audits")) {
      auto j = nlohmann::json::parse(r.body);
      out.push_back(j["auditId"].get<std::string>() + " " + j["detail"].get<std::string>());
    }
    return out;
  }
  Fakes fakes;
  std::string base;
};

TEST_F(Manager, ConstructionLaysOutFoldersFilesAndSettings) {
  // Settings as an earlier run might leave them, with the tunnel marked as connected.
  writeFile(fs::path(base) / "configuration.json", R"({"profile":"vyr.ovpn","enable":true,"status":"connected","connected":true})");
  auto vpn = make();
  ASSERT_TRUE(vpn);
  EXPECT_EQ(modeOf(fs::path(base) / "conf.d"), 0700u);
  EXPECT_EQ(modeOf(fs::path(base) / "conf.d/sample.ovpn"), 0644u);
  EXPECT_EQ(modeOf(fs::path(base) / "script.d/ovpn-up.sh"), 0755u);
  EXPECT_EQ(modeOf(seam::path(openvpn::LogFile)), 0644u);
  auto c = vpn->manager->Config();
  // Taken from the fake's --version answer, although the fake exits with status 1 after printing
  // it.
  EXPECT_EQ(c.version, "2.6.14");
  EXPECT_EQ(c.profile, "vyr.ovpn");
  EXPECT_TRUE(c.enable);
  // The profile and the switch survive the construction, the stored connection state does not: a
  // new manager has no running tunnel yet.
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.status, "disconnected");
  // The cloud's profile is not the user's: switching the cloud off leaves no profile.
  ASSERT_TRUE(vpn->manager->UpdateVyrSetting(R"({"enable":false})"));
  EXPECT_EQ(vpn->manager->GetProfile(), "");

  // The sample keeps the user's edits but gets its mode back; the scripts are rewritten.
  writeFile(fs::path(base) / "conf.d/sample.ovpn", "edited\n", fs::perms(0600));
  writeFile(fs::path(base) / "script.d/ovpn-up.sh", "tampered\n", fs::perms(0777));
  // The first object has to be gone before the second is built on the same folder.
  vpn.reset();
  vpn = make();
  EXPECT_EQ(readText(fs::path(base) / "conf.d/sample.ovpn"), "edited\n");
  EXPECT_EQ(modeOf(fs::path(base) / "conf.d/sample.ovpn"), 0644u);
  auto up = readText(fs::path(base) / "script.d/ovpn-up.sh");
  // The up script has to hand its JSON to the reporter in one quoted argument, and export the root
  // so that the reporter it starts uses the same one.
  EXPECT_NE(up.find(" report -d \"$json\""), std::string::npos) << up;
  EXPECT_NE(up.find("export VYR_ROOT='" + seam::root() + "'"), std::string::npos) << up;
  EXPECT_EQ(modeOf(fs::path(base) / "script.d/ovpn-up.sh"), 0755u);
}

// The fake exits with 0 at once here, so each run ends cleanly and the limit is reached quickly.
// The manager's count and the fake's own count are compared, which shows that both agree on the
// number of starts.
TEST_F(Manager, CleanExitsAreRestartedSevenRunsAtMost) {
  auto vpn = make();
  ASSERT_TRUE(vpn);
  profile("my site.ovpn");
  vpn->manager->SetProfile("my site.ovpn");
  ASSERT_TRUE(vpn->Enable());
  auto client = vpn->manager->client();
  ASSERT_TRUE(client);
  // The seventh program may note its run a little after the manager started it.
  ASSERT_TRUE(eventually([&] { return client->runs() == 7 && fakes.runs() == 7; })) << fakes.runs();
  std::this_thread::sleep_for(300ms);  // six 50 ms pauses would allow another run by now
  EXPECT_EQ(client->runs(), 7);
  EXPECT_EQ(fakes.runs(), 7);
  // The fake writes one argument per line, so the comparison also shows that "my site.ovpn" with
  // its space arrives as a single argument.
  auto args = fakes.args();
  std::vector<std::string> want = {"--management", seam::path(openvpn::MgmtSocket), "unix",
                                   "--config", base + "/conf.d/my site.ovpn",
                                   "--up", base + "/script.d/ovpn-up.sh",
                                   "--down", base + "/script.d/ovpn-down.sh",
                                   "--writepid", seam::path(openvpn::PidFile),
                                   "--log-append", seam::path(openvpn::LogFile),
                                   "--script-security", "2", "--up-delay", "--up-restart"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(modeOf(seam::path(openvpn::MgmtDir)), 0700u);
  // logrotate is started on its own, so its call may be noted later than the seventh run.
  EXPECT_TRUE(eventually([&] { return fs::exists(fakes.dir / "logrotate.calls"); }));
  EXPECT_EQ(readText(fakes.dir / "logrotate.calls"), seam::path(openvpn::RotateRule) + "\n");
  EXPECT_EQ(readText(seam::path(openvpn::RotateRule)),
            "su root root\n" + seam::path(openvpn::LogFile) +
                " {\n\trotate 2\n\tsize 5M\n\tcopytruncate\n\tmissingok\n\tnotifempty\n}\n");
}

// A run that fails with an exit status is not started again; one ended by
// a signal is, within the seven runs. Either way the state tells what
// happened, and a process that is gone is neither queried nor restarted.
TEST_F(Manager, EndedRunsAreToldAndKilledOnesStartedAgain) {
  // `runs` is the number of starts expected: an exit with status 1 ends after the first, a SIGKILL
  // uses up all seven.
  struct Case {
    std::string mode;
    int runs;
    std::string message;
  } cases[] = {{"fail", 1, "openvpn exited with status 1"},
               {"kill", 7, "openvpn was ended by signal 9 (Killed); not started again after 7 runs"}};
  for (const auto& k : cases) {
    // Both cases share one `fakes` folder, so the count of the previous case has to go before the
    // next starts.
    fs::remove(fakes.dir / "openvpn.runs");
    fakes.mode(k.mode);
    auto vpn = make();
    ASSERT_TRUE(vpn);
    profile("site.ovpn");
    vpn->manager->SetProfile("site.ovpn");
    ASSERT_TRUE(vpn->Enable());
    auto client = vpn->manager->client();
    ASSERT_TRUE(eventually([&] { return client->state().ended; })) << k.mode;
    ASSERT_TRUE(client->err()) << k.mode;
    EXPECT_EQ(client->err()->message(), k.message);
    auto [c, err] = vpn->manager->GetSetting();
    // The query itself succeeds: the failed tunnel is told by the status and the message, not by
    // an error.
    EXPECT_TRUE(err) << err.error().message();
    EXPECT_EQ(c.status, "connect failed");
    EXPECT_EQ(c.message, k.message);
    EXPECT_FALSE(c.connected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fakes.runs(), k.runs) << k.mode;
    // The same client object as before shows that the query did not replace the ended process with
    // a new one.
    EXPECT_EQ(vpn->manager->client(), client);
    // The record tells it right after the status; the settings file keeps no such thing.
    nlohmann::ordered_json j = c;
    auto it = j.find("status");
    ASSERT_NE(it, j.end());
    // ordered_json keeps the insertion order, so the next member after "status" can be checked by
    // stepping the iterator.
    EXPECT_EQ((++it).key(), "message");
    ASSERT_TRUE(vpn->SaveConfig());
    EXPECT_EQ(readText(base + "/configuration.json").find("message"), std::string::npos);
  }
}

// A real openvpn (no server answers it, so it keeps trying) killed with
// SIGKILL is started again, and the state says why the first run ended.
// A program that cannot be run is reported, not tried again.
TEST_F(Manager, KilledOpenvpnIsStartedAgainAndAProgramThatCannotRunIsTold) {
  std::string real;
  // There is no break, so the last path that can be executed is used. A missing program fails the
  // test rather than skipping it.
  for (const char* p : {"/usr/sbin/openvpn", "/usr/bin/openvpn", "/sbin/openvpn"})
    if (::access(p, X_OK) == 0) real = p;
  ASSERT_FALSE(real.empty()) << "openvpn is not installed";
  const fs::path bin = fs::path(seam::root()) / "realbin";
  fs::create_directories(bin);
  fs::remove(bin / "openvpn");
  fs::create_symlink(real, bin / "openvpn");
  writeFile(bin / "logrotate", "#!/bin/bash\nexit 0\n", fs::perms(0755));
  setenv("VYR_BIN_DIR", bin.c_str(), 1);
  // Puts VYR_BIN_DIR back when the test ends, also when an ASSERT returns early, so the real
  // program does not leak into later tests.
  struct Restore {
    std::string dir;
    ~Restore() { setenv("VYR_BIN_DIR", dir.c_str(), 1); }
  } restore{fakes.dir.string()};
  auto vpn = make();
  ASSERT_TRUE(vpn);
  EXPECT_EQ(vpn->manager->Config().version, "2.6.14") << "the real program answers --version";
  // "dev null" needs no tunnel device, and nothing is expected to answer on that local port, so
  // openvpn stays alive and keeps trying.
  profile("site.ovpn", "dev null\nproto tcp-client\nremote 127.0.0.1 9\nnobind\nverb 1\n");
  vpn->manager->SetProfile("site.ovpn");
  // The PID file alone may name a process that has ended. The name in /proc is compared as well,
  // and 0 is returned unless it is openvpn.
  auto openvpnPid = [&] {
    auto text = base::readFile(seam::path(openvpn::PidFile));
    pid_t pid = text ? std::atoi(text->c_str()) : 0;
    return pid > 0 && readText("/proc/" + std::to_string(pid) + "/comm") == "openvpn\n" ? pid : 0;
  };
  ASSERT_TRUE(vpn->Enable());
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return (first = openvpnPid()) > 0; })) << readText(seam::path(openvpn::LogFile));
  ::kill(first, SIGKILL);
  pid_t second = 0;
  // The file can still hold the killed process's number for a moment, so a different one is
  // required before the restart counts as done.
  ASSERT_TRUE(eventually([&] { return (second = openvpnPid()) > 0 && second != first; }))
      << readText(seam::path(openvpn::LogFile));
  auto client = vpn->manager->client();
  EXPECT_EQ(client->runs(), 2);
  auto [c, err] = vpn->manager->GetSetting();
  EXPECT_TRUE(err) << err.error().message();  // the event stream writes what GET answers
  EXPECT_EQ(c.status, "connecting");
  EXPECT_EQ(c.message, "openvpn was ended by signal 9 (Killed); started again (run 2 of at most 7)");
  // The same state read over HTTP. The text searched for runs from the status into the message, so
  // it also checks that the two stand next to each other in the answer.
  server::Router router;
  auto group = router.group("/api/v1/openvpn");
  openvpn::InitRoutes(group, vpn);
  server::Request req("GET", "/api/v1/openvpn");
  server::Response res;
  router.dispatch(req, res);
  EXPECT_NE(res.body.find(R"("status":"connecting","message":"openvpn was ended by signal 9 (Killed))"),
            std::string::npos)
      << res.body;
  vpn->Disable();
  // Signal 0 sends nothing; the call fails once the process no longer exists, which is how its end
  // is noticed.
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }));

  // Programs that cannot be run: not executable, an interpreter that is
  // not there (the start says "not found"), none at all.
  struct Case {
    std::string name, text;
    fs::perms mode;
    bool refusedAtOnce;
    std::string message;
  } cases[] = {
      {"openvpn", "#!/bin/bash\n", fs::perms(0644), true, "openvpn program is not executable: " + (bin / "openvpn").string()},
      {"openvpn", "#!/nonexistent/interpreter\n", fs::perms(0755), false,
       "openvpn program not found: " + (bin / "openvpn").string()},
  };
  for (const auto& k : cases) {
    // At first this name is a link to the installed openvpn. Writing without removing it would go
    // through the link and into the real program.
    fs::remove(bin / k.name);
    writeFile(bin / k.name, k.text, k.mode);
    auto r = vpn->Enable();
    EXPECT_EQ(static_cast<bool>(r), !k.refusedAtOnce) << k.message;
    if (!r) {
      EXPECT_EQ(r.error().message(), k.message);
    }
    ASSERT_TRUE(eventually([&] { return vpn->manager->GetSetting().first.status == "connect failed"; })) << k.message;
    auto [got, e] = vpn->manager->GetSetting();
    EXPECT_EQ(got.message, k.message);
    auto cl = vpn->manager->client();
    // There may be no client at all after a refusal, which counts as zero runs.
    EXPECT_EQ(cl ? cl->runs() : 0, k.refusedAtOnce ? 0 : 1) << k.message;
    std::this_thread::sleep_for(200ms);  // no second attempt comes
    (void)vpn->manager->GetSetting();
    cl = vpn->manager->client();
    EXPECT_EQ(cl ? cl->runs() : 0, k.refusedAtOnce ? 0 : 1) << k.message;
    vpn->Disable();
  }
  // None anywhere: neither in the program folder nor on PATH.
  fs::remove(bin / "openvpn");
  // Copied into a string, since the pointer from getenv may not stay valid after setenv.
  const std::string path = std::getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  auto r = vpn->Enable();
  // Restored before the assertions, so a failing one cannot leave the process with the narrowed
  // PATH.
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "openvpn program not found: openvpn");
  EXPECT_EQ(vpn->manager->GetSetting().first.message, "openvpn program not found: openvpn");
}

TEST_F(Manager, StateFromTheManagementSocket) {
  // In this mode the fake sleeps for 60 seconds and creates no socket, so the manager sees a
  // living process that cannot be asked.
  fakes.mode("hold");
  auto vpn = make();
  ASSERT_TRUE(vpn);
  profile("site.ovpn");
  vpn->manager->SetProfile("site.ovpn");

  // Enabled, socket missing right after the start: still starting.
  ASSERT_TRUE(vpn->Enable());
  ASSERT_TRUE(eventually([&] { return fakes.runs() == 1; }));
  auto [c0, e0] = vpn->manager->GetSetting();
  EXPECT_TRUE(e0);
  EXPECT_EQ(c0.status, "connecting");
  // Still missing after the start-up allowance (3 s): the process is started again.
  std::this_thread::sleep_for(3100ms);
  auto [c00, e00] = vpn->manager->GetSetting();
  // Past the allowance the missing socket is an error, and this query is also what sets off the
  // restart awaited next.
  EXPECT_FALSE(e00);
  ASSERT_TRUE(eventually([&] { return fakes.runs() == 2; }));

  std::string reply = "1797480429,CONNECTED,SUCCESS,10.8.0.2,203.0.113.7,1194,,\r\n";
  // The stub calls the lambda on its own thread while the test changes `reply`, so both sides take
  // this lock.
  std::mutex mu;
  MgmtStub stub([&] {
    std::lock_guard lk(mu);
    return reply;
  });
  auto [c1, e1] = vpn->manager->GetSetting();
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_TRUE(c1.connected);
  EXPECT_EQ(c1.status, "connected");
  // The fourth field of the state line is the local address and the fifth the remote one.
  EXPECT_EQ(c1.network.localIp, "10.8.0.2");
  EXPECT_EQ(c1.network.remoteIp, "203.0.113.7");
  {
    std::lock_guard lk(mu);
    reply = "1797480430,CONNECTED,SUCCESS,10.8.0.3,203.0.113.8,1194,,\r\n";
  }
  auto [c2, e2] = vpn->manager->GetSetting();
  EXPECT_EQ(c2.network.remoteIp, "203.0.113.8");  // refreshed, no second audit
  {
    std::lock_guard lk(mu);
    // Still eight fields, so the line is recognised, but its state is not CONNECTED and the tunnel
    // counts as down.
    reply = "1797480431,RECONNECTING,ping-restart,,,,,\r\n";
  }
  auto [c3, e3] = vpn->manager->GetSetting();
  EXPECT_EQ(c3.status, "disconnected");
  EXPECT_FALSE(c3.connected);
  {
    std::lock_guard lk(mu);
    // With two fields ParseStateReply finds no state line, which gives "connect failed" and an
    // error with an empty text.
    reply = "1797480432,CONNECTING\r\n";
  }
  auto [c4, e4] = vpn->manager->GetSetting();
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().message(), "");
  EXPECT_EQ(c4.status, "connect failed");
  // Four answered queries give three audits. The changed remote address in the second adds none;
  // the two CI07 entries follow after the tunnel has left the connected state.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          R"(CI06 {"serverName":"203.0.113.7"})",
                          R"(CI07 {"serverName":"OpenVPN Server"})",
                          R"(CI07 {"serverName":"OpenVPN Server"})",
                      }));

  // Disabled: nothing is asked.
  int before = stub.queries();
  vpn->Disable();
  auto [c5, e5] = vpn->manager->GetSetting();
  EXPECT_TRUE(e5);
  EXPECT_EQ(stub.queries(), before);
  EXPECT_FALSE(fs::exists(seam::path(openvpn::PidFile)));
}

TEST_F(Manager, ScriptReports) {
  auto vpn = make();
  ASSERT_TRUE(vpn);
  auto& m = *vpn->manager;
  // An empty body and one without `connected` get different messages, and text after a complete
  // JSON value is refused as well.
  EXPECT_EQ(m.UpdateStatusEvent(R"({"network":{}})").error().message(), "request body missing property `connected`");
  EXPECT_EQ(m.UpdateStatusEvent("").error().message(), "empty request body");
  EXPECT_FALSE(m.UpdateStatusEvent(R"({"connected":true} x)"));

  // "Connected" with a capital letter is accepted for `connected`, as the status checked below
  // shows.
  ASSERT_TRUE(m.UpdateStatusEvent(
      R"({"network":{"netmask":"255.255.255.0","gateway":"10.8.0.1","remoteip":"198.51.100.1"},"dev":"tun0","Connected":true})"));
  auto c = m.Config();
  EXPECT_EQ(c.status, "connected");
  EXPECT_EQ(c.network.remoteIp, "198.51.100.1");
  EXPECT_EQ(c.network.gateway, "10.8.0.1");

  // The down script's address members are spelled otherwise: they stay.
  ASSERT_TRUE(m.UpdateStatusEvent(
      R"({"network":{"netmask":"","gateway":"","remoteIp":"","localIp":""},"connected":false})"));
  c = m.Config();
  EXPECT_EQ(c.status, "disconnected");
  EXPECT_EQ(c.network.remoteIp, "198.51.100.1");
  // Unlike the remote address, an empty netmask in the report does replace the stored one.
  EXPECT_EQ(c.network.netmask, "");

  // No netmask but a gateway: the interface's own mask.
  ASSERT_TRUE(m.UpdateStatusEvent(R"({"network":{"netmask":"","gateway":"127.0.0.1"},"dev":"lo","connected":true})"));
  EXPECT_EQ(m.Config().network.netmask, "255.0.0.0");
  // Without a gateway there is no look-up and the mask stays empty, although the device is the
  // same.
  ASSERT_TRUE(m.UpdateStatusEvent(R"({"network":{"netmask":"","gateway":""},"dev":"lo","connected":true})"));
  EXPECT_EQ(m.Config().network.netmask, "");

  EXPECT_EQ(openvpn::getDevNetmask("").error().message(), "dev is empty");
  EXPECT_FALSE(openvpn::getDevNetmask("nosuchif0"));
}

TEST_F(Manager, ScriptsSendOnlyCheckedValues) {
  // The scripts call the reporter as `report -d <json>`, so the third argument is the JSON to
  // keep.
  writeFile(fakes.dir / "reporter", "#!/bin/bash\nprintf '%s\\n' \"$3\" >> \"$(dirname \"$0\")/reports\"\n",
            fs::perms(0755));
  writeFile(fakes.dir / "ip", "#!/bin/bash\necho \"$@\" >> \"$(dirname \"$0\")/ip.calls\"\n", fs::perms(0755));
  // Set before make(), because the construction writes the scripts that will call this program.
  openvpn::SetReporterProgram((fakes.dir / "reporter").string());
  auto vpn = make();
  ASSERT_TRUE(vpn);
  // openvpn hands its scripts nothing but its own variables.
  auto run = [&](const char* script, std::vector<std::string> vars) {
    // `env -i` starts from an empty environment, so a script that relied on a variable of the test
    // process would fail here.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(base + "/script.d/" + script);
    auto r = proc::Exec(base::Context::Background(), argv);
    EXPECT_TRUE(r.ok()) << r.errText() << r.output;
    std::ifstream in(fakes.dir / "reports");
    std::string last;
    // Keeps the last report and then removes the file, so a script that reports nothing cannot
    // pass with the JSON of an earlier run.
    for (std::string l; std::getline(in, l);) last = l;
    fs::remove(fakes.dir / "reports");
    // With exceptions off, broken JSON gives a discarded value, which the checks report as a
    // mismatch instead of a thrown error.
    return nlohmann::json::parse(last, nullptr, false);
  };
  // The device and the mask hold quotes that would break out of the JSON string. Both are expected
  // back empty, while the well-formed gateway passes.
  auto j = run("ovpn-up.sh", {"dev=tun0\"; touch /tmp/x; \"", "route_netmask_1=255.255.255.0\",\"x\":\"",
                              "route_gateway_1=10.8.0.1"});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"network":{"netmask":"","gateway":"10.8.0.1"},"dev":"","connected":true})"));
  // With the device emptied there is nothing to bring up, so `ip` is not called.
  EXPECT_FALSE(fs::exists(fakes.dir / "ip.calls"));

  // No route_gateway_1 this time: the gateway comes from route_vpn_gateway.
  j = run("ovpn-up.sh", {"dev=tun0", "route_netmask_1=255.255.255.0", "route_vpn_gateway=10.8.0.5"});
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"network":{"netmask":"255.255.255.0","gateway":"10.8.0.5"},"dev":"tun0","connected":true})"));
  EXPECT_EQ(readText(fakes.dir / "ip.calls"), "link set dev tun0 up\n");

  // Down: the report, then the device is brought down only when it exists.
  fs::remove(fakes.dir / "ip.calls");
  j = run("ovpn-down.sh", {"dev=nosuchdev0"});
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"network":{"netmask":"","gateway":"","remoteIp":"","localIp":""},"connected":false})"));
  EXPECT_FALSE(fs::exists(fakes.dir / "ip.calls"));
  // "lo" exists on the machine, so the call is made. The fake `ip` just notes its arguments and
  // the real loopback stays up.
  run("ovpn-down.sh", {"dev=lo"});
  EXPECT_EQ(readText(fakes.dir / "ip.calls"), "link set dev lo down\n");
}

}  // namespace
