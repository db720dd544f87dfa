// The bridge against the real hub through its sockets: a message group on
// one side, a cloud side made of two functions on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/connections/cloud/callbacks.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "vyrclient/pkg/ipc/test/capture.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"

namespace {

using namespace std::chrono_literals;
using remote::testing::Eventually;
using remote::testing::GroupDouble;
using remote::testing::RecordingPlugin;

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new remote::testing::RootEnv);

// A vendor with recognisable answers.
class TestVendor : public cloud::Vendor {
 public:
  std::string CmdResponse(const std::string& payload, int64_t code) override {
    return "resp:" + std::to_string(code) + ":" + payload;
  }
  std::string ConnectionStateStr(int status, int reason) override {
    return std::to_string(status) + "," + std::to_string(reason);
  }
  std::string GetCompleteDesiredKey() override { return "state.desired"; }
  std::string GetInstallationReportedKey() override { return "state.reported.installations"; }
  std::string GetPartialDesired(const std::string& payload) override { return "partial:" + payload; }
  bool IsReportSuccess(int result) override { return result == 0; }
  std::string MessageErrStr(int code) override { return std::to_string(code); }
  std::string ReportedFilter(const std::string& r) override { return r == "wrapped" ? "{\"inner\":1}" : r; }
  base::Status Start() override { return {}; }
};

// The cloud side: records what it is asked to send; fails while told to.
struct Cloud {
  std::mutex mu;
  std::vector<ipc::MessageData> sent;
  std::vector<std::string> reports;
  std::atomic<int> attempts{0};
  std::atomic<bool> failing{false};
  std::vector<int> statuses;
  // A publish to this topic makes the broker drop the connection (under mu).
  std::string refusedTopic;
  cloud::Callbacks* cb = nullptr;

  int send(const ipc::MessageData& m) {
    ++attempts;
    if (failing) return 1;
    std::unique_lock g(mu);
    if (!refusedTopic.empty() && m.topic() == refusedTopic) {
      g.unlock();
      cb->OnConnectionCallback(1, 1);
      return 1;
    }
    sent.push_back(m);
    return 0;
  }
  // Read by the sends on the connection's own task.
  void refuse(const std::string& topic) {
    std::lock_guard g(mu);
    refusedTopic = topic;
  }
  std::vector<int64_t> sentIDs() {
    std::lock_guard g(mu);
    std::vector<int64_t> ids;
    for (auto& m : sent) ids.push_back(m.messageid());
    return ids;
  }
};

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devicedb = std::make_shared<RecordingPlugin>("devicedb");
    hub = remote::Manager();
    hub->AddPlugin("devicedb", [p = devicedb](base::Context, remote::RemoteWorker*) { return p; });
    hub->Start(remote::ReadyFile());
    cb = cloud::NewCallbacks(captured.log.WithField("origin", id), std::make_shared<TestVendor>(), id, "VYR App");
    cloud.cb = cb.get();
    cb->SetD2CMessageFunc([this](const ipc::MessageData& m) { return cloud.send(m); });
    cb->SetReportedFunc([this](const std::string& r) {
      std::lock_guard g(cloud.mu);
      cloud.reports.push_back(r);
      return 0;
    });
    cb->SetOnStatusChangeCallback([this](int s) {
      std::lock_guard g(cloud.mu);
      cloud.statuses.push_back(s);
    });
    cb->SetSupportTwin(true);
    ASSERT_TRUE(cb->Start());
    ASSERT_TRUE(Eventually([&] {
      auto e = hub->GetClientPool().Get(id);
      return e && e->HasDesiredStream() && e->HasMonitorStream();
    }));
    entry = hub->GetClientPool().Get(id);
    group = std::make_unique<GroupDouble>(id, 1);
    ASSERT_TRUE(group->Connect());
  }
  void TearDown() override {
    group.reset();
    cb->Stop();
    hub->Stop();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  // Sends a control word as the store plug-in does; the answer's data.
  std::string control(const ipc::MessageData& word) {
    EXPECT_TRUE(entry->SendMessage(word));
    ipc::MessageData answer;
    if (!entry->RecvMessage(&answer)) return "";
    EXPECT_EQ(answer.messageid(), -1);
    return answer.data();
  }
  static ipc::MessageData message(int64_t id, const std::string& data) {
    ipc::MessageData m;
    m.set_messageid(id);
    m.set_data(data);
    m.set_topic("t/" + std::to_string(id));
    m.set_created(1700000000000LL);
    return m;
  }
  ipc::MessageData storeBack() {
    ipc::MessageData m;
    EXPECT_TRUE(entry->RecvMessage(&m));
    return m;
  }

  const std::string id = "conn-1";
  ipc::testing::Captured captured;
  std::shared_ptr<RecordingPlugin> devicedb;
  std::unique_ptr<remote::Worker> hub;
  std::unique_ptr<cloud::Callbacks> cb;
  ipc::ClientPool::Entry entry;
  std::unique_ptr<GroupDouble> group;
  Cloud cloud;
};

TEST_F(CallbacksTest, StatusReachesHubAndOwner) {
  cb->OnConnectionCallback(0, 0);
  EXPECT_TRUE(cb->Connected());
  EXPECT_TRUE(Eventually([&] { return entry->Status.load(); }));
  cb->OnConnectionCallback(1, 1);
  EXPECT_FALSE(cb->Connected());
  EXPECT_TRUE(Eventually([&] { return !entry->Status.load(); }));
  auto m = cb->Monitor();
  EXPECT_NE(m.LatestConnectedTime, cloud::TimePoint{});
  EXPECT_NE(m.LatestDisconnectedTime, cloud::TimePoint{});
  std::lock_guard g(cloud.mu);
  EXPECT_EQ(cloud.statuses, (std::vector<int>{0, 1}));
}

TEST_F(CallbacksTest, MessagesGoOutOrBackToTheStore) {
  cb->OnConnectionCallback(0, 0);
  ASSERT_TRUE(group->Send(5, "{\"v\":5}"));
  // A control word with a non-negative id is an ordinary message.
  ASSERT_TRUE(group->Send(6, ipc::kRegisterReceiver));
  ASSERT_TRUE(Eventually([&] { return cloud.sentIDs() == std::vector<int64_t>{5, 6}; }));
  EXPECT_FALSE(cb->StoreMessage());

  // Down without a store: dropped at once. (Sent on the hub's side of the
  // stream so that it stays in order with the control words.)
  cb->OnConnectionCallback(1, 1);
  ASSERT_TRUE(entry->SendMessage(message(7, "dropped")));

  EXPECT_EQ(control(ipc::RegisterReceiverRequest()), "register-ok");
  EXPECT_TRUE(cb->StoreMessage());
  ASSERT_TRUE(entry->SendMessage(message(8, "kept")));
  auto back = storeBack();
  EXPECT_EQ(back.messageid(), 8);
  EXPECT_EQ(back.data(), "kept");
  EXPECT_EQ(back.created(), 1700000000000LL);
  EXPECT_EQ(back.topic(), "t/8");

  EXPECT_EQ(control(ipc::DeregisterReceiverRequest()), "deregister-ok");
  EXPECT_FALSE(cb->StoreMessage());
  EXPECT_EQ(control(ipc::TerminateRequest()), "terminate-ok");
  EXPECT_EQ(cloud.sentIDs(), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(cloud.attempts.load(), 2);
}

TEST_F(CallbacksTest, TenAttemptsThenStore) {
  cb->OnConnectionCallback(0, 0);
  EXPECT_EQ(control(ipc::RegisterReceiverRequest()), "register-ok");
  cloud.failing = true;
  ASSERT_TRUE(group->Send(9, "retry me"));
  auto back = storeBack();
  EXPECT_EQ(back.messageid(), 9);
  EXPECT_EQ(cloud.attempts.load(), cloud::kSendAttempts);
  EXPECT_EQ(cb->Monitor().LatestMsgState, "failed");

  // The link going down between attempts sends the message to the store next.
  cloud.attempts = 0;
  ASSERT_TRUE(group->Send(10, "second"));
  ASSERT_TRUE(Eventually([&] { return cloud.attempts.load() >= 2; }));
  cb->OnConnectionCallback(1, 1);
  back = storeBack();
  EXPECT_EQ(back.messageid(), 10);
  EXPECT_LT(cloud.attempts.load(), cloud::kSendAttempts);
}

// A message whose every send loses the connection (the broker drops a client
// over a publish it refuses) goes back to the store and comes again only a
// bounded number of times; then it is dropped with a line naming it, and the
// messages behind it go out.
TEST_F(CallbacksTest, AMessageTheBrokerRefusesIsDroppedAfterBoundedSends) {
  cb->OnConnectionCallback(0, 0);
  EXPECT_EQ(control(ipc::RegisterReceiverRequest()), "register-ok");
  cloud.refuse("t/40");
  ASSERT_TRUE(entry->SendMessage(message(40, "refused")));
  for (int i = 1; i < cloud::kRefusedSends; ++i) {
    auto back = storeBack();
    ASSERT_EQ(back.messageid(), 40) << i;
    cb->OnConnectionCallback(0, 0);  // reconnected: the store sends it again
    ASSERT_TRUE(entry->SendMessage(back));
  }
  ASSERT_TRUE(Eventually([&] { return captured.text().find("drop message[MID:40] topic:\"t/40\"") != std::string::npos; }))
      << captured.text();
  EXPECT_EQ(cloud.attempts.load(), cloud::kRefusedSends);
  cb->OnConnectionCallback(0, 0);
  ASSERT_TRUE(entry->SendMessage(message(41, "next")));
  EXPECT_TRUE(Eventually([&] { return cloud.sentIDs() == std::vector<int64_t>{41}; }));
  EXPECT_EQ(captured.text().find("drop message[MID:41]"), std::string::npos);
}

// A run that has no connection state yet (a start or restart in progress,
// the store not registered yet) keeps a message until the connection is up
// instead of dropping it.
TEST_F(CallbacksTest, MessageBeforeTheFirstStateWaitsForIt) {
  ASSERT_TRUE(group->Send(30, "early"));
  std::this_thread::sleep_for(30ms);  // a few retry waits (scaled seconds)
  EXPECT_TRUE(cloud.sentIDs().empty());
  cb->OnConnectionCallback(0, 0);
  EXPECT_TRUE(Eventually([&] { return cloud.sentIDs() == std::vector<int64_t>{30}; }));
}

// What the hub handed over but the cloud did not take when the connection
// stops (one message between attempts, the rest queued behind it) goes to
// the store, in order, instead of vanishing with the run.
TEST_F(CallbacksTest, StopStoresWhatWasNotSent) {
  cb->OnConnectionCallback(0, 0);
  EXPECT_EQ(control(ipc::RegisterReceiverRequest()), "register-ok");
  cloud.failing = true;
  for (int64_t i = 20; i < 24; ++i) ASSERT_TRUE(group->Send(i, "m" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return cloud.attempts.load() >= 2; }));
  // The store reads while the connection stops, as the store plug-in does.
  std::vector<int64_t> stored;
  std::jthread store([&] {
    ipc::MessageData m;
    while (stored.size() < 4 && entry->RecvMessage(&m)) stored.push_back(m.messageid());
  });
  cb->Stop();
  store.join();
  EXPECT_EQ(stored, (std::vector<int64_t>{20, 21, 22, 23}));
}

TEST_F(CallbacksTest, DesiredAndReported) {
  cb->OnConnectionCallback(0, 0);  // the hub passes reports to connections that are up
  // ... once it has the state (a loaded machine may take a second report of it).
  ASSERT_TRUE(Eventually([&] { return entry->Status.load(); }, 30s));
  cb->OnTwinCallback(cloud::kCompleteDesired, R"({"state":{"desired":{"a":1}}})");
  cb->OnTwinCallback(cloud::kCompleteDesired, "{}");
  cb->OnTwinCallback("$partailDesired", R"({"state":{"b":2}})");
  ASSERT_TRUE(Eventually([&] { return devicedb->desired().size() == 3; }));
  EXPECT_EQ(devicedb->desired(), (std::vector<std::string>{
                                     R"(conn-1|$completeDesired|{"a":1})",
                                     "conn-1|$completeDesired|",
                                     R"(conn-1||partial:{"state":{"b":2}})",
                                 }));
  EXPECT_NE(cb->Monitor().LatestDesiredTime, cloud::TimePoint{});

  ipc::ReportedReply r;
  for (const char* text : {"{}", "", "wrapped"}) {
    r.set_data(text);
    ASSERT_TRUE(hub->Reported(id, r));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(cloud.mu);
    return !cloud.reports.empty();
  }));
  {
    std::lock_guard g(cloud.mu);
    EXPECT_EQ(cloud.reports, std::vector<std::string>{"{\"inner\":1}"});
  }
  EXPECT_EQ(cb->Monitor().LatestReportedState, "sending");
  cb->OnReportCallback(1);
  EXPECT_EQ(cb->Monitor().LatestReportedState, "failed");
  cb->OnReportCallback(0);
  EXPECT_EQ(cb->Monitor().LatestReportedState, "success");

  // Without twin support, desired state is not forwarded and reports skipped.
  cb->SetSupportTwin(false);
  cb->OnTwinCallback(cloud::kCompleteDesired, "{}");
  r.set_data("{\"late\":1}");
  ASSERT_TRUE(hub->Reported(id, r));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(devicedb->desired().size(), 3u);
  std::lock_guard g(cloud.mu);
  EXPECT_EQ(cloud.reports.size(), 1u);
}

TEST_F(CallbacksTest, CommandsThroughTheHub) {
  cb->SetSupportTwin(false);
  auto a = cb->OnCommandCallback("twin-clear", "x");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.response, R"({"data":"device management disable"})");
  EXPECT_EQ(cb->Monitor().LatestCommandCode, 0);

  cb->SetSupportCommands(true);
  a = cb->OnCommandCallback("twin-clear", "x");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.response, "resp:200:cleared");
  EXPECT_EQ(cb->Monitor().LatestCommandCode, 200);
  auto calls = devicedb->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "cmd:twin-clear:conn-1:x"), calls.end());
}

// A command the hub cannot be asked about (its command service is gone) is
// answered 500 "internal command error", never a success.
TEST_F(CallbacksTest, CommandWithoutTheHubIsAnInternalError) {
  cb->SetSupportCommands(true);
  hub->Stop();
  auto began = std::chrono::steady_clock::now();
  auto a = cb->OnCommandCallback("twin-clear", "x");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.response, R"({"data":"internal command error"})");
  EXPECT_EQ(cb->Monitor().LatestCommandCode, 500);
  auto calls = devicedb->calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "cmd:twin-clear:conn-1:x"), calls.end());
}

TEST_F(CallbacksTest, InFlightTableResetsWhenFull) {
  cb->SetMsgCallbackCheck(true);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto send = [&](int64_t mid) {
    auto m = std::make_shared<ipc::MessageData>();
    m->set_messageid(mid);
    m->set_created(now.count());
    m->set_data("abc");
    return cb->SendD2CMessage(m);
  };
  for (int i = 1; i <= 499; ++i) ASSERT_TRUE(send(i));
  EXPECT_EQ(cb->GetMessageQueue().Size(), 499);
  EXPECT_EQ(cb->Monitor().LatestMsgState, "sending");
  ASSERT_TRUE(send(500));
  EXPECT_EQ(cb->GetMessageQueue().Size(), 0);
  ASSERT_TRUE(send(501));
  EXPECT_EQ(cb->GetMessageQueue().Size(), 1);

  auto items = cb->MonitorRecord().items();
  ASSERT_EQ(items.size(), 7);
  EXPECT_EQ(items[4].name(), "D2C message queue");
  EXPECT_EQ(items[4].description(), "500");
  EXPECT_EQ(items[4].intdata(), 1);
  EXPECT_EQ(items[6].intdata(), 3);

  cloud.failing = true;
  auto st = send(502);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[message] MID:502, send error:1, data : abc");
}

TEST_F(CallbacksTest, MonitorItemsReachTheHubAndRestartWorks) {
  auto* mon = hub->monitor();
  mon->enter();
  ASSERT_TRUE(Eventually([&] { return entry->MonitorResult() != nullptr; }));
  auto r = entry->MonitorResult();
  EXPECT_EQ(r->name(), id);
  EXPECT_EQ(r->type(), "connection");
  std::vector<std::string> names;
  for (auto& i : r->items()) names.push_back(i.name());
  EXPECT_EQ(names, (std::vector<std::string>{"connection state", "last desired time", "last reported state",
                                             "last command state", "D2C message queue", "last D2C message state",
                                             "last D2C message size"}));
  EXPECT_EQ(r->items(0).stringdata(), "disconnect");
  EXPECT_EQ(r->items(0).description(), "0001-01-01T00:00:00Z");
  mon->exit();

  // A start after a stop registers and forwards again.
  ASSERT_TRUE(cb->Stop());
  ASSERT_TRUE(Eventually([&] { return hub->GetClientPool().Get(id) == nullptr; }));
  ASSERT_TRUE(cb->Start());
  ASSERT_TRUE(Eventually([&] { return hub->GetClientPool().Get(id) != nullptr; }));
  cb->OnConnectionCallback(0, 0);
  group = std::make_unique<GroupDouble>(id, 2);
  ASSERT_TRUE(group->Connect());
  ASSERT_TRUE(group->Send(11, "again"));
  EXPECT_TRUE(Eventually([&] { return cloud.sentIDs() == std::vector<int64_t>{11}; }));
}

}  // namespace
