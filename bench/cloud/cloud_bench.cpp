// cloud_bench [count]: messages per second from a plug-in client through the
// daemon's hub and the AWS connection to mosquitto over TLS, against raw paho
// publishing the same payloads to the same listener at QoS 1, one
// acknowledged publish at a time. Both are counted where a subscriber on the
// broker has received every message. Prints both rates and their ratio.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <mqtt/async_client.h>

#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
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

// Counts what arrives on one topic.
class Counter {
 public:
  Counter(const std::string& uri, const TestCA& ca, const std::string& topic)
      : c_(uri, "bench-counter", mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    c_.set_message_callback([this](mqtt::const_message_ptr) {
      std::lock_guard g(mu_);
      ++n_;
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

 private:
  mqtt::async_client c_;
  std::mutex mu_;
  std::condition_variable cv_;
  long n_ = 0;
};

double raw(const std::string& uri, const TestCA& ca, Counter& counter, long count) {
  mqtt::async_client c(uri, "bench-raw", mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  mqtt::connect_options o;
  o.set_clean_session(true);
  o.set_ssl(tls(ca));
  c.connect(o)->wait();
  counter.reset();
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) c.publish("bench/data", kPayload.data(), kPayload.size(), 1, false)->wait();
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

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 5000;
  setenv("IOTEDGE_MODULEID", "bench", 1);  // no token service on this machine
  setenv("SECRET_ACCESS_KEY", "bench", 1);
  seam::testing::TempRoot root(1.0);
  std::filesystem::create_directories(root.dir() / "tmp");
  (void)util::GetCloudSetting();
  TestCA ca = TestCA::Make(root.dir() / "ca");
  Broker broker(Broker::Options{.dir = root.dir() / "broker", .tls = &ca, .requireCertificate = true});
  const std::string uri = "ssl://localhost:" + std::to_string(broker.port());
  Counter counter(uri, ca, "bench/data");
  std::printf("messages: %ld of %zu bytes, QoS 1 over TLS\n", count, kPayload.size());
  double r = raw(uri, ca, counter, count);
  std::printf("raw paho, one publish at a time:        %8.0f msg/s\n", r);
  double h = throughHub(ca, broker.port(), counter, count);
  std::printf("plug-in -> hub -> AWS connection:       %8.0f msg/s\n", h);
  std::printf("ratio (through hub / raw):              %8.2f\n", h / r);
  return 0;
}
