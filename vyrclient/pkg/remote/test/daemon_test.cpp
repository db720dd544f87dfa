// vyrclientd as a process: the daemon's hub on its sockets, and the monitor
// console against it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

using namespace std::chrono_literals;
using vyrtest::Proc;

// One root per process, with a `clear` that marks each redraw.
class ConsoleEnv : public remote::testing::RootEnv {
 public:
  // The base SetUp must run first, since the script is written below the root folder. The stream
  // is a temporary that closes at the end of its statement, so the script is complete before it is
  // made executable.
  void SetUp() override {
    RootEnv::SetUp();
    auto bin = root().dir() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "clear") << "#!/bin/sh\necho '<screen cleared>'\n";
    std::filesystem::permissions(bin / "clear", std::filesystem::perms(0755));
    setenv("VYR_BIN_DIR", bin.c_str(), 1);
  }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it; `env` is only a borrowed pointer.
ConsoleEnv* env = static_cast<ConsoleEnv*>(::testing::AddGlobalTestEnvironment(new ConsoleEnv));

// The request travels over the Unix socket, so the host "unix" in the URL is only a placeholder. A
// failed request comes back as a default Response, and the caller's checks on status and body
// report it.
httpc::Response get(const std::string& path) {
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 5s;
  auto r = httpc::request("GET", "http://unix" + path, {}, {}, o);
  return r ? *r : httpc::Response{};
}

bool waitFor(const std::function<bool()>& pred) { return remote::testing::Eventually(pred, 20s); }

TEST(Daemon, ServesBothSocketsWritesReadyFileAndStopsOnSigterm) {
  Proc d(env->root(), {});
  ASSERT_TRUE(waitFor([] { return std::filesystem::exists(remote::ReadyFile()); })) << d.out();
  // The start waits up to 5 s for the ExportEngine socket; a loaded machine may bind it later.
  EXPECT_TRUE(waitFor([] { return std::filesystem::exists(seam::path(util::GetCloudSetting().RemoteCtrlUnixSock)); }));
  auto r = get("/api/v1/remotectl/services");
  EXPECT_EQ(r.status, 200);
  // Parsing without exceptions turns a malformed body into a discarded value, which then fails the
  // is_object check instead of aborting the test.
  auto services = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_TRUE(services.is_object() && services["data"].is_array()) << r.body;

  d.signal(SIGTERM);
  d.signal(SIGTERM);  // ignored while stopping
  EXPECT_EQ(d.wait(), 0) << d.err();
  std::string out = d.out();
  // If the version line is missing, find returns npos, the largest value, and the comparison
  // fails.
  EXPECT_LT(out.find("version: 3.1.0+368-368"), out.find("[INFO] - [origin:remoted] - all started"));
  for (const char* line : {"[INFO] - [origin:remoted] - ipc service stopped\n",
                           "[INFO] - [origin:remoted] - api service stopped\n",
                           "[INFO] - [origin:remoted] - all stopped\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_FALSE(std::filesystem::exists(seam::path(util::GetCloudSetting().RemoteCtrlUnixSock)));
  // The tests share one root, so a ready file left here would end the next test's wait before its
  // daemon is up.
  std::filesystem::remove(remote::ReadyFile());
}

TEST(Daemon, MonitorConsoleDrawsTheConnectionsUntilTheDaemonStops) {
  Proc d(env->root(), {"daemon"});
  ASSERT_TRUE(waitFor([] { return std::filesystem::exists(remote::ReadyFile()); })) << d.out();
  remote::testing::ConnectionDouble conn("c-monitor");
  ASSERT_TRUE(conn.Connect());

  // The console writes to its own files: run it from a second root folder
  // that points at the same daemon.
  struct Restore {
    // Declared before `consoleRoot` and `m`, so it is destroyed after them and its values for the
    // environment are the last ones set.
    ~Restore() {
      setenv("VYR_ROOT", env->root().dir().c_str(), 1);
      setenv("VYR_TIME_SCALE", "0.01", 1);
    }
  } restore;
  seam::testing::TempRoot consoleRoot(0.01);
  setenv("VYR_ROOT", env->root().dir().c_str(), 1);
  Proc m(consoleRoot, {"monitor"});
  ASSERT_TRUE(m.waitForOutput("c-monitor")) << m.out() << m.err();
  EXPECT_TRUE(m.waitForOutput("<screen cleared>"));
  EXPECT_NE(m.out().find("CONNECTION"), std::string::npos);
  EXPECT_NE(m.out().find("| Type | ID | Target |"), std::string::npos);
  // Drawing the table is not enough: the connection double must also have been asked to run its
  // monitor.
  EXPECT_TRUE(conn.monitorRunning());

  conn.Disconnect();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  // The console gets no signal of its own. It ends with an error because its stream from the
  // daemon breaks.
  EXPECT_NE(m.wait(), 0);
  EXPECT_NE(m.out().find("reader read bytes failed, error:"), std::string::npos) << m.out();
  std::filesystem::remove(remote::ReadyFile());
}

// Needs no daemon running on the shared root, which holds because the earlier tests wait for
// theirs to exit.
TEST(Daemon, MonitorWithoutDaemonFails) {
  Proc m(env->root(), {"monitor"});
  EXPECT_NE(m.wait(), 0);
  EXPECT_NE(m.out().find("[PANIC]event service get failed, error:"), std::string::npos) << m.out();
}

}  // namespace
