// The second-generation connection on real peers: the hub through its
// sockets, the stand-in cloud (login, enrolment, registration), mosquitto
// over TLS with client certificates and the primary host double.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "remoteagent/proto/proto.hpp"
#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/connections/g2/test/support.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = remoteagent::proto;
using namespace std::chrono_literals;
using internal::testing::Broker;
using internal::testing::TestCA;
using remote::testing::Eventually;
using remote::testing::RecordingPlugin;
using Json = nlohmann::json;
using g2test::countOf;
using g2test::valueOf;

constexpr const char* kID = "vyr-1";
constexpr const char* kEmail = "admin@plant.example";
// The embedded quote makes the login body depend on proper JSON escaping: an unescaped password
// would not match the one given to the cloud.
constexpr const char* kPassword = "pa\"ss";

// One root, CA and stand-in per process: the settings record is built once,
// and the stand-in's cloud needs its TLS files before it starts.
class Env : public ::testing::Environment {
 public:
  // The variables are set before anything reads them, and the root exists before the CA and
  // platform that keep files in it.
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "vyrclient", 1);
    // A TLS connect takes the MQTT client about a second whatever the scale.
    setenv("VYR_TIMINGS", "sparkplug.connectLimit=5000", 1);
    setenv("SECRET_ACCESS_KEY", "test-token", 1);
    // The argument scales the product's waits: at 0.05 a 10 s interval lasts 0.5 s and
    // seam::scaled(30s) is 1.5 s. Limits passed to Eventually in the tests are written as plain
    // wall time.
    root = std::make_unique<seam::testing::TempRoot>(0.05);
    root->mkdirs("/tmp/x");
    root->mkdirs("/var/log/remote-agent-sdk.log");
    ca = std::make_unique<TestCA>(TestCA::Make(root->dir() / "ca"));
    ratest::installCloudTLS(*root, *ca);
    platform = std::make_unique<sim::testing::Platform>();
    (void)util::GetCloudSetting();
  }
  // The platform goes before the root it was started on.
  void TearDown() override {
    platform.reset();
    root.reset();
    unsetenv("VYR_TIMINGS");
  }
  // Static because GoogleTest owns the one Env object and the fixture has no pointer to it; tests
  // reach these through Env:: instead.
  static inline std::unique_ptr<seam::testing::TempRoot> root;
  static inline std::unique_ptr<TestCA> ca;
  static inline std::unique_ptr<sim::testing::Platform> platform;
};
// The variable exists only so that registration runs during static initialization, ahead of the
// test run. GoogleTest takes ownership of the object and deletes it.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Gives each test its own folder, broker, host double and hub, while root, CA and platform are
// shared by the process. A test usually calls make(), which enrols, then started(), which
// registers and returns the birth. It then takes host->mark() before an action and looks for
// messages from that position on, so older traffic cannot satisfy a check.
class G2Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name becomes its folder, so an enrolment left by one test is not found by
    // another.
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = Env::root->dir() / name;
    fs::create_directories(dir);
    auto& platform = *Env::platform;
    // This calls the platform's own reset(), not that of the unique_ptr holding it. Exact counts
    // such as one login per test depend on starting from a cleared cloud, and the token has to be
    // set again afterwards.
    platform.reset();
    platform.setToken("vyrclient", "test-token");
    // The broker comes first because both the cloud's registration answer and the host double need
    // its port.
    broker = std::make_unique<Broker>(
        Broker::Options{.dir = dir / "broker", .tls = Env::ca.get(), .requireCertificate = true});
    target = platform.origin("cloud").substr(8);
    cloud({{"token", ""}, {"state", "approved"}, {"hostName", "127.0.0.1"}, {"port", broker->port()},
           {"deviceId", node}, {"email", kEmail}, {"password", kPassword}});
    host = std::make_unique<sphost::Host>(sphost::Options{"ssl://127.0.0.1:" + std::to_string(broker->port()),
                                                          Env::ca->caCert, Env::ca->clientCert, Env::ca->clientKey});
    // The primary host is announced as online before any connection starts.
    host->state(true);

    devicedb = std::make_shared<RecordingPlugin>("devicedb");
    hub = remote::Manager();
    // The factory hands the hub the same object the test holds, so devicedb->desired() shows what
    // the hub delivered.
    hub->AddPlugin("devicedb", [p = devicedb](base::Context, remote::RemoteWorker*) { return p; });
    hub->Start(remote::ReadyFile());

    rec.Target = target;
    rec.SupportTwin = true;
    rec.SupportCommands = true;
    rec.ConnectionID = kID;
    rec.Origin = "VYR App";
    rec.CertDir = (dir / "data").string();
    // Initial values differ from what the tests later write or report (2200 to 2222, "down" to
    // "up", "gw-1" to "gw-2"), so a changed value can be told from the initial one.
    rec.Metrics = {{"properties/hostName", "string", std::string("gw-1")},
                   {"services/sshserver/port", "int32", std::int32_t{2200}},
                   {"network/interfaces/LAN1/status", "string", std::string("down")}};
  }
  // The connection stops while hub and broker still run; the broker itself goes with the fixture's
  // members. conn is null when make() failed or was not called.
  void TearDown() override {
    if (conn) (void)conn->Stop();
    // Must not be left to the destructor: mu and statuses are declared after conn, so they would
    // be destroyed before it while its callback still refers to them.
    conn.reset();
    host.reset();
    hub->Stop();
    std::error_code ec;
    fs::remove(remote::ReadyFile(), ec);
  }

  // Without an argument it reads the cloud's state and counters; with one it posts settings.
  Json cloud(const Json& set = nullptr) {
    return set.is_null() ? Env::platform->control("GET", "/sim/cloud") : Env::platform->control("POST", "/sim/cloud", set);
  }
  // New with a login; the status callback records into `statuses`.
  base::Status make(const std::string& password = kPassword) {
    auto c = g2vyr::NewWithHub(rec, "3.1.0+368-368", target, kEmail, password, "10.0.0.5", "00:11:22:33:44:55",
                               remote::testing::HubOptions());
    // The error is returned rather than asserted so that a test can expect a refused login. conn
    // then keeps its former value.
    if (!c) return std::unexpected(c.error());
    conn = std::move(*c);
    // Set after creation, so statuses holds only changes from then on. The lock is needed because
    // the callback can run on a thread other than the test's.
    conn->SetOnStatusChangeCallback([this](int s) {
      std::lock_guard g(mu);
      statuses.push_back(s);
    });
    return {};
  }
  // The next NBIRTH after a start.
  std::optional<sphost::Seen> started() {
    // Marked before Start, since the birth can already be out by the time Start returns.
    auto at = host->mark();
    auto r = conn->Start();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return std::nullopt;
    EXPECT_TRUE(Eventually([&] { return conn->GetStatus() == "connected"; }, 30s)) << conn->GetStatus();
    return waitAt(at, "NBIRTH");
  }
  // Returns none after 60 s without reporting a failure; the caller has to assert on the result.
  std::optional<sphost::Seen> waitAt(std::size_t at, const std::string& kind) {
    std::optional<sphost::Seen> s;
    Eventually([&] { return (s = host->nextAt(at, kind)).has_value(); }, 60s);
    return s;
  }
  std::optional<sphost::Seen> dataWith(std::size_t at, const std::string& metric) {
    return g2test::dataWith(*host, at, metric);
  }
  std::vector<std::string> sessionFaults() { return g2test::sessionFaults(*host); }
  int lastStatus() {
    std::lock_guard g(mu);
    // -100 stands for no callback yet, distinct from the 0 seen once connected and the 1 seen
    // while approval is pending.
    return statuses.empty() ? -100 : statuses.back();
  }

  std::string name;
  fs::path dir;
  // Handed out by the cloud as deviceId and not put in rec, so a birth under this name shows that
  // the registration's answer was used.
  std::string node = "node-g2";
  std::string target;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<sphost::Host> host;
  std::shared_ptr<RecordingPlugin> devicedb;
  std::unique_ptr<remote::Worker> hub;
  g2vyr::Connection rec;
  std::unique_ptr<g2vyr::VYRG2> conn;
  std::mutex mu;
  std::vector<int> statuses;
};

}  // namespace

TEST_F(G2Connection, EnrolsOnceStartsAnnouncesEachNameOnceAndAnswersAWrite) {
  ASSERT_TRUE(make());
  auto c = cloud();
  EXPECT_EQ(c["onpremLogins"], 1);
  EXPECT_EQ(c["onpremEnrolls"], 1);
  EXPECT_TRUE(fs::exists(dir / "data/certs/enroll.crt"));
  // Enrolled: a new connection on the same folder makes no request.
  conn.reset();
  // The wrong password would be refused if a login took place.
  ASSERT_TRUE(make("not used"));
  EXPECT_EQ(cloud()["onpremEnrolls"], 1);
  EXPECT_EQ(cloud()["onpremLogins"], 1);

  // The user asked for server verification: the registration trusts the file's CA.
  std::ofstream(dir / "data" / g2vyr::kEnrollRootCAFile) << ratest::slurp(Env::ca->caCert);
  auto birth = started();
  ASSERT_TRUE(birth);
  EXPECT_EQ(birth->node(), node);
  for (auto n : g2test::kBirthNames) EXPECT_EQ(countOf(*birth, n), 1) << n;
  EXPECT_EQ(valueOf(*birth, "properties/vyrAgentVersion"), "3.1.0+368-368");
  // The platform's value of a managed name is its initial value.
  EXPECT_EQ(valueOf(*birth, "services/sshserver/port"), "2200");
  EXPECT_TRUE(Eventually([&] { return lastStatus() == 0; }, 10s));
  // The recorder joins connection ID, topic and payload with bars. The start delivers a complete
  // desired document even though its sections are empty.
  EXPECT_TRUE(Eventually([&] {
    auto d = devicedb->desired();
    return std::find(d.begin(), d.end(),
                     R"(vyr-1|$completeDesired|{"general":{},"wan":{},"cellulars":{},"ethernets":{},"wifi":{}})") !=
           d.end();
  }, 10s));

  // A cloud write of a managed metric comes back as data of its own type.
  auto at = host->mark();
  g2test::writeInt32(*host, node, "services/sshserver/port", 2222);
  auto data = dataWith(at, "services/sshserver/port");
  ASSERT_TRUE(data);
  EXPECT_EQ(valueOf(*data, "services/sshserver/port"), "2222");

  // Repeated starts keep one entry per name.
  for (int i = 0; i < 2; ++i) {
    // A fresh mark per round keeps waitAt from returning the previous round's birth.
    at = host->mark();
    ASSERT_TRUE(conn->Reconnect());
    ASSERT_TRUE(Eventually([&] { return conn->GetStatus() == "connected"; }, 30s));
    birth = waitAt(at, "NBIRTH");
    ASSERT_TRUE(birth);
  }
  // Counted on the last birth, after three starts, where names appended again by each start would
  // have piled up.
  for (auto n : {"Node Control/Reboot", "Node Control/Delete", "Node Control/OTA",
                 "Node Control/Publish System Metric", "services/sshserver/port", "properties/vyrAgentVersion"})
    EXPECT_EQ(countOf(*birth, n), 1) << n;
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return std::count(statuses.begin(), statuses.end(), 0) == 3;  // one per start
  }, 10s));
  EXPECT_EQ(sessionFaults(), std::vector<std::string>{});
}

TEST_F(G2Connection, UplinkSendsEventsDeltasSystemMetricsAndReports) {
  // Added before make(), which passes rec on. The type text decides the announced datatype, not
  // the int32 held as the value.
  rec.Metrics.push_back({"telemetry/trafficUsage/LAN1/tx", "uint64", std::int32_t{0}});
  ASSERT_TRUE(make());
  auto birth = started();
  ASSERT_TRUE(birth);
  EXPECT_EQ(host->birthType(node, "telemetry/trafficUsage/LAN1/tx"), proto::UInt64);  // and NDATA alike, below

  auto send = [&](const Json& data) {
    ipc::MessageData m;
    m.set_data(data.dump());
    return conn->SendMessage(m);
  };
  // The leading 1 checks that the last entry is the one used: if it counted as a reading, going
  // from 1 to 1000 would send 999.
  auto lan1 = [](double v) {
    return Json{{"tags", {{"system", {{"network", {{"lan1NetworkTx", {{"values", {{{"value", 1}}, {{"value", v}}}}}}}}}}}}};
  };
  // Events.
  auto at = host->mark();
  EXPECT_EQ(send({{"data", {{{"event", "login"}, {"message", "user admin logged in"}, {"severity", "info"},
                             {"username", "admin"}}}}}),
            0);
  auto ev = dataWith(at, "telemetry/events");
  ASSERT_TRUE(ev);
  EXPECT_NE(valueOf(*ev, "telemetry/events")->find("admin"), std::string::npos) << *valueOf(*ev, "telemetry/events");

  // The first counter only records; then differences, typed as announced;
  // a counter that went down sends nothing and measures from its new value.
  at = host->mark();
  // 1000 is recorded, 1600 sends 600, 1500 sends nothing and becomes the base, and 1700 sends 200.
  // With the base left at 1600 the last would be 100. SendMessage returns 0 even when nothing goes
  // out.
  for (double v : {1000.0, 1600.0, 1500.0, 1700.0}) EXPECT_EQ(send(lan1(v)), 0);
  std::vector<std::string> deltas;
  ASSERT_TRUE(Eventually([&] {
    // Each poll rescans everything since the mark, so results of the previous poll must be dropped
    // or they would count twice.
    deltas.clear();
    for (auto& s : host->since(at))
      if (auto v = valueOf(s, "telemetry/trafficUsage/LAN1/tx")) deltas.push_back(*v);
    return deltas.size() >= 2;
  }, 30s));
  EXPECT_EQ(deltas, (std::vector<std::string>{"600", "200"}));

  // Every entry of a status tag, in one message; other sources are not sent.
  at = host->mark();
  // The three values under "status" must all arrive; if the 99 under "other" were sent as well in
  // that message, the count would be 4.
  send({{"tags",
         {{"system",
           {{"status", {{"cpuUsage", {{"values", {{{"value", 10}}, {{"value", 20.5}}, {{"value", 30}}}}}}}},
            {"other", {{"cpuUsage", {{"values", {{{"value", 99}}}}}}}}}}}}});
  auto cpu = dataWith(at, "telemetry/cpuUsage");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(countOf(*cpu, "telemetry/cpuUsage"), 3);

  // A report: "general" waits for the next birth, interfaces go out at once.
  at = host->mark();
  // The unknown keys "bogus" and "mystery" and the empty "wan" must not keep the rest of the
  // report from going out.
  conn->GetCallBacks().TwinReport(
      R"({"general":{"hostName":"gw-2","bogus":1},"ethernets":[{"displayName":"LAN1","status":"up","mystery":1}],"wan":{}})");
  auto eth = g2test::dataWith(*host, at, "network/interfaces/LAN1/status", std::chrono::seconds(30), "up");
  ASSERT_TRUE(eth);
  EXPECT_EQ(valueOf(*eth, "network/interfaces/LAN1/status"), "up");
  EXPECT_EQ(conn->GetCallBacks().Monitor().LatestReportedState, "success");
  // A section of the wrong type ends the report without its callback.
  conn->GetCallBacks().TwinReport(R"({"cellulars":{"displayName":"Cellular1"}})");
  // The state was "success" just before, so "sending" shows that this report began and did not
  // complete.
  EXPECT_EQ(conn->GetCallBacks().Monitor().LatestReportedState, "sending");

  at = host->mark();
  ASSERT_TRUE(conn->Reconnect());
  birth = waitAt(at, "NBIRTH");
  ASSERT_TRUE(birth);
  EXPECT_EQ(valueOf(*birth, "properties/hostName"), "gw-2");
  // The reported host name replaces the initial "gw-1" entry instead of being added beside it.
  EXPECT_EQ(countOf(*birth, "properties/hostName"), 1);
  EXPECT_EQ(sessionFaults(), std::vector<std::string>{});
}

TEST_F(G2Connection, CellularPollingSendsSignalsAndAStartReplacesTheRunningPoller) {
  // One modem; the first read is refused once (401) and repeated with a
  // fresh token.
  Env::platform->put("app", "/api/v1/device/cellulars",
                     Json::array({{{"displayName", "Cellular1"}, {"id", 1}, {"enable", true}, {"signalStrength", 70},
                                   {"status", "connected"}, {"signal", {{"rsrp", -95}, {"rssi", -70}}}}}));
  ASSERT_TRUE(make());
  ASSERT_TRUE(started());
  // Scripted after the start, so that no read made by the start can use up the single 401.
  Env::platform->script({{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/device/cellulars"}, {"status", 401},
                         {"times", 1}});
  auto signal = g2device::GetCellularSignalMetrics();
  ASSERT_FALSE(signal.empty()) << "a refused read is repeated with a fresh token";
  // The first signal's name serves as the mark of a poll: sends() counts the NDATA messages that
  // carry it.
  const std::string first = signal.front().Name;
  auto sends = [&](std::size_t at) {
    int n = 0;
    for (auto& s : host->since(at)) n += s.kind() == "NDATA" && valueOf(s, first).has_value();
    return n;
  };
  auto at = host->mark();
  conn->StartCellularPolling(10s);  // scaled: 0.5 s
  conn->StartCellularPolling(10s);  // replaces the first poller
  ASSERT_TRUE(Eventually([&] { return sends(at) >= 2; }, 30s));
  auto data = dataWith(at, first);
  ASSERT_TRUE(data);
  // One poll puts all signals into a single message.
  EXPECT_EQ(data->payload.metrics_size(), static_cast<int>(signal.size()));
  conn->StopCellularPolling();
  // Also checks the replacement above: a first poller still running would add about three messages
  // during the wait, more than the one allowed.
  auto after = sends(at);
  std::this_thread::sleep_for(seam::scaled(30s));  // three intervals
  EXPECT_LE(sends(at), after + 1);  // at most one tick already under way
  // A stop of the connection ends a poller too; a new start does not resume it.
  conn->StartCellularPolling(10s);
  ASSERT_TRUE(conn->Reconnect());
  // Marked after the reconnect, because messages polled before its stop are legitimate.
  at = host->mark();
  std::this_thread::sleep_for(seam::scaled(30s));
  EXPECT_EQ(sends(at), 0);
}

TEST_F(G2Connection, StopWhilePendingApprovalEndsTheBlockedStart) {
  // Only the registration waits for approval; the enrolment in make() still succeeds.
  cloud({{"state", "pending"}});
  ASSERT_TRUE(make());
  std::optional<base::Status> result;
  std::mutex rm;
  // Start blocks until approval, so it needs its own thread while the test watches the status and
  // calls Stop.
  std::jthread starter([&] {
    auto r = conn->Start();
    std::lock_guard g(rm);
    result = r;
  });
  ASSERT_TRUE(Eventually([&] { return conn->IsPending(); }, 30s));
  EXPECT_EQ(conn->GetStatus(), "pending approval");
  EXPECT_TRUE(Eventually([&] { return lastStatus() == 1; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // After the join the result can be read without the lock.
  starter.join();
  ASSERT_TRUE(result);
  // The optional is known to be set here; what is false is the status inside it, meaning that
  // Start returned an error.
  EXPECT_FALSE(*result);
  EXPECT_FALSE(conn->IsPending());
}

TEST_F(G2Connection, AfterTheAgentDeletedItsEnrolmentStartFailsAtOnce) {
  ASSERT_TRUE(make());
  ASSERT_TRUE(started());
  cloud({{"state", "expired"}});
  auto r = conn->Reconnect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), remoteagent::ErrCertificateExpired);
  EXPECT_TRUE(Eventually([&] { return conn->GetStatus() == "certificate expired"; }, 10s));
  EXPECT_FALSE(fs::exists(dir / "data/certs/enroll.crt"));
  // Taken after the expired attempt, which itself asked the cloud; an unchanged count later shows
  // that the refusals were decided locally.
  auto before = cloud()["onpremRegisters"];
  // Twice, to show that a refused start leaves the connection in the same state for the next one.
  for (int i = 0; i < 2; ++i) {
    r = conn->Reconnect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), g2vyr::ErrDeviceNotEnrolled);
  }
  EXPECT_EQ(cloud()["onpremRegisters"], before);
}

TEST_F(G2Connection, RefusedLoginFailsTheEnrolment) {
  auto r = make("wrong");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
  // A refused login is not repeated.
  EXPECT_EQ(cloud()["onpremLogins"], 1);
  EXPECT_FALSE(fs::exists(dir / "data/certs/enroll.crt"));
  // The login alone: the token for the right password, none otherwise.
  EXPECT_EQ(g2vyr::GetToken(target, kEmail, kPassword, false, ""), "onprem-token");
  // A failed login shows as an empty token, not as an error.
  EXPECT_EQ(g2vyr::GetToken(target, kEmail, "x", false, ""), "");
  // Verified against the stand-in's CA, and refused against another root.
  EXPECT_EQ(g2vyr::GetToken(target, kEmail, kPassword, true, ratest::slurp(Env::ca->caCert)), "onprem-token");
  // The client certificate is well formed but did not issue the server's, so the refusal comes
  // from the chain check and not from unreadable input.
  EXPECT_EQ(g2vyr::GetToken(target, kEmail, kPassword, true, ratest::slurp(Env::ca->clientCert)), "");
}
