// The hub through its real sockets: ExportEngine clients on one side, the
// HTTP API on the other.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using namespace std::chrono_literals;
using remote::testing::ConnectionDouble;
using remote::testing::Eventually;
using remote::testing::GroupDouble;
using remote::testing::RecordingPlugin;
using remote::testing::ReportStatus;

// The initializer registers the environment before main runs, so the root and settings exist
// before the first test. GoogleTest owns the object and deletes it.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new remote::testing::RootEnv);

// A status of 0 means that no HTTP answer came, and body then holds the error text. json() parses
// without exceptions: a body that is not JSON gives a discarded value, so a comparison fails
// instead of the test aborting.
struct Http {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The connection goes to the unix socket in the options, so the host name "unix" in the URL merely
// fills the place of one.
Http call(const std::string& method, const std::string& path, const std::string& body = {}) {
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 10s;
  auto r = httpc::request(method, "http://unix" + path, {{"Content-Type", "application/json"}}, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

class Hub : public ::testing::Test {
 protected:
  // Plug-ins have to be made with plugin() before this call, since they are handed to the hub
  // here. Each factory returns the same shared object that the test holds, which lets the test
  // inspect it while the hub runs it. The "vyr" service is added for each test that starts this
  // way.
  void start() {
    hub = remote::Manager();
    for (auto& [name, p] : plugins) hub->AddPlugin(name, [p = p](base::Context, remote::RemoteWorker*) { return p; });
    hub->AddService("vyr", "VYR App", [](base::Context, remote::RemoteWorker*) {
      return std::make_shared<remote::testing::FixedService>("vyr", "VYR App");
    });
    hub->Start(remote::ReadyFile());
  }
  // Clients go first, so they disconnect while the hub still serves. A test that resets hub skips
  // the Stop here; one that merely stopped it gets a second Stop. The error_code overload keeps a
  // ready file that is already gone from throwing.
  void TearDown() override {
    conns.clear();
    groups.clear();
    if (hub) hub->Stop();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  std::shared_ptr<RecordingPlugin> plugin(const std::string& name) {
    auto p = std::make_shared<RecordingPlugin>(name);
    plugins.emplace_back(name, p);
    return p;
  }
  // Connect succeeding is not enough: the Desired and Monitor streams are separate, and a test
  // that used them before the hub had both could lose its first step. The returned reference
  // survives later connect calls because the vector holds pointers, but it ends with
  // conns.clear().
  ConnectionDouble& connect(const std::string& id) {
    conns.push_back(std::make_unique<ConnectionDouble>(id));
    EXPECT_TRUE(conns.back()->Connect());
    auto& pool = hub->GetClientPool();
    EXPECT_TRUE(Eventually([&] {
      auto e = pool.Get(id);
      return e && e->HasDesiredStream() && e->HasMonitorStream();
    }));
    return *conns.back();
  }
  GroupDouble& group(const std::string& id, int gid) {
    groups.push_back(std::make_unique<GroupDouble>(id, gid));
    EXPECT_TRUE(groups.back()->Connect());
    return *groups.back();
  }

  std::vector<std::pair<std::string, std::shared_ptr<RecordingPlugin>>> plugins;
  std::unique_ptr<remote::Worker> hub;
  std::vector<std::unique_ptr<ConnectionDouble>> conns;
  std::vector<std::unique_ptr<GroupDouble>> groups;
};

// A raw Message stream, to see how the hub ends it.
grpc::Status rawMessageStream(const std::string& type, const std::string& id, bool sendOne) {
  auto channel = grpc::CreateChannel("unix:" + seam::path(util::GetCloudSetting().RemoteCtrlUnixSock),
                                     grpc::InsecureChannelCredentials());
  auto stub = ipc::ExportEngine::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("type", type);
  ctx.AddMetadata("connectionid", id);
  // Bounds the read loop below: a hub that kept the stream open would surface as a deadline error
  // after 10 seconds instead of a hang.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub->Message(&ctx);
  if (sendOne) {
    ipc::MessageData m;
    m.set_data("lost");
    stream->Write(m);
  }
  // Closes the sending side, then the loop drains replies until the hub ends the stream. Finish
  // then yields the hub's final status, which is what the callers compare.
  stream->WritesDone();
  ipc::MessageData in;
  while (stream->Read(&in)) {
  }
  return stream->Finish();
}

TEST_F(Hub, ServesBothSocketsAndWritesReadyFile) {
  // Files left by an earlier run are replaced by the new sockets.
  for (const auto& p : {util::GetCloudSetting().UnixSock, util::GetCloudSetting().RemoteCtrlUnixSock}) {
    std::filesystem::create_directories(std::filesystem::path(seam::path(p)).parent_path());
    // An existing file at a socket path makes bind fail, so the hub can serve here only after
    // clearing it.
    std::ofstream(seam::path(p)) << "stale";
  }
  start();
  EXPECT_TRUE(std::filesystem::exists(remote::ReadyFile()));
  struct stat st {};
  ASSERT_EQ(::stat(seam::path(util::GetCloudSetting().UnixSock).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for owner and
  // group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto services = call("GET", "/api/v1/remotectl/services");
  ASSERT_EQ(services.status, 200) << services.body;
  auto j = services.json();
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["name"], "vyr");
  EXPECT_EQ(j["data"][0]["displayName"], "VYR App");
  EXPECT_EQ(j["data"][0]["connectionID"], nlohmann::json::array({"vyr-1"}));

  auto tags = call("GET", "/api/v1/remotectl/tags");
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(tags.body, "");
  EXPECT_EQ(call("GET", "/api/v1/remotectl/nothing").status, 404);

  // The id "vyr-1" comes from FixedService::GetInfo, and the origin is that service's display
  // name. An id that no service lists gives an empty string.
  EXPECT_EQ(hub->GetOrigin("vyr-1"), "VYR App");
  EXPECT_EQ(hub->GetOrigin("aws-2"), "");

  hub->Stop();
  EXPECT_FALSE(std::filesystem::exists(seam::path(util::GetCloudSetting().RemoteCtrlUnixSock)));
  // Dropping the hub here keeps TearDown from stopping it again.
  hub.reset();
}

TEST_F(Hub, TcpAddressOnLoopbackOnly) {
  auto& setting = util::GetCloudSetting();
  // The settings record is shared by the whole process. The destructor clears the address even
  // when an ASSERT leaves the test early, so later tests start without a TCP listener.
  struct Reset {
    ~Reset() { util::GetCloudSetting().TCPAddr.clear(); }
  } reset;
  // A free port rules out a busy one as the cause, so a tcpPort() of 0 comes down to the address
  // not being loopback.
  setting.TCPAddr = "0.0.0.0:" + std::to_string(seam::testing::freePort());
  start();
  EXPECT_EQ(hub->tcpPort(), 0);
  EXPECT_EQ(call("GET", "/api/v1/remotectl/tags").status, 200);  // the unix socket still serves
  hub->Stop();
  hub.reset();

  // Port 0 lets the system choose, and tcpPort() then has to report the port really bound.
  setting.TCPAddr = "127.0.0.1:0";
  start();
  ASSERT_GT(hub->tcpPort(), 0);
  auto r = httpc::get("http://127.0.0.1:" + std::to_string(hub->tcpPort()) + "/api/v1/remotectl/services");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Hub, MembersStartRoutesAndStop) {
  auto ok = plugin("store");
  auto bad = plugin("appman");
  bad->failStart = true;
  bad->failStop = true;
  start();
  EXPECT_EQ(call("GET", "/api/v1/remotectl/plugins/store/bad-request").status, 400);
  // A plug-in that failed to start has no routes but is still stopped.
  EXPECT_EQ(call("GET", "/api/v1/remotectl/plugins/appman/bad-request").status, 404);
  ::testing::internal::CaptureStdout();
  // Only the log lines of Stop are captured, so the counts and positions below are not mixed with
  // startup output.
  hub->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& line) {
    int n = 0;
    for (auto p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
    return n;
  };
  for (const char* member : {"plugin store", "plugin appman", "service vyr"}) {
    // Exactly one pair of lines per member is expected, including appman, whose stop fails: it
    // logs "stopping", "stop failed" and "stopped".
    EXPECT_EQ(count(std::string("[origin:remoted] - ") + member + " stopping\n"), 1) << member << out;
    EXPECT_EQ(count(std::string("[origin:remoted] - ") + member + " stopped\n"), 1) << member;
  }
  EXPECT_EQ(count("stop failed"), 1);
  EXPECT_EQ(count("[ERRO] - [origin:remoted] - plugin appman stop failed\n"), 1);
  // Positions in the captured text stand for time: members stop before the ipc service, that
  // before the api service, and "all stopped" comes last.
  EXPECT_LT(out.find("service vyr stopped"), out.find("ipc service stopped"));
  EXPECT_LT(out.find("ipc service stopped"), out.find("api service stopped"));
  EXPECT_LT(out.find("api service stopped"), out.find("all stopped"));
  EXPECT_TRUE(ok->stopped());
  EXPECT_TRUE(bad->stopped());
  // Routes are added after Start has succeeded, which is why the refused appman answered 404
  // above.
  EXPECT_EQ(ok->calls(), (std::vector<std::string>{"start", "routes", "stop"}));
}

TEST_F(Hub, FailedConstructorIsSkipped) {
  // Built by hand instead of through start(), which would add a working "vyr" service. A null from
  // a factory leaves no member behind, yet the hub still starts and lists its services as an empty
  // array.
  hub = remote::Manager();
  hub->AddPlugin("devicedb", [](base::Context, remote::RemoteWorker*) { return std::shared_ptr<remote::Plugin>(); });
  hub->AddService("vyr", "VYR App", [](base::Context, remote::RemoteWorker*) { return std::shared_ptr<remote::Service>(); });
  EXPECT_EQ(hub->GetPlugin("devicedb"), nullptr);
  EXPECT_EQ(hub->GetService("vyr"), nullptr);
  EXPECT_EQ(hub->GetOrigin("vyr-1"), "");
  hub->Start(remote::ReadyFile());
  EXPECT_TRUE(std::filesystem::exists(remote::ReadyFile()));
  auto services = call("GET", "/api/v1/remotectl/services");
  EXPECT_EQ(services.json()["data"], nlohmann::json::array());
}

TEST_F(Hub, DuplicateConnectionIsRefused) {
  start();
  connect("c1");
  // The second stream under a live id is turned away with an error, and the first registration has
  // to stay in the pool.
  auto st = rawMessageStream("connection", "c1", false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "connectionID:c1 already exist");
  EXPECT_NE(hub->GetClientPool().Get("c1"), nullptr);

  // c1 is still registered at this point, so getting the type error shows that the type is judged
  // before the duplicate id.
  auto bad = rawMessageStream("other", "c1", false);
  EXPECT_EQ(bad.error_message(), "invalid connection type");

  // Once the first stream has ended, the id registers again.
  conns.clear();
  // The hub drops the entry some time after the client has gone. Registering again before that
  // would meet the "already exist" refusal.
  EXPECT_TRUE(Eventually([&] { return hub->GetClientPool().Get("c1") == nullptr; }));
  connect("c1");
}

TEST_F(Hub, GroupMessagesReachConnectionInOrder) {
  start();
  auto& conn = connect("c2");
  auto& g = group("c2", 1);
  // All 30 messages are sent before the first is read, so they queue on the way and the order is
  // tested under a backlog.
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(g.Send(i, "m" + std::to_string(i)));
  for (int i = 1; i <= 30; ++i) {
    auto m = conn.NextMessage();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->messageid(), i);
    EXPECT_EQ(m->data(), "m" + std::to_string(i));
  }
}

// A message the hub has read when its connection goes away is delivered to
// the connection's next registration, before the later ones.
TEST_F(Hub, GroupMessagesOutliveARestartOfTheirConnection) {
  start();
  connect("c3");
  auto& g = group("c3", 1);
  ASSERT_TRUE(g.Send(1, "before"));
  // Receiving the first message proves that the route worked before the connection is dropped, so
  // it cannot be mistaken for the held one.
  ASSERT_TRUE(conns.back()->NextMessage());
  conns.clear();
  ASSERT_TRUE(g.Send(2, "meanwhile"));
  std::this_thread::sleep_for(50ms);  // the hub has read it and found no connection
  auto& again = connect("c3");
  ASSERT_TRUE(g.Send(3, "after"));
  for (const char* want : {"meanwhile", "after"}) {
    auto m = again.NextMessage();
    ASSERT_TRUE(m) << want;
    EXPECT_EQ(m->data(), want);
  }
}

TEST_F(Hub, GroupWaitsForItsConnection) {
  start();
  auto& g = group("late", 1);
  // Send succeeds although no connection "late" is registered yet, so this success says nothing
  // about delivery.
  ASSERT_TRUE(g.Send(7, "early"));
  std::this_thread::sleep_for(50ms);  // a few retry rounds (scaled seconds)
  auto& conn = connect("late");
  auto m = conn.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), "early");
}

TEST_F(Hub, GroupWhoseConnectionNeverComesEndsOnlyItsStream) {
  start();
  // The stream carries one message that has nowhere to go. The hub must give up with UNAVAILABLE
  // within the 10-second client deadline, which would otherwise show as a different code.
  auto st = rawMessageStream("plugin", "nobody", true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(call("GET", "/api/v1/remotectl/tags").status, 200);
}

TEST_F(Hub, DesiredItemsReachTwinPluginInArrivalOrder) {
  auto twin = plugin("devicedb");
  // At 3 ms each, 60 items need at least 180 ms one after another, so a backlog forms and any
  // parallel handling would show in the order or in the maximum.
  twin->desiredDelay = 3ms;
  start();
  auto& conn = connect("c3");
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    // Even items have an empty key and odd ones "$completeDesired", so order must hold across
    // keys, not just within one. Item 1 is expected as c3|$completeDesired|{"n":1}.
    ASSERT_TRUE(conn.client().SendDesired(i % 2 ? "$completeDesired" : "", "{\"n\":" + std::to_string(i) + "}"));
    want.push_back(std::string("c3|") + (i % 2 ? "$completeDesired" : "") + "|{\"n\":" + std::to_string(i) + "}");
  }
  ASSERT_TRUE(Eventually([&] { return twin->desired().size() == want.size(); }, 10s));
  EXPECT_EQ(twin->desired(), want);
  EXPECT_EQ(twin->concurrentDesiredMax(), 1);
}

TEST_F(Hub, ReportedStateReachesConnectionOnlyWhileUp) {
  start();
  auto& conn = connect("c4");
  ipc::ReportedReply r;
  r.set_data("{\"v\":1}");
  // Reported returns success even for a record that is dropped, so the receiving side is where the
  // difference shows. No status has been reported yet, and the connection counts as down.
  ASSERT_TRUE(hub->Reported("c4", r));
  EXPECT_FALSE(conn.NextReported(100ms));

  ASSERT_TRUE(ReportStatus(conn.client(), 0, "connected"));
  r.set_data("{\"v\":2}");
  ASSERT_TRUE(hub->Reported("c4", r));
  auto got = conn.NextReported();
  ASSERT_TRUE(got);
  // Getting version 2 first also shows that version 1 was dropped and not kept for later.
  EXPECT_EQ(got->data(), "{\"v\":2}");

  ASSERT_TRUE(ReportStatus(conn.client(), 2, "lost"));
  r.set_data("{\"v\":3}");
  ASSERT_TRUE(hub->Reported("c4", r));
  EXPECT_FALSE(conn.NextReported(100ms));
  // Unknown connections are dropped too.
  ASSERT_TRUE(hub->Reported("nobody", r));
}

TEST_F(Hub, MonitorSwitchCountsWatchers) {
  plugin("store");
  start();
  auto& conn = connect("c5");
  auto* mon = hub->monitor();
  mon->enter();
  ASSERT_TRUE(Eventually([&] { return conn.monitorRunning(); }));
  mon->enter();
  EXPECT_EQ(mon->count(), 2);
  // The count falls from 2 to 1, so the handler must keep running. A start count of 1 shows that
  // the second enter did not launch another one.
  mon->exit();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(conn.monitorRunning());
  EXPECT_EQ(conn.monitorStarts(), 1);

  // A snapshot: the connection's last record, then the plug-ins' records.
  ASSERT_TRUE(Eventually([&] { return hub->GetClientPool().Get("c5")->MonitorResult() != nullptr; }));
  auto snap = mon->get();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name(), "c5");
  EXPECT_EQ(snap[1].name(), "store");

  mon->exit();
  EXPECT_TRUE(Eventually([&] { return !conn.monitorRunning(); }));
  EXPECT_EQ(mon->count(), 0);
}

TEST_F(Hub, RemoteMonitorDeliversSnapshotsUntilCancelled) {
  plugin("store");
  start();
  // Room for one snapshot and no reader until the end: the sender has to drop or skip further
  // ones, since blocking on a full channel would stall the cancel below.
  remote::SnapshotChannel ch(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread t([&, ctx = ctx] { hub->RemoteMonitor(ctx, ch); });
  ASSERT_TRUE(Eventually([&] { return ch.Count() == 1; }));
  EXPECT_EQ(hub->monitor()->count(), 1);
  std::this_thread::sleep_for(50ms);  // further snapshots find the channel full
  cancel();
  // RemoteMonitor leaves the switch before it returns, so after the join the count can be checked
  // without polling.
  t.join();
  EXPECT_EQ(hub->monitor()->count(), 0);
  auto snap = ch.Pop(base::Context::Background());
  ASSERT_TRUE(snap);
  // No connection is registered, so the plug-in's record is the whole snapshot.
  ASSERT_EQ(snap->size(), 1u);
  EXPECT_EQ((*snap)[0].name(), "store");
}

TEST_F(Hub, InfoStreamSendsSnapshotsAndLeavesTheSwitch) {
  plugin("store");
  start();
  std::vector<std::string> lines;
  httpc::Options o;
  o.unixSocket = seam::path(util::GetCloudSetting().UnixSock);
  o.timeout = 10s;
  o.onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false stops the reader. That happens at the second "data:" line, so two complete
    // snapshots are seen.
    return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("data:", 0) == 0; }) < 2;
  };
  auto r = httpc::request("GET", "http://unix/api/v1/remotectl/info", {}, {}, o);
  // Stopping from the callback is reported as an error, so an empty result is the expected outcome
  // here.
  ASSERT_FALSE(r);  // the reader stopped it
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "id:1");
  EXPECT_EQ(lines[1], "event:data");
  EXPECT_EQ(lines[2], "data:[{\"Name\":\"store\",\"Type\":\"plugin\"}]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "id:2"), lines.end());
  EXPECT_TRUE(Eventually([&] { return hub->monitor()->count() == 0; }));
}

TEST_F(Hub, MessageRoute) {
  start();
  auto& conn = connect("c6");
  auto ok = call("PUT", "/api/v1/remotectl/connections/c6/message", R"({"data":"hello","messageid":5})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), nlohmann::json({{"data", "send success"}}));
  auto m = conn.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), "hello");
  EXPECT_EQ(m->messageid(), 5);
  EXPECT_GT(m->created(), 1'600'000'000'000LL);  // now, in milliseconds

  // The keys are capitalised here and lower case above; both spellings must be accepted. A given
  // Created value is kept, while a left-out one is filled in by the hub.
  ASSERT_EQ(call("PUT", "/api/v1/remotectl/connections/c6/message", R"({"Data":"x","Created":42})").status, 200);
  m = conn.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created(), 42);

  auto missing = call("PUT", "/api/v1/remotectl/connections/zz/message", R"({"Data":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json(), nlohmann::json({{"data", "connection id: zz not found"}}));

  auto bad = call("PUT", "/api/v1/remotectl/connections/c6/message", "{not json");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 is a prefix test; the parser's own wording after it is left open.
  EXPECT_EQ(bad.json()["data"].get<std::string>().rfind("read request body failed, error: ", 0), 0u);
}

TEST_F(Hub, StateRoute) {
  start();
  connect("c7");
  // The entry is held across all rows, so each accepted request is checked on the same object.
  auto entry = hub->GetClientPool().Get("c7");
  struct Case {
    std::string query;
    int status;
    std::string message;
    bool up;
  } cases[] = {
      {"c7/state", 400, "empty connID or state input", false},
      {"zz/state?state=0", 400, "get connection[zz] stream failed", false},
      {"c7/state?state=abc", 400, "invalid state input: abc", false},
      {"c7/state?state=0", 200, "", true},
      {"c7/state?state=1", 200, "", false},
      {"c7/state?state=0", 200, "", true},
      {"c7/state?state=2", 200, "", false},
  };
  // The rows depend on their order: 0 brings the connection up, 1 takes it down, 0 raises it again
  // and 2 takes it down, so both 1 and 2 are seen acting on a live state. The up column is ignored
  // in rows answered with 400.
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/v1/remotectl/connections/" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "") << c.query;
      EXPECT_EQ(entry->Status.load(), c.up) << c.query;
    } else {
      EXPECT_EQ(r.json()["error"]["code"], 400) << c.query;
      EXPECT_EQ(r.json()["error"]["message"], c.message) << c.query;
    }
  }
}

TEST_F(Hub, RecoveryAnswers) {
  plugin("store");
  start();
  auto bad = call("GET", "/api/v1/remotectl/plugins/store/bad-request");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json(), nlohmann::json::parse(R"({"error":{"code":400,"message":"bad input given"}})"));
  auto text = call("GET", "/api/v1/remotectl/plugins/store/text");
  // A thrown string gets status 417 with code 100 and its own text, while the out_of_range below
  // gets 500 and a general message that does not reveal the exception text.
  EXPECT_EQ(text.status, 417);
  EXPECT_EQ(text.json(), nlohmann::json::parse(R"({"error":{"code":100,"message":"plain text raised"}})"));
  auto fault = call("GET", "/api/v1/remotectl/plugins/store/index");
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.json(), nlohmann::json::parse(R"({"message":"internal error"})"));
  EXPECT_EQ(call("GET", "/api/v1/remotectl/services").status, 200);
}

TEST_F(Hub, DirectCommands) {
  auto twin = plugin("devicedb");
  start();
  auto& conn = connect("c8");
  connect("c9");

  auto reply = [&](const std::string& name, const std::string& payload) {
    auto r = conn.client().DirectCmd(name, payload);
    EXPECT_TRUE(r) << name;
    // A failed call gives 0 and an empty string, so the comparison fails without reading an empty
    // result.
    return r ? std::make_pair(static_cast<long long>(r->statecode()), r->payload())
             : std::make_pair(0LL, std::string());
  };
  EXPECT_EQ(reply("twin-clear", "{}"), std::make_pair(200LL, std::string("cleared")));
  EXPECT_EQ(reply("system-reboot", ""), std::make_pair(400LL, std::string("unknown command input")));
  EXPECT_EQ(reply("Twin-Clear", ""), std::make_pair(400LL, std::string("unknown command input")));
  // This command is answered by the service's PUT route, which returns the request body behind
  // "export:". There is no such route for vyr-import, hence the 404.
  EXPECT_EQ(reply("vyr-export", "{\"a\":1}"), std::make_pair(200LL, std::string("export:{\"a\":1}")));
  EXPECT_EQ(reply("vyr-import", "{}").first, 404);

  EXPECT_EQ(reply("deregister-connection", ""),
            std::make_pair(400LL, std::string("remove connection, but input id is empty")));
  // Another connection's id is refused; the caller's own is removed.
  EXPECT_EQ(reply("deregister-connection", "c9").first, 400);
  EXPECT_NE(hub->GetClientPool().Get("c9"), nullptr);
  EXPECT_EQ(reply("deregister-connection", "c8"), std::make_pair(200LL, std::string("deregister connection id:c8 ok")));
  EXPECT_EQ(hub->GetClientPool().Get("c8"), nullptr);
}

TEST_F(Hub, UpdateStateAndPluginStreams) {
  start();
  connect("c10");
  auto channel = grpc::CreateChannel("unix:" + seam::path(util::GetCloudSetting().RemoteCtrlUnixSock),
                                     grpc::InsecureChannelCredentials());
  auto stub = ipc::ExportEngine::NewStub(channel);
  auto update = [&](const std::string& id, long long status) {
    // A gRPC client context serves a single call, so each update makes its own.
    grpc::ClientContext ctx;
    ctx.AddMetadata("connectionid", id);
    ipc::StateRequest req;
    req.set_status(status);
    ipc::StateReply rep;
    EXPECT_TRUE(stub->UpdateState(&ctx, req, &rep).ok());
    return rep.status();
  };
  EXPECT_EQ(update("c10", 0), ipc::StateReply::OK);
  EXPECT_TRUE(hub->GetClientPool().Get("c10")->Status.load());
  EXPECT_EQ(update("c10", 2), ipc::StateReply::OK);
  EXPECT_FALSE(hub->GetClientPool().Get("c10")->Status.load());
  // For an unknown id the call itself still succeeds; the failure travels in the reply's status
  // field.
  EXPECT_EQ(update("zz", 0), ipc::StateReply::FAILED);

  // A message group's Desired and Monitor streams end at once, without error.
  grpc::ClientContext dctx;
  dctx.AddMetadata("type", "plugin");
  dctx.AddMetadata("connectionid", "c10");
  auto desired = stub->Desired(&dctx);
  ipc::ReportedReply rr;
  EXPECT_FALSE(desired->Read(&rr));
  EXPECT_TRUE(desired->Finish().ok());
  grpc::ClientContext mctx;
  mctx.AddMetadata("type", "plugin");
  mctx.AddMetadata("connectionid", "c10");
  auto monitor = stub->Monitor(&mctx);
  ipc::MonitorRequest mr;
  EXPECT_FALSE(monitor->Read(&mr));
  EXPECT_TRUE(monitor->Finish().ok());
}

// Streams waiting for a connection that never registers are capped: beyond
// the cap a stream is refused at once instead of holding one more thread.
TEST_F(Hub, WaitingStreamsAreCapped) {
  start();
  auto channel = grpc::CreateChannel("unix:" + seam::path(util::GetCloudSetting().RemoteCtrlUnixSock),
                                     grpc::InsecureChannelCredentials());
  auto stub = ipc::ExportEngine::NewStub(channel);
  struct Held {
    // Kept on the heap because the stream uses the context by address, which must not change when
    // held grows. Being declared before the stream, it is also destroyed after it.
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReaderWriter<ipc::DesiredRequest, ipc::ReportedReply>> stream;
  };
  std::vector<Held> held;
  auto open = [&](std::chrono::seconds deadline) {
    Held h;
    h.ctx->AddMetadata("type", "connection");
    // The size of held gives each stream its own id, ghost-0, ghost-1 and so on, so none collides
    // with another.
    h.ctx->AddMetadata("connectionid", "ghost-" + std::to_string(held.size()));
    h.ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    h.stream = stub->Desired(h.ctx.get());
    held.push_back(std::move(h));
    return held.back().stream.get();
  };
  for (int i = 0; i < remote::kMaxWaitingStreams; ++i) open(std::chrono::seconds(120));
  // The waiting ones start on the hub's side one after another: try until refused.
  grpc::Status last;
  // A probe that still finds room waits until its 2-second deadline and ends with another code, so
  // the loop tries again, up to 100 times.
  for (int i = 0; i < 100 && last.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED; ++i) {
    auto* extra = open(std::chrono::seconds(2));
    ipc::ReportedReply r;
    EXPECT_FALSE(extra->Read(&r));
    last = extra->Finish();
  }
  EXPECT_EQ(last.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << last.error_message();
  // Ends the 120-second waits before TearDown stops the hub.
  for (auto& h : held) h.ctx->TryCancel();
}

TEST_F(Hub, PluginsOfConnection) {
  auto up = plugin("message uploader");
  start();
  ASSERT_TRUE(hub->DelPluginsOfConnection("vyr-1"));
  ASSERT_TRUE(hub->ReloadPluginsOfConnection("vyr-1"));
  // Deleting reaches the plug-in as DeleteConnection and reloading as RestartConnection, both with
  // the id unchanged, after the two startup calls.
  EXPECT_EQ(up->calls(), (std::vector<std::string>{"start", "routes", "delete:vyr-1", "restart:vyr-1"}));
}

}  // namespace
