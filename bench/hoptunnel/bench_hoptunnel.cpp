// Throughput and round-trip latency of one TCP stream tunnelled by
// `hoptunnel` through mosquitto on loopback, against the same echo over a
// direct loopback TCP connection and over raw MQTT: a pipelined QoS 0 client
// (publications not waited for one by one, at most as many in flight as the
// tunnel allows itself) and an echo peer, through the same broker, so the
// raw figure is the broker's own limit.
//
//   build/bin/bench_hoptunnel [megabytes=16] [round-trips=300]
//
// The measuring runs in a child process in a process group of its own, with
// the broker and both hoptunnel processes; whatever way it ends (error,
// abort, signal), the parent then ends the whole group, so nothing is left
// running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mqtt/async_client.h>
#include <mutex>
#include <thread>

#include "vyr-agent/internal/tcp.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32768;  // the tunnel's packet size
constexpr int kWarmUp = 20;       // untimed round trips before the timed ones

struct Result {
  double mbps = 0;
  double rttUs = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An echo server thread per connection.
class Echo {
 public:
  Echo() : listener_(std::move(*internal::Listener::Listen("127.0.0.1:0"))) {
    thread_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        std::thread([conn = *c] {
          std::string buf(65536, '\0');
          while (auto n = conn->Read(buf.data(), buf.size()))
            if (!conn->Write(std::string_view(buf.data(), *n))) break;
        }).detach();
      }
    });
  }
  ~Echo() {
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->Port(); }

 private:
  std::unique_ptr<internal::Listener> listener_;
  std::thread thread_;
};

Result measureTcp(int port, size_t bytes, int trips) {
  Result r;
  auto c = internal::Dial("127.0.0.1:" + std::to_string(port));
  if (!c) throw std::runtime_error(c.error().message());
  auto conn = *c;
  std::string buf(65536, '\0');
  // Latency: 64-byte messages, one at a time, after a few untimed ones (the
  // tunnel opens its session on the first).
  std::string ping(64, 'p');
  auto roundTrip = [&] {
    if (!conn->Write(ping)) throw std::runtime_error("write failed");
    size_t got = 0;
    while (got < ping.size()) {
      auto n = conn->Read(buf.data(), buf.size());
      if (!n) throw std::runtime_error("read failed: " + n.error().message());
      got += *n;
    }
  };
  for (int i = 0; i < kWarmUp; ++i) roundTrip();
  auto t0 = Clock::now();
  for (int i = 0; i < trips; ++i) roundTrip();
  r.rttUs = seconds(Clock::now() - t0) / trips * 1e6;
  // Throughput: write and read back at once.
  std::string block(kChunk, 'x');
  t0 = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes; sent += block.size())
      if (!conn->Write(block)) return;
  });
  size_t got = 0;
  while (got < bytes) {
    auto n = conn->Read(buf.data(), buf.size());
    if (!n) break;
    got += *n;
  }
  writer.join();
  r.mbps = static_cast<double>(got) / 1e6 / seconds(Clock::now() - t0);
  conn->Close();
  if (got < bytes) std::fprintf(stderr, "tcp: only %zu of %zu bytes came back\n", got, bytes);
  return r;
}

// Raw MQTT: A publishes on "bench/up", B echoes every message on
// "bench/down" from its callback, A counts what comes back. A keeps up to
// the tunnel's window in flight and waits only when it is full; B never
// waits.
Result measureMqtt(const std::string& addr, size_t bytes, int trips) {
  constexpr size_t kWindow = 16;  // as hoptunnel's publication window
  Result r;
  auto create = mqtt::create_options_builder().max_buffered_messages(100000).finalize();
  mqtt::async_client a("tcp://" + addr, "bench-a", create), b("tcp://" + addr, "bench-b", create);
  auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
  a.connect(opts)->wait();
  b.connect(opts)->wait();
  b.set_message_callback([&b](mqtt::const_message_ptr m) {
    b.publish(mqtt::make_message("bench/down", m->get_payload(), 0, false));  // not waited for
  });
  b.subscribe("bench/up", 0)->wait();
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  a.set_message_callback([&](mqtt::const_message_ptr m) {
    std::lock_guard lock(mu);
    received += m->get_payload().size();
    cv.notify_all();
  });
  a.subscribe("bench/down", 0)->wait();
  auto waitFor = [&](size_t total) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return received >= total; });
  };
  std::deque<mqtt::delivery_token_ptr> inFlight;
  auto publish = [&](const std::string& payload) {
    if (inFlight.size() >= kWindow) {
      inFlight.front()->wait();
      inFlight.pop_front();
    }
    inFlight.push_back(a.publish(mqtt::make_message("bench/up", payload, 0, false)));
  };
  std::string ping(64, 'p');
  for (int i = 0; i < kWarmUp; ++i) {
    publish(ping);
    if (!waitFor((i + 1) * ping.size())) throw std::runtime_error("mqtt ping lost");
  }
  auto t0 = Clock::now();
  for (int i = kWarmUp; i < kWarmUp + trips; ++i) {
    publish(ping);
    if (!waitFor((i + 1) * ping.size())) throw std::runtime_error("mqtt ping lost");
  }
  r.rttUs = seconds(Clock::now() - t0) / trips * 1e6;
  size_t base = received;
  std::string block(kChunk, 'x');
  t0 = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += block.size()) publish(block);
  if (!waitFor(base + bytes)) std::fprintf(stderr, "mqtt: only %zu of %zu bytes came back\n", received - base, bytes);
  r.mbps = static_cast<double>(received - base) / 1e6 / seconds(Clock::now() - t0);
  for (auto& t : inFlight) t->wait();
  a.disconnect()->wait();
  b.disconnect()->wait();
  return r;
}

int run(int argc, char** argv) {
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 16;
  int trips = argc > 2 ? std::stoi(argv[2]) : 300;
  size_t bytes = mb * 1024 * 1024;
  signal(SIGPIPE, SIG_IGN);
  auto dir = fs::path(std::getenv("VYR_BUILD_DIR") ? std::getenv("VYR_BUILD_DIR") : ".") / "bench-hoptunnel";
  fs::remove_all(dir);
  fs::create_directories(dir);
  internal::testing::Broker broker({dir / "broker"});
  Echo echo;

  auto writeConf = [&](const std::string& name, const std::string& extra) {
    auto p = dir / name;
    std::ofstream(p) << R"({"server":")" << broker.addr()
                     << R"(","group":"bench","device":"dev","token":"tok","limitConnectionTimeMins":600,)"
                     << R"("limitConnectionIdleTimeMins":600,)" << extra << "}";
    return p.string();
  };
  int localPort = seam::testing::freePort();
  auto bin = fs::path(argv[0]).parent_path() / "hoptunnel";
  pid_t dev = internal::testing::Spawn(
      {bin.string(), "device", "--conf",
       writeConf("device.json", R"("forwardAddr":"127.0.0.1:)" + std::to_string(echo.port()) + R"(")")},
      dir / "device.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pid_t cli = internal::testing::Spawn(
      {bin.string(), "client", "--conf",
       writeConf("client.json", R"("localAddr":"127.0.0.1:)" + std::to_string(localPort) + R"(")")},
      dir / "client.log");
  if (!internal::testing::WaitListening(localPort, 30)) {
    std::fprintf(stderr, "the tunnel did not come up; see %s\n", dir.c_str());
    return 1;
  }

  auto direct = measureTcp(echo.port(), bytes, trips);
  auto tunnel = measureTcp(localPort, bytes, trips);
  auto raw = measureMqtt(broker.addr(), bytes, trips);

  std::printf("echo of %zu MB in %zu-byte writes, %d round trips of 64 bytes (loopback, mosquitto)\n", mb, kChunk,
              trips);
  std::printf("%-26s %12s %14s\n", "path", "MB/s", "round trip us");
  std::printf("%-26s %12.1f %14.1f\n", "direct TCP", direct.mbps, direct.rttUs);
  std::printf("%-26s %12.1f %14.1f\n", "raw MQTT, pipelined QoS 0", raw.mbps, raw.rttUs);
  std::printf("%-26s %12.1f %14.1f\n", "hoptunnel", tunnel.mbps, tunnel.rttUs);
  std::printf("tunnel / direct TCP:  throughput %.3f, latency %.2fx\n", tunnel.mbps / direct.mbps,
              tunnel.rttUs / direct.rttUs);
  std::printf("tunnel / raw MQTT:    throughput %.3f, latency %.2fx\n", tunnel.mbps / raw.mbps,
              tunnel.rttUs / raw.rttUs);
  std::fflush(stdout);

  kill(cli, SIGTERM);
  internal::testing::WaitExitFor(cli, 10);
  kill(dev, SIGTERM);
  internal::testing::WaitExitFor(dev, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setpgid(0, 0);
    try {
      _exit(run(argc, argv));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_hoptunnel: %s\n", e.what());
      std::fflush(stderr);
      _exit(1);
    }
  }
  setpgid(child, child);  // either side may get there first
  // A signal to the bench ends the measuring group as well.
  static pid_t group = child;
  auto forward = [](int sig) { kill(-group, sig); };
  signal(SIGINT, forward);
  signal(SIGTERM, forward);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever is left of the group (broker, tunnel ends) goes now.
  kill(-child, SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "bench_hoptunnel: measuring ended by signal %d\n", WTERMSIG(status));
  return 1;
}
