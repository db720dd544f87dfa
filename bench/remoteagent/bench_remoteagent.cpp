// NDATA throughput of the edge node: metrics per second through
// SendMetrics (queue, sender task, one QoS 1 publication at a time) against
// raw paho publishing the same payloads to the same broker at QoS 1, one at
// a time. Both are counted at a subscriber; the producer is paced so the
// agent's drop-oldest queue never drops.
//
//   build-rel/bin/bench_remoteagent [messages=5000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <mqtt/async_client.h>

#include "remoteagent/agent/service.hpp"
#include "remoteagent/metric/sparkplugb/sparkplugb.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
using Clock = std::chrono::steady_clock;

namespace {

// Mutual TLS: the client trusts the test CA and presents its own certificate. The counter and the
// raw publisher share these options, and a clean session means no messages held over from an
// earlier one.
mqtt::connect_options tlsOptions(const internal::testing::TestCA& ca) {
  mqtt::ssl_options ssl;
  ssl.set_trust_store(ca.caCert);
  ssl.set_key_store(ca.clientCert);
  ssl.set_private_key(ca.clientKey);
  mqtt::connect_options o;
  o.set_ssl(ssl);
  o.set_clean_session(true);
  return o;
}

// Counts the node's NDATA messages.
class Counter {
 public:
  // The callback is set before connecting, and the constructor returns only after the subscription
  // is acknowledged, so no later message is missed. The callback runs on a paho thread, hence the
  // atomic count.
  Counter(const internal::testing::TestCA& ca, int port) : c_("ssl://127.0.0.1:" + std::to_string(port), "counter") {
    c_.set_message_callback([this](mqtt::const_message_ptr) { ++n_; });
    c_.connect(tlsOptions(ca))->wait();
    c_.subscribe("spBv1.0/VYR_0.1/NDATA/bench", 1)->wait();
  }
  long count() const { return n_.load(); }
  // Only meaningful once earlier messages have arrived; a straggler would count towards the next
  // measurement.
  void reset() { n_ = 0; }
  mqtt::async_client& client() { return c_; }

 private:
  mqtt::async_client c_;
  std::atomic<long> n_{0};
};

// Gives up silently after 120 seconds; the caller reads count() again and prints it beside n, so a
// shortfall shows in the output.
void waitFor(const Counter& c, long n) {
  auto until = Clock::now() + std::chrono::seconds(120);
  while (c.count() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 5000;
  seam::testing::TempRoot root(1.0);
  root.mkdirs("/var/log/remote-agent-sdk.log");
  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  internal::testing::Broker broker({root.dir() / "broker", &ca, true, "", ""});
  Counter counter(ca, broker.port());
  // The last argument makes the message retained, so the edge node, which starts later, still
  // receives it when it subscribes to this topic.
  counter.client()
      .publish(mqtt::make_message("spBv1.0/STATE/VYRHostApplication", R"({"online":true})", 1, true))
      ->wait();

  // The edge node.
  auto state = std::make_shared<StateMachine>();
  agent::Service::Options o;
  // The first field has to match the end of the topic the counter subscribes to. An unreadable
  // file becomes empty text here and shows up only as a failed connection below.
  o.in = agent::In{"bench", "127.0.0.1", broker.port(), base::readFile(ca.clientCert).value_or(""),
                   base::readFile(ca.clientKey).value_or(""), base::readFile(ca.caCert).value_or(""), false};
  o.state = state;
  o.dataDir = (root.dir() / "data").string();
  o.resetAgent = std::make_shared<sparkplugb::ResetSignal>(1);
  agent::Service svc(o);
  svc.Start();
  auto until = Clock::now() + std::chrono::seconds(60);
  while (state->Current() != State::Connected && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (state->Current() != State::Connected) {
    std::fprintf(stderr, "edge node did not connect\n");
    return 1;
  }
  // Gives messages sent on connecting time to arrive, so that they are not counted among the n.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  counter.reset();
  auto t0 = Clock::now();
  // i is the number already sent. With none received, i = 400 still sends and i = 401 waits, so at
  // most 401 are outstanding; that bound has to stay below the agent's queue size. The pacing
  // relies on each SendMetrics call arriving as one NDATA message.
  for (long i = 0; i < n; ++i) {
    while (i - counter.count() > 400) std::this_thread::sleep_for(std::chrono::microseconds(50));
    svc.SendMetrics({agent::Metric{"value", "int32", static_cast<std::int32_t>(i), 0, nullptr}});
  }
  // The time runs until the subscriber has the messages, since SendMetrics returning does not show
  // that anything was delivered.
  waitFor(counter, n);
  double agentSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  long agentGot = counter.count();
  // Stops the node before the raw run, so it neither loads the broker nor adds to the count.
  svc.Stop(base::Context());

  // Raw paho: the same payloads, QoS 1, one at a time.
  mqtt::async_client raw("ssl://127.0.0.1:" + std::to_string(broker.port()), "raw");
  raw.connect(tlsOptions(ca))->wait();
  counter.reset();
  t0 = Clock::now();
  proto::Sequence seq;
  for (long i = 0; i < n; ++i) {
    // Building and serializing the payload stays inside the timed loop, because the agent has to
    // do that work for its metrics too.
    auto p = proto::Payload(std::nullopt, 0);
    *p.add_metrics() = metric::sparkplugb::FormMetric("value", "int32", static_cast<std::int32_t>(i), 0);
    p.set_seq(*seq.Next(false));
    std::string bytes;
    p.SerializeToString(&bytes);
    // At QoS 1 wait() returns when the broker has acknowledged the message, which keeps one
    // publication in flight. Without it paho would send ahead and the comparison would no longer
    // hold.
    raw.publish(mqtt::make_message("spBv1.0/VYR_0.1/NDATA/bench", bytes, 1, false))->wait();
  }
  // The broker's acknowledgement does not prove delivery to the subscriber, so this side also
  // waits for the counter.
  waitFor(counter, n);
  double rawSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  long rawGot = counter.count();
  raw.disconnect()->wait();

  // Rates use the messages received, not n, so losses lower them. 5000 in 2.5 s is 2000/s; against
  // 5000 in 2 s, 2500/s, the ratio is 0.80.
  double agentRate = agentGot / agentSecs, rawRate = rawGot / rawSecs;
  std::printf("remoteagent SendMetrics: %ld/%ld messages in %.3f s = %.0f metrics/s\n", agentGot, n, agentSecs,
              agentRate);
  std::printf("raw paho QoS 1:          %ld/%ld messages in %.3f s = %.0f metrics/s\n", rawGot, n, rawSecs, rawRate);
  std::printf("ratio agent/raw: %.2f (goal >= 0.7)\n", agentRate / rawRate);
  return 0;
}
