// The on-premise path inside one process, on real peers: the hub on its
// sockets, zne-sim's HTTPS "cloud" (login, enrolment, registration),
// mosquitto over TLS with client certificates and the primary host double.
// Registration through the route, then "pending approval" until the cloud
// approves, a stop that reaches a start waiting for approval, and an
// enrolment deleted in the cloud that deletes the service's registration.
#include "sim/sphost/host.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"

namespace {

using namespace std::chrono_literals;
using hostedtest::Broker;
using hostedtest::Json;
using remote::testing::Eventually;
namespace fs = std::filesystem;

constexpr const char* kEmail = "admin@plant.example";
constexpr const char* kPassword = "secret";

server::Response call(server::Router& router, const std::string& method, const std::string& target,
                      const std::string& body) {
  server::Request req(method, target);
  req.headers.set("Content-Type", "application/json");
  req.body = body;
  server::Response res;
  router.dispatch(req, res);
  return res;
}

class OnPremise : public hostedtest::Hosted {
 protected:
  void SetUp() override {
    Hosted::SetUp();
    root_->mkdirs("/var/log");
    target_ = platform_->origin("cloud").substr(std::string("https://").size());
    platform_->control("POST", "/sim/cloud",
                       {{"token", ""}, {"state", "pending"}, {"hostName", "127.0.0.1"}, {"port", broker_->port()},
                        {"deviceId", "gw-node-1"}, {"email", kEmail}, {"password", kPassword}});
    host_ = std::make_unique<sphost::Host>(sphost::Options{"ssl://127.0.0.1:" + std::to_string(broker_->port()),
                                                           ca_.caCert, ca_.clientCert, ca_.clientKey});
    host_->state(true);
    hub_ = remote::Manager();
    if (withStore_) hub_->AddPlugin("store", store::New);
    hub_->Start(remote::ReadyFile());
    // A start may wait for the approval as long as a test needs (30 s scaled).
    util::GetCloudSetting().VYR.CloudCallTimeoutSec = 300;
  }
  void TearDown() override {
    host_.reset();
    hub_->Stop();
    std::error_code ec;
    fs::remove(remote::ReadyFile(), ec);
    Hosted::TearDown();
  }
  std::string registration(const std::string& password, bool verify) {
    Json r{{"email", kEmail}, {"password", password}, {"vyrType", "on-premise"}, {"onpremUrl", target_}};
    if (verify) {
      r["verifyServer"] = true;
      r["rootCaCertFile"] = hostedtest::slurp(ca_.caCert);
    }
    return r.dump();
  }
  // Registers through the route and switches the connection on. The
  // supervision restarts a connection whose agent has stopped (a start cut
  // short, a final registration outcome) after every retry delay (2 s
  // scaled by default).
  void registerAndEnable(vyr::Vyr& v, server::Router& router, int retryDelaySec = 20) {
    auto r = call(router, "PUT", "/api/v1/vyr/registration", registration(kPassword, true));
    ASSERT_EQ(r.status, 200) << r.body;
    r = call(router, "PATCH", "/api/v1/vyr",
             R"({"connection":{"enable":true,"retryDelaySec":)" + std::to_string(retryDelaySec) + "}}");
    ASSERT_EQ(r.status, 200) << r.body;
    (void)v;
  }
  fs::path onprem() { return certFolder() / "onprem"; }

  std::string target_;
  std::unique_ptr<sphost::Host> host_;
  std::unique_ptr<remote::Worker> hub_;
  bool withStore_ = false;  // the store-and-forward plug-in in the hub
};

TEST_F(OnPremise, PendingApprovalThenConnected) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));

  // A refused login: 400 with only "message"; type and host stay.
  auto r = call(router, "PUT", "/api/v1/vyr/registration", registration("wrong", false));
  EXPECT_EQ(r.status, 400);
  auto j = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.size(), 1u) << r.body;
  EXPECT_EQ(j.value("message", "").rfind("registration failed, err:", 0), 0u) << r.body;
  EXPECT_EQ(v.setting().connectionStatus.vyrType, "on-premise");
  EXPECT_EQ(v.setting().connectionStatus.onpremUrl, target_);

  // 6 s scaled: a start that has to go all the way to "connected" (TLS to
  // the broker, birth) takes longer than 2 s on a loaded machine, and each
  // restart would cut it short again.
  ASSERT_NO_FATAL_FAILURE(registerAndEnable(v, router, 60));
  auto s = v.setting();
  EXPECT_FALSE(s.certificates.caCertID.empty());
  EXPECT_FALSE(s.certificates.certificateInfo.deviceID.empty());
  EXPECT_EQ(hostedtest::modeOf(onprem() / "certs/enroll_rootCA.crt"), 0644u);
  EXPECT_TRUE(fs::exists(certFolder() / "vyrv2.json"));
  EXPECT_FALSE(fs::exists(certFolder() / "vyr.json"));
  // Enrolled already: a second registration logs in no more.
  const int logins = cloudView()["onpremLogins"].get<int>();
  r = call(router, "PUT", "/api/v1/vyr/registration", registration(kPassword, true));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cloudView()["onpremLogins"].get<int>(), logins);

  auto status = [&] { return v.setting().connectionStatus.status; };
  ASSERT_TRUE(Eventually([&] { return status() == "pending approval"; }, 60s)) << status();
  // A stop reaches the start that waits for the approval.
  auto began = std::chrono::steady_clock::now();
  v.StopVYR();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(status(), "disconnect");

  v.StartVYR();
  ASSERT_TRUE(Eventually([&] { return status() == "pending approval"; }, 60s)) << status();
  platform_->control("POST", "/sim/cloud", {{"state", "approved"}});
  ASSERT_TRUE(Eventually([&] { return status() == "connected"; }, 60s)) << status() << " "
                                                                          << v.setting().connectionStatus.message;
  ASSERT_TRUE(v.Stop(base::Context::Background()));
  EXPECT_EQ(status(), "disconnect");
}

TEST_F(OnPremise, EnrollmentDeletedInTheCloudDeletes) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  platform_->control("POST", "/sim/cloud", {{"state", "deleted"}});
  ASSERT_NO_FATAL_FAILURE(registerAndEnable(v, router));
  // Back at the default record: hosted type, switched off, no certificates.
  ASSERT_TRUE(Eventually([&] { return v.setting().connectionStatus.vyrType == "saas"; }, 60s))
      << v.setting().connectionStatus.status << " " << v.setting().connectionStatus.message;
  auto s = v.setting();
  EXPECT_FALSE(s.connection.enable);
  EXPECT_TRUE(s.certificates.caCertID.empty());
  EXPECT_FALSE(fs::exists(certFolder() / "vyrv2.json"));
  EXPECT_FALSE(fs::exists(onprem() / "certs/enroll.crt"));
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

TEST_F(OnPremise, AStartWaitingPastTheLimitIsStopped) {
  util::GetCloudSetting().VYR.CloudCallTimeoutSec = 2;  // 0.2 s scaled
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  ASSERT_NO_FATAL_FAILURE(registerAndEnable(v, router));
  // The first start registers the connection with the hub and waits for the
  // approval; at the limit it is stopped, which ends the attempt that held
  // the service lock, and the next pass starts the connection afresh.
  auto& pool = hub_->GetClientPool();
  ASSERT_TRUE(Eventually([&] { return pool.Get("vyr-1") != nullptr; }, 60s));
  const auto first = pool.Get("vyr-1");
  ASSERT_TRUE(Eventually([&] {
    auto now = pool.Get("vyr-1");
    return now != nullptr && now != first;
  }, 60s));
  EXPECT_EQ(cloudView()["state"], "pending");
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.Stop(base::Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

// The registration names a primary and a backup broker. The agent's own
// rule decides where the node goes (1 + RetryTimes attempts per broker,
// RetryInterval apart, then the next broker, after the last a reset that
// registers again): the service's supervision leaves it to that rule, so
// "Next Server" moves the node and a dead primary is replaced by the
// backup, each without registering anew; a value sent meanwhile is kept by
// the store and arrives.
class OnPremiseFailOver : public OnPremise {
 protected:
  OnPremiseFailOver() { withStore_ = true; }
};

TEST_F(OnPremiseFailOver, TheAgentMovesTheNodeBetweenItsBrokers) {
  // Only the agent's retry interval is short (1 s, four attempts a broker);
  // the service's own retry delay (0.2 s scaled) is far shorter, so a
  // supervision that reconnected on every pass would never let it run.
  setenv("VYR_TIMINGS", (std::string(std::getenv("VYR_TIMINGS")) + ",sparkplug.retryInterval=1000").c_str(), 1);
  Broker backup(Broker::Options{.dir = dir_ / "backup", .tls = &ca_, .requireCertificate = true});
  auto hostOn = [&](int port) {
    auto h = std::make_unique<sphost::Host>(
        sphost::Options{"ssl://127.0.0.1:" + std::to_string(port), ca_.caCert, ca_.clientCert, ca_.clientKey});
    h->state(true);
    return h;
  };
  auto backupHost = hostOn(backup.port());
  platform_->control("POST", "/sim/cloud", {{"state", "approved"}, {"backupPort", backup.port()}});

  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  ASSERT_NO_FATAL_FAILURE(registerAndEnable(v, router, 2));
  auto status = [&] { return v.setting().connectionStatus.status; };
  auto registrations = [&] { return cloudView()["onpremRegisters"].get<int>(); };
  auto bornOn = [&](sphost::Host& h, std::size_t from) {
    return Eventually([&] { return h.nextAt(from, "NBIRTH").has_value(); }, 60s);
  };
  std::size_t onPrimary = 0, onBackup = 0;
  ASSERT_TRUE(bornOn(*host_, onPrimary)) << status();
  ASSERT_TRUE(Eventually([&] { return status() == "connected"; }, 60s)) << status();
  // Store-and-forward for the connection (the service's own set-up needs
  // the uploader, which this hub does not carry).
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 10s;
  auto stores = httpc::request(
      "PUT", "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/stores",
      {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}},
      R"({"enable":true,"targetDiskName":"System","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,"dropBehavior":"oldest"})",
      o);
  ASSERT_TRUE(stores && stores->status == 200) << (stores ? stores->body : stores.error().text);
  const std::string node = host_->nextAt(0, "NBIRTH")->node();
  int registered = registrations();

  // "Next Server" on the primary: to the backup, no registration.
  onBackup = backupHost->mark();
  host_->ncmd(node, "Node Control/Next Server", true, "task-next-1");
  ASSERT_TRUE(bornOn(*backupHost, onBackup)) << status();
  EXPECT_EQ(registrations(), registered);
  // On the last broker it is the agent's reset: one registration, and the
  // first broker again.
  onPrimary = host_->mark();
  backupHost->ncmd(node, "Node Control/Next Server", true, "task-next-2");
  ASSERT_TRUE(bornOn(*host_, onPrimary)) << status();
  EXPECT_EQ(registrations(), registered + 1);
  registered = registrations();
  ASSERT_TRUE(Eventually([&] { return status() == "connected"; }, 60s)) << status();

  // The primary dies.
  onBackup = backupHost->mark();
  const auto killed = std::chrono::steady_clock::now();
  host_.reset();
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return status() != "connected"; }, 60s));
  remote::testing::GroupDouble group("vyr-1", 1);
  ASSERT_TRUE(group.Connect());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());  // the store keeps it for its time to live
  ASSERT_TRUE(group.client().SendMsg(
      1, now.count(), {}, "",
      R"({"data":[{"event":"outage","message":"sent during the outage","severity":"warning","username":"admin"}]})"));
  ASSERT_TRUE(bornOn(*backupHost, onBackup)) << status();
  // Four attempts a second apart on the primary, then the backup; a loaded
  // machine adds to each attempt, a reconnecting service would never get there.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  EXPECT_EQ(registrations(), registered);
  EXPECT_TRUE(Eventually([&] {
    for (auto& m : backupHost->since(onBackup))
      if (m.kind() == "NDATA")
        for (const auto& metric : m.payload.metrics())
          if (metric.string_value().find("sent during the outage") != std::string::npos) return true;
    return false;
  }, 60s)) << status();
  ASSERT_TRUE(Eventually([&] { return status() == "connected"; }, 60s)) << status();
  ASSERT_TRUE(v.Stop(base::Context::Background()));
}

}  // namespace
