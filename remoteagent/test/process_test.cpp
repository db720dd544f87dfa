// The edge node as a process (`ranode`) end to end: the stand-in cloud, a
// real mosquitto broker (TLS, require_certificate) and the primary host
// double.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remoteagent/proto/proto.hpp"
#include "remoteagent/test/stage.hpp"
#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/seam/testing.hpp"

using ratest::eventually;
using ratest::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = remoteagent::proto;

namespace {

// The "state: ..." lines a ranode printed, in order.
std::vector<std::string> statesIn(const std::string& out) {
  std::vector<std::string> states;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("state: ")) states.push_back(line.substr(7));
  return states;
}

fs::path ranode() { return seam::testing::binDir() / "ranode"; }

}  // namespace

TEST(RaNode, EnrolsConnectsAnswersAndStops) {
  ratest::Stage stage(0.3);
  auto& [root, ca, broker, platform, target] = stage;
  stage.approve("node-3", broker.port());
  sphost::Host host({"ssl://127.0.0.1:" + std::to_string(broker.port()), ca.caCert, ca.clientCert, ca.clientKey});
  host.state(true);

  fs::path metrics = root.dir() / "metrics.json";
  std::ofstream(metrics) << R"([{"name":"services/sshserver/port","type":"uint16","value":22},
                               {"name":"m/level","type":"int32","value":5,"writable":true}])";
  fs::path out = root.dir() / "ranode.out";
  pid_t pid = internal::testing::Spawn({ranode().string(), "--dir", (root.dir() / "data").string(), "--target", target,
                                        "--token", "t", "--ca", ca.caCert, "--metrics", metrics.string()},
                                       out);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && internal::testing::WaitExitFor(pid, 0) < 0) {
        ::kill(pid, SIGKILL);
        internal::testing::WaitExit(pid);
      }
    }
  } reap{pid};

  auto birth = host.next("NBIRTH", 120s);
  ASSERT_TRUE(birth) << slurp(out);
  EXPECT_EQ(birth->topic, "spBv1.0/VYR_0.1/NBIRTH/node-3");
  EXPECT_EQ(birth->bdSeq(), 1u);
  EXPECT_EQ(birth->payload.seq(), 0u);
  EXPECT_EQ(birth->metricNames(), (std::vector<std::string>{"bdSeq", "Node Control/Next Server", "Node Control/Rebirth",
                                             "Node Control/Remote Connect", "m/level", "services/sshserver/port"}));
  ASSERT_TRUE(eventually([&] { return statesIn(slurp(out)).size() >= 5; })) << slurp(out);
  auto states = statesIn(slurp(out));
  EXPECT_EQ((std::vector<std::string>(states.begin(), states.begin() + 5)),
            (std::vector<std::string>{"init", "pending approval", "provisioning", "connecting", "connected"}));

  // A write to the file's managed metric reaches the program.
  {
    sphost::spb::Payload p;
    p.set_timestamp(1);
    auto* m = p.add_metrics();
    m->set_name("m/level");
    m->set_datatype(proto::Int32);
    m->set_int_value(7);
    host.ncmdPayload("node-3", p);
    EXPECT_TRUE(eventually([&] { return slurp(out).find("write m/level 7\n") != std::string::npos; })) << slurp(out);
  }

  // Rebirth: reply, NDEATH, NBIRTH.
  auto again = ratest::rebirth(host, "node-3", "task-1");
  ASSERT_TRUE(again);

  // SIGTERM: NDEATH with the birth's bdSeq, then a clean exit.
  host.mark();
  ::kill(pid, SIGTERM);
  auto death = host.next("NDEATH");
  ASSERT_TRUE(death);
  EXPECT_EQ(death->bdSeq(), again->bdSeq());
  EXPECT_EQ(internal::testing::WaitExitFor(pid, 60), 0) << slurp(out);
  reap.pid = -1;
  EXPECT_NE(slurp(out).find("stopped\n"), std::string::npos);
  EXPECT_EQ(host.faults(), std::vector<std::string>{});
}

TEST(RaNode, BadMetricsFileIsRefusedBeforeAnythingStarts) {
  seam::testing::TempRoot root;
  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {R"({"name":"x"})", "want a JSON array"},
      {R"([{"name":"x","type":"uint16"}])", "entry 0: want {\"name\", \"type\", \"value\"}"},
      {R"([{"name":"x","type":"uint16","value":70000}])", "entry 0: not an integer in range"},
      {R"([{"name":"x","type":"boolean","value":1}])", "entry 0: value does not fit type \"boolean\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path metrics = root.dir() / "metrics.json";
    std::ofstream(metrics) << c.file;
    fs::path out = root.dir() / "ranode.out";
    fs::remove(out);
    pid_t pid = internal::testing::Spawn({ranode().string(), "--dir", (root.dir() / "data").string(), "--target",
                                          "127.0.0.1:1", "--ca", ca.caCert, "--metrics", metrics.string()},
                                         out);
    EXPECT_EQ(internal::testing::WaitExitFor(pid, 30), 2);
    EXPECT_NE(slurp(out).find(c.error), std::string::npos) << slurp(out);
    EXPECT_FALSE(fs::exists(root.dir() / "data/certs"));
  }
}
