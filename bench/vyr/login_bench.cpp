// Time from the answer of PUT <apiPrefix>/vyr/login to the "connected" frame
// of the service's state stream (registration, MQTT TLS connect with the
// device certificate, status), against the benchmark's own HTTPS
// registration POST with the same enrolment certificate plus an MQTT TLS
// connect, in one run: vyrclientd, zne-sim (with its HTTPS "cloud") and
// mosquitto (TLS, client certificate required) as processes, production
// timing (no time scale).
//
//   build-rel/bin/vyr_login_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Figures {
  double min, median, max;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vyr_login_bench: %s\n", why.c_str());
  std::exit(1);
}

// The benchmark's own way there: the registration POST with the enrolment
// pair, then an MQTT TLS connect (and a clean disconnect) with the device pair.
double ownRegistrationAndConnect(hostedtest::HostedWorld& w, const hostedtest::fs::path& certs, int round) {
  auto t0 = Clock::now();
  httpc::Options o;
  o.caFile = w.ca.caCert;
  o.certFile = (certs / "enroll.crt").string();
  o.keyFile = (certs / "enroll.key").string();
  o.timeout = std::chrono::seconds(30);
  auto r = httpc::request("POST", w.platform->origin("cloud") + "/api/v1/register",
                          {{"Content-Type", "application/json"}}, R"({"type":"ZNE"})", o);
  if (!r || r->status != 200) fail("registration POST: " + (r ? r->body : r.error().text));
  mqtt::async_client c("ssl://localhost:" + std::to_string(w.broker->port()), fmt::format("bench-{}", round),
                       mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  mqtt::ssl_options ssl;
  ssl.set_trust_store(w.ca.caCert);
  ssl.set_key_store((certs / "vyr_device.crt").string());
  ssl.set_private_key((certs / "vyr_device.key").string());
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);
  mqtt::connect_options co;
  co.set_mqtt_version(MQTTVERSION_3_1_1);
  co.set_clean_session(true);
  co.set_ssl(std::move(ssl));
  try {
    c.connect(co)->wait();
  } catch (const std::exception& e) {
    fail(std::string("MQTT connect: ") + e.what());
  }
  double ms = Ms(Clock::now() - t0).count();
  c.disconnect()->wait();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  hostedtest::HostedWorld w;
  w.start(1.0);
  std::vector<double> daemonMs, ownMs;
  {
    vyrtest::Proc daemon(*w.root, {"daemon"});
    for (int i = 0; i < 600 && !hostedtest::fs::exists(remote::ReadyFile()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!hostedtest::fs::exists(remote::ReadyFile())) fail("the daemon did not start: " + daemon.out());
    const std::string vyr = util::GetCloudSetting().APIPrefix + "/vyr";
    const auto certs = hostedtest::fs::path(seam::path("/boot_device/p4/zentrel/vyrclient/vyr_device_x509"));
    hostedtest::Stream stream(vyr + "/monitor");
    if (stream.next().empty()) fail("no state stream");
    for (int i = 0; i < rounds; ++i) {
      auto login = hostedtest::daemonCall("PUT", vyr + "/login?project=Factory",
                                          R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
      auto answered = Clock::now();
      if (login.status != 200) fail("login: " + login.body);
      if (hostedtest::statusOf(hostedtest::framesUntil(stream, "connected")) != "connected")
        fail("no \"connected\" frame: " + daemon.out());
      daemonMs.push_back(Ms(Clock::now() - answered).count());
      ownMs.push_back(ownRegistrationAndConnect(w, certs, i));
    }
    daemon.signal(SIGTERM);
    daemon.wait();
  }
  auto d = figures(daemonMs), o = figures(ownMs);
  fmt::print("login answer -> \"connected\" frame: median {:.1f} ms (min {:.1f}, max {:.1f}; {} rounds)\n", d.median,
             d.min, d.max, rounds);
  fmt::print("own registration POST + MQTT TLS connect: median {:.1f} ms (min {:.1f}, max {:.1f})\n", o.median, o.min,
             o.max);
  fmt::print("ratio daemon/own: {:.2f}x (goal <= 2x)\n", d.median / o.median);
  w.stop();
  return 0;
}
