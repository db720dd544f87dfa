// Soak run of the hosted road: vyrclientd, zne-sim (platform and HTTPS
// "cloud") and mosquitto (TLS, client certificates) as processes at
// production timing. After the login, dxctl provides a tag whose value counts
// up ten times a second and an "immediately" group sends every value to the
// broker; a subscriber of our own counts what arrives. For the whole run the
// daemon meets what a gateway meets: the dashboard group (the hub's monitor
// source) and a second group edited, the connection restarted, the broker cut
// (a TCP relay in front of it drops every connection and refuses new ones for
// a while) and the platform stalled (every platform answer held). Probes of
// the API run all the time.
//
// Figures: probe latency (the goal is every probe within 1 s), values lost
// (the goal is none: what the broker could not take waits in the store), and
// the daemon's thread count and RSS over time (the goal is flat), against its
// own figures after the first minutes.
//
//   build-ci/bin/vyr_soak [minutes]          (default 30)
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "bench/vyr/daemon.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/pkg/vyr/test/hosted_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vyr_soak: %s\n", why.c_str());
  std::exit(1);
}

// A TCP relay in front of the broker: cut() drops every relayed connection
// and refuses new ones until resume().
class Relay {
 public:
  explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
      fail("relay: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~Relay() {
    acceptor_.request_stop();
    acceptor_.join();
    cut();
    std::lock_guard lk(mu_);
    pumps_.clear();  // joins
    ::close(listen_);
  }
  int port() const { return port_; }
  void cut() {
    refusing_ = true;
    std::lock_guard lk(mu_);
    for (auto& p : pumps_) p.request_stop();
  }
  void resume() { refusing_ = false; }

 private:
  static int dialUpstream(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Copies both ways until either side ends or the relay is cut.
  static void pump(std::stop_token st, int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!st.stop_requested()) {
      int n = ::poll(fds, 2, 100);
      if (n < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (got <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < got;) {
          ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int u = refusing_ ? -1 : dialUpstream(upstream_);
      if (u < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard lk(mu_);
      std::erase_if(pumps_, [](std::jthread& t) { return !t.joinable(); });
      pumps_.emplace_back([c, u](std::stop_token s) { pump(s, c, u); });
    }
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> refusing_{false};
  std::mutex mu_;
  std::list<std::jthread> pumps_;
  std::jthread acceptor_;
};

// The values of the soak tag that reached the broker.
class Subscriber {
 public:
  Subscriber(const hostedtest::HostedWorld& w, const std::string& topic)
      : client_("ssl://localhost:" + std::to_string(w.broker->port()), "soak-subscriber",
                mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { take(m->get_payload_str()); });
    client_.set_connection_lost_handler([this](const std::string&) { ++lost_; });
    mqtt::ssl_options ssl;
    ssl.set_trust_store(w.ca.caCert);
    ssl.set_key_store(w.ca.clientCert);
    ssl.set_private_key(w.ca.clientKey);
    ssl.set_enable_server_cert_auth(true);
    mqtt::connect_options co;
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    // A session the broker keeps: what arrives while this subscriber
    // reconnects waits for it, so a missing value is the daemon's.
    co.set_clean_session(false);
    co.set_automatic_reconnect(1, 5);
    co.set_ssl(std::move(ssl));
    try {
      client_.connect(co)->wait_for(30s);
      client_.subscribe(topic, 1)->wait_for(30s);
    } catch (const std::exception& e) {
      fail(std::string("subscriber: ") + e.what());
    }
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (const std::exception&) {
    }
  }
  std::set<long> values() {
    std::lock_guard lk(mu_);
    return values_;
  }
  long messages() const { return messages_; }
  long connectionsLost() const { return lost_; }

 private:
  void take(const std::string& payload) {
    auto j = Json::parse(payload, nullptr, false);
    ++messages_;
    if (!j.is_object()) return;
    auto vs = j["tags"]["soak"]["s"]["t"]["values"];
    if (!vs.is_array()) return;
    std::lock_guard lk(mu_);
    for (const auto& v : vs)
      if (v.is_object() && v["value"].is_number_integer()) values_.insert(v["value"].get<long>());
  }
  mqtt::async_client client_;
  std::mutex mu_;
  std::set<long> values_;
  std::atomic<long> messages_{0};
  std::atomic<long> lost_{0};
};

// The API probes: each round calls every route below; the latency of each call.
struct Probes {
  std::mutex mu;
  long calls = 0, slow = 0, failed = 0;
  double worstMs = 0, windowWorstMs = 0;
  std::string worstRoute;

  void record(const std::string& route, double ms, bool ok) {
    std::lock_guard lk(mu);
    ++calls;
    if (ms > 1000) ++slow;
    if (!ok) ++failed;
    windowWorstMs = std::max(windowWorstMs, ms);
    if (ms > worstMs) worstMs = ms, worstRoute = route;
  }
  double takeWindow() {
    std::lock_guard lk(mu);
    return std::exchange(windowWorstMs, 0.0);
  }
};

std::string dashboardBody(bool enable, int polling) {
  Json g{{"outputTopic", "vyr/x/dashboard"},
         {"enable", enable},
         {"tags", {{"system", {{"status", {"cpuUsage", "memoryUsage"}}}}, {"remote-ctrl", Json::object()}}},
         {"sendOutThreshold", {{"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", 30}}}}},
         {"samplingMode", "allValues"},
         {"customSamplingRate", true},
         {"pollingInterval", polling}};
  return Json::array({g}).dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  hostedtest::HostedWorld w;
  w.start(1.0);
  // The daemon reaches the broker through the relay.
  Relay relay(w.broker->port());
  {
    std::string origins = std::getenv("VYR_ORIGINS");
    const std::string direct = "ssl://localhost:" + std::to_string(w.broker->port());
    auto at = origins.find(direct);
    if (at == std::string::npos) fail("no broker origin");
    origins.replace(at, direct.size(), "ssl://localhost:" + std::to_string(relay.port()));
    setenv("VYR_ORIGINS", origins.c_str(), 1);
  }
  const auto& s = util::GetCloudSetting();
  const std::string vyr = s.APIPrefix + "/vyr";
  const std::string messages = s.PluginAPIPrefix + "/messages";
  const httpc::HeaderList conn = {{"connectionid", "vyr-1"}};

  // Debug lines on: the log says which values the daemon sent.
  w.root->mkdirs("/var/zentrel/tmp/x");
  std::ofstream(w.root->at("/var/zentrel/tmp/.debug")) << "";
  vyrtest::Proc daemon(*w.root, {"daemon"});
  for (int i = 0; i < 600 && !hostedtest::fs::exists(remote::ReadyFile()); ++i) std::this_thread::sleep_for(100ms);
  if (!hostedtest::fs::exists(remote::ReadyFile())) fail("the daemon did not start: " + daemon.out());
  const pid_t pid = daemon.pid();

  hostedtest::Stream stream(vyr + "/monitor");
  if (stream.next().empty()) fail("no state stream");
  auto login = hostedtest::daemonCall("PUT", vyr + "/login?project=Factory",
                                      R"({"email":"user@example.com","password":"secret","vyrType":"saas"})");
  if (login.status != 200) fail("login: " + login.body);
  if (hostedtest::statusOf(hostedtest::framesUntil(stream, "connected")) != "connected")
    fail("no \"connected\" frame: " + daemon.out());
  // The first-connect set-up puts the default groups; ours come after them.
  for (int i = 0; i < 600; ++i) {
    auto j = Json::parse(hostedtest::daemonCall("GET", messages, "", conn).body, nullptr, false);
    if (j.is_object() && j["data"].is_array() && j["data"].size() >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  auto post = hostedtest::daemonCall(
      "POST", messages,
      R"({"outputTopic":"soak/values","enable":true,"samplingMode":"allValues","tags":{"soak":{"s":["t"]}},
          "sendOutThreshold":{"mode":"immediately"}})",
      conn);
  if (post.status != 200) fail("soak group: " + post.body);
  auto churn = hostedtest::daemonCall(
      "POST", messages,
      R"({"outputTopic":"soak/churn","enable":true,"samplingMode":"allValues","tags":{"soak":{"s":["t"]}},
          "sendOutThreshold":{"mode":"bySize","size":2048,"time":0,"sizeIdleTimer":{"enable":true,"time":5}}})",
      conn);
  if (churn.status != 200) fail("churn group: " + churn.body);
  const auto groups = Json::parse(churn.body)["data"];
  const std::string churnID = std::to_string(groups.back()["id"].get<long long>());
  Subscriber sub(w, "soak/values");

  // The tag: one value every 100 ms, counting up from 1.
  const long total = static_cast<long>(minutes) * 60 * 10 + 600;
  pid_t publisher = proc::Spawn({(seam::testing::binDir() / "dxctl").string(), "publish", "soak/s/t", "int32", "1",
                                 "--provide", "--count", std::to_string(total), "--interval-us", "100000"},
                                {.out = (w.dir / "dxctl.log").string(), .err = (w.dir / "dxctl.log").string()})
                        .value_or(-1);
  if (publisher < 0) fail("dxctl did not start");
  const auto published = Clock::now();

  Probes probes;
  std::atomic<bool> running{true};
  std::jthread prober([&] {
    const std::vector<std::tuple<std::string, std::string, httpc::HeaderList>> routes = {
        {"services", s.RemoteAPIPrefix + "/services", {}},
        {"vyr", vyr, {}},
        {"messages", messages, conn},
        {"stores", s.PluginAPIPrefix + "/stores", conn},
        {"dashboard", vyr + "/dashboard", {}},
    };
    while (running) {
      for (const auto& [name, path, hs] : routes) {
        auto t0 = Clock::now();
        httpc::Options o;
        o.unixSocket = seam::path(s.UnixSock);
        o.timeout = 30s;
        auto r = httpc::request("GET", "http://unix" + path, hs, "", o);
        probes.record(name, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), r && r->status == 200);
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  struct Sample {
    int minute;
    long threads, rssKiB;
  };
  std::vector<Sample> samples;
  int edits = 0, restarts = 0, cuts = 0, stalls = 0, failedEdits = 0;
  std::vector<std::pair<double, std::string>> timeline;  // seconds since the first value, event
  auto mark = [&](const std::string& what) {
    timeline.emplace_back(std::chrono::duration<double>(Clock::now() - published).count(), what);
  };
  fmt::print("minute  threads  RSS MiB  values at broker  worst probe ms  events\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  bool cutOn = false, stallOn = false;
  for (int sec = 0; sec < minutes * 60; ++sec) {
    std::this_thread::sleep_until(start + std::chrono::seconds(sec));
    std::string ev;
    if (sec % 20 == 5) {  // the dashboard (hub's monitor on and off) and the second group edited
      bool on = (sec / 20) % 2 == 0;
      auto r = hostedtest::daemonCall("PUT", vyr + "/dashboard", dashboardBody(on, 1 + (sec / 20) % 5));
      auto g = hostedtest::daemonCall(
          "PUT", messages + "/" + churnID,
          fmt::format(R"({{"outputTopic":"soak/churn","enable":true,"samplingMode":"allValues","tags":{{"soak":{{"s":["t"]}}}},
              "sendOutThreshold":{{"mode":"bySize","size":{},"time":0,"sizeIdleTimer":{{"enable":true,"time":5}}}}}})",
                      1024 + sec),
          conn);
      ++edits;
      mark(on ? "dashboard on, churn edited" : "dashboard off, churn edited");
      if (r.status != 200 || g.status != 200) ++failedEdits;
    }
    if (sec % 120 == 60) {  // the connection restarted
      hostedtest::daemonCall("PATCH", vyr, R"({"connection":{"enable":true}})");
      ++restarts;
      ev += " restart";
      mark("restart");
    }
    if (sec % 180 == 100) {  // the broker cut for 20 s
      relay.cut();
      cutOn = true;
      ++cuts;
      ev += " broker-cut";
      mark("broker-cut");
    }
    if (cutOn && sec % 180 == 120) {
      relay.resume();
      cutOn = false;
      ev += " broker-back";
      mark("broker-back");
    }
    if (sec % 240 == 140) {  // every platform answer held for 20 s
      w.platform->script(Json{{"delayMs", 20000}, {"times", 0}});
      stallOn = true;
      ++stalls;
      ev += " platform-stall";
      mark("platform-stall");
    }
    if (stallOn && sec % 240 == 160) {
      w.platform->clearScripts();
      w.platform->releaseHeld();
      stallOn = false;
      ev += " platform-back";
      mark("platform-back");
    }
    if (sec % 60 == 59) {
      Sample smp{sec / 60 + 1, vyrbench::statusField(pid, "Threads"), vyrbench::statusField(pid, "VmRSS")};
      samples.push_back(smp);
      fmt::print("{:6}  {:7}  {:7.1f}  {:15}  {:14.0f} {}\n", smp.minute, smp.threads, smp.rssKiB / 1024.0,
                 sub.values().size(), probes.takeWindow(), ev);
      std::fflush(stdout);
    } else if (!ev.empty()) {
      fmt::print("        {:>56}\n", ev);
    }
  }
  if (cutOn) relay.resume();
  if (stallOn) {
    w.platform->clearScripts();
    w.platform->releaseHeld();
  }
  // The publisher ends; what waits in the store reaches the broker.
  kill(publisher, SIGTERM);
  waitpid(publisher, nullptr, 0);
  std::this_thread::sleep_for(60s);
  running = false;
  prober.join();

  auto got = sub.values();
  long lost = 0, first = got.empty() ? 0 : *got.begin(), last = got.empty() ? 0 : *got.rbegin();
  for (long v = first; v <= last; ++v) lost += got.count(v) ? 0 : 1;
  // Each run of missing values with the time it was published (value n about
  // n/10 s after the publisher started) and the events of the 30 s before.
  for (long v = first; v <= last; ++v) {
    if (got.count(v)) continue;
    long end = v;
    while (end + 1 <= last && !got.count(end + 1)) ++end;
    const double at = (v - 1) / 10.0;
    std::string near;
    for (const auto& [t, what] : timeline)
      if (t <= at + 1 && t >= at - 30) near += fmt::format(" [{:.1f} s: {}]", t, what);
    fmt::print("missing {}..{} (published at about {:.1f} s) after{}\n", v, end, at, near.empty() ? " no event" : near);
    // The daemon's debug lines that name the first of them.
    std::istringstream log(daemon.out());
    const std::string needle = fmt::format("\"value\":{}}}", v);
    for (std::string line; std::getline(log, line);)
      if (line.find(needle) != std::string::npos) fmt::print("  log: {}\n", line.substr(0, 240));
    v = end;
  }
  auto at = [&](int minute) {
    for (const auto& x : samples)
      if (x.minute >= minute) return x;
    return samples.back();
  };
  const Sample early = at(std::min(5, minutes)), late = samples.back();
  fmt::print("\n{} minutes: {} edits ({} refused), {} connection restarts, {} broker cuts, {} platform stalls\n", minutes,
             edits, failedEdits, restarts, cuts, stalls);
  fmt::print("API probes: {} calls, {} over 1 s, {} failed; worst {:.0f} ms ({})\n", probes.calls, probes.slow,
             probes.failed, probes.worstMs, probes.worstRoute);
  fmt::print("values: {}..{} at the broker in {} messages, {} missing in between; the subscriber lost its connection {} times\n",
             first, last, sub.messages(), lost, sub.connectionsLost());
  fmt::print("threads: {} at minute {}, {} at the end (ratio {:.2f}); RSS {:.1f} MiB -> {:.1f} MiB (ratio {:.2f})\n",
             early.threads, early.minute, late.threads, double(late.threads) / std::max(1L, early.threads),
             early.rssKiB / 1024.0, late.rssKiB / 1024.0, double(late.rssKiB) / std::max(1L, early.rssKiB));
  daemon.signal(SIGTERM);
  int rc = daemon.wait(30s);
  fmt::print("SIGTERM: daemon exit {}\n", rc);
  // VYR_SOAK_KEEP names a folder that receives the run's root (logs, store).
  if (const char* keep = std::getenv("VYR_SOAK_KEEP"); keep && *keep) {
    std::string cmd = fmt::format("mkdir -p '{}' && cp -a '{}/.' '{}/' 2>/dev/null", keep, w.root->dir().string(), keep);
    if (std::system(cmd.c_str()) != 0) fmt::print("keep: some files of {} were not copied\n", w.root->dir().string());
  }
  w.stop();
  return probes.slow == 0 && lost == 0 ? 0 : 2;
}
