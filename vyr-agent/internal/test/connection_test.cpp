#include "vyr-agent/internal/connection.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "vyr-agent/internal/testing/broker.hpp"
#include "vyr-agent/internal/tls.hpp"
#include "vyr-agent/internal/testing/relay.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using internal::Message;
using internal::MqttConnection;
using internal::testing::Broker;
using internal::testing::TestCA;
using namespace std::chrono_literals;

setting::CommonProfile commonProfile() { return {"grp", "dev", "tok", 0}; }

setting::MqttConfiguration plain(const Broker& b) {
  setting::MqttConfiguration m;
  m.server = b.addr();
  m.protocolVersion = "3.1.1";
  m.retryInterval = 1;
  return m;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

std::optional<internal::Received> next(internal::MessageQueue& q, std::chrono::milliseconds limit = 5000ms) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  return q.Pop(ctx);
}

// Two clients in one process connect more slowly (the MQTT library polls
// new sockets in one shared loop), so these tests scale time less.
class ConnectionTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{0.1};

  // A device subscribed to C2D and a peer to publish to it, both ready.
  void devAndPeer(const Broker& broker, std::unique_ptr<MqttConnection>& dev, std::unique_ptr<MqttConnection>& peer) {
    auto p = commonProfile();
    auto d = MqttConnection::New(p, plain(broker), {internal::SessionTopic(p, "+", internal::kC2D)}, "", "");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Start(nullptr, nullptr));
    auto q = MqttConnection::New(p, plain(broker), {}, "", "");
    ASSERT_TRUE(q);
    ASSERT_TRUE((*q)->Start(nullptr, nullptr));
    ASSERT_TRUE(eventually([&] { return (*d)->IsReady() && (*q)->IsReady(); }));
    dev = std::move(*d);
    peer = std::move(*q);
  }
};

class TlsTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{0.1};
};

TEST_F(ConnectionTest, RelaysQueuesStateAndLastMessageTime) {
  Broker broker({root.dir() / "broker"});
  auto p = commonProfile();
  auto c2d = internal::SessionTopic(p, "+", internal::kC2D);
  auto dev = MqttConnection::New(p, plain(broker), {c2d}, internal::NStateTopic(p),
                                 internal::GetDeviceStatePayload(false, {p}));
  ASSERT_TRUE(dev) << dev.error().message();
  int connects = 0;
  ASSERT_TRUE((*dev)->Start([&](MqttConnection&) { ++connects; }, nullptr));
  ASSERT_TRUE(eventually([&] { return (*dev)->IsReady(); }));
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE((*dev)->ClientID().empty());
  EXPECT_EQ((*dev)->ClientID().size(), 36u);

  auto peer = MqttConnection::New(p, plain(broker), {}, "", "");
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Start(nullptr, nullptr));
  ASSERT_TRUE(eventually([&] { return (*peer)->IsReady(); }));
  EXPECT_NE((*peer)->ClientID(), (*dev)->ClientID());

  auto before = (*dev)->LastMessageTime();
  std::this_thread::sleep_for(20ms);
  // A device state goes to the state queue and leaves the time alone.
  (*peer)->ForcePublish({internal::NStateTopic(p), 1, false, internal::GetDeviceStatePayload(true, {p})});
  auto st = next((*dev)->GetDevicesStategQueue());
  ASSERT_TRUE(st);
  EXPECT_TRUE(internal::DeviceConnected(st->payload));
  EXPECT_EQ((*dev)->LastMessageTime(), before);

  std::string bytes("\x00\x01binary\xff", 9);
  (*peer)->ForcePublish({internal::SessionTopic(p, "7", internal::kC2D), 0, false, bytes});
  auto in = next((*dev)->GetClientInComingQueue());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->topic, internal::SessionTopic(p, "7", internal::kC2D));
  EXPECT_EQ(in->payload, bytes);
  EXPECT_GT((*dev)->LastMessageTime(), before);

  // Publishing moves the time too.
  auto afterIn = (*dev)->LastMessageTime();
  std::this_thread::sleep_for(20ms);
  (*dev)->ForcePublish({internal::SessionTopic(p, "7", internal::kD2C), 0, false, "x"});
  EXPECT_GT((*dev)->LastMessageTime(), afterIn);

  (*peer)->Stop();
  (*dev)->Stop();
  EXPECT_FALSE((*dev)->IsConnected());
  // Publishing while disconnected drops the message.
  auto stopped = (*dev)->LastMessageTime();
  (*dev)->ForcePublish({internal::SessionTopic(p, "7", internal::kD2C), 0, false, "x"});
  EXPECT_EQ((*dev)->LastMessageTime(), stopped);
}

// MQTT 3.1 takes client identifiers of 1 to 23 bytes. Against a broker that
// holds that limit, a generated identifier fits it at level 3 (still random),
// a given one that fits connects, a longer one is refused before anything is
// sent; MQTT 3.1.1 keeps the UUID text and takes longer identifiers.
TEST_F(ConnectionTest, ClientIDsFitABrokerThatHoldsMqtt31sLimit) {
  Broker broker({root.dir() / "broker"});
  internal::testing::Relay strict(broker.port(), true);
  auto settings = [&](const std::string& version, const std::string& id) {
    auto m = plain(broker);
    m.server = "127.0.0.1:" + std::to_string(strict.port());
    m.protocolVersion = version;
    m.clientID = id;
    return m;
  };
  struct Case {
    const char* name;
    std::string version, id;
    size_t idSize;  // of the identifier used; 0 when New refuses
    int level;
  } cases[] = {
      {"3.1, generated", "", "", 23, 3},
      {"3.1 (\"3.1\"), generated again", "3.1", "", 23, 3},
      {"3.1, 23 given", "", std::string(23, 'a'), 23, 3},
      {"3.1, 24 given", "", std::string(24, 'b'), 0, 0},
      {"3.1.1, generated", "3.1.1", "", 36, 4},
      {"3.1.1, 24 given", "3.1.1", std::string(24, 'c'), 24, 4},
  };
  std::vector<std::string> used;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MqttConnection::New(commonProfile(), settings(tc.version, tc.id), {}, "", "");
    if (tc.idSize == 0) {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().message().find("MQTT 3.1 (no \"protocolVersion\" \"3.1.1\") takes at most 23"),
                std::string::npos) << c.error().message();
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->ClientID().size(), tc.idSize);
    EXPECT_TRUE((*c)->Start(nullptr, nullptr));
    EXPECT_TRUE(eventually([&] { return (*c)->IsReady(); }));
    used.push_back((*c)->ClientID());
    (*c)->Stop();
  }
  EXPECT_EQ(used[0].find_first_not_of("0123456789abcdef"), std::string::npos) << used[0];
  EXPECT_NE(used[0], used[1]);
  auto seen = strict.Connects();
  ASSERT_EQ(seen.size(), used.size());
  for (size_t i = 0, k = 0; i < std::size(cases); ++i) {
    if (cases[i].idSize == 0) continue;
    EXPECT_EQ(seen[k].clientID, used[k]);
    EXPECT_EQ(seen[k].level, cases[i].level) << cases[i].name;
    EXPECT_FALSE(seen[k].rejected) << cases[i].name;
    ++k;
  }
}

// Publications are pipelined: many in flight from several tasks at once, each
// task's messages arriving complete and in its order; a publication with QoS 1
// is acknowledged by the time ForcePublish returns.
TEST_F(ConnectionTest, PipelinedPublishesKeepEachPublishersOrder) {
  Broker broker({root.dir() / "broker"});
  auto p = commonProfile();
  std::unique_ptr<MqttConnection> dev, peer;
  ASSERT_NO_FATAL_FAILURE(devAndPeer(broker, dev, peer));

  constexpr int kEach = 300;
  std::vector<std::thread> publishers;
  for (char who : {'a', 'b'}) {
    publishers.emplace_back([&, who] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload = std::string(1, who) + std::to_string(i) + ":";
        payload.resize(8192, 'x');
        peer->ForcePublish({internal::SessionTopic(p, std::string(1, who), internal::kC2D), 0, false, payload});
      }
    });
  }
  std::map<char, int> nextOf{{'a', 0}, {'b', 0}};
  for (int got = 0; got < 2 * kEach; ++got) {
    auto m = next(dev->GetClientInComingQueue(), 20000ms);
    ASSERT_TRUE(m) << "after " << got << " messages";
    ASSERT_EQ(m->payload.size(), 8192u);
    char who = m->payload[0];
    ASSERT_EQ(m->payload.substr(1, m->payload.find(':') - 1), std::to_string(nextOf[who])) << who;
    ++nextOf[who];
  }
  for (auto& t : publishers) t.join();

  // QoS 1 and retained: on the broker once ForcePublish returns.
  peer->ForcePublish({internal::NStateTopic(p), 1, true, internal::GetDeviceStatePayload(true, {p})});
  auto late = MqttConnection::New(p, plain(broker), {}, "", "");
  ASSERT_TRUE(late);
  ASSERT_TRUE((*late)->Start(nullptr, nullptr));
  auto st = next((*late)->GetDevicesStategQueue(), 10000ms);
  ASSERT_TRUE(st);
  EXPECT_TRUE(internal::DeviceConnected(st->payload));
  (*late)->Stop();
  peer->Stop();
  dev->Stop();
}

// A direct receiver gets a message on the receiving thread only while
// nothing earlier is queued or in the consumer's hands; what it leaves of a
// payload is queued, and later messages queue behind it until the consumer
// reports them handled.
TEST_F(ConnectionTest, DirectReceiverNeverOvertakesQueuedMessages) {
  Broker broker({root.dir() / "broker"});
  auto p = commonProfile();
  std::unique_ptr<MqttConnection> dev, peer;
  ASSERT_NO_FATAL_FAILURE(devAndPeer(broker, dev, peer));

  std::mutex mu;
  std::vector<std::string> direct;
  bool takeAll = true;
  dev->SetDirect([&](const std::string&, std::string& payload) {
    std::lock_guard lock(mu);
    direct.push_back(payload);
    if (takeAll) return true;
    payload.erase(0, 2);  // took the first two bytes only
    return false;
  });
  auto send = [&](const std::string& payload) {
    peer->ForcePublish({internal::SessionTopic(p, "1", internal::kC2D), 0, false, payload});
  };
  auto directCount = [&] {
    std::lock_guard lock(mu);
    return direct.size();
  };
  auto& q = dev->GetClientInComingQueue();

  send("a1");
  ASSERT_TRUE(eventually([&] { return directCount() == 1; }));
  {
    std::lock_guard lock(mu);
    takeAll = false;
  }
  send("b1tail");
  send("c1");  // b1's tail is not handled yet: c1 queues behind it
  auto tail = next(q);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->payload, "tail");
  auto c1 = next(q);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->payload, "c1");
  EXPECT_EQ(directCount(), 2u);

  {
    std::lock_guard lock(mu);
    takeAll = true;
  }
  dev->Handled();
  send("d1");  // c1 is still in the consumer's hands
  auto d1 = next(q);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->payload, "d1");
  dev->Handled();
  dev->Handled();
  send("e1");
  ASSERT_TRUE(eventually([&] { return directCount() == 3; }));

  dev->SetDirect(nullptr);
  send("f1");
  auto f1 = next(q);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->payload, "f1");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(direct, (std::vector<std::string>{"a1", "b1tail", "e1"}));
  }
  EXPECT_EQ(q.Count(), 0u);
  peer->Stop();
  dev->Stop();
}

TEST_F(ConnectionTest, ReconnectRenewsSubscriptionsAndKeepsReady) {
  auto broker = std::make_unique<Broker>(Broker::Options{root.dir() / "broker"});
  auto p = commonProfile();
  auto dev = MqttConnection::New(p, plain(*broker), {internal::CStateTopic(p)}, "", "");
  ASSERT_TRUE(dev);
  std::atomic<int> connects{0}, losses{0};
  ASSERT_TRUE((*dev)->Start([&](MqttConnection&) { ++connects; }, [&](MqttConnection&) { ++losses; }));
  ASSERT_TRUE(eventually([&] { return (*dev)->IsReady(); }));
  broker->Stop();
  ASSERT_TRUE(eventually([&] { return losses.load() == 1; }));
  EXPECT_TRUE((*dev)->IsReady());
  broker->Start();
  ASSERT_TRUE(eventually([&] { return connects.load() == 2; }, 10000ms));

  auto peer = MqttConnection::New(p, plain(*broker), {}, "", "");
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Start(nullptr, nullptr));
  // The subscription made again after the reconnect delivers.
  ASSERT_TRUE(eventually(
      [&] {
        (*peer)->ForcePublish({internal::CStateTopic(p), 0, false, internal::ClientStatePayload("tok", true)});
        return next((*dev)->GetClientInComingQueue(), 200ms).has_value();
      },
      5000ms));
  (*peer)->Stop();
  (*dev)->Stop();
}

// A port taken between the free-port look-up and the broker's bind: the
// broker must not leave its clients talking to the other listener.
TEST_F(ConnectionTest, TestBrokerMovesOffAPortTakenByAnotherListener) {
  internal::testing::SilentListener other;
  Broker broker(Broker::Options{.dir = root.dir() / "broker", .port = other.port()});
  EXPECT_NE(broker.port(), other.port());
  auto c = MqttConnection::New(commonProfile(), plain(broker), {}, "", "");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Start(nullptr, nullptr));
  (*c)->Stop();
}

TEST(ConnectionStartTest, GivesUpAfterTheConnectWindowAndStopEndsIt) {
  seam::testing::TempRoot fast(0.01);
  auto m = setting::MqttConfiguration{};
  m.server = "127.0.0.1:" + std::to_string(seam::testing::freePort());
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c);
  auto started = std::chrono::steady_clock::now();
  auto r = (*c)->Start(nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Stop ends a Start that is still waiting.
  setenv("VYR_TIME_SCALE", "1", 1);
  auto c2 = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    (*c2)->Stop();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c2)->Start(nullptr, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();
}

// TLS: one CA for the whole suite (made once per process).
const TestCA& ca() {
  static const TestCA made = [] {
    auto dir = std::filesystem::path(std::getenv("VYR_BUILD_DIR") ? std::getenv("VYR_BUILD_DIR") : ".") /
               "test-roots" / ("agent-ca-" + std::to_string(::getpid()));
    return TestCA::Make(dir);
  }();
  return made;
}

struct TlsCase {
  const char* name;
  std::string root;  // rootCaCertFile
  std::string key;
  std::string pass;
  bool skipVerify;
  bool newOk;
  bool connects;
};

TEST_F(TlsTest, ClientCertificatesAndVerification) {
  const auto& a = ca();
  Broker broker({root.dir() / "broker", &a, true, "tlsv1.2"});
  TlsCase cases[] = {
      {"encrypted legacy key", a.caCert, a.clientKeyEncrypted, TestCA::kPassphrase, false, true, true},
      {"plain key", a.caCert, a.clientKey, "", false, true, true},
      {"wrong pass phrase", a.caCert, a.clientKeyEncrypted, "nope", false, false, false},
      {"encrypted key without phrase", a.caCert, a.clientKeyEncrypted, "", false, false, false},
      {"key of another pair", a.caCert, a.caKey, "", false, false, false},
      {"missing key file", a.caCert, a.dir.string() + "/none.key", "", false, false, false},
      {"untrusted broker", a.otherCACert, a.clientKey, "", false, true, false},
      {"untrusted broker, verification off", a.otherCACert, a.clientKey, "", true, true, true},
      {"unreadable roots are passed over", a.dir.string() + "/none.crt", a.clientKey, "", true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = plain(broker);
    m.certificateOverTLS = true;
    m.insecureSkipVerify = tc.skipVerify;
    m.certificate = {tc.root, a.clientCert, tc.key, tc.pass};
    auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
    ASSERT_EQ(c.has_value(), tc.newOk) << (c ? "" : c.error().message());
    if (!c) continue;
    EXPECT_EQ((*c)->Start(nullptr, nullptr).has_value(), tc.connects);
    (*c)->Stop();
  }
  // A host name the broker's certificate does not carry fails verification.
  auto m = plain(broker);
  m.server = "127.0.0.2:" + std::to_string(broker.port());
  m.certificateOverTLS = true;
  m.certificate = {a.caCert, a.clientCert, a.clientKey, ""};
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Start(nullptr, nullptr));
  (*c)->Stop();
}

// "rootCaCertFile" adds to the system's trusted roots: a broker whose CA is
// only among the system's roots is trusted while the file names another CA.
TEST_F(TlsTest, RootCaFileAddsToTheSystemsRoots) {
  const auto& a = ca();
  Broker broker({root.dir() / "broker", &a, false, "tlsv1.2"});
  // The system's roots: a hashed certificate folder holding the test CA.
  auto system = root.dir() / "system-certs";
  std::filesystem::create_directories(system);
  {
    BIO* in = BIO_new_file(a.caCert.c_str(), "r");
    ASSERT_TRUE(in);
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_TRUE(cert);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(a.caCert, system / name);
  }
  ::setenv(X509_get_default_cert_dir_env(), system.c_str(), 1);
  EXPECT_EQ(internal::SystemRootsDir(), system.string());
  {
    auto m = plain(broker);
    m.certificateOverTLS = true;
    m.certificate.rootCaCertFile = a.otherCACert;
    auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE((*c)->Start(nullptr, nullptr));
    (*c)->Stop();
  }
  // Without the broker's CA among the system's roots, the other CA's file
  // alone does not make it trusted.
  ::setenv(X509_get_default_cert_dir_env(), (root.dir() / "empty-certs").c_str(), 1);
  std::filesystem::create_directories(root.dir() / "empty-certs");
  auto m = plain(broker);
  m.certificateOverTLS = true;
  m.certificate.rootCaCertFile = a.otherCACert;
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Start(nullptr, nullptr));
  (*c)->Stop();
  ::unsetenv(X509_get_default_cert_dir_env());
}

// The version is pinned for the whole process (one broker connection per
// process), so each pinned version has a test of its own.
std::pair<long, long> contextVersions() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::pair<long, long> v{SSL_CTX_get_min_proto_version(ctx), SSL_CTX_get_max_proto_version(ctx)};
  SSL_CTX_free(ctx);
  return v;
}

TEST_F(TlsTest, Tls12IsPinnedForEveryOtherValue) {
  base::Logger quiet;
  for (const char* v : {"1.2", "", "2", "1.0", "1.1", "tls1.3"})
    EXPECT_EQ(internal::PinnedVersion(v, quiet), internal::TlsVersion::Tls12) << v;
  const auto& a = ca();
  Broker tls13({root.dir() / "b13", &a, false, "tlsv1.3"});
  auto m = plain(tls13);
  m.certificateOverTLS = true;
  m.tlsVersion = "1.0";
  m.certificate.rootCaCertFile = a.caCert;
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(contextVersions(), std::make_pair(long{TLS1_2_VERSION}, long{TLS1_2_VERSION}));
  EXPECT_FALSE((*c)->Start(nullptr, nullptr)) << "TLS 1.2 must not reach a TLS 1.3-only broker";
  (*c)->Stop();
}

TEST_F(TlsTest, Tls13IsPinned) {
  base::Logger quiet;
  EXPECT_EQ(internal::PinnedVersion("1.3", quiet), internal::TlsVersion::Tls13);
  const auto& a = ca();
  Broker tls13({root.dir() / "b13", &a, false, "tlsv1.3"});
  auto m = plain(tls13);
  m.certificateOverTLS = true;
  m.tlsVersion = "1.3";
  m.certificate.rootCaCertFile = a.caCert;
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(contextVersions(), std::make_pair(long{TLS1_3_VERSION}, long{TLS1_3_VERSION}));
  EXPECT_TRUE((*c)->Start(nullptr, nullptr));
  (*c)->Stop();
}

TEST_F(TlsTest, RootCertificateCheckByOpenssl) {
  // A stand-in openssl that reports an IP mismatch for both checks.
  auto bin = root.dir() / "bin";
  std::filesystem::create_directories(bin);
  auto fake = bin / "openssl";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> \"" << (root.dir() / "openssl.args").string()
                      << "\"\necho 'error 64 at 0 depth lookup: IP address mismatch'\n";
  ::chmod(fake.c_str(), 0755);
  setenv("VYR_BIN_DIR", bin.c_str(), 1);
  const auto& a = ca();
  setting::MqttConfiguration m;
  m.server = "10.1.2.3:8883";
  m.certificateOverTLS = true;
  m.certificate.rootCaCertFile = a.caCert;
  auto c = MqttConnection::New(commonProfile(), m, {}, "", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "root ca certificate is invalid(Insecure)");
  std::ifstream args(root.dir() / "openssl.args");
  std::string first, second;
  std::getline(args, first);
  std::getline(args, second);
  EXPECT_EQ(first, "verify -verify_ip 10.1.2.3 " + a.caCert);
  EXPECT_EQ(second, "verify -verify_hostname 10.1.2.3 " + a.caCert);
  // Not checked when verification is off.
  m.insecureSkipVerify = true;
  EXPECT_TRUE(MqttConnection::New(commonProfile(), m, {}, "", ""));
  unsetenv("VYR_BIN_DIR");
}

}  // namespace
