// End to end with processes: vyrclientd, zne-sim (platform and the
// registration stand-in), mosquitto over TLS and the g2-connection runner,
// with the primary host double and a message group's client in the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "remoteagent/proto/proto.hpp"
#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/connections/g2/test/support.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = remoteagent::proto;
using namespace std::chrono_literals;
using internal::testing::Broker;
using internal::testing::TestCA;
using remote::testing::Eventually;
using Json = nlohmann::json;
using g2test::countOf;
using g2test::valueOf;

constexpr const char* kID = "vyr-1";
constexpr const char* kNode = "gw-e2e";
constexpr const char* kEmail = "admin@plant.example";

int putPlugin(const std::string& path, const std::string& body) { return vyrtest::putPlugin(kID, path, body); }

// A command's answer: its code and the texts of its properties.
struct Reply {
  int code = -1;
  std::vector<std::string> texts;
  bool says(const std::string& t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
  bool startsWith(const std::string& t) const {
    return std::any_of(texts.begin(), texts.end(), [&](auto& x) { return x.rfind(t, 0) == 0; });
  }
};

}  // namespace

TEST(G2EndToEnd, EnrolsRegistersAndCarriesTwinMessagesAndCommands) {
  setenv("IOTEDGE_MODULEID", "plugin-test", 1);
  setenv("SECRET_ACCESS_KEY", "test-token", 1);
  seam::testing::TempRoot root(0.1);
  root.mkdirs("/tmp/x");
  root.mkdirs("/var/log/remote-agent-sdk.log");
  TestCA ca = TestCA::Make(root.dir() / "ca");
  ratest::installCloudTLS(root, ca);
  sim::testing::Platform platform;
  platform.setToken("vyrclient", "test-token");
  (void)util::GetCloudSetting();
  Broker broker(Broker::Options{.dir = root.dir() / "broker", .tls = &ca, .requireCertificate = true});
  const std::string target = platform.origin("cloud").substr(8);
  auto cloud = [&](const Json& set = nullptr) {
    return set.is_null() ? platform.control("GET", "/sim/cloud") : platform.control("POST", "/sim/cloud", set);
  };
  cloud({{"token", ""}, {"state", "approved"}, {"hostName", "127.0.0.1"}, {"port", broker.port()},
         {"deviceId", kNode}, {"email", kEmail}, {"password", "s3cret"}});
  platform.put("app", "/api/v1/device/ethernets",
               Json::array({{{"displayName", "LAN1"}, {"status", "down"}, {"enable", true}, {"ip", "10.0.0.5"}}}));

  sphost::Host host({"ssl://127.0.0.1:" + std::to_string(broker.port()), ca.caCert, ca.clientCert, ca.clientKey});
  host.state(true);

  vyrtest::Proc daemon(root, {"daemon"});
  ASSERT_TRUE(Eventually([] { return fs::exists(remote::ReadyFile()); }, 30s)) << daemon.out();
  {
    devicedb::Setting s;
    s.connectionID = kID;
    s.enable = true;
    ASSERT_EQ(putPlugin("/devicedb", devicedb::Json(s).dump()), 200);
  }

  // The connection as the device-lifecycle service holds it, in its own process.
  const fs::path record = root.dir() / "record.json";
  std::ofstream(record) << Json{{"Target", target}, {"Host", target}, {"Email", kEmail},
                               {"CertDir", (root.dir() / "g2").string()}, {"ConnectionID", kID},
                               {"IP", "10.0.0.5"}, {"MAC", "00:11:22:33:44:55"}}
                               .dump();
  const fs::path fifo = root.dir() / "commands";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path log = root.dir() / "g2-connection.log";
  setenv("VYR_G2_PASSWORD", "s3cret", 1);
  pid_t runner = internal::testing::Spawn(
      {(seam::testing::binDir() / "g2-connection").string(), record.string(), fifo.string()}, log);
  unsetenv("VYR_G2_PASSWORD");
  struct Reap {
    pid_t pid;
    int fd = -1;
    ~Reap() {
      if (fd >= 0) ::close(fd);
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      if (internal::testing::WaitExitFor(pid, 30) < 0) {
        ::kill(pid, SIGKILL);
        internal::testing::WaitExit(pid);
      }
    }
  } reap{runner};
  auto out = [&] { return vyrtest::slurp(log); };
  auto lines = [&](const std::string& l) {
    auto o = out();
    int n = 0;
    for (std::size_t at = 0; (at = o.find(l + "\n", at)) != std::string::npos; at += l.size()) ++n;
    return n;
  };
  auto command = [&](const std::string& c) {
    std::string line = c + "\n";
    return ::write(reap.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };

  // New on an empty folder logs in and enrols; Start returns once registered.
  auto birth = host.next("NBIRTH", 120s);
  ASSERT_TRUE(birth) << out();
  ASSERT_TRUE(Eventually([&] { return lines("ok start") == 1; }, 60s)) << out();
  EXPECT_EQ(out().find("s3cret"), std::string::npos);
  EXPECT_EQ(cloud()["onpremLogins"], 1);
  EXPECT_EQ(cloud()["onpremEnrolls"], 1);
  ASSERT_TRUE(Eventually([&] { return (reap.fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                         30s));
  EXPECT_EQ(birth->node(), kNode);
  for (auto n : g2test::kBirthNames) EXPECT_EQ(countOf(*birth, n), 1) << n;
  EXPECT_EQ(valueOf(*birth, "network/interfaces/LAN1/status"), "down");

  // The start's full report (asked for once the agent is connected) is not
  // dropped by the hub: it reaches the connection before any report of ours.
  EXPECT_TRUE(Eventually([&] { return out().find("[report callback], Payload = ") != std::string::npos; }, 30s))
      << out();

  // A twin report through the device-twin route arrives as data. The hub
  // drops reports until the connection's twin stream is in place and the
  // connection has told it that it is up, which its status watch does after
  // the birth went out: wait for both first.
  for (const std::string& line : {std::string("[origin:") + kID + "] - twin stream registration success",
                                  std::string("connection[") + kID + "] connection status: true"})
    ASSERT_TRUE(daemon.waitForOutput(line, 30s)) << line << "\n" << out() << daemon.out();
  auto at = host.mark();
  ASSERT_EQ(putPlugin("/devicedb/custom/reported",
                      R"({"general":{"hostName":"gw-reported"},"ethernets":[{"displayName":"LAN1","status":"up"}],)"
                      R"("security":{"password":"twin-secret"}})"),
            200);
  auto dataWith = [&](std::size_t from, const std::string& metric) { return g2test::dataWith(host, from, metric); };
  auto eth = g2test::dataWith(host, at, "network/interfaces/LAN1/status", std::chrono::seconds(30), "up");
  ASSERT_TRUE(eth) << out() << daemon.out();
  EXPECT_EQ(valueOf(*eth, "network/interfaces/LAN1/status"), "up");
  EXPECT_NE(out().find("[report callback], Payload = "), std::string::npos);
  EXPECT_EQ(out().find("twin-secret"), std::string::npos);  // logged twin texts are masked

  // Uploader-shaped messages from a plug-in client: an event, then traffic
  // counters whose second value sends the difference, typed as announced.
  {
    remote::testing::GroupDouble group(kID, 1);
    ASSERT_TRUE(group.Connect());
    at = host.mark();
    ASSERT_TRUE(group.Send(1, R"({"data":[{"event":"login","message":"admin logged in","severity":"info","username":"admin"}]})"));
    auto lan1 = [](int v) {
      return Json{{"tags", {{"system", {{"network", {{"lan1NetworkTx", {{"values", {{{"value", v}}}}}}}}}}}}}.dump();
    };
    ASSERT_TRUE(group.Send(2, lan1(1000)));
    ASSERT_TRUE(group.Send(3, lan1(1600)));
    EXPECT_TRUE(dataWith(at, "telemetry/events")) << out();
    auto traffic = dataWith(at, "telemetry/trafficUsage/LAN1/tx");
    ASSERT_TRUE(traffic) << out();
    EXPECT_EQ(valueOf(*traffic, "telemetry/trafficUsage/LAN1/tx"), "600");
    EXPECT_EQ(host.birthType(kNode, "telemetry/trafficUsage/LAN1/tx"), proto::UInt64);
  }

  // Commands: the agent's answer is an NDATA of the command's name.
  auto ncmd = [&](const std::string& name, bool value, const std::string& task, const std::string& data = "") {
    sphost::spb::Payload p;
    p.set_timestamp(1);
    auto* m = p.add_metrics();
    m->set_name(name);
    m->set_datatype(proto::Boolean);
    m->set_boolean_value(value);
    m->mutable_properties()->add_keys("taskId");
    m->mutable_properties()->add_values()->set_string_value(task);
    if (!data.empty()) {
      m->mutable_properties()->add_keys("data");
      m->mutable_properties()->add_values()->set_string_value(data);
    }
    auto from = host.mark();
    host.ncmdPayload(kNode, p);
    Reply r;
    Eventually([&] {
      for (auto& s : host.since(from)) {
        if (s.kind() != "NDATA") continue;
        for (const auto& rm : s.payload.metrics()) {
          if (rm.name() != name) continue;
          const auto& props = rm.properties();
          bool mine = false;
          for (int i = 0; i < props.values_size(); ++i) mine = mine || props.values(i).string_value() == task;
          if (!mine) continue;
          r.code = static_cast<std::int32_t>(props.values(0).int_value());
          for (int i = 1; i < props.values_size(); ++i) r.texts.push_back(props.values(i).string_value());
          return true;
        }
      }
      return false;
    }, 30s);
    return r;
  };
  auto requests = [&](const std::string& path) { return platform.requests("app", path).size(); };

  // Reboot: answered at once; the platform is asked (scaled) 5 s later.
  auto t0 = std::chrono::steady_clock::now();
  auto reboot = ncmd("Node Control/Reboot", true, "t-reboot");
  EXPECT_EQ(reboot.code, 200);
  EXPECT_TRUE(reboot.says("rebooting"));
  ASSERT_TRUE(Eventually([&] { return requests("/api/v1/system/reboot") == 1; }, 30s)) << out();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, seam::scaled(5s) - 50ms);

  // A cloud write of a managed metric returns as int32 data.
  at = host.mark();
  g2test::writeInt32(host, kNode, "services/sshserver/port", 2222);
  auto port = dataWith(at, "services/sshserver/port");
  ASSERT_TRUE(port);
  EXPECT_EQ(valueOf(*port, "services/sshserver/port"), "2222");

  // OTA reaches the platform's upgrade; a second one while it is held: 409.
  platform.script({{"service", "app"}, {"method", "POST"}, {"path", "/api/v1/system/upgrade"}, {"status", 0},
                   {"delayMs", 3000}, {"times", 1}});
  auto ota = ncmd("Node Control/OTA", true, "t-ota-1", R"({"url":"http://files.example/fw.bin"})");
  EXPECT_EQ(ota.code, 200);
  auto again = ncmd("Node Control/OTA", true, "t-ota-2", R"({"url":"http://files.example/fw.bin"})");
  EXPECT_EQ(again.code, 409);
  EXPECT_TRUE(Eventually([&] { return requests("/api/v1/system/upgrade") == 1; }, 30s));

  // Publish System Metric goes to the daemon's own API, never the platform:
  // the dashboard group of the connection is installed, enabled, then
  // disabled.
  auto dashboards = [&] {
    httpc::Options o;
    o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
    o.timeout = 10s;
    auto r = httpc::request("GET", "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/messages",
                            {{"connectionid", kID}}, "", o);
    std::vector<Json> out;
    auto j = r ? Json::parse(r->body, nullptr, false) : Json();
    if (j.is_object() && j["data"].is_array())
      for (auto& g : j["data"])
        for (auto& p : g.value("properties", Json::array()))
          if (p.value("value", "") == "dashboard") out.push_back(g);
    return out;
  };
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    auto dash = ncmd("Node Control/Publish System Metric", enable, enable ? "t-dash-on" : "t-dash-off");
    EXPECT_EQ(dash.code, 200) << ::testing::PrintToString(dash.texts) << daemon.out();
    EXPECT_TRUE(dash.says(enable ? "Telemetry monitor started successfully" : "Telemetry monitor stopped successfully"))
        << ::testing::PrintToString(dash.texts);
    auto groups = dashboards();
    ASSERT_EQ(groups.size(), 1u) << daemon.out();
    EXPECT_EQ(groups[0]["enable"], enable);
    EXPECT_EQ(groups[0]["outputTopic"].get<std::string>().rfind("vyr/", 0), 0u) << groups[0];
  }
  EXPECT_EQ(platform.requests("app", "/api/v1/vyr/dashboard").size(), 0u);

  // Three reconnects: the report's general properties in the birth, each command once.
  for (int i = 1; i <= 3; ++i) {
    at = host.mark();
    ASSERT_TRUE(command("reconnect"));
    ASSERT_TRUE(Eventually([&] { return lines("ok reconnect") == i; }, 60s)) << out();
  }
  birth = host.nextAt(at, "NBIRTH");
  ASSERT_TRUE(Eventually([&] { return (birth = host.nextAt(at, "NBIRTH")).has_value(); }, 30s));
  EXPECT_EQ(valueOf(*birth, "properties/hostName"), "gw-reported");
  for (auto n : {"Node Control/Reboot", "Node Control/Delete", "Node Control/OTA", "Node Control/Publish System Metric",
                 "properties/hostName", "services/sshserver/port"})
    EXPECT_EQ(countOf(*birth, n), 1) << n;

  // "certificate expired": the agent deletes its enrolment; from then on a
  // reconnect fails at once without asking the cloud.
  cloud({{"state", "expired"}});
  ASSERT_TRUE(command("reconnect"));
  ASSERT_TRUE(Eventually([&] { return lines("error reconnect: client certificate has expired") == 1; }, 60s)) << out();
  auto before = cloud()["onpremRegisters"];
  ASSERT_TRUE(command("reconnect"));
  ASSERT_TRUE(Eventually([&] { return lines("error reconnect: device not enrolled") == 1; }, 30s)) << out();
  EXPECT_EQ(cloud()["onpremRegisters"], before);

  EXPECT_EQ(g2test::sessionFaults(host), std::vector<std::string>{});  // sequence numbers, datatypes

  ::kill(runner, SIGTERM);
  EXPECT_EQ(internal::testing::WaitExitFor(runner, 60), 0) << out();
  reap.pid = -1;
  EXPECT_NE(out().find("stopped\n"), std::string::npos);
}
