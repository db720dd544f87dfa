// The AWS connection end to end on real peers: the hub through its sockets,
// mosquitto over TLS with client certificates from a CA made at test time,
// and the AWS IoT responder on that broker.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "sim/awsiot/responder.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/aws/mqtt.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using namespace std::chrono_literals;
using internal::testing::Broker;
using internal::testing::TestCA;
using remote::testing::Eventually;
using remote::testing::GroupDouble;
using remote::testing::RecordingPlugin;
using Json = nlohmann::json;

auto* const kEnv = static_cast<remote::testing::RootEnv*>(
    ::testing::AddGlobalTestEnvironment(new remote::testing::RootEnv));

constexpr const char* kThing = "thing-1";
constexpr const char* kID = "aws-1";
constexpr const char* kHost = "iot.test";

size_t count(const std::vector<awsiot::Published>& all, const std::string& topic) {
  return std::count_if(all.begin(), all.end(), [&](auto& p) { return p.topic == topic; });
}

// A server certificate of the test CA for another host name.
TestCA otherHost(const TestCA& ca, const std::filesystem::path& dir) {
  using internal::testing::Run;
  TestCA o = ca;
  o.serverKey = (dir / "other.key").string();
  o.serverCert = (dir / "other.crt").string();
  std::ofstream((dir / "other.ext").string()) << "subjectAltName=DNS:other.example\n";
  bool ok = Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", o.serverKey}) &&
            Run({"openssl", "req", "-new", "-key", o.serverKey, "-out", o.serverCert + ".csr", "-subj",
                 "/CN=other.example"}) &&
            Run({"openssl", "x509", "-req", "-in", o.serverCert + ".csr", "-CA", ca.caCert, "-CAkey", ca.caKey,
                 "-CAcreateserial", "-out", o.serverCert, "-days", "2", "-extfile", (dir / "other.ext").string()});
  if (!ok) throw std::runtime_error("openssl could not make the other-host certificate");
  return o;
}

class AwsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::testing::SetEnv("VYR_TIME_SCALE", "1", 1);
    dir = kEnv->root().dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    ca = TestCA::Make(dir / "ca");
    broker = std::make_unique<Broker>(Broker::Options{.dir = dir / "broker", .tls = &ca, .requireCertificate = true});
    seam::testing::SetEnv("VYR_ORIGINS", (std::string("ssl://") + kHost + ":8883=ssl://localhost:" + std::to_string(broker->port())).c_str(), 1);

    devicedb = std::make_shared<RecordingPlugin>("devicedb");
    hub = remote::Manager();
    hub->AddPlugin("devicedb", [p = devicedb](base::Context, remote::RemoteWorker*) { return p; });
    hub->Start(remote::ReadyFile());

    responder = std::make_unique<awsiot::Responder>(awsiot::Options{
        .serverURI = "ssl://localhost:" + std::to_string(broker->port()),
        .caFile = ca.caCert, .certFile = ca.clientCert, .keyFile = ca.clientKey});
    ASSERT_TRUE(responder->Connect());

    rec.Host = kHost;
    rec.DeviceID = kThing;
    rec.RootCaPath = ca.caCert;
    rec.CertPath = ca.clientCert;
    rec.KeyPath = ca.clientKey;
    rec.KeepAlive = 60;
    rec.SupportTwin = true;
    rec.ConnectionID = kID;
    rec.Origin = "VYR App";
    rec.Category = "vyr";
    rec.Shadows = {{"applications", {"applications", "application-vyr-dashboard"}}};
  }
  void TearDown() override {
    group.reset();
    if (conn) conn->Stop();
    conn.reset();
    responder.reset();
    hub->Stop();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
    seam::testing::UnsetEnv("VYR_ORIGINS");
  }
  void make() {
    conn = aws::New(rec);
    conn->SetOnStatusChangeCallback([this](int s) {
      std::lock_guard g(mu);
      statuses.push_back(s);
    });
  }
  void startConnected() {
    make();
    ASSERT_TRUE(conn->Start());
    ASSERT_TRUE(Eventually([&] { return lastStatus() == 0; }, 20s));
    // The topic set-up ends with the request for the next job.
    ASSERT_TRUE(waitReceived(topic("jobs/$next/get")));
  }
  int lastStatus() {
    std::lock_guard g(mu);
    return statuses.empty() ? -100 : statuses.back();
  }
  std::string topic(const std::string& rest) const {
    return std::string("$aws/things/") + (conn ? conn->DeviceID() : kThing) + "/" + rest;
  }
  bool waitReceived(const std::string& t, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    return responder->WaitFor([&](const auto& all) { return count(all, t) >= n; }, limit);
  }
  ipc::ClientPool::Entry entry() { return hub->GetClientPool().Get(kID); }
  std::vector<std::string> desired() { return devicedb->desired(); }
  bool desiredHas(const std::string& line) {
    auto d = desired();
    return std::find(d.begin(), d.end(), line) != d.end();
  }
  void report(const std::string& text) {
    ipc::ReportedReply r;
    r.set_data(text);
    ASSERT_TRUE(hub->Reported(kID, r));
  }

  std::filesystem::path dir;
  TestCA ca;
  std::unique_ptr<Broker> broker;
  std::shared_ptr<RecordingPlugin> devicedb;
  std::unique_ptr<remote::Worker> hub;
  std::unique_ptr<awsiot::Responder> responder;
  aws::Connection rec;
  std::unique_ptr<aws::DmEntry> conn;
  std::unique_ptr<GroupDouble> group;
  std::mutex mu;
  std::vector<int> statuses;
};

TEST_F(AwsConnection, FirstConnectGetsTheShadowsAndJobs) {
  responder->SetDesired(kThing, "", {{"wan", {{"mtu", 1400}}}});
  startConnected();
  for (auto t : {"shadow/get", "shadow/name/applications/get", "jobs/get", "jobs/$next/get"}) {
    EXPECT_EQ(responder->Received(topic(t)).size(), 1u) << t;
  }
  // The classic shadow's answer is a complete desired request.
  EXPECT_TRUE(Eventually([&] { return desiredHas(R"(aws-1|$completeDesired|{"wan":{"mtu":1400}})"); }, 10s));
  // The named shadow does not exist: its get is answered 404 on get/rejected,
  // which asks for one full report (empty desired) to create it.
  EXPECT_TRUE(Eventually([&] { return desiredHas("aws-1|$completeDesired|"); }, 10s));
  EXPECT_TRUE(conn->GetInitTopicsError("get pending jobs"));
  EXPECT_TRUE(entry()->Status.load());

  // A delta becomes a partial desired request.
  responder->SetDesired(kThing, "", {{"wan", {{"mtu", 1300}}}});
  EXPECT_TRUE(Eventually([&] { return desiredHas(R"(aws-1||{"wan":{"mtu":1300}})"); }, 10s));
  responder->SetDesired(kThing, "applications", {{"applications", {{"a", 1}}}});
  EXPECT_TRUE(Eventually([&] { return desiredHas(R"(aws-1||{"applications":{"a":1}})"); }, 10s));
}

// A new thing: AWS IoT Core has neither shadow and answers both gets with
// 404 on get/rejected. The connect asks once for the full report, whose
// updates create both shadows; the next connect finds them.
TEST_F(AwsConnection, NewThingsShadowsAreCreatedByOneFullReport) {
  ASSERT_TRUE(responder->Shadow(kThing, "").is_null());
  startConnected();
  auto asked = [&] {
    auto d = desired();
    return std::count(d.begin(), d.end(), "aws-1|$completeDesired|");
  };
  ASSERT_TRUE(Eventually([&] { return asked() >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);  // the second 404 has come in by now
  EXPECT_EQ(asked(), 1);

  // The device-twin plug-in's full report, handed over directly so that it
  // has ended when this returns: the responder keeps an update before its
  // acknowledgement comes back, and a reconnect in between would fail the
  // report, which rightly asks for everything again.
  conn->GetCallBacks().TwinReport(R"({"applications":{"a":1},"application-vyr-dashboard":{"on":true},"wan":{"mtu":1500}})");
  EXPECT_EQ(conn->GetCallBacks().Monitor().LatestReportedState, "success");
  ASSERT_TRUE(Eventually([&] {
    return !responder->Shadow(kThing, "").is_null() && !responder->Shadow(kThing, "applications").is_null();
  }, 10s));
  EXPECT_EQ(responder->Shadow(kThing, "")["state"]["reported"], Json::parse(R"({"wan":{"mtu":1500}})"));
  EXPECT_EQ(responder->Shadow(kThing, "applications")["state"]["reported"]["applications"], Json::parse(R"({"a":1})"));

  // Found on the next connect: their documents, no further request to initialise.
  const auto before = desired().size();
  ASSERT_TRUE(conn->Reconnect());
  ASSERT_TRUE(Eventually([&] { return desiredHas(R"(aws-1|$completeDesired|{"wan":{"mtu":1500}})"); }, 10s));
  ASSERT_TRUE(Eventually([&] { return desired().size() >= before + 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(asked(), 1);
}

TEST_F(AwsConnection, ReportsSplitIntoClassicAndNamedShadowsPaced) {
  startConnected();
  report(R"({"applications":{"x":1},"application-vyr-dashboard":{"on":true},"other":5})");
  ASSERT_TRUE(waitReceived(topic("shadow/name/applications/update")));
  ASSERT_TRUE(waitReceived(topic("shadow/update")));
  auto named = Json::parse(responder->Received(topic("shadow/name/applications/update"))[0].payload);
  EXPECT_EQ(named["state"]["reported"], Json::parse(R"({"applications":{"x":1},"application-vyr-dashboard":{"on":true}})"));
  EXPECT_EQ(named["state"]["desired"], named["state"]["reported"]);
  auto classic = Json::parse(responder->Received(topic("shadow/update"))[0].payload);
  EXPECT_EQ(classic["state"]["reported"], Json::parse(R"({"other":5})"));
  EXPECT_TRUE(Eventually([&] { return responder->Shadow(kThing, "")["state"]["reported"] == Json::parse(R"({"other":5})"); }));

  // Only named keys: the classic text is "{}" and is not published; a
  // string at a named path is published nowhere.
  auto start = std::chrono::steady_clock::now();
  report(R"({"applications":{"y":2}})");
  report(R"({"applications":"text","other":6})");
  ASSERT_TRUE(waitReceived(topic("shadow/update"), 2));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(responder->Received(topic("shadow/name/applications/update")).size(), 2u);
  EXPECT_EQ(Json::parse(responder->Received(topic("shadow/update"))[1].payload)["state"]["reported"],
            Json::parse(R"({"other":6})"));
  // Paced: one shadow update per (scaled) second.
  EXPECT_GE(elapsed, seam::scaled(1s));
  EXPECT_TRUE(Eventually([&] { return conn->GetCallBacks().Monitor().LatestReportedState == "success"; }));
}

TEST_F(AwsConnection, RejectedClassicUpdateAndFailedReportAskForAFullReport) {
  auto asked = [&] {
    auto d = desired();
    return std::count(d.begin(), d.end(), "aws-1|$completeDesired|");
  };
  startConnected();
  // The thing has no shadow yet: the connect has asked once already.
  ASSERT_TRUE(Eventually([&] { return asked() == 1; }, 10s));
  responder->RejectNextUpdate(404);
  report(R"({"other":1})");
  EXPECT_TRUE(Eventually([&] { return asked() == 2; }, 10s));
  auto before = desired().size();
  responder->RejectNextUpdate(400);  // only logged
  report(R"({"other":2})");
  ASSERT_TRUE(waitReceived(topic("shadow/update"), 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desired().size(), before);

  // After a failed report, the next connect asks for everything again.
  conn->GetCallBacks().OnReportCallback(1);
  ASSERT_TRUE(conn->Reconnect());
  EXPECT_TRUE(Eventually([&] { return desired().size() == before + 1 && desired().back() == "aws-1|$completeDesired|"; }, 10s))
      << before << ::testing::PrintToString(desired());
  std::lock_guard g(mu);
  // Reconnect while up: 1 (reason 0), then 0 again.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[statuses.size() - 2], 1);
  EXPECT_EQ(statuses.back(), 0);
}

TEST_F(AwsConnection, JobsRunOnceAndAreAnsweredAgainWhenDeliveredTwice) {
  startConnected();
  responder->QueueJob(kThing, "job-1", {{"name", "twin-clear"}, {"payload", {{"all", true}}}});
  ASSERT_TRUE(waitReceived(topic("jobs/job-1/update")));
  auto update = responder->Received(topic("jobs/job-1/update"))[0].payload;
  EXPECT_EQ(update,
            R"({"status":"SUCCEEDED","statusDetails":{"data":"cleared"},"expectedVersion":1,"executionNumber":1,)"
            R"("includeJobExecutionState":false,"includeJobDocument":false,"stepTimeoutInMinutes":1})");
  EXPECT_TRUE(Eventually([&] { return responder->JobStatus(kThing, "job-1") == "SUCCEEDED"; }));

  responder->Redeliver(kThing, "job-1");
  ASSERT_TRUE(waitReceived(topic("jobs/job-1/update"), 2));
  EXPECT_EQ(responder->Received(topic("jobs/job-1/update"))[1].payload, update);
  auto calls = devicedb->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), R"(cmd:twin-clear:aws-1:{"all":true})"), 1);

  // A job id that cannot be part of a topic is not run.
  responder->QueueJob(kThing, "bad+id", {{"name", "twin-clear"}, {"payload", "x"}});
  std::this_thread::sleep_for(300ms);
  calls = devicedb->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("cmd:", 0) == 0; }), 1);
}

TEST_F(AwsConnection, MessagesArriveAndAreStoredWhileTheBrokerIsGone) {
  startConnected();
  group = std::make_unique<GroupDouble>(kID, 1);
  ASSERT_TRUE(group->Connect());
  ipc::MessageData m;
  m.set_topic("vyr/thing-1/data");
  m.set_data(R"({"v":1})");
  m.set_messageid(1);
  ASSERT_TRUE(group->client().SendMessageData(m));
  ASSERT_TRUE(waitReceived("vyr/thing-1/data"));
  EXPECT_EQ(responder->Received("vyr/thing-1/data")[0].payload, R"({"v":1})");

  // The store registers; a stopped broker (SIGSTOP) acknowledges nothing:
  // the message fails its attempts and goes back to the store.
  auto e = entry();
  ASSERT_TRUE(e->SendMessage(ipc::RegisterReceiverRequest()));
  ipc::MessageData answer;
  ASSERT_TRUE(e->RecvMessage(&answer));
  EXPECT_EQ(answer.data(), "register-ok");
  // Shorter waits from here: 10 attempts of a 1 s publish wait plus 0.2 s.
  seam::testing::SetEnv("VYR_TIME_SCALE", "0.2", 1);
  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  m.set_messageid(2);
  m.set_data(R"({"v":2})");
  ASSERT_TRUE(e->SendMessage(m));
  ipc::MessageData back;
  ASSERT_TRUE(e->RecvMessage(&back));
  EXPECT_EQ(back.messageid(), 2);
  EXPECT_EQ(back.data(), R"({"v":2})");
  EXPECT_EQ(conn->GetCallBacks().Monitor().LatestMsgState, "failed");
  ::kill(broker->pid(), SIGCONT);

  // Broker gone: the loss is reported, messages go to the store at once,
  // and Reconnect fails until it is back.
  broker->Stop();
  ASSERT_TRUE(Eventually([&] { return lastStatus() == 1; }, 20s));
  m.set_messageid(3);
  ASSERT_TRUE(e->SendMessage(m));
  ASSERT_TRUE(e->RecvMessage(&back));
  EXPECT_EQ(back.messageid(), 3);
  EXPECT_FALSE(conn->Reconnect());
  EXPECT_EQ(lastStatus(), 2);
  broker->Start();
  ASSERT_TRUE(responder->Connect());
  ASSERT_TRUE(Eventually([&] { return conn->Reconnect().has_value(); }, 20s));
  ASSERT_TRUE(Eventually([&] { return lastStatus() == 0; }, 20s));
  m.set_messageid(4);
  m.set_data(R"({"v":4})");
  ASSERT_TRUE(group->client().SendMessageData(m));
  ASSERT_TRUE(responder->WaitFor([&](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](auto& p) { return p.payload == R"({"v":4})"; });
  }));
}

TEST_F(AwsConnection, ReconnectWhileTheEndpointHangsTimesOut) {
  startConnected();
  seam::testing::SetEnv("VYR_TIME_SCALE", "0.3", 1);  // 10 slices of 0.3 s
  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  auto st = conn->Reconnect();
  ::kill(broker->pid(), SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection timeout");
  EXPECT_EQ(conn->ErrorMessage(), "connection timeout");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return std::find(statuses.begin(), statuses.end(), 2) != statuses.end();
  }));
  // The attempt given up on is over: the broker, running again, does not
  // bring it up behind the reported failure.
  auto upAfterFailure = [&] {
    std::lock_guard g(mu);
    auto failed = std::find(statuses.begin(), statuses.end(), 2);
    return std::find(failed, statuses.end(), 0) != statuses.end();
  };
  EXPECT_FALSE(Eventually(upAfterFailure, 3s));
  EXPECT_FALSE(conn->GetMQTTClient()->IsConnected());
  // The next attempt connects.
  seam::testing::SetEnv("VYR_TIME_SCALE", "1", 1);
  ASSERT_TRUE(conn->Reconnect());
  EXPECT_TRUE(Eventually(upAfterFailure, 20s));
  EXPECT_TRUE(conn->GetMQTTClient()->IsConnected());
}

TEST_F(AwsConnection, EmptyDeviceIDBecomesAUUIDInEveryTopic) {
  rec.DeviceID = "";
  rec.Shadows.clear();
  startConnected();
  const std::string id = conn->DeviceID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(responder->Received("$aws/things/" + id + "/shadow/get").size(), 1u);
  ASSERT_TRUE(conn->Reconnect());
  EXPECT_EQ(conn->DeviceID(), id);
  EXPECT_TRUE(waitReceived("$aws/things/" + id + "/shadow/get", 2));
}

TEST_F(AwsConnection, BrokersThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  TestCA other;
  std::unique_ptr<Broker> otherBroker;
  const Case cases[] = {
      {"root of another CA", [&] { rec.RootCaPath = ca.otherCACert; }},
      {"certificate for another host name",
       [&] {
         other = otherHost(ca, dir / "ca");
         otherBroker = std::make_unique<Broker>(Broker::Options{.dir = dir / "other", .tls = &other, .requireCertificate = true});
         seam::testing::SetEnv("VYR_ORIGINS", (std::string("ssl://") + kHost + ":8883=ssl://localhost:" + std::to_string(otherBroker->port())).c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    make();
    auto st = conn->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_FALSE(conn->GetMQTTClient()->IsConnected());
    conn->Stop();
    conn.reset();
  }
}

TEST_F(AwsConnection, TLS12IsTheLowestVersionNotTheHighest) {
  Broker tls13(Broker::Options{.dir = dir / "tls13", .tls = &ca, .requireCertificate = true, .tlsVersion = "tlsv1.3"});
  seam::testing::SetEnv("VYR_ORIGINS", (std::string("ssl://") + kHost + ":8883=ssl://localhost:" + std::to_string(tls13.port())).c_str(), 1);
  make();
  ASSERT_TRUE(conn->Start());
  EXPECT_TRUE(Eventually([&] { return lastStatus() == 0; }, 20s));
}

TEST_F(AwsConnection, StopBeforeStartAndTwinOff) {
  make();
  auto st = conn->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "last connect handle is fail");
  EXPECT_FALSE(conn->Reconnect());
  conn.reset();

  rec.SupportTwin = false;
  make();
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(Eventually([&] { return lastStatus() == 0; }, 20s));
  std::this_thread::sleep_for(300ms);
  for (auto& p : responder->Received()) EXPECT_EQ(p.topic.rfind("$aws/", 0), std::string::npos) << p.topic;
}

// The entry goes while a handler of its client runs and holds that client
// (as the topic set-up does while it waits for the broker): the entry waits
// for the handler, and the client's last reference is not dropped on the
// client's own task.
TEST_F(AwsConnection, EntryGoesWhileAHandlerHoldsItsClient) {
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false;
  conn = aws::New(rec);
  conn->SetOnStatusChangeCallback([&m, &cv, &inHandler, entry = conn.get()](int s) {
    std::unique_lock l(m);
    if (s != 0 || inHandler) return;
    auto held = entry->GetMQTTClient();
    inHandler = true;
    cv.notify_all();
    cv.wait_for(l, 1s);  // the entry is being destroyed meanwhile
  });
  ASSERT_TRUE(conn->Start());
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inHandler; }));
  }
  (void)conn->Stop();
  conn.reset();
  // Still here, with the broker and the hub serving.
  startConnected();
}

TEST_F(AwsConnection, StartWithoutAHubEndsAtItsLimitOrWithItsTask) {
  ipc::ClientOptions noHub;
  noHub.path = (dir / "no-hub.sock").string();
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    bool cancelTask;
  };
  for (const Case& c : {Case{"limit", 1s, false}, Case{"task cancelled", 1h, true}}) {
    SCOPED_TRACE(c.name);
    auto [task, cancel] = base::WithCancel(base::Context::Background());
    aws::DmEntry entry(rec, noHub);
    entry.SetStartLimit(task, c.limit);
    std::jthread canceller;
    if (c.cancelTask) canceller = std::jthread([cancel = cancel] {
      std::this_thread::sleep_for(500ms);
      cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    auto st = entry.Start();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("connect to hub failed"), std::string::npos) << st.error().message();
    // Far below the unbounded wait it replaced; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    (void)entry.Stop();
    cancel();
  }
}

}  // namespace

// Messages that come while their handler is busy wait in a queue bounded
// by bytes as well: beyond 8 MiB they are dropped with a line, and the
// handler later sees only what was held.
TEST_F(AwsConnection, DeliveryQueueIsBoundedByBytes) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  base::Logger log(std::make_shared<util::LogFormat>(false), base::Level::Info, {lines});
  aws::MqttOptions o{"ssl://localhost:" + std::to_string(broker->port()), "bound-sub", 60, 20s,
                     ca.caCert, ca.clientCert, ca.clientKey};
  aws::MqttClient sub(o, log, nullptr, nullptr);
  ASSERT_TRUE(sub.Connect(base::Context::Background(), 100ms, 200));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  ASSERT_TRUE(sub.Subscribe("bound/big", [&](const std::string&, const std::string&) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
    ++handled;
  }, 20s));
  o.clientID = "bound-pub";
  aws::MqttClient pub(o, base::Logger(), nullptr, nullptr);
  ASSERT_TRUE(pub.Connect(base::Context::Background(), 100ms, 200));
  const int sent = 30;
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(pub.Publish("bound/big", std::string(1 << 20, 'g'), 20s)) << i;
  auto dropped = [&] {
    int n = 0;
    for (const auto& l : lines->last_formatted())
      n += l.find("drop message on topic:bound/big, 1048576 bytes, delivery queue full") != std::string::npos;
    return n;
  };
  // One in the handler's hands and seven of 1 MiB in the queue (eight with
  // a little luck); the rest dropped.
  EXPECT_TRUE(Eventually([&] { return dropped() >= sent - 9; }, 20s)) << dropped();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return handled + dropped() == sent; }, 20s)) << handled << " " << dropped();
  EXPECT_LE(handled, 9);
  pub.Close();
  sub.Close();
}
