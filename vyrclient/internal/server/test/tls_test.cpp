// The HTTPS listener: the verified client subject reaches the handler, an
// optional client certificate, a foreign one refused, and a peer that stalls
// in the handshake is cut off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace std::chrono_literals;

namespace {
// The whole file, "" when unreadable.
std::string slurp(const std::string& p) { return base::readFile(p).value_or(""); }
}  // namespace

TEST(TlsListener, PeerSubjectOptionalCertificateAndBoundedHandshake) {
  seam::testing::TempRoot root;
  auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
  server::Router router;
  router.post("/who", [](server::Request& req, server::Response& res) { res.data(200, req.peerSubject); });
  server::Server srv(router);
  server::ServerOptions o;
  o.tls = {"127.0.0.1:0", ca.serverCert, ca.serverKey, ca.caCert, 2000ms, 2000ms, 2000ms};
  ASSERT_TRUE(srv.start(o));
  ASSERT_GT(srv.tlsPort(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(srv.tlsPort()) + "/who";

  httpc::Options c;
  c.caPem = slurp(ca.caCert);
  c.timeout = 10s;
  auto anon = httpc::request("POST", url, {}, "", c);  // no client certificate: allowed
  ASSERT_TRUE(anon) << anon.error().text;
  EXPECT_EQ(anon->body, R"({"data":""})");

  c.certFile = ca.clientCert;
  c.keyFile = ca.clientKey;
  auto who = httpc::request("POST", url, {}, "", c);
  ASSERT_TRUE(who) << who.error().text;
  EXPECT_EQ(who->body, R"({"data":"CN=hop client"})");

  // A client certificate from another CA fails the handshake.
  seam::testing::TempRoot other;
  auto foreign = internal::testing::TestCA::Make(other.dir() / "ca");
  c.certFile = foreign.clientCert;
  c.keyFile = foreign.clientKey;
  EXPECT_FALSE(httpc::request("POST", url, {}, "", c));

  // A peer that connects and says nothing is closed after the handshake time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.tlsPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  char b;
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);  // closed by the server
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(fd);
  srv.shutdown(1s);
  EXPECT_FALSE(srv.running());
}
