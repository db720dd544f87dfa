// cloud_bench [count] [aws|g2|all]: messages per second from a plug-in client
// through the daemon's hub and a cloud connection to mosquitto over TLS,
// against raw paho publishing the same payloads to the same listener at QoS
// 1, one acknowledged publish at a time. Both are counted where a subscriber
// on the broker has received every message. Prints both rates and their
// ratio, for each road:
//   aws  the AWS connection: the message's data on its topic;
//   g2   the second-generation connection: an uploader-shaped message (a
//        status tag) becomes one NDATA of the edge node, sent in rounds
//        below the agent's 500-entry send queue; raw paho publishes the very
//        NDATA payloads the node sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <mqtt/async_client.h>

#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using internal::testing::Broker;
using internal::testing::TestCA;

const std::string kPayload =
    R"({"ts":1700000000123,"values":[{"tag":"Modbus/PLC1/temperature","value":21.5,"quality":192},)"
    R"({"tag":"Modbus/PLC1/pressure","value":1013,"quality":192}]})";

mqtt::ssl_options tls(const TestCA& ca) {
  mqtt::ssl_options ssl;
  ssl.set_trust_store(ca.caCert);
  ssl.set_key_store(ca.clientCert);
  ssl.set_private_key(ca.clientKey);
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);
  return ssl;
}

// Counts what arrives on one topic (and keeps the last payload).
class Counter {
 public:
  Counter(const std::string& uri, const TestCA& ca, const std::string& topic,
          const std::string& clientID = "bench-counter")
      : c_(uri, clientID, mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    c_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard g(mu_);
      ++n_;
      last_ = m->get_payload_str();
      cv_.notify_all();
    });
    mqtt::connect_options o;
    o.set_clean_session(true);
    o.set_ssl(tls(ca));
    c_.connect(o)->wait();
    c_.subscribe(topic, 1)->wait();
  }
  ~Counter() { c_.disconnect()->wait(); }
  void reset() {
    std::lock_guard g(mu_);
    n_ = 0;
  }
  bool waitFor(long n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(120), [&] { return n_ >= n; });
  }
  std::string last() {
    std::lock_guard g(mu_);
    return last_;
  }

 private:
  std::string last_;
  mqtt::async_client c_;
  std::mutex mu_;
  std::condition_variable cv_;
  long n_ = 0;
};

double raw(const std::string& uri, const TestCA& ca, Counter& counter, long count,
           const std::string& topic = "bench/data", const std::string& payload = kPayload) {
  mqtt::async_client c(uri, "bench-raw", mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  mqtt::connect_options o;
  o.set_clean_session(true);
  o.set_ssl(tls(ca));
  c.connect(o)->wait();
  counter.reset();
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) c.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  counter.waitFor(count);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c.disconnect()->wait();
  return count / secs;
}

double throughHub(const TestCA& ca, int port, Counter& counter, long count) {
  setenv("VYR_ORIGINS", ("ssl://iot.bench:8883=ssl://localhost:" + std::to_string(port)).c_str(), 1);
  auto hub = remote::Manager();
  hub->Start(remote::ReadyFile());
  aws::Connection rec;
  rec.Host = "iot.bench";
  rec.DeviceID = "bench-thing";
  rec.RootCaPath = ca.caCert;
  rec.CertPath = ca.clientCert;
  rec.KeyPath = ca.clientKey;
  rec.ConnectionID = "bench-1";
  rec.Origin = "VYR App";
  auto conn = aws::New(rec);
  std::atomic<int> status{-1};
  conn->SetOnStatusChangeCallback([&](int s) { status = s; });
  if (!conn->Start()) {
    std::fprintf(stderr, "connection did not start\n");
    std::exit(1);
  }
  ipc::Client plugin(ipc::DefaultClientOptions(), base::Logger());
  plugin.Connect({{"type", "plugin"}, {"connectionid", "bench-1"}, {"origin", "message-group:bench-1:1"}},
                 std::chrono::seconds(3));
  counter.reset();
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) plugin.SendMsg(i + 1, 1700000000123 + i, {}, "bench/data", kPayload);
  counter.waitFor(count);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  plugin.Disconnect();
  conn->Stop();
  conn.reset();
  hub->Stop();
  return count / secs;
}

// The uploader's status tag: one "telemetry/cpuUsage" in one NDATA.
std::string statusMessage(long i) {
  return R"({"tags":{"system":{"status":{"cpuUsage":{"values":[{"value":)" + std::to_string(i % 100) +
         R"(,"ts":1700000000123}]}}}}})";
}

// The edge node: enrolled and registered at the stand-in cloud, on the
// broker; messages from a plug-in client counted as NDATA, in rounds of 400.
double g2Road(const TestCA& ca, const Broker& broker, const std::string& uri, long count, std::string* ndata,
              double* directRate) {
  sim::testing::Platform platform;
  platform.control("POST", "/sim/cloud",
                   {{"token", ""}, {"state", "approved"}, {"hostName", "127.0.0.1"}, {"port", broker.port()},
                    {"deviceId", "bench-node"}, {"email", "bench@example"}, {"password", "bench"}});
  // The primary host the edge node waits for. It only publishes STATE: its
  // group is one nobody publishes in, so the node's data does not reach it
  // on the MQTT client threads this process shares with the counters (the
  // raw road pays no such subscriber either).
  sphost::Host host({uri, ca.caCert, ca.clientCert, ca.clientKey, "bench-state-only", "VYRHostApplication",
                     "bench-host"});
  host.state(true);
  auto hub = remote::Manager();
  hub->Start(remote::ReadyFile());
  g2vyr::Connection rec;
  rec.Target = platform.origin("cloud").substr(8);
  rec.SupportTwin = true;
  rec.ConnectionID = "bench-g2";
  rec.Origin = "VYR App";
  rec.CertDir = seam::path("/var/bench/g2");
  auto made = g2vyr::New(rec, "bench", rec.Target, "bench@example", "bench", "127.0.0.1", "00:00:00:00:00:01");
  if (!made) {
    std::fprintf(stderr, "g2 connection: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  auto conn = std::move(*made);
  Counter counter(uri, ca, "spBv1.0/VYR_0.1/NDATA/bench-node", "bench-ndata");
  if (auto st = conn->Start(); !st) {
    std::fprintf(stderr, "g2 connection did not start: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  while (conn->GetStatus() != "connected") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ipc::Client plugin(ipc::DefaultClientOptions(), base::Logger());
  plugin.Connect({{"type", "plugin"}, {"connectionid", "bench-g2"}, {"origin", "message-group:bench-g2:1"}},
                 std::chrono::seconds(3));
  // Settle: the start's own data (the managed metrics' reports) first.
  plugin.SendMsg(-100000, 1700000000123, {}, "", statusMessage(0));
  counter.waitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  counter.reset();
  constexpr long kRound = 400;
  auto start = Clock::now();
  for (long sent = 0; sent < count;) {
    long n = std::min(kRound, count - sent);
    for (long i = 0; i < n; ++i) plugin.SendMsg(sent + i + 1, 1700000000123 + sent + i, {}, "", statusMessage(sent + i));
    sent += n;
    if (!counter.waitFor(sent)) {
      std::fprintf(stderr, "g2 road: NDATA missing after %ld messages\n", sent);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *ndata = counter.last();
  // The connection alone: the same messages handed to SendMessage directly.
  counter.reset();
  auto direct = Clock::now();
  for (long sent = 0; sent < count;) {
    long n = std::min(kRound, count - sent);
    for (long i = 0; i < n; ++i) {
      ipc::MessageData m;
      m.set_messageid(sent + i + 1);
      m.set_data(statusMessage(sent + i));
      conn->SendMessage(m);
    }
    sent += n;
    if (!counter.waitFor(sent)) {
      std::fprintf(stderr, "g2 road: NDATA missing after %ld direct messages\n", sent);
      std::exit(1);
    }
  }
  *directRate = count / std::chrono::duration<double>(Clock::now() - direct).count();
  plugin.Disconnect();
  conn->Stop();
  conn.reset();
  hub->Stop();
  return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 5000;
  std::string road = argc > 2 ? argv[2] : "all";
  setenv("IOTEDGE_MODULEID", "bench", 1);  // no token service on this machine
  setenv("SECRET_ACCESS_KEY", "bench", 1);
  seam::testing::TempRoot root(1.0);
  std::filesystem::create_directories(root.dir() / "tmp");
  (void)util::GetCloudSetting();
  root.mkdirs("/var/log/remote-agent-sdk.log");  // the agent's log file's folder
  TestCA ca = TestCA::Make(root.dir() / "ca");
  ratest::installCloudTLS(root, ca);
  Broker broker(Broker::Options{.dir = root.dir() / "broker", .tls = &ca, .requireCertificate = true});
  const std::string uri = "ssl://localhost:" + std::to_string(broker.port());
  Counter counter(uri, ca, "bench/data");
  if (road == "all" || road == "aws") {
    std::printf("messages: %ld of %zu bytes, QoS 1 over TLS\n", count, kPayload.size());
    double r = raw(uri, ca, counter, count);
    std::printf("raw paho, one publish at a time:        %8.0f msg/s\n", r);
    double h = throughHub(ca, broker.port(), counter, count);
    std::printf("plug-in -> hub -> AWS connection:       %8.0f msg/s\n", h);
    std::printf("ratio (through hub / raw):              %8.2f\n", h / r);
  }
  if (road == "all" || road == "g2") {
    std::string ndata;
    double direct = 0;
    double g = g2Road(ca, broker, uri, count, &ndata, &direct);
    Counter rawCounter(uri, ca, "bench/ndata", "bench-ndata-raw");
    double r = raw(uri, ca, rawCounter, count, "bench/ndata", ndata);
    std::printf("g2: messages: %ld, NDATA of %zu bytes\n", count, ndata.size());
    std::printf("raw paho, the same NDATA one at a time: %8.0f msg/s\n", r);
    std::printf("plug-in -> hub -> g2 connection (NDATA):%8.0f msg/s\n", g);
    std::printf("ratio (g2 / raw):                       %8.2f\n", g / r);
    std::printf("(the connection alone, no hub:          %8.0f msg/s, ratio %.2f)\n", direct, direct / r);
  }
  return 0;
}
