// Throughput and round-trip latency of one TCP stream tunnelled by
// `hoptunnel` through mosquitto on loopback, against the same echo over a
// direct loopback TCP connection and over raw MQTT: a pipelined QoS 0 client
// (publications not waited for one by one, up to 16 in flight) and an echo
// peer, through the same broker, so the raw figure is the broker's own limit.
// The round trips of the three paths are timed in interleaved blocks, so a
// change in the machine's load does not fall on one path only.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mqtt/async_client.h>
#include <mutex>
#include <thread>
#include <vector>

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
  double rttUs = 0;     // mean
  double medianUs = 0;  // of the single round trips
  double maxUs = 0;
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

// One echo path: 64-byte round trips one at a time, then a stream.
class Path {
 public:
  virtual ~Path() = default;
  virtual void roundTrip() = 0;
  // MB/s of `bytes` written in kChunk blocks and read back at once.
  virtual double stream(size_t bytes) = 0;
};

// Over TCP: straight to the echo server, or into the tunnel's client end.
class TcpPath : public Path {
 public:
  explicit TcpPath(int port) {
    auto c = internal::Dial("127.0.0.1:" + std::to_string(port));
    if (!c) throw std::runtime_error(c.error().message());
    conn_ = *c;
  }
  ~TcpPath() override { conn_->Close(); }
  void roundTrip() override {
    if (!conn_->Write(ping_)) throw std::runtime_error("write failed");
    size_t got = 0;
    while (got < ping_.size()) {
      auto n = conn_->Read(buf_.data(), buf_.size());
      if (!n) throw std::runtime_error("read failed: " + n.error().message());
      got += *n;
    }
  }
  double stream(size_t bytes) override {
    std::string block(kChunk, 'x');
    auto t0 = Clock::now();
    std::thread writer([&] {
      for (size_t sent = 0; sent < bytes; sent += block.size())
        if (!conn_->Write(block)) return;
    });
    size_t got = 0;
    while (got < bytes) {
      auto n = conn_->Read(buf_.data(), buf_.size());
      if (!n) break;
      got += *n;
    }
    writer.join();
    double mbps = static_cast<double>(got) / 1e6 / seconds(Clock::now() - t0);
    if (got < bytes) std::fprintf(stderr, "tcp: only %zu of %zu bytes came back\n", got, bytes);
    return mbps;
  }

 private:
  std::shared_ptr<internal::Conn> conn_;
  std::string ping_ = std::string(64, 'p');
  std::string buf_ = std::string(65536, '\0');
};

// Raw MQTT: A publishes on "bench/up", B echoes every message on
// "bench/down" from its callback, A counts what comes back. A keeps up to
// the tunnel's window in flight and waits only when it is full; B never
// waits.
class MqttPath : public Path {
 public:
  explicit MqttPath(const std::string& addr)
      : a_("tcp://" + addr, "bench-a", create()), b_("tcp://" + addr, "bench-b", create()) {
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    a_.connect(opts)->wait();
    b_.connect(opts)->wait();
    b_.set_message_callback([this](mqtt::const_message_ptr m) {
      b_.publish(mqtt::make_message("bench/down", m->get_payload(), 0, false));  // not waited for
    });
    b_.subscribe("bench/up", 0)->wait();
    a_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      received_ += m->get_payload().size();
      cv_.notify_all();
    });
    a_.subscribe("bench/down", 0)->wait();
  }
  ~MqttPath() override {
    try {
      for (auto& t : inFlight_) t->wait();
      a_.disconnect()->wait();
      b_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }
  void roundTrip() override {
    size_t want = sent_ + ping_.size();
    publish(ping_);
    if (!waitFor(want)) throw std::runtime_error("mqtt ping lost");
  }
  double stream(size_t bytes) override {
    size_t base = sent_;
    std::string block(kChunk, 'x');
    auto t0 = Clock::now();
    for (size_t n = 0; n < bytes; n += block.size()) publish(block);
    if (!waitFor(base + bytes)) {
      std::lock_guard lock(mu_);
      std::fprintf(stderr, "mqtt: only %zu of %zu bytes came back\n", received_ - base, bytes);
    }
    std::lock_guard lock(mu_);
    return static_cast<double>(received_ - base) / 1e6 / seconds(Clock::now() - t0);
  }

 private:
  static constexpr size_t kWindow = 16;
  static mqtt::create_options create() {
    return mqtt::create_options_builder().max_buffered_messages(100000).finalize();
  }
  bool waitFor(size_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_ >= total; });
  }
  void publish(const std::string& payload) {
    if (inFlight_.size() >= kWindow) {
      inFlight_.front()->wait();
      inFlight_.pop_front();
    }
    inFlight_.push_back(a_.publish(mqtt::make_message("bench/up", payload, 0, false)));
    sent_ += payload.size();
  }
  mqtt::async_client a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t received_ = 0;
  size_t sent_ = 0;
  std::deque<mqtt::delivery_token_ptr> inFlight_;
  std::string ping_ = std::string(64, 'p');
};

// Round-trip latency of every path, measured in interleaved blocks so a
// change in the machine's load falls on all of them alike; then each
// path's stream.
std::vector<Result> measure(std::vector<Path*> paths, size_t bytes, int trips) {
  constexpr int kBlocks = 10;
  std::vector<Result> r(paths.size());
  std::vector<std::vector<double>> us(paths.size());
  // Untimed round trips first (the tunnel opens its session on the first).
  for (auto* p : paths)
    for (int i = 0; i < kWarmUp; ++i) p->roundTrip();
  for (int block = 0; block < kBlocks; ++block) {
    int n = trips / kBlocks + (block < trips % kBlocks ? 1 : 0);
    for (size_t i = 0; i < paths.size(); ++i) {
      for (int k = 0; k < n; ++k) {
        auto t0 = Clock::now();
        paths[i]->roundTrip();
        us[i].push_back(seconds(Clock::now() - t0) * 1e6);
      }
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    auto& v = us[i];
    double sum = 0;
    for (double x : v) sum += x;
    std::sort(v.begin(), v.end());
    r[i].rttUs = sum / static_cast<double>(v.size());
    r[i].medianUs = v[v.size() / 2];
    r[i].maxUs = v.back();
    r[i].mbps = paths[i]->stream(bytes);
  }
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

  Result direct, tunnel, raw;
  {
    TcpPath directPath(echo.port()), tunnelPath(localPort);
    MqttPath rawPath(broker.addr());
    auto r = measure({&directPath, &tunnelPath, &rawPath}, bytes, trips);
    direct = r[0];
    tunnel = r[1];
    raw = r[2];
  }

  std::printf("echo of %zu MB in %zu-byte writes, %d round trips of 64 bytes (loopback, mosquitto)\n", mb, kChunk,
              trips);
  std::printf("%-26s %12s %14s %10s %10s\n", "path", "MB/s", "round trip us", "median", "max");
  for (auto [name, res] : {std::pair{"direct TCP", &direct}, {"raw MQTT, pipelined QoS 0", &raw}, {"hoptunnel", &tunnel}})
    std::printf("%-26s %12.1f %14.1f %10.1f %10.1f\n", name, res->mbps, res->rttUs, res->medianUs, res->maxUs);
  // The ratio of medians as well: now and then one round trip stalls (over
  // a second has been seen on the raw path), which moves a mean by
  // milliseconds.
  std::printf("tunnel / direct TCP:  throughput %.3f, latency %.2fx (medians %.2fx)\n", tunnel.mbps / direct.mbps,
              tunnel.rttUs / direct.rttUs, tunnel.medianUs / direct.medianUs);
  std::printf("tunnel / raw MQTT:    throughput %.3f, latency %.2fx (medians %.2fx)\n", tunnel.mbps / raw.mbps,
              tunnel.rttUs / raw.rttUs, tunnel.medianUs / raw.medianUs);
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
