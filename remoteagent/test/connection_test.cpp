// The broker connection against real mosquitto brokers (TLS with
// require_certificate), in scaled time: the will, retries and the reset
// signal, fail-over, broker events and a wrong CA.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <mqtt/async_client.h>

#include "remoteagent/sparkplugb/connection.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyr-agent/internal/testing/relay.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "remoteagent/test/support.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace remoteagent;
using ratest::eventually;
using ratest::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace spb = proto::spb;
using internal::testing::Broker;
using internal::testing::TestCA;

namespace {



// A plain paho subscriber with the test's client certificate.
class Subscriber {
  static int& counter() {
    static int n = 0;
    return n;
  }

 public:
  Subscriber(const TestCA& ca, int port, const std::string& topic)
      : client_("ssl://127.0.0.1:" + std::to_string(port), "sub-" + std::to_string(++counter())) {
    mqtt::connect_options o;
    o.set_ssl(ratest::clientSSL(ca));
    o.set_clean_session(true);
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lk(mu_);
      got_.push_back(m->get_payload_str());
      cv_.notify_all();
    });
    client_.connect(o)->wait_for(20s);
    client_.subscribe(topic, 1)->wait_for(20s);
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (...) {
    }
  }
  // Publishes at QoS 1 and waits for the acknowledgement.
  void publish(const std::string& topic, const std::string& payload) {
    client_.publish(mqtt::make_message(topic, payload, 1, false))->wait_for(20s);
  }
  std::optional<std::string> next(std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !got_.empty(); })) return std::nullopt;
    auto s = got_.front();
    got_.pop_front();
    return s;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
};

class BrokerConn : public ::testing::Test {
 protected:
  struct DebugLevel {
    DebugLevel() { ::setenv("REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG", 1); }
    ~DebugLevel() { ::unsetenv("REMOTE_AGENT_SDK_LOG_LEVEL"); }
  } debug_;
  // Time runs at 1/10: a retry interval of 3 s is 300 ms, a handshake step
  // 100 ms; real brokers get 50 steps (paho's TLS connect can take a second).
  seam::testing::TempRoot root_{0.1};
  TestCA ca_ = TestCA::Make(root_.dir() / "ca");
  std::shared_ptr<sparkplugb::ResetSignal> reset_ = std::make_shared<sparkplugb::ResetSignal>(1);
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::uint64_t> bdSeqs_;  // handed out for wills, in order
  std::atomic<int> ndeaths_{0};

  void SetUp() override { root_.mkdirs("/var/log/remote-agent-sdk.log"); }

  std::unique_ptr<Broker> broker(const std::string& name) {
    return std::make_unique<Broker>(Broker::Options{root_.dir() / name, &ca_, true, "", ""});
  }
  sparkplugb::BrokerConfiguration entry(std::int64_t id, int port, const std::string& caFile = {}) {
    sparkplugb::BrokerConfiguration b;
    b.ID = id;
    b.Server = "127.0.0.1";
    b.Port = port;
    b.KeepAliveSec = 5;
    b.CertificateOverTLS = true;
    b.Certificate = slurp(ca_.clientCert);
    b.PrivateKey = slurp(ca_.clientKey);
    b.CA = slurp(caFile.empty() ? ca_.caCert : caFile);
    return b;
  }
  std::unique_ptr<sparkplugb::Connection> connection(std::vector<sparkplugb::BrokerConfiguration> brokers,
                                                     int retryTimes = 3, int handshake = 50) {
    sparkplugb::Configuration c;
    c.NodeID = "node1";
    c.GroupID = "grp";
    c.HandshakeTimeout = handshake;
    c.RetryInterval = 3;
    c.RetryTimes = retryTimes;
    c.BrokerList = std::move(brokers);
    auto conn = std::make_unique<sparkplugb::Connection>(c, reset_, "sparkplug-1");
    conn->SetOnStatusChangeCallback([this](int s) {
      std::lock_guard lk(mu_);
      statuses_.push_back(s);
    });
    conn->SetRenewNdeathInfoFunc([this] {
      std::lock_guard lk(mu_);
      std::uint64_t next = bdSeqs_.empty() ? 1 : bdSeqs_.back() + 1;
      bdSeqs_.push_back(next);
      return std::pair{std::string("spBv1.0/grp/NDEATH/node1"), proto::NDeathPayload(0, next)};
    });
    conn->SetNDeathFunc([this] {
      ++ndeaths_;
      return base::Status{};
    });
    return conn;
  }
  int count(const std::string& text) { return ratest::logged(root_, text); }
  std::uint64_t lastBdSeq() {
    std::lock_guard lk(mu_);
    return bdSeqs_.back();
  }
};

}  // namespace

TEST_F(BrokerConn, WillCarriesThatAttemptsBdSeqWhenTheLinkIsCut) {
  auto b = broker("b1");
  internal::testing::Relay relay(b->port());
  Subscriber sub(ca_, b->port(), "spBv1.0/grp/NDEATH/node1");
  auto conn = connection({entry(1, relay.port())});
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(eventually([&] { return conn->GetStatus() == "connected"; }));
  EXPECT_EQ(conn->GetBrokerInfo(), "ssl://127.0.0.1:" + std::to_string(relay.port()));
  std::uint64_t bdSeq = lastBdSeq();

  // Publishing works while connected and reaches a subscriber.
  Subscriber data(ca_, b->port(), "spBv1.0/grp/NDATA/node1");
  proto::Message m;
  m.Topic = "spBv1.0/grp/NDATA/node1";
  m.Data = proto::MessageData{m.Topic, "", 0, 0, "payload"};
  ASSERT_TRUE(conn->Send(m));
  EXPECT_EQ(data.next(), "payload");

  relay.Cut();
  auto will = sub.next();
  ASSERT_TRUE(will);
  spb::Payload p;
  ASSERT_TRUE(p.ParseFromString(*will));
  EXPECT_EQ(p.metrics(0).name(), "bdSeq");
  EXPECT_EQ(p.metrics(0).long_value(), bdSeq);
  EXPECT_FALSE(p.has_seq());

  // The next client (a fresh will with the next bdSeq) connects again.
  ASSERT_TRUE(eventually([&] { return lastBdSeq() > bdSeq && conn->GetStatus() == "connected"; }));
  conn->Stop();
  EXPECT_EQ(conn->GetStatus(), "disconnect");
  std::lock_guard lk(mu_);
  EXPECT_EQ(statuses_.back(), 1);
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), 0), statuses_.end());
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), 2), statuses_.end());
}

TEST_F(BrokerConn, SilentBrokerGetsFourAttemptsThenTheReset) {
  internal::testing::SilentListener silent;
  auto conn = connection({entry(1, silent.port())}, 3, 2);
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(eventually([&] { return reset_->Count() == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return count("connection handler stopped") == 1; }));
  EXPECT_EQ(count("start broker:1 => 127.0.0.1:"), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count("broker id:1 retry count:" + std::to_string(i)), 1) << i;
  EXPECT_EQ(count("mqtt connect failure, error: timeout"), 4);
  EXPECT_EQ(count("all broker connection failed, error:at last broker"), 1);
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 0);
  conn->Stop();
  // The TLS files of every client are gone with it.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(root_.at("/run/remote-agent"), ec));
}

TEST_F(BrokerConn, FailoverThenBrokerEvents) {
  internal::testing::SilentListener silent;
  auto b2 = broker("b2");
  auto b3 = broker("b3");
  // The silent broker gets short attempts: its entry is tried first, so the
  // whole list shares one handshake setting; 10 steps of 100 ms.
  auto conn = connection({entry(1, silent.port()), entry(2, b2->port()), entry(3, b3->port())}, 1, 30);
  EXPECT_EQ(conn->Ctrl(3).error().message(), "service busy");  // not started: no queue yet
  ASSERT_TRUE(conn->Start());
  // Two attempts on the silent broker, then the second one.
  ASSERT_TRUE(eventually([&] { return conn->GetStatus() == "connected"; }, 60s));
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 2) << b2->Log();
  EXPECT_EQ(count("start broker:1 => "), 2);

  // 3: death certificate, same broker again.
  int before = count("start broker:2 => ");
  ASSERT_TRUE(conn->Ctrl(3));
  ASSERT_TRUE(eventually([&] { return count("start broker:2 => ") == before + 1 && conn->GetStatus() == "connected"; }));
  EXPECT_EQ(ndeaths_, 1);
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 2);

  // 2: the next broker at once.
  ASSERT_TRUE(conn->Ctrl(2));
  ASSERT_TRUE(eventually([&] { return conn->GetCurrentBrokerIdx() == 3 && conn->GetStatus() == "connected"; }));
  EXPECT_EQ(ndeaths_, 2);

  // 1 on the last broker: after one more interval the agent is asked to reset.
  ASSERT_TRUE(conn->Ctrl(1));
  ASSERT_TRUE(eventually([&] { return reset_->Count() == 1; }));
  EXPECT_EQ(count("next broker after 3 seconds"), 1);
  EXPECT_EQ(ndeaths_, 3);
  proto::Message m;
  m.Topic = "t";
  EXPECT_EQ(conn->Send(m).error().message(), "current broker state is disconnect");

  // Nobody takes events now: five wait, the sixth is refused.
  ASSERT_TRUE(eventually([&] { return count("connection handler stopped") == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(conn->Ctrl(3)) << i;
  EXPECT_EQ(conn->Ctrl(3).error().message(), "service busy");
  conn->Stop();
}

TEST_F(BrokerConn, WrongCAOrNoBrokersNeverConnect) {
  auto b = broker("b1");
  auto conn = connection({entry(1, b->port(), ca_.otherCACert)}, 0);
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(eventually([&] { return count("mqtt connect failure, error:") >= 1; }));
  conn->Stop();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(std::find(statuses_.begin(), statuses_.end(), 0), statuses_.end());
  }

  auto none = connection({});
  ASSERT_TRUE(none->Start());
  ASSERT_TRUE(eventually([&] { return count("broker list empty") == 1; }));
  EXPECT_EQ(none->Ctrl(1).error().message(), "service busy");
  none->Stop();
  auto never = connection({});
  never->Stop();
  EXPECT_EQ(count("skip stop because disable or has not been activated"), 1);
}

// Messages that come while their handler is busy wait in a queue bounded
// by bytes as well: beyond 8 MiB they are dropped with a line, and the
// handler later sees only what was held.
TEST_F(BrokerConn, ReceivedMessagesBeyondTheQueuesBytesAreDroppedWithALine) {
  auto b = broker("b1");
  auto conn = connection({entry(1, b->port())});
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(eventually([&] { return conn->GetStatus() == "connected"; }));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  const std::string topic = "spBv1.0/grp/NCMD/node1";
  conn->Subscribe(topic, [&](const std::string&, const std::string&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ++handled;
  });
  Subscriber pub(ca_, b->port(), "unused");
  const int sent = 30;
  for (int i = 0; i < sent; ++i) pub.publish(topic, std::string(1 << 20, 'g'));
  // One in the handler's hands and seven of 1 MiB in the queue (eight with
  // a little luck); the rest dropped.
  const std::string dropped = "message on " + topic + " dropped (1048576 bytes): the handler queue is full";
  EXPECT_TRUE(eventually([&] { return count(dropped) >= sent - 9; })) << count(dropped);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return handled + count(dropped) == sent; })) << handled << " " << count(dropped);
  EXPECT_LE(handled, 9);
  conn->Stop();
}
