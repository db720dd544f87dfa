// The three modes as processes against a real mosquitto broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <random>
#include <stdexcept>
#include <set>
#include <sstream>
#include <thread>

#include "vyr-agent/internal/connection.hpp"
#include "vyr-agent/internal/tcp.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyr-agent/internal/testing/echo.hpp"
#include "vyr-agent/internal/testing/relay.hpp"
#include "vyr-agent/pkg/hoptunnel/client.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;
using internal::testing::Broker;
using internal::testing::EchoServer;
using internal::testing::Spawn;
using internal::testing::WaitExitFor;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

class HoptunnelTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{0.05};
  std::unique_ptr<Broker> broker = std::make_unique<Broker>(Broker::Options{root.dir() / "broker"});
  std::vector<pid_t> children;
  int confs = 0;

  ~HoptunnelTest() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      internal::testing::WaitExit(pid);
    }
  }

  // A settings file: the daemon's keys plus `extra` members; the broker's
  // address unless `server` names another.
  std::string conf(const std::string& extra, const std::string& token = "tok-1", const std::string& server = "") {
    auto path = root.dir() / ("conf-" + std::to_string(++confs) + ".json");
    std::ofstream(path) << R"({"server":")" << (server.empty() ? broker->addr() : server)
                        << R"(","group":"VYR_0.1","device":"dev-1","token":")"
                        << token << R"(","certificateOverTLS":false,"retryInterval":1)" << (extra.empty() ? "" : ",")
                        << extra << "}";
    return path.string();
  }

  struct Proc {
    pid_t pid;
    fs::path log;
  };
  Proc run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    static int n = 0;
    auto log = root.dir() / ("hoptunnel-" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{(seam::testing::binDir() / "hoptunnel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, log, env);
    children.push_back(pid);
    return {pid, log};
  }
  int exitOf(const Proc& p, double seconds = 20) {
    int code = WaitExitFor(p.pid, seconds);
    if (code >= 0) std::erase(children, p.pid);
    return code;
  }
  Proc device(const std::string& extra) {
    auto p = run({"device", "--conf", conf(extra)});
    EXPECT_TRUE(eventually([&] { return readFile(p.log).find("name:start limitation worker, result:success") !=
                                        std::string::npos; }))
        << readFile(p.log);
    return p;
  }
  // The remote user's side on the broker: it reads D2C and NEXIT.
  base::Result<std::unique_ptr<internal::MqttConnection>> remoteUser(const setting::CommonProfile& p) {
    setting::MqttConfiguration m;
    m.server = broker->addr();
    auto peer = internal::MqttConnection::New(
        p, m, {internal::SessionTopic(p, "+", internal::kD2C), internal::SessionTopic(p, "+", internal::kNEXIT)}, "", "");
    if (!peer) return peer;
    if (auto s = (*peer)->Start(nullptr, nullptr); !s) return std::unexpected(s.error());
    if (!eventually([&] { return (*peer)->IsReady(); })) return base::fail("peer not ready");
    return peer;
  }
  // Check mode's connect deadline is 5 s; scaled less than the rest so a
  // busy machine still connects in time.
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows the TLS connect about tenfold: unscaled limits.
  int check() { return exitOf(run({"check", "-c", conf("")}, {"VYR_TIME_SCALE=1"}), 40); }
#else
  int check() { return exitOf(run({"check", "-c", conf("")}, {"VYR_TIME_SCALE=0.4"})); }
#endif
};

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(HoptunnelTest, BytesComeBackUnchangedThroughConcurrentSessions) {
  EchoServer echo;
  auto dev = device(R"("forwardAddr":")" + echo.addr() + R"(","limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  int port = seam::testing::freePort();
  auto cli = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string(port) + R"(")")});
  ASSERT_TRUE(internal::testing::WaitListening(port, 20)) << readFile(cli.log);

  std::vector<std::string> payloads;
  for (unsigned i = 0; i < 4; ++i) payloads.push_back(randomBytes(100000 + i * 777, i));
  payloads.push_back(randomBytes(4 * 1024 * 1024, 99));  // several megabytes
  std::vector<std::string> results(payloads.size());
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < payloads.size(); ++i)
    sessions.emplace_back([&, i] { results[i] = internal::testing::RoundTrip(port, payloads[i]); });
  for (auto& t : sessions) t.join();
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_EQ(results[i].size(), payloads[i].size()) << "session " << i << "\n" << readFile(cli.log).substr(0, 4000);
    EXPECT_TRUE(results[i] == payloads[i]) << "session " << i << " bytes differ";
  }
  // The user's close ends the session on the device side too (CEXIT).
  EXPECT_TRUE(eventually([&] { return echo.ended() == static_cast<int>(payloads.size()); }));
  EXPECT_NE(readFile(dev.log).find("close event"), std::string::npos);
  EXPECT_NE(readFile(cli.log).find("disconnected"), std::string::npos);

  // SIGTERM: the client logs out and exits 0; the device logs the client out.
  kill(cli.pid, SIGTERM);
  EXPECT_EQ(exitOf(cli), 0);
  auto clientLog = readFile(cli.log);
  EXPECT_NE(clientLog.find("logout, token:tok-1"), std::string::npos);
  EXPECT_NE(clientLog.find("all processes are completed"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return readFile(dev.log).find("remote logout notify, client:tok-1") != std::string::npos; }));
}

TEST_F(HoptunnelTest, DeviceSideEndOfSessionReachesTheUser) {
  // The local service refuses: the device answers with NEXIT and the client
  // closes the user's connection.
  int refused = seam::testing::freePort();
  auto dev = device(R"("forwardAddr":"127.0.0.1:)" + std::to_string(refused) +
                    R"(","limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  int port = seam::testing::freePort();
  auto cli = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string(port) + R"(")")});
  ASSERT_TRUE(internal::testing::WaitListening(port, 20)) << readFile(cli.log);
  auto c = internal::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("hello"));
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "EOF");
  EXPECT_NE(readFile(dev.log).find("unable to connect to 127.0.0.1:" + std::to_string(refused)), std::string::npos);
}

// Without "protocolVersion" (as the daemon writes the file) both ends speak
// MQTT 3.1: through a broker that holds its client-identifier limit (1 to 23
// bytes) the tunnel carries the bytes; a "clientID" MQTT 3.1 cannot carry is
// refused at start, before any connect.
TEST_F(HoptunnelTest, TunnelsThroughABrokerThatHoldsMqtt31sClientIDLimit) {
  internal::testing::Relay strict(broker->port(), true);
  const std::string via = "127.0.0.1:" + std::to_string(strict.port());
  EchoServer echo;
  auto dev = run({"device", "--conf",
                  conf(R"("forwardAddr":")" + echo.addr() + R"(","limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)",
                       "tok-1", via)});
  ASSERT_TRUE(eventually([&] {
    return readFile(dev.log).find("name:start limitation worker, result:success") != std::string::npos;
  })) << readFile(dev.log);
  int port = seam::testing::freePort();
  auto cli = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string(port) + R"(")", "tok-1", via)});
  ASSERT_TRUE(internal::testing::WaitListening(port, 20)) << readFile(cli.log);
  auto bytes = randomBytes(256 * 1024, 48);
  EXPECT_TRUE(internal::testing::RoundTrip(port, bytes) == bytes) << readFile(cli.log).substr(0, 4000);
  auto seen = strict.Connects();
  ASSERT_GE(seen.size(), 2u);  // the device and the client
  for (const auto& c : seen) {
    EXPECT_EQ(c.level, 3) << c.clientID;
    EXPECT_FALSE(c.rejected) << c.clientID;
  }

  auto refused = run({"device", "--conf", conf(R"("clientID":")" + std::string(24, 'd') + R"(")", "tok-2", via)});
  EXPECT_EQ(exitOf(refused), 2);
  EXPECT_NE(readFile(refused.log).find("invalid configuration, err:clientID is 24 bytes long"),
            std::string::npos) << readFile(refused.log);
  for (const auto& c : strict.Connects()) EXPECT_NE(c.clientID, std::string(24, 'd'));
  kill(cli.pid, SIGTERM);
  EXPECT_EQ(exitOf(cli), 0);
}

// The device's side of the protocol, driven by a bare MQTT peer.
TEST_F(HoptunnelTest, DeviceFollowsClientStatesAndSessions) {
  EchoServer echo;
  auto dev = device(R"("forwardAddr":")" + echo.addr() +
                    R"(","limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  setting::CommonProfile p{"VYR_0.1", "dev-1", "tok-1", 0};
  auto peer = remoteUser(p);
  ASSERT_TRUE(peer);
  auto publish = [&](const std::string& topic, const std::string& payload) {
    (*peer)->ForcePublish({topic, 0, false, payload});
  };
  auto next = [&](std::chrono::milliseconds limit = 5000ms) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    return (*peer)->GetClientInComingQueue().Pop(ctx);
  };
  auto devLogHas = [&](const std::string& text) {
    return eventually([&] { return readFile(dev.log).find(text) != std::string::npos; });
  };
  auto c2d = [&](const std::string& id) { return internal::SessionTopic(p, id, internal::kC2D); };

  // Input before any client state is dropped.
  publish(c2d("s1"), "early");
  EXPECT_TRUE(devLogHas("client:tok-1 is not exist"));
  // A client state without "online" changes nothing; "TRUE" logs in.
  publish(internal::CStateTopic(p), R"({"id":"tok-1"})");
  publish(internal::CStateTopic(p), R"({"id":"tok-1","online":"TRUE"})");
  EXPECT_TRUE(devLogHas("login, client:tok-1"));
  EXPECT_EQ(readFile(dev.log).find("remote logout notify"), std::string::npos);
  // The first C2D opens the session; its bytes come back as D2C.
  publish(c2d("s1"), "ping");
  auto back = next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->topic, internal::SessionTopic(p, "s1", internal::kD2C));
  EXPECT_EQ(back->payload, "ping");
  // A second "online" closes the open session (NEXIT) and starts afresh.
  publish(internal::CStateTopic(p), R"({"online":1})");
  auto exit = next();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->topic, internal::SessionTopic(p, "s1", internal::kNEXIT));
  EXPECT_TRUE(exit->payload.empty());
  EXPECT_TRUE(eventually([&] { return echo.ended() == 1; }));
  // CEXIT of an open session: closed with NEXIT; of an unknown one: only logged.
  publish(c2d("s2"), "x");
  ASSERT_TRUE(next());
  publish(internal::SessionTopic(p, "s2", internal::kCEXIT), "");
  auto exit2 = next();
  ASSERT_TRUE(exit2);
  EXPECT_EQ(exit2->topic, internal::SessionTopic(p, "s2", internal::kNEXIT));
  publish(internal::SessionTopic(p, "zz", internal::kCEXIT), "");
  EXPECT_TRUE(devLogHas("session:zz close event"));
  EXPECT_FALSE(next(300ms));
  // "online": null logs the client out.
  publish(internal::CStateTopic(p), R"({"online":null})");
  EXPECT_TRUE(devLogHas("remote logout notify, client:tok-1"));
  (*peer)->Stop();
}

// A failed dial lists no session: the next C2D with the same identifier
// dials again. A session the local service ended stays listed until CEXIT,
// and its input is reported as a write error.
TEST_F(HoptunnelTest, DeviceDialsAgainAfterAFailedDialAndReportsInputToAClosedSession) {
  // Bound but not listening: dials are refused until listen().
  int svc = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(svc, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(svc, reinterpret_cast<sockaddr*>(&a), &len);
  std::string svcAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // A negative packet size takes the default with a warning.
  auto dev = device(R"("forwardAddr":")" + svcAddr +
                    R"(","maxPacketSize":-5,"limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  EXPECT_NE(readFile(dev.log).find("maxPacketSize -5 is below 1, 32768 is used"), std::string::npos);
  setting::CommonProfile p{"VYR_0.1", "dev-1", "tok-1", 0};
  auto peer = remoteUser(p);
  ASSERT_TRUE(peer);
  auto next = [&](std::chrono::milliseconds limit = 5000ms) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    return (*peer)->GetClientInComingQueue().Pop(ctx);
  };
  auto c2d = [&](const std::string& payload) {
    (*peer)->ForcePublish({internal::SessionTopic(p, "s1", internal::kC2D), 0, false, payload});
  };
  const auto nexit = internal::SessionTopic(p, "s1", internal::kNEXIT);
  (*peer)->ForcePublish({internal::CStateTopic(p), 0, false, R"({"online":true})"});
  ASSERT_TRUE(eventually([&] { return readFile(dev.log).find("login, client:tok-1") != std::string::npos; }));

  c2d("first");
  auto refused = next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->topic, nexit);
  EXPECT_NE(readFile(dev.log).find("unable to connect to " + svcAddr), std::string::npos);

  // The service is up now: the same identifier dials again.
  ASSERT_EQ(::listen(svc, 4), 0);
  c2d("second");
  pollfd pfd{svc, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "no second dial\n" << readFile(dev.log);
  int conn = ::accept4(svc, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  char buf[16];
  pollfd cfd{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&cfd, 1, 10000), 1);
  ASSERT_EQ(::read(conn, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");

  // The service ends the connection: NEXIT; later input is a write error.
  ::close(conn);
  auto ended = next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->topic, nexit);
  c2d("third");
  EXPECT_TRUE(eventually([&] { return readFile(dev.log).find("net io error, message:") != std::string::npos; }))
      << readFile(dev.log);
  pfd.revents = 0;
  EXPECT_EQ(::poll(&pfd, 1, 200), 0) << "a closed session that is still listed dials no more";
  (*peer)->Stop();
  ::close(svc);
}

// A forward address whose dials hang (a listener that never accepts, its
// queue full), and more session ids than the cap: every session ends with
// NEXIT in good time and the device keeps handling its messages.
TEST_F(HoptunnelTest, DeviceCapsSessionsAndAHangingForwardStallsNoOne) {
  int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(hole, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
  std::string holeAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::shared_ptr<internal::Conn>> fill;
  for (int i = 0; i < 3; ++i)
    if (auto c = internal::Dial(holeAddr, 200ms)) fill.push_back(*c);

  auto dev = device(R"("forwardAddr":")" + holeAddr +
                    R"(","maxSessions":8,"limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  setting::CommonProfile p{"VYR_0.1", "dev-1", "tok-1", 0};
  auto peer = remoteUser(p);
  ASSERT_TRUE(peer);
  (*peer)->ForcePublish({internal::CStateTopic(p), 0, false, R"({"online":true})"});
  ASSERT_TRUE(eventually([&] { return readFile(dev.log).find("login, client:tok-1") != std::string::npos; }));

  // 2,000 session ids, sent in rounds the peer's own queue (1000 messages)
  // holds: each round's NEXITs are taken before the next round goes out.
  const int sessions = 2000, round = 500;
  auto begin = std::chrono::steady_clock::now();
  std::set<std::string> ended;
  for (int from = 0; from < sessions; from += round) {
    for (int i = from; i < from + round; ++i)
      (*peer)->ForcePublish({internal::SessionTopic(p, "s" + std::to_string(i), internal::kC2D), 0, false, "x"});
    while (static_cast<int>(ended.size()) < from + round) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      auto m = (*peer)->GetClientInComingQueue().Pop(ctx);
      if (!m) break;
      if (m->topic.ends_with("/" + std::string(internal::kNEXIT))) ended.insert(m->topic);
    }
  }
  EXPECT_EQ(static_cast<int>(ended.size()), sessions);
  // Without a dial time-out off the message thread, eight sessions alone took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 90s);
  auto log = readFile(dev.log);
  EXPECT_NE(log.find("refused, 8 sessions open"), std::string::npos);
  EXPECT_NE(log.find("unable to connect to " + holeAddr), std::string::npos);
  // Still serving: a logout is handled.
  (*peer)->ForcePublish({internal::CStateTopic(p), 0, false, R"({"online":false,"id":"tok-1"})"});
  EXPECT_TRUE(eventually([&] { return readFile(dev.log).find("remote logout notify") != std::string::npos; }));
  (*peer)->Stop();
  ::close(hole);
}

// A stream of up to 48 MiB in 64 KiB writes, no further than `allowed`
// bytes at a time; it ends with the connection.
struct Stream {
  std::atomic<size_t> allowed{0}, written{0};
  void run(internal::Conn& conn) {
    const std::string chunk(65536, 's');
    while (written < 48u << 20) {
      size_t n = std::min(chunk.size(), allowed - std::min(allowed.load(), written.load()));
      if (n == 0) {
        if (conn.Closed()) return;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!conn.Write(std::string_view(chunk).substr(0, n))) return;
      written += n;
    }
  }
};

// The local service behind the device: the next connection after next()
// plays the given role, later ones echo.
class ForwardService {
 public:
  enum Role { Echo, Sink, Source };  // Sink never reads; Source sends `source` and never reads
  explicit ForwardService(Stream& source) : source_(source) {
    auto l = internal::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        Role role = next_.exchange(Echo);
        workers_.emplace_back([this, conn = *c, role] {
          std::string buf(65536, '\0');
          if (role == Source) source_.run(*conn);
          else if (role == Echo)
            while (auto n = conn->Read(buf.data(), buf.size()))
              if (!conn->Write(std::string_view(buf.data(), *n))) break;
        });
      }
    });
  }
  ~ForwardService() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& w : workers_) w.join();
  }
  void next(Role r) { next_ = r; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  Stream& source_;
  std::unique_ptr<internal::Listener> listener_;
  std::atomic<Role> next_{Echo};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<internal::Conn>> conns_;
  std::vector<std::thread> workers_;
};

// A round trip through 127.0.0.1:port that gives up after `limit`: the
// bytes that came back.
std::string RoundTripWithin(int port, const std::string& data, std::chrono::seconds limit) {
  auto c = internal::Dial("127.0.0.1:" + std::to_string(port));
  if (!c) return "dial failed";
  std::atomic<bool> done{false};
  std::string got;
  std::jthread reader([&] {
    std::string buf(65536, '\0');
    while (got.size() < data.size()) {
      auto n = (*c)->Read(buf.data(), buf.size());
      if (!n) break;
      got.append(buf.data(), *n);
    }
    done = true;
  });
  (void)(*c)->Write(data);
  eventually([&] { return done.load(); }, limit);
  (*c)->Close();
  reader.join();
  return got;
}

// A peer on either side that stops reading (the local service behind the
// device, or the user of the client) while a stream flows to it: once 4 MiB
// wait for it, a second session through the same tunnel still carries its
// bytes both ways; once the stream passes the session's bound, the session
// is closed with a line.
TEST_F(HoptunnelTest, APeerThatStopsReadingEndsItsOwnSessionOnly) {
  Stream stream;
  ForwardService svc(stream);
  auto dev = device(R"("forwardAddr":")" + svc.addr() +
                    R"(","maxPacketSize":262144,"limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  int port = seam::testing::freePort();
  auto cli = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string(port) +
                                           R"(","maxPacketSize":262144)")});
  ASSERT_TRUE(internal::testing::WaitListening(port, 20)) << readFile(cli.log);

  struct Case {
    const char* name;
    ForwardService::Role role;  // of the slow session's local service
    bool userStreams;           // the user sends the stream (else a few bytes, and reads nothing)
    const Proc& closer;         // the end that closes the slow session
    const char* line;
  } cases[] = {
      {"the local service stops reading", ForwardService::Sink, true, dev, "the local service has not taken"},
      {"the user stops reading", ForwardService::Source, false, cli, "the user's connection has not taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream.written = 0;
    stream.allowed = 4u << 20;
    size_t before = svc.accepted();
    svc.next(c.role);
    auto slow = internal::Dial("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(slow);
    struct End {
      std::shared_ptr<internal::Conn> conn;
      std::jthread user;
      ~End() { conn->Close(); }
    } end{*slow, std::jthread([&, conn = *slow] {
            if (c.userStreams) stream.run(*conn);
            else (void)conn->Write("go");
          })};
    ASSERT_TRUE(eventually([&] { return svc.accepted() == before + 1; })) << readFile(dev.log);
    ASSERT_TRUE(eventually([&] { return stream.written == stream.allowed; }, 60s)) << stream.written;
    std::this_thread::sleep_for(1s);  // for the stream to reach the far end

    // The slow session holds 4 MiB for its peer; another one goes on.
    std::string bytes = randomBytes(100000, 7);
    EXPECT_TRUE(RoundTripWithin(port, bytes, 60s) == bytes) << readFile(dev.log).substr(0, 4000);
    // More than the bound: the slow session ends with a line.
    stream.allowed = 48u << 20;
    EXPECT_TRUE(eventually([&] { return readFile(c.closer.log).find(c.line) != std::string::npos; }, 60s))
        << readFile(c.closer.log).substr(0, 4000);
  }
  kill(cli.pid, SIGTERM);
  EXPECT_EQ(exitOf(cli), 0);
}

TEST_F(HoptunnelTest, BadSettingsAndAMissingBrokerEndTheDeviceWithAnError) {
  const std::string bad[] = {
      R"("keepAliveSec":1e400)",
      R"("retryInterval":18446744073709551615)",
      R"("maxPacketSize":2147483648)",
      R"("maxSessions":100000)",
      R"("childDevices":)" + std::string(300, '[') + std::string(300, ']'),
  };
  for (const auto& extra : bad) {
    auto d = run({"device", "--conf", conf(extra)});
    EXPECT_EQ(exitOf(d), 2) << extra << "\n" << readFile(d.log);
    EXPECT_NE(readFile(d.log).find("invalid configuration"), std::string::npos) << extra;
  }
  // No broker to be reached: a failure status, not 0.
  auto gone = conf(R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  broker.reset();
  auto d = run({"device", "--conf", gone});
  EXPECT_EQ(exitOf(d, 60), 1) << readFile(d.log);
}

TEST_F(HoptunnelTest, DeviceEndsOnSIGTERMWhileItsBrokerIsUnreachableOrSilent) {
  // A port that refuses (nothing listens), and one whose listener accepts
  // connections in its queue but never answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silentAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string refusingAddr = broker->addr();
  broker.reset();
  for (const auto& addr : {refusingAddr, silentAddr}) {
    auto path = root.dir() / ("conf-unreachable-" + std::to_string(++confs) + ".json");
    std::ofstream(path) << R"({"server":")" << addr
                        << R"(","group":"VYR_0.1","device":"dev-1","token":"tok-1","certificateOverTLS":false,"retryInterval":1,)"
                        << R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600})";
    auto d = run({"device", "--conf", path.string()});
    ASSERT_TRUE(eventually([&] { return readFile(d.log).find("name:int broker, result:success") != std::string::npos; }))
        << readFile(d.log);
    std::this_thread::sleep_for(300ms);  // inside the connect and its retries
    kill(d.pid, SIGTERM);
    // Without the fix it went on for about a minute.
    EXPECT_EQ(exitOf(d, 5), 0) << addr << "\n" << readFile(d.log);
  }
  ::close(silent);
}

TEST_F(HoptunnelTest, LimitsEndTheDevice) {
  struct Case {
    std::string extra;
    int status;
    const char* line;
  } cases[] = {
      {R"("limitConnectionTimeMins":1,"limitConnectionIdleTimeMins":600)", 23,
       "limitation worker: connection time limit reached"},
      {R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":1)", 24,
       "limitation worker: idle time limit reached"},
  };
  std::vector<Proc> devs;
  for (const auto& c : cases) devs.push_back(run({"device", "--conf", conf(c.extra, "tok-" + std::to_string(devs.size()))}));
  // Neither key: the first check ends it.
  auto bare = run({"device", "--conf", conf("", "tok-bare")});
  for (size_t i = 0; i < devs.size(); ++i) {
    EXPECT_EQ(exitOf(devs[i], 30), cases[i].status) << readFile(devs[i].log);
    EXPECT_NE(readFile(devs[i].log).find(cases[i].line), std::string::npos);
  }
  int s = exitOf(bare, 30);
  EXPECT_TRUE(s == 23 || s == 24) << s;
}

TEST_F(HoptunnelTest, CheckReportsOnlineAndOffline) {
  EXPECT_EQ(check(), 21);  // nothing announced
  auto dev = device(R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  EXPECT_EQ(check(), 0);
  // Killed: the retained will says "disconnect".
  kill(dev.pid, SIGKILL);
  EXPECT_EQ(exitOf(dev), 128 + SIGKILL);
  EXPECT_EQ(check(), 22);
  // Orderly stop: the retained "disconnect" state.
  auto again = device(R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  EXPECT_EQ(check(), 0);
  kill(again.pid, SIGTERM);
  EXPECT_EQ(exitOf(again), 0);
  EXPECT_EQ(check(), 22);
}

TEST_F(HoptunnelTest, ClientEndsWhenTheDeviceGoesOffline) {
  auto dev = device(R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  int port = seam::testing::freePort();
  auto cli = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string(port) + R"(")")});
  ASSERT_TRUE(internal::testing::WaitListening(port, 20)) << readFile(cli.log);
  kill(dev.pid, SIGTERM);
  EXPECT_EQ(exitOf(dev), 0);
  EXPECT_EQ(exitOf(cli), 22) << readFile(cli.log);
}

TEST_F(HoptunnelTest, ClientExitStatuses) {
  auto dev = device(R"("limitConnectionTimeMins":600,"limitConnectionIdleTimeMins":600)");
  // No localAddr: help, status 0.
  auto help = run({"client", "--conf", conf("")});
  EXPECT_EQ(exitOf(help), 0);
  EXPECT_NE(readFile(help.log).find("--conf"), std::string::npos);
  // Port taken: 41.
  auto taken = internal::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto busy = run({"client", "--conf", conf(R"("localAddr":"127.0.0.1:)" + std::to_string((*taken)->Port()) + R"(")")});
  EXPECT_EQ(exitOf(busy), 41) << readFile(busy.log);
  // Unknown device: 21.
  auto path = root.dir() / "other.json";
  std::ofstream(path) << R"({"server":")" << broker->addr()
                      << R"(","group":"VYR_0.1","device":"nobody","localAddr":"127.0.0.1:0"})";
  EXPECT_EQ(exitOf(run({"client", "-c", path.string()})), 21);
  // Broker gone: 1.
  auto gone = conf(R"("localAddr":"127.0.0.1:0")");
  broker.reset();
  EXPECT_EQ(exitOf(run({"client", "--conf", gone})), 1);
}

TEST_F(HoptunnelTest, CommandLine) {
  auto v = run({"--version"});
  EXPECT_EQ(exitOf(v), 0);
  EXPECT_EQ(readFile(v.log), "hoptunnel version 0.0.2-1749395611\n");
  auto bad = run({"device", "--nope"});
  EXPECT_EQ(exitOf(bad), 1);
  EXPECT_NE(readFile(bad.log).find("nope"), std::string::npos);

  auto missing = run({"device", "--conf", (root.dir() / "missing.json").string()});
  EXPECT_EQ(exitOf(missing), 2);
  EXPECT_NE(readFile(missing.log).find("invalid configuration, err:"), std::string::npos);
  auto wildcard = run({"check", "--conf", conf("", "to+ken")});
  EXPECT_EQ(exitOf(wildcard), 2);
  auto banner = readFile(wildcard.log);
  EXPECT_NE(banner.find("   Version: 0.0.2-1749395611\n"), std::string::npos);
  EXPECT_NE(banner.find(" ----" + std::string(55, '=')), std::string::npos);
}

TEST(SessionIDTest, WrapsAfterNineHundredNinetyNineMillion) {
  EXPECT_EQ(hoptunnel::client::NextSessionID(0), 1u);
  EXPECT_EQ(hoptunnel::client::NextSessionID(41), 42u);
  EXPECT_EQ(hoptunnel::client::NextSessionID(999999999), 1u);
}

}  // namespace
