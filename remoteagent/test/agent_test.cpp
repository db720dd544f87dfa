// The agent object: defaults, enrolment files, pass-through before a
// service exists, command and metric registrations, and the state machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "remoteagent/agent/service.hpp"
#include "remoteagent/remoteagent.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records what the agent passes through.
class FakeNode : public agent::Node {
 public:
  std::vector<agent::Metric> sent;
  agent::Event event;
  std::string statusData;
  base::Status SendMetrics(const std::vector<agent::Metric>& m) override {
    sent = m;
    return {};
  }
  base::Status SendEvent(const agent::Event& e) override {
    event = e;
    return {};
  }
  base::Status SendCommandStatus(const std::string&, const std::string&, std::int64_t, const Value&,
                                 const std::string& data) override {
    statusData = data;
    return {};
  }
  base::Result<agent::Metric> GetMetric(const std::string& name) override {
    return agent::Metric{name, "int32", std::int32_t{4}, 0, [](const Value& v) { return v; }};
  }
  base::Status Stop(const base::Context&) override { return {}; }
  void DeleteThing() override {}
};

}  // namespace

TEST(RemoteAgent, DefaultsFilesAndModes) {
  seam::testing::TempRoot root;
  root.mkdirs("/var/log/remote-agent-sdk.log");
  RemoteAgent ra;
  EXPECT_EQ(ra.DataDir(), root.at("/etc/remoteagent"));
  EXPECT_EQ(ra.GetRegisterIn().Path, "/api/v1/devices/registrations");
  EXPECT_EQ(ra.GetState().GetStatus(), "init");
  EXPECT_FALSE(ra.IsEnable());

  ra.SetDirPath((root.dir() / "data").string());
  EXPECT_EQ(fs::path(ra.EnrollCertPath()).filename(), "enroll.crt");
  ra.SetCertName("N");
  EXPECT_EQ(fs::path(ra.EnrollCertPath()).filename(), "N_enroll.crt");
  EXPECT_EQ(fs::path(ra.EnrollKeyPath()).filename(), "N_enroll.key");

  // Loading with neither file present keeps what registerIn held.
  ASSERT_TRUE(ra.loadEnrollFiles());
  EXPECT_EQ(ra.GetRegisterIn().EnrollCert, "");

  // A key without a certificate is not enrolled.
  fs::create_directories(root.dir() / "data/certs");
  std::ofstream(ra.EnrollKeyPath()) << "k";
  EXPECT_FALSE(ra.IsEnroll());

  // Delete on an agent that never registered removes the folder and makes certs again.
  ASSERT_TRUE(ra.Delete());
  EXPECT_FALSE(fs::exists(ra.EnrollKeyPath()));
  EXPECT_TRUE(fs::is_directory(root.dir() / "data/certs"));
  EXPECT_EQ(ra.GetState().GetStatus(), "device deleted");
}

TEST(RemoteAgent, PassThroughNeedsAServiceAndShapesWhatItSends) {
  seam::testing::TempRoot root;
  root.mkdirs("/var/log/remote-agent-sdk.log");
  RemoteAgent ra;
  EXPECT_EQ(ra.SendMetrics({}).error().message(), "service not initialized");
  EXPECT_EQ(ra.SendEvent({}).error().message(), "service not initialized");
  EXPECT_EQ(ra.SendCommandStatus({}).error().message(), "service not initialized");
  EXPECT_EQ(ra.GetMetric("x").error().message(), "service not initialized");

  auto node = std::make_shared<FakeNode>();
  ra.SetService(node);
  ASSERT_TRUE(ra.SendMetrics({{"a", "int32", std::int32_t{1}}, {"b", "string", std::string("x")}}));
  ASSERT_EQ(node->sent.size(), 2u);
  EXPECT_EQ(node->sent[1].Name, "b");
  EXPECT_FALSE(node->sent[0].Func);
  EXPECT_EQ(node->sent[0].Timestamp, 0u);

  ASSERT_TRUE(ra.SendEvent({"p", "s", "t", std::int32_t{1}, "high"}));
  EXPECT_EQ(node->event.ts % 1000, 0u);  // milliseconds kept, microseconds zero
  EXPECT_EQ(node->event.eventSeverity, "high");
  EXPECT_EQ(node->event.dataType, "");

  auto m = ra.GetMetric("x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MType, metric::Managed);  // the copy does not carry the kind
  EXPECT_FALSE(m->Handler);
}

// An event whose texts are not UTF-8 is encoded with replacement characters;
// the strict encoder threw in the caller's thread.
TEST(RemoteAgent, EventWithBytesThatAreNotUtf8IsSent) {
  seam::testing::TempRoot root;
  root.mkdirs("/var/log/remote-agent-sdk.log");
  agent::Service::Options o;
  o.ctx = base::Context::Background();
  agent::Service svc(std::move(o));
  agent::Event e{"p", "s\xff", "t", std::string("bad \xfe\xfd value"), "string", 1000, "Info", "us\xc3"};
  base::Status st;
  EXPECT_NO_THROW(st = svc.SendEvent(e));
  EXPECT_TRUE(st);
}

TEST(RemoteAgent, RegistrationsKeepOrderReplaceByNameAndHandlerShapes) {
  seam::testing::TempRoot root;
  root.mkdirs("/var/log/remote-agent-sdk.log");
  RemoteAgent ra;
  ra.RegisterBasicCommand({"b", [](const BasicCommandIn& in) {
                             return BasicCommandOut{in.TaskID, 200, "ok", in.Value};
                           }});
  ra.RegisterAdvancedCommand({"a", [](const AdvancedCommandIn& in) {
                                return AdvancedCommandOut{in.TaskID, 201, "done", in.Value, in.Data + "!"};
                              }});
  auto out = ra.Commands()[0].Handler({"t1", std::int32_t{5}, "data"});
  EXPECT_EQ(out.Code, 200);
  EXPECT_EQ(out.Data, "");  // a basic command carries no data
  EXPECT_EQ(ra.Commands()[1].Type, command::Advanced);
  EXPECT_EQ(ra.Commands()[1].Handler({"t2", {}, "x"}).Data, "x!");
  // A second registration of a name replaces the first in place, so that
  // repeated starts announce each command once.
  ra.RegisterBasicCommand({"b", [](const BasicCommandIn& in) { return BasicCommandOut{in.TaskID, 202, "again", {}}; }});
  ASSERT_EQ(ra.Commands().size(), 2u);
  EXPECT_EQ(ra.Commands()[0].Handler({"t3", {}, ""}).Code, 202);

  ra.SetManagedMetric({"m", "int32", std::int32_t{1}, [](const Value& v) { return v; }});
  ra.SetReportedMetric({"r", "string", std::string("s")});
  EXPECT_EQ(ra.Metrics()[1].MType, metric::Reported);
  EXPECT_FALSE(ra.Metrics()[1].Handler);
  ra.SetReportedMetric({"r", "string", std::string("t")});
  ra.SetReportedMetric({"m", "int32", std::int32_t{2}});  // one name, one entry, whatever its kind
  ASSERT_EQ(ra.Metrics().size(), 2u);
  EXPECT_EQ(ra.Metrics()[1].Value, Value{std::string("t")});
  EXPECT_EQ(ra.Metrics()[0].MType, metric::Reported);

  ra.SetMetricsHandler([] {
    return std::pair{std::vector<ManagedMetric>{{"m2", "int8", std::int8_t{1}, [](const Value&) { return Value{true}; }}},
                     std::vector<ReportedMetric>{{"r2", "string", std::string("v")}}};
  });
  auto list = ra.GetMetricsHandler()();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "m2");
  ASSERT_TRUE(list[0].Func);
  EXPECT_EQ(list[0].Func(Value{}), Value{true});
  EXPECT_FALSE(list[1].Func);
}

TEST(StateMachine, NamesOrderAndSlowSubscriber) {
  EXPECT_EQ(String(12u), "unknown");
  EXPECT_EQ(String(State::EnrollmentNotAccepted), "enrollment not accepted");
  StateMachine sm;
  auto reader = sm.Subscribe();
  auto idle = sm.Subscribe();  // reads nothing
  testing::internal::CaptureStdout();
  sm.SetStatus(State::Init);
  sm.SetStatus(State::PendingApproval);
  base::Context bg;
  auto [ctx, cancel] = base::WithTimeout(bg, 10s);
  std::vector<State> got;
  for (int i = 0; i < 2; ++i) got.push_back(*reader->Next(ctx));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "State transition: init -> init\nState transition: init -> pending approval\n");
  EXPECT_EQ(got, (std::vector<State>{State::Init, State::PendingApproval}));

  // Four more reach the idle subscriber (five in all); the sixth closes it.
  for (auto s : {State::Provisioning, State::Connecting, State::Connected, State::Disconnected, State::Error}) {
    sm.SetStatus(s);
    EXPECT_EQ(reader->Next(ctx), s);  // in order, one at a time
  }
  EXPECT_TRUE(idle->Closed());
  int drained = 0;
  while (idle->Next(ctx)) ++drained;
  EXPECT_EQ(drained, 5);
  EXPECT_FALSE(reader->Closed());
  sm.Unsubscribe(reader);
  EXPECT_TRUE(reader->Closed());
  EXPECT_EQ(sm.GetStatus(), "error");
}
