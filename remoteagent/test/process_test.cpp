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
  // The prefix "state: " is seven characters long, so substr(7) leaves the bare name; other output
  // is passed over.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("state: ")) states.push_back(line.substr(7));
  return states;
}

fs::path ranode() { return seam::testing::binDir() / "ranode"; }

// Kills the child at the end unless it has exited (pid -1: nothing).
struct Reap {
  // Set this to -1 once the exit has been collected elsewhere, since the system may give the
  // number to another process.
  pid_t pid;
  ~Reap() {
    // A wait of zero only probes: a negative result means the child has not exited. It is then
    // killed and waited for, so that no zombie is left behind.
    if (pid > 0 && internal::testing::WaitExitFor(pid, 0) < 0) {
      ::kill(pid, SIGKILL);
      internal::testing::WaitExit(pid);
    }
  }
};

// Starts ranode on the stage with a metrics file of the given text; its
// output goes to `out`.
pid_t startNode(const ratest::Stage& stage, const std::string& metricsText, const fs::path& out) {
  fs::path metrics = stage.root.dir() / "metrics.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before ranode
  // starts.
  std::ofstream(metrics) << metricsText;
  // The caller owns the returned pid and has to collect it, which the tests here do through Reap.
  return internal::testing::Spawn({ranode().string(), "--dir", (stage.root.dir() / "data").string(), "--target",
                                   stage.target, "--token", "t", "--ca", stage.ca.caCert, "--metrics",
                                   metrics.string()},
                                  out);
}

// Approves `node` on the stage and gives the primary host, online.
std::unique_ptr<sphost::Host> onlineHost(ratest::Stage& stage, const std::string& node) {
  // Approval is set before the node starts, so its registration can go through without a further
  // step by the test.
  stage.approve(node, stage.broker.port());
  const auto& ca = stage.ca;
  // The broker demands a client certificate, so the host presents the pair from the stage's own
  // CA.
  auto host = std::make_unique<sphost::Host>(
      sphost::Options{"ssl://127.0.0.1:" + std::to_string(stage.broker.port()), ca.caCert, ca.clientCert, ca.clientKey});
  host->state(true);
  return host;
}

}  // namespace

TEST(RaNode, EnrolsConnectsAnswersAndStops) {
  ratest::Stage stage(0.3);
  auto& [root, ca, broker, platform, target] = stage;
  auto host = onlineHost(stage, "node-3");

  fs::path out = root.dir() / "ranode.out";
  pid_t pid = startNode(stage, R"([{"name":"services/sshserver/port","type":"uint16","value":22},
                                   {"name":"m/level","type":"int32","value":5,"writable":true}])",
                        out);
  // Declared after the stage and the host, so it is destroyed first: on an early return the child
  // is gone before the broker and the directory it uses.
  Reap reap{pid};

  auto birth = host->next("NBIRTH", 120s);
  ASSERT_TRUE(birth) << slurp(out);
  EXPECT_EQ(birth->topic, "spBv1.0/VYR_0.1/NBIRTH/node-3");
  EXPECT_EQ(birth->bdSeq(), 1u);
  EXPECT_EQ(birth->payload.seq(), 0u);
  // bdSeq and the Node Control names are added by the node. The order is not that of the metrics
  // file, which lists services/sshserver/port first.
  EXPECT_EQ(birth->metricNames(), (std::vector<std::string>{"bdSeq", "Node Control/Next Server", "Node Control/Rebirth",
                                             "Node Control/Remote Connect", "m/level", "services/sshserver/port"}));
  // The host can see the birth before ranode has printed "connected", so the output is polled.
  // Comparing just the first five states leaves room for later ones.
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
    // Sparkplug carries an Int32 in int_value, so the datatype and the field set here have to
    // agree.
    m->set_int_value(7);
    host->ncmdPayload("node-3", p);
    EXPECT_TRUE(eventually([&] { return slurp(out).find("write m/level 7\n") != std::string::npos; })) << slurp(out);
  }

  // Rebirth: reply, NDEATH, NBIRTH.
  auto again = ratest::rebirth(*host, "node-3", "task-1");
  ASSERT_TRUE(again);

  // SIGTERM: NDEATH with the birth's bdSeq, then a clean exit.
  host->mark();
  ::kill(pid, SIGTERM);
  // The rebirth already produced one NDEATH, hence the mark before the signal. The bdSeq is
  // compared with the second birth, as that is the session now ending.
  auto death = host->next("NDEATH");
  ASSERT_TRUE(death);
  EXPECT_EQ(death->bdSeq(), again->bdSeq());
  EXPECT_EQ(internal::testing::WaitExitFor(pid, 60), 0) << slurp(out);
  // The exit was collected just above, so the guard must no longer touch this pid.
  reap.pid = -1;
  EXPECT_NE(slurp(out).find("stopped\n"), std::string::npos);
  EXPECT_EQ(host->faults(), std::vector<std::string>{});
}

// Node commands beyond the bounds are refused in one line each, unknown
// names within them are logged in one line per command, the log stays
// small, and a write right behind each is still handled.
TEST(RaNode, CommandsBeyondTheBoundsCostOneLine) {
  ratest::Stage stage(0.3);
  auto& [root, ca, broker, platform, target] = stage;
  auto host = onlineHost(stage, "node-4");
  fs::path out = root.dir() / "ranode.out";
  Reap reap{startNode(stage, R"([{"name":"m/level","type":"int32","value":5,"writable":true}])", out)};
  ASSERT_TRUE(host->next("NBIRTH", 120s)) << slurp(out);
  ASSERT_TRUE(eventually([&] { return slurp(out).find("state: connected") != std::string::npos; })) << slurp(out);

  // Builds n metrics named x/0, x/1 and so on, which carry a type but no value.
  auto unknown = [](int n) {
    sphost::spb::Payload p;
    p.set_timestamp(1);
    for (int i = 0; i < n; ++i) {
      auto* m = p.add_metrics();
      m->set_name("x/" + std::to_string(i));
      m->set_datatype(proto::Boolean);
    }
    return p;
  };
  // Even the shortest of these metrics takes 9 bytes, so the payload passes 900000 bytes. It
  // breaks both bounds, and the expected line shows that the byte bound is reported. The 1000
  // metrics of the next case take about 11 kB and break only the metric bound.
  auto big = unknown(100000);
  struct Case {
    const char* name;
    sphost::spb::Payload payload;
    std::string line;
  } cases[] = {
      {"beyond the payload bound", big,
       "command refused: " + std::to_string(big.ByteSizeLong()) + " bytes, at most 262144"},
      {"beyond the metric bound", unknown(1000), "command refused: 1000 metrics, at most 256"},
      {"unknown names within the bounds", unknown(200), "sends 200 unknown commands"},
  };
  int level = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Searching from this offset keeps the output of earlier cases out of the checks.
    std::size_t before = slurp(out).size();
    host->ncmdPayload("node-4", c.payload);
    sphost::spb::Payload write;
    write.set_timestamp(1);
    auto* m = write.add_metrics();
    m->set_name("m/level");
    m->set_datatype(proto::Int32);
    // Each case writes a new value, 11, 12 and 13, so its line cannot be mistaken for an earlier
    // one.
    m->set_int_value(++level);
    host->ncmdPayload("node-4", write);
    const std::string written = "write m/level " + std::to_string(level) + "\n";
    EXPECT_TRUE(eventually([&] { return slurp(out).find(written, before) != std::string::npos; }, 60s));
    std::string grown = slurp(out).substr(before);
    EXPECT_NE(grown.find(c.line), std::string::npos) << grown.substr(0, 4000);
    EXPECT_EQ(grown.find("sends command:x/"), std::string::npos) << "a line per unknown name";
    // Echoing the largest payload into the log would go far past this limit.
    EXPECT_LT(grown.size(), 64u * 1024) << grown.substr(0, 4000);
  }
}

TEST(RaNode, BadMetricsFileIsRefusedBeforeAnythingStarts) {
  seam::testing::TempRoot root;
  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  // The cases run from the outside in: the wrong top-level type, a missing member, 70000 above the
  // uint16 maximum of 65535, and a number given for a boolean.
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
    // Without this, the message of the previous case could satisfy the search below.
    fs::remove(out);
    pid_t pid = internal::testing::Spawn({ranode().string(), "--dir", (root.dir() / "data").string(), "--target",
                                          "127.0.0.1:1", "--ca", ca.caCert, "--metrics", metrics.string()},
                                         out);
    // Exit code 2 tells the refusal from a clean stop, which gives 0. The wait also collects the
    // child, so no Reap is needed unless it times out.
    EXPECT_EQ(internal::testing::WaitExitFor(pid, 30), 2);
    EXPECT_NE(slurp(out).find(c.error), std::string::npos) << slurp(out);
    // Enrolment keeps its files in this directory, so its absence shows that the refusal came
    // before that step. The root is shared, so a directory left by one case would also fail the
    // next.
    EXPECT_FALSE(fs::exists(root.dir() / "data/certs"));
  }
}
