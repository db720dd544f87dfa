// Runs the built vyrclientd under a private root.
#include "vyrclient/cmd/vyrclientd/daemon.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace vyrtest;

namespace {

// Works on the test process's own environment, so it has to run before the Proc that should see
// the values. The settings outlive the test that made them, which is why each test sets or clears
// what it depends on.
void tokenOverride(const char* token) {
  setenv("IOTEDGE_MODULEID", "vyrclient", 1);
  setenv("SECRET_ACCESS_KEY", token, 1);
}

// Shared body of the two plain start and stop tests: args choose how the daemon is launched, sig
// how it is ended. A clean stop means exit status 0, not death by the signal.
void runsUntilSignal(std::vector<std::string> args, int sig) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc p(root, std::move(args));
  ASSERT_TRUE(p.waitForOutput("start time: ")) << p.out() << p.err();
  // Until a handler is installed, SIGTERM and SIGINT kill a process by default, and the status
  // check below would then fail for reasons of timing. The start line alone does not prove the
  // handler is in place.
  ASSERT_TRUE(p.waitForHandler(sig));
  EXPECT_TRUE(p.running());
  p.signal(sig);
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string out = p.out();
  // Guards the fixed offsets below: the banner fills bytes 0 to 587, and the version line follows
  // directly with 22 characters plus its newline, 23 in all. A changed banner length must be
  // carried into all three checks.
  ASSERT_EQ(vyrclientd::kBanner.size(), 588u);
  EXPECT_EQ(out.substr(0, 588), vyrclientd::kBanner);
  EXPECT_EQ(out.substr(588, 23), "version: 3.1.0+368-368\n");
}

}  // namespace

TEST(Vyrclientd, NoArgumentsRunsDaemonUntilSigterm) { runsUntilSignal({}, SIGTERM); }

TEST(Vyrclientd, DaemonCommandRunsUntilSigint) { runsUntilSignal({"daemon"}, SIGINT); }

TEST(Vyrclientd, SecondSignalDoesNotCutTheStopShort) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc p(root, {"daemon"});
  ASSERT_TRUE(p.waitForHandler(SIGTERM));
  p.signal(SIGTERM);
  // Two pending SIGTERMs may merge into one, so a SIGINT follows as a different signal that is
  // queued separately. Exit status 0 shows that the repeats neither killed the process nor changed
  // its result.
  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Vyrclientd, UnknownCommandOrFlagExitsOne) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  // Covers an unknown command, an unknown flag on a known command, and a flag that report does not
  // accept. The first element spells out its type so that the nested braces after it can be
  // deduced.
  for (std::vector<std::string> args : {std::vector<std::string>{"bogus"}, {"conf", "--nope"}, {"report", "-d"}}) {
    Proc p(root, args);
    EXPECT_EQ(p.wait(), 1) << args[0];
    EXPECT_FALSE(p.out().empty());
    EXPECT_FALSE(p.err().empty());
    // The start line would mean that bad arguments had fallen through to running the daemon.
    EXPECT_EQ(p.out().find("start time"), std::string::npos);
  }
  Proc help(root, {"--help"});
  EXPECT_EQ(help.wait(), 0);
  std::string h = help.out();
  for (const char* text : {"Brenvo Cloud Service", "monitor services", "Run daemon", "configure application",
                           "report openvpn status"})
    EXPECT_NE(h.find(text), std::string::npos) << text << "\n" << h;
}

TEST(Vyrclientd, ConfPrintsDefaultsWithoutToken) {
  seam::testing::TempRoot root;
  tokenOverride("tok-VERY-SECRET");
  Proc p(root, {"conf"});
  EXPECT_EQ(p.wait(), 0);
  std::string out = p.out();
  // The printed socket path carries the private root as its prefix, so the expected text is built
  // at run time.
  EXPECT_NE(out.find("\"unixSock\": \"" + root.at("/run/zne/vyrclient/connMgmt.sock") + "\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"commands\": [\n    \"vyr-export\",\n    \"vyr-import\"\n  ],\n  \"Services\": null\n}\n"),
            std::string::npos)
      << out;
  // Only the distinctive tail of the token is searched for, so a token printed without its "tok-"
  // prefix is caught too. Standard error is checked as well.
  EXPECT_EQ(out.find("VERY-SECRET"), std::string::npos);
  EXPECT_EQ(p.err().find("VERY-SECRET"), std::string::npos);
}

TEST(Vyrclientd, ConfWithoutTokenServiceStillPrints) {
  seam::testing::TempRoot root;  // no token service under this root
  // An earlier test in the same process may have left this set, which would keep the override
  // active here.
  unsetenv("IOTEDGE_MODULEID");
  Proc p(root, {"conf"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find("\"appmanIP\": \"127.0.0.1:59000\""), std::string::npos) << p.out();
}

TEST(Vyrclientd, ConfUpdateStoresTextVerbatim) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  root.mkdirs("/var/zentrel/data/vyrclient/x");
  // The text is deliberately invalid JSON: the update stores it byte for byte and still reports
  // success, so parsing is no condition for storing.
  Proc p(root, {"conf", "-u", "not json"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "configuration update success, need restart application\n");
  EXPECT_EQ(slurp(root.at("/var/zentrel/data/vyrclient/.configuration")), "not json");

  // A folder that does not exist: the error text, still status 0.
  fs::remove_all(root.at("/var/zentrel/data/vyrclient"));
  Proc q(root, {"conf", "--update", "{}"});
  EXPECT_EQ(q.wait(), 0);
  // The failure is reported on standard output, and the status does not tell it from a success; a
  // caller has to read the text.
  EXPECT_NE(q.out().find("no such file or directory"), std::string::npos) << q.out();
}

// The tag hub is carried but runs nothing: no command of its own, none of its
// files, no bus or Redis use, and the runner's SIGHUP path (systemctl) never taken.
TEST(Vyrclientd, CarriesTheTagHubWithoutRunningIt) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  std::string binDir = root.mkdirs("/opt/bin/x");
  // Cuts the throwaway last component, turning <root>/opt/bin/x into <root>/opt/bin, where the
  // stub is written.
  binDir = binDir.substr(0, binDir.rfind('/'));
  std::string record = (root.dir() / "systemctl-ran").string();
  {
    // The stub appends its arguments to the record file, so the file exists only if the stub ran.
    // The inner scope closes the stream, so the script is complete before it is made executable.
    std::ofstream s(binDir + "/systemctl");
    s << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n";
  }
  ::chmod((binDir + "/systemctl").c_str(), 0755);
  setenv("VYR_BIN_DIR", binDir.c_str(), 1);
  {
    Proc p(root, {"taghub"});
    EXPECT_EQ(p.wait(), 1);
  }
  Proc d(root, {"daemon"});
  ASSERT_TRUE(d.waitForOutput("start time: ")) << d.err();
  ASSERT_TRUE(d.waitForHandler(SIGTERM));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  // Later tests in this process would otherwise inherit the stub directory.
  unsetenv("VYR_BIN_DIR");
  for (const char* path : {"/var/zentrel/tmp/tag", "/var/zentrel/data/tag", "/run/zne/taghub", "/dev/shm/bv-dx",
                           "/var/tag"})
    EXPECT_FALSE(std::filesystem::exists(root.at(path))) << path;
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The API writes one line per request on standard output: time, status,
// duration, peer, method and the path (its query left out).
TEST(Vyrclientd, OneLogLinePerAPIRequest) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc d(root, {"daemon"});
  ASSERT_TRUE(d.waitForOutput("all started", 60s)) << d.out() << d.err();
  const auto& s = util::GetCloudSetting();
  // Gives the HTTP status, or 0 when no answer came back, which matches none of the expected
  // statuses.
  auto call = [&](const std::string& method, const std::string& path) {
    httpc::Options o;
    o.unixSocket = seam::path(s.UnixSock);
    o.timeout = 10s;
    auto r = httpc::request(method, "http://unix" + path, {}, "", o);
    return r ? r->status : 0;
  };
  struct Case {
    std::string method, path, logged;
    int status;
  };
  const std::vector<Case> cases{
      {"GET", s.RemoteAPIPrefix + "/services", s.RemoteAPIPrefix + "/services", 200},
      {"GET", s.RemoteAPIPrefix + "/tags?password=hidden", s.RemoteAPIPrefix + "/tags", 200},
      {"GET", "/api/v1/no-such-route", "/api/v1/no-such-route", 404},
      {"PUT", s.RemoteAPIPrefix + "/connections/x/state", s.RemoteAPIPrefix + "/connections/x/state", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path), c.status) << c.path;
  // Rescans all output so far and keeps lines that start with "[API] ", end with the quoted path
  // and hold the padded method. GET becomes three letters and five spaces before the quote.
  // Because the opening quote is part of the match, a longer path with the same ending does not
  // count.
  auto linesOf = [&](const Case& c) {
    std::vector<std::string> out;
    std::istringstream in(d.out());
    char pad[16];
    std::snprintf(pad, sizeof pad, "%-7s ", c.method.c_str());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[API] ", 0) == 0 && line.size() > c.logged.size() + 2 &&
          line.compare(line.size() - c.logged.size() - 2, std::string::npos, "\"" + c.logged + "\"") == 0 &&
          line.find(" | " + std::string(pad) + "\"") != std::string::npos)
        out.push_back(line);
    return out;
  };
  // Polls for up to 5 s (500 times 10 ms) per case, then demands exactly one line, so a duplicate
  // fails as well as a missing one.
  for (const auto& c : cases) {
    // Written once the answer has gone out.
    for (int i = 0; i < 500 && linesOf(c).empty(); ++i) std::this_thread::sleep_for(10ms);
    auto lines = linesOf(c);
    ASSERT_EQ(lines.size(), 1u) << c.path << "\n" << d.out();
    EXPECT_NE(lines[0].find(" | " + std::to_string(c.status) + " | "), std::string::npos) << lines[0];
    // "[API] yyyy/mm/dd - hh:mm:ss | "
    EXPECT_EQ(lines[0].substr(10, 1), "/") << lines[0];
    // The tag takes 6 characters and the year 4, which puts the first slash at 10; month, slash
    // and day then end at 15, so the separator starts at 16.
    EXPECT_EQ(lines[0].substr(16, 3), " - ") << lines[0];
  }
  // Searches the whole output, so the query value may not turn up in any other line either.
  EXPECT_EQ(d.out().find("hidden"), std::string::npos);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

// SIGTERM does not wait for API clients that send slowly or never read
// their answers: they are cut at once and the daemon ends as when idle.
TEST(Vyrclientd, SigtermDoesNotWaitForSlowApiClients) {
  seam::testing::TempRoot root;
  tokenOverride("t");
  Proc d(root, {"daemon"});
  ASSERT_TRUE(d.waitForOutput("all started", 60s)) << d.out() << d.err();
  const auto& s = util::GetCloudSetting();
  // Uses a raw socket because the client must misbehave: it sends once and never reads.
  // MSG_DONTWAIT keeps the test from blocking when the buffer fills, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  auto open = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", seam::path(s.UnixSock).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);  // as much as the socket takes
    return fd;
  };
  // A body that trickles, and answers that are never read.
  int trickle = open("PUT " + s.RemoteAPIPrefix + "/services HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nxx");
  std::string pipelined;
  // Answers to these requests pile up unread until the daemon can write no more. The other client
  // promises 100000 body bytes and sends 2, so its request stays incomplete.
  for (int i = 0; i < 5000; ++i) pipelined += "GET " + s.RemoteAPIPrefix + "/services HTTP/1.1\r\nHost: x\r\n\r\n";
  int unread = open(pipelined);
  // Gives the daemon time to take up both connections before the stop begins.
  std::this_thread::sleep_for(500ms);
  auto begin = std::chrono::steady_clock::now();
  d.signal(SIGTERM);
  // Both sockets are still open here, so the exit cannot be due to the clients hanging up.
  EXPECT_EQ(d.wait(), 0) << d.err();
  // It waited for the whole stop deadline (10 s) before.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ::close(trickle);
  ::close(unread);
}
