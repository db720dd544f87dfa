// The edge node end to end: the stand-in cloud, a real mosquitto broker
// (TLS, require_certificate) behind a cuttable relay, and the primary host
// double (sim/sphost) that publishes STATE, records births, data and deaths,
// checks bdSeq and `seq`, and sends node commands.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <thread>

#include "remoteagent/proto/proto.hpp"
#include "remoteagent/remoteagent.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyr-agent/internal/testing/echo.hpp"
#include "vyr-agent/internal/testing/relay.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "remoteagent/test/stage.hpp"
#include "remoteagent/test/support.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
using ratest::eventually;
using ratest::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace spb = proto::spb;

namespace {


using sphost::Seen;

// The primary host double on the test CA's client certificate.
struct Host : sphost::Host {
  Host(const internal::testing::TestCA& ca, int port)
      : sphost::Host({"ssl://127.0.0.1:" + std::to_string(port), ca.caCert, ca.clientCert, ca.clientKey}) {}
};

}  // namespace

TEST(EdgeNode, BirthDataRebirthCutAndStop) {
  ::setenv("REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG", 1);
  // Time at 3/10: the STATE wait is 0.9 s, a connect may take 3 s, the retry interval is 18 s.
  ratest::Stage stage(0.3);
  auto& [root, ca, broker, platform, target] = stage;
  internal::testing::Relay relay(broker.port());
  stage.approve("node-1", relay.port());
  Host host(ca, broker.port());
  host.state(true);

  RemoteAgent ra;
  stage.configure(ra);
  internal::testing::EchoServer sshd;  // stands for the local SSH server
  ra.SetReportedMetric({"services/sshserver/port", "uint16", static_cast<std::uint16_t>(sshd.port())});
  ra.SetReportedMetric({"services/sshserver/enable", "boolean", true});
  ASSERT_TRUE(stage.enroll(ra));
  ra.Enable(true);
  auto sub = ra.GetState().Subscribe();
  ASSERT_TRUE(ra.Start());

  auto birth = host.next("NBIRTH");
  ASSERT_TRUE(birth);
  EXPECT_EQ(birth->topic, "spBv1.0/VYR_0.1/NBIRTH/node-1");
  EXPECT_EQ(birth->bdSeq(), 1u);
  EXPECT_EQ(birth->payload.seq(), 0u);
  EXPECT_EQ(birth->metricNames(), (std::vector<std::string>{"bdSeq", "Node Control/Next Server", "Node Control/Rebirth",
                                             "Node Control/Remote Connect", "services/sshserver/enable",
                                             "services/sshserver/port"}));
  {
    std::vector<std::string> states;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    while (auto s = sub->Next(ctx)) {
      states.push_back(String(*s));
      if (*s == State::Connected) break;
    }
    EXPECT_EQ(states, (std::vector<std::string>{"init", "pending approval", "provisioning", "connecting", "connected"}));
  }

  // NDATA numbering runs 1..255, then 0.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ra.SendMetrics({{"n", "int32", std::int32_t{i}}}));
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 256; ++i) {
    auto d = host.next("NDATA");
    ASSERT_TRUE(d) << i;
    seqs.push_back(d->payload.seq());
  }
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs[254], 255u);
  EXPECT_EQ(seqs.back(), 0u);

  // An event with bytes that are not UTF-8 goes out with replacement
  // characters; each publication logs its payload at debug level.
  ASSERT_TRUE(ra.SendEvent({"prov", "src", "bad\xff", std::string("x\xfe"), "Info"}));
  {
    auto bad = host.next("NDATA");
    ASSERT_TRUE(bad);
    ASSERT_EQ(bad->payload.metrics(0).name(), "telemetry/events");
    auto j = nlohmann::json::parse(bad->payload.metrics(0).string_value());
    EXPECT_EQ(j["tagName"], "bad\xEF\xBF\xBD");
    EXPECT_EQ(j["dataValue"], "x\xEF\xBF\xBD");
    EXPECT_TRUE(eventually([&] {
      return ratest::sdkLog(root).find("    Payload: {\"timestamp\":") != std::string::npos;
    })) << ratest::sdkLog(root).substr(0, 2000);
  }

  // Rebirth: the reply (200, its task id), then NDEATH, then NBIRTH, on a new
  // MQTT session with a new bdSeq.
  std::size_t from = 0;
  auto again = ratest::rebirth(host, "node-1", "task-7", &from);
  ASSERT_TRUE(again);
  EXPECT_GT(again->bdSeq(), birth->bdSeq());
  {
    auto reply = host.nextAt(from, "NDATA");
    ASSERT_TRUE(reply);
    const auto& m = reply->payload.metrics(0);
    EXPECT_EQ(m.name(), "Node Control/Rebirth");
    EXPECT_TRUE(m.boolean_value());
    ASSERT_EQ(m.properties().keys_size(), 4);
    EXPECT_EQ(m.properties().values(0).int_value(), 200u);
    EXPECT_EQ(m.properties().values(2).string_value(), "task-7");
    EXPECT_EQ(m.properties().values(3).string_value(), "{}");
  }
  host.mark();

  // Remote Connect "ssh": a settings file the tunnel agent loads and a real
  // `hoptunnel device` child that a `hoptunnel client` reaches the local
  // service through; close kills it and removes the file; a bad token starts
  // nothing.
  ::setenv("VYR_BIN_DIR", seam::testing::binDir().c_str(), 1);
  ASSERT_TRUE(eventually([&] { return ra.GetState().GetStatus() == "connected"; }));  // NCMD subscribed
  // One NCMD opening or closing sessions of the given tokens; the replies
  // ("code data"), in order.
  auto remoteAll = [&](bool open, const std::vector<std::string>& tokens) {
    spb::Payload p;
    p.set_timestamp(1);
    for (const auto& token : tokens) {
      auto* m = p.add_metrics();
      m->set_name("Node Control/Remote Connect");
      m->set_datatype(proto::Boolean);
      m->set_boolean_value(open);
      m->mutable_properties()->add_keys("taskId");
      m->mutable_properties()->add_values()->set_string_value("t-" + token);
      m->mutable_properties()->add_keys("data");
      m->mutable_properties()->add_values()->set_string_value(
          nlohmann::json{{"token", token}, {"service", "ssh"}}.dump());
    }
    host.mark();
    host.ncmdPayload("node-1", p);
    std::vector<std::string> replies;
    while (replies.size() < tokens.size()) {
      auto r = host.next("NDATA", 30s);
      if (!r) break;
      const auto& rm = r->payload.metrics(0);
      if (rm.name() == "Node Control/Remote Connect")
        replies.push_back(std::to_string(rm.properties().values(0).int_value()) + " " +
                          rm.properties().values(3).string_value());
    }
    return replies;
  };
  auto remote = [&](bool open, const std::string& token) {
    auto replies = remoteAll(open, {token});
    return replies.empty() ? std::string("no reply") : replies.front();
  };
  fs::path conf = root.dir() / "data/remote/tok-1_ssh.json";
  EXPECT_EQ(remote(true, "tok-1"), "200 connection has been established");
  ASSERT_TRUE(fs::exists(conf));
  EXPECT_EQ(static_cast<unsigned>(fs::status(conf).permissions()) & 0777u, 0600u);
  auto loaded = setting::LoadConf(conf.string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->forwardAddr, "127.0.0.1:" + std::to_string(sshd.port()));
  // MQTT 3.1 with a generated client id: the settings hoptunnel_test carries
  // through a broker that holds MQTT 3.1's client-id limit.
  EXPECT_FALSE(setting::IsMqtt311(loaded->mqtt));
  EXPECT_EQ(loaded->mqtt.clientID, "");
  EXPECT_TRUE(eventually([&] { return ratest::sdkLog(root).find("remote tunnel:tok-1 started") != std::string::npos; }));
  {
    // The far side: the session's own settings plus a local port, with the
    // node's certificate (the broker requires one).
    auto far = nlohmann::json::parse(slurp(conf));
    int local = seam::testing::freePort();
    far["localAddr"] = "127.0.0.1:" + std::to_string(local);
    fs::path farConf = root.dir() / "client.json";
    std::ofstream(farConf) << far.dump();
    fs::path farLog = root.dir() / "client.log";
    pid_t cli = internal::testing::Spawn(
        {(seam::testing::binDir() / "hoptunnel").string(), "client", "--conf", farConf.string()}, farLog);
    EXPECT_TRUE(internal::testing::WaitListening(local, 60)) << slurp(farLog);
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    std::string back = internal::testing::RoundTrip(local, bytes);
    EXPECT_EQ(back.size(), bytes.size()) << slurp(farLog);
    EXPECT_TRUE(back == bytes) << "bytes differ";
    EXPECT_TRUE(eventually([&] { return sshd.ended() == 1; }));
    ::kill(cli, SIGTERM);
    EXPECT_EQ(internal::testing::WaitExit(cli), 0) << slurp(farLog);
  }
  EXPECT_EQ(remote(true, "tok-1"), "200 connection has been established");  // no second child
  EXPECT_EQ(remote(false, "tok-1"), "200 connection has been closed");
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_TRUE(eventually([&] { return ratest::sdkLog(root).find("remote connection closed") != std::string::npos; }));
  EXPECT_EQ(remote(true, "../x"), "400 invalid request input");
  EXPECT_FALSE(fs::exists(root.dir() / "data/remote/../x_ssh.json"));
  {
    // One command asking for more sessions than the cap: the first eight
    // start (a stand-in tunnel that only waits), the rest are refused; one
    // closing them all ends the eight.
    fs::path stubs = root.dir() / "stubs";
    fs::create_directories(stubs);
    std::ofstream(stubs / "hoptunnel") << "#!/bin/sh\nexec sleep 300\n";
    fs::permissions(stubs / "hoptunnel", fs::perms(0755));
    ::setenv("VYR_BIN_DIR", stubs.c_str(), 1);
    std::vector<std::string> tokens;
    for (int i = 0; i < 10; ++i) tokens.push_back("cap-" + std::to_string(i));
    std::vector<std::string> opened(8, "200 connection has been established");
    opened.resize(10, "400 too many remote connect sessions: 8 open, at most 8");
    EXPECT_EQ(remoteAll(true, tokens), opened);
    std::vector<std::string> closed(8, "200 connection has been closed");
    closed.resize(10, "200 connection not exist(maybe closed)");
    EXPECT_EQ(remoteAll(false, tokens), closed);
    ::setenv("VYR_BIN_DIR", seam::testing::binDir().c_str(), 1);
  }
  host.mark();

  // Cutting the relay: the will carries the NBIRTH's bdSeq, the next NBIRTH one more.
  std::uint64_t bd = again->bdSeq();
  relay.Cut();
  auto will = host.next("NDEATH");
  ASSERT_TRUE(will);
  EXPECT_EQ(will->bdSeq(), bd);

  // 501 events while disconnected: the oldest is dropped, 500 follow the next
  // NBIRTH oldest first, numbered from it.
  ASSERT_TRUE(eventually([&] { return ra.GetState().GetStatus() == "disconnected"; }, 60s));
  for (int i = 0; i < 501; ++i)
    ASSERT_TRUE(ra.SendEvent({"prov", "src", "e" + std::to_string(i), std::int32_t{i}, "Info"}));
  auto reborn = host.next("NBIRTH", 120s);
  ASSERT_TRUE(reborn);
  EXPECT_EQ(reborn->bdSeq(), bd + 1);
  for (int i = 1; i <= 500; ++i) {
    auto e = host.next("NDATA");
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->payload.metrics(0).name(), "telemetry/events");
    auto j = nlohmann::json::parse(e->payload.metrics(0).string_value());
    ASSERT_EQ(j["tagName"], "e" + std::to_string(i));
    if (i == 1) {
      EXPECT_EQ(e->payload.seq(), 1u);
    }
  }

  // Stop: NDEATH before the disconnect.
  host.mark();
  ra.Stop();
  auto death = host.next("NDEATH");
  ASSERT_TRUE(death);
  EXPECT_EQ(death->bdSeq(), bd + 1);
  EXPECT_EQ(host.faults(), std::vector<std::string>{});  // every NDEATH matched its NBIRTH, no seq gap
  ra.GetState().Unsubscribe(sub);
}

namespace {
spb::Payload::Metric cmdMetric(const std::string& name, std::uint32_t datatype) {
  spb::Payload::Metric m;
  m.set_name(name);
  m.set_datatype(datatype);
  return m;
}
}  // namespace

TEST(EdgeNode, NodeCommandsAndHostState) {
  ::setenv("REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG", 1);
  ratest::Stage stage(0.3);
  auto& [root, ca, broker, platform, target] = stage;
  stage.approve("node-2", broker.port());
  Host host(ca, broker.port());
  host.state(true);

  RemoteAgent ra;
  stage.configure(ra);
  std::mutex mu;
  std::vector<Value> written;
  auto record = [&](const Value& v) {
    std::lock_guard lk(mu);
    written.push_back(v);
    return v;
  };
  ra.SetManagedMetric({"m/int32", "int32", std::int32_t{0}, record});
  ra.SetManagedMetric({"m/bool", "boolean", true, record});
  ra.SetReportedMetric({"r/readonly", "string", std::string("x")});
  ASSERT_TRUE(stage.enroll(ra));
  ra.Enable(true);
  auto sub = ra.GetState().Subscribe();
  ASSERT_TRUE(ra.Start());
  ASSERT_TRUE(host.next("NBIRTH"));

  // The empty-payload window: refused within 60 s of the birth, and by the
  // first send after it (which closes the window); published afterwards.
  auto logged = [&](const std::string& text) { return ratest::logged(root, text); };
  const std::string refused = "skip send to topic:spBv1.0/VYR_0.1/NDATA/node-2 because metrics is null";
  ASSERT_TRUE(ra.SendMetrics({}));
  ASSERT_TRUE(eventually([&] { return logged(refused) == 1; }));
  std::this_thread::sleep_for(18s + 500ms);  // 60 s at this scale
  ASSERT_TRUE(ra.SendMetrics({}));
  ASSERT_TRUE(eventually([&] { return logged(refused) == 2; }));
  host.mark();
  ASSERT_TRUE(ra.SendMetrics({}));
  auto empty = host.next("NDATA", 30s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload.metrics_size(), 0);

  struct Case {
    const char* name;
    std::vector<spb::Payload::Metric> metrics;
    int code;           // of the reply; 0: no reply
    std::string data;   // of the reply
  };
  auto m1 = cmdMetric("m/int32", proto::Int32);
  m1.set_int_value(4294967295u);
  auto m2 = cmdMetric("m/bool", proto::Boolean);
  m2.set_int_value(1);  // not a boolean field: false is handed over
  const Case cases[] = {
      {"unknown name", {cmdMetric("nope", proto::Boolean)}, 404, R"({"error":{"message":"ncmd:nope is not found"}})"},
      {"write int32 -1", {m1}, 0, ""},
      {"write boolean from an int", {m2}, 0, ""},
      {"a write ends the message", {m1, cmdMetric("nope", proto::Boolean)}, 0, ""},
      {"read-only metric", {cmdMetric("r/readonly", proto::String)}, 400,
       R"({"error":{"message":"metric r/readonly is not writable"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.mark();
    spb::Payload p;
    p.set_timestamp(1);
    for (const auto& m : c.metrics) *p.add_metrics() = m;
    host.ncmdPayload("node-2", p);
    if (c.code) {
      auto reply = host.next("NDATA", 30s);
      ASSERT_TRUE(reply);
      const auto& r = reply->payload.metrics(0);
      EXPECT_EQ(static_cast<int>(r.properties().values(0).int_value()), c.code);
      EXPECT_EQ(r.properties().values(3).string_value(), c.data);
    } else {
      // A marker command after it shows the write was answered by nothing.
      host.ncmd("node-2", "marker", false, "");
      auto next = host.next("NDATA", 30s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->payload.metrics(0).name(), "marker");
    }
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], Value{std::int32_t{-1}});
    EXPECT_EQ(written[1], Value{false});
    EXPECT_EQ(written[2], Value{std::int32_t{-1}});
  }

  // STATE offline: NDEATH, and after the broker list is used up the agent starts over at "init".
  host.mark();
  ra.GetState().Unsubscribe(sub);
  sub = ra.GetState().Subscribe();  // only what comes from now on
  std::atomic<bool> sawInit{false};
  std::thread watch([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    while (auto s = sub->Next(ctx))
      if (*s == State::Init) {
        sawInit = true;
        return;
      }
  });
  // An offline STATE older than the online one in force counts all the same
  // (the node reads "online" only).
  host.publish("spBv1.0/STATE/VYRHostApplication", R"({"online":false,"timestamp":1})", true);
  auto death = host.next("NDEATH");
  ASSERT_TRUE(death);
  // No STATE at all for the next client: "disconnected" and no NBIRTH.
  host.publish("spBv1.0/STATE/VYRHostApplication", "", true);  // clears the retained state
  watch.join();
  EXPECT_TRUE(sawInit);
  EXPECT_TRUE(eventually([&] { return ra.GetState().GetStatus() == "disconnected"; }, 120s));
  EXPECT_FALSE(host.next("NBIRTH", 3s));
  ra.Stop();
  ra.GetState().Unsubscribe(sub);
}
