/*
 * Tests the secret store calls against a simulated platform and the TLS settings against a real
 * handshake on loopback. The first part imports the same names twice and reads the recorded
 * requests to tell uploads from updates. The second part has the openssl command line tool make a
 * small CA with a server and a client certificate, builds contexts from those files and lets them
 * connect to a server thread. Each handshake reports whether the client accepted the server and
 * whether the server saw a client certificate.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;

class Certs : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{1.0};
  sim::testing::Platform platform;

  // Picks the recorded secret service calls with one HTTP method, in the order they were made,
  // which leaves out the listings when POST or PUT is asked for.
  std::vector<nlohmann::json> smsCalls(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& r : platform.requests("sms"))
      if (r.method == method) out.push_back({{"path", r.path}, {"body", r.body}});
    return out;
  }
};

certmgmt::CertImportParams params() {
  // The values follow the field order of CertImportParams: folder, display name, source name, then
  // a name and a text for certificate, CA and key. The texts are no real PEM, as ImportCert passes
  // them on without parsing.
  return {"vyr_device_x509", "VYR device Enroll", "Brenvo VYR Client", "dev.crt", "CERT", "root.crt", "CA", "dev.key", "KEY"};
}

TEST_F(Certs, ImportUploadsNewItemsAndUpdatesExistingOnesByName) {
  auto first = certmgmt::ImportCert(params());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->KeyID.empty());
  EXPECT_FALSE(first->CertID.empty());
  EXPECT_FALSE(first->CaID.empty());
  auto posts = smsCalls("POST");
  ASSERT_EQ(posts.size(), 3u);
  // The uploads come in the order key, certificate, CA, so index 2 is the CA, flagged as a root,
  // and index 1 the certificate, which is not.
  EXPECT_NE(posts[2]["body"].get<std::string>().find("name=\"rootCA\"\r\n\r\ntrue"), std::string::npos);
  EXPECT_NE(posts[1]["body"].get<std::string>().find("name=\"rootCA\"\r\n\r\nfalse"), std::string::npos);

  auto p = params();
  p.KeyPem = "KEY2";
  auto second = certmgmt::ImportCert(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->KeyID, first->KeyID);
  EXPECT_EQ(second->CertID, first->CertID);
  EXPECT_EQ(second->CaID, first->CaID);
  // Still the three uploads of the first import: all three names were found, so the second import
  // sent updates instead.
  EXPECT_EQ(smsCalls("POST").size(), 3u);
  auto puts = smsCalls("PUT");
  ASSERT_EQ(puts.size(), 3u);
  // The update addresses the item by the id found under its name, which is why the ids stay the
  // same.
  EXPECT_EQ(puts[0]["path"], "/secrets/keys/" + first->KeyID);
  auto key = certmgmt::GetKey(first->KeyID);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "KEY2");
  auto cert = certmgmt::GetCert(first->CaID);
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, "CA");
  EXPECT_FALSE(certmgmt::GetCert("missing"));
  EXPECT_FALSE(certmgmt::GetKey("missing"));
  ASSERT_TRUE(certmgmt::DeleteKeyByID("Brenvo VYR Client", "VYR device Enroll", first->KeyID));
  EXPECT_FALSE(certmgmt::GetKey(first->KeyID));
}

TEST_F(Certs, ImportWithoutKeyAndAFailureMidway) {
  auto p = params();
  p.KeyPem.clear();
  auto ids = certmgmt::ImportCert(p);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->KeyID, "");
  // With no key text the keys are not even listed.
  EXPECT_TRUE(platform.requests("sms", "/secrets/keys").empty());
  EXPECT_EQ(smsCalls("POST").size(), 2u);

  platform.clearRequests();
  // Makes certificate uploads fail from here on; the earlier import has already stored its items.
  platform.script({{"service", "sms"}, {"method", "POST"}, {"path", "/secrets/certificates"}, {"status", 500},
                   {"body", "disk full"}});
  auto q = params();
  // A new name forces an upload. "dev.crt" exists by now and would be sent as a PUT, which the
  // scripted failure does not cover.
  q.CertName = "new.crt";
  auto failed = certmgmt::ImportCert(q);
  ASSERT_FALSE(failed);
  // "post" in the text shows that the upload path failed, not the update path.
  EXPECT_EQ(failed.error().message(), "post cert fail, error: disk full");
  EXPECT_EQ(platform.requests("sms", "/secrets/keys").back().method, "POST");  // the key was stored first
}

// ---- TLS ----

void sh(const std::string& cmd) { ASSERT_EQ(std::system(("cd '" + cmd).c_str()), 0) << cmd; }

// Test certificates in a directory: a CA, a server certificate for localhost and a client
// certificate, both signed by that CA. The client key is also stored encrypted with the pass
// phrase "right". The grep at the end makes sure that this file has the legacy PEM header, the
// form X509KeyPair is documented to decrypt.
struct Pki {
  fs::path dir;
  explicit Pki(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    const std::string ec = "openssl ecparam -name prime256v1 -genkey -noout";
    // The quote after the directory closes the one that sh opens in its "cd '" prefix, so the
    // whole chain runs inside that directory and the first failing command ends it.
    sh(dir.string() + "' && " + ec + " -out ca.key 2>/dev/null"
       " && openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 2 -out ca.crt 2>/dev/null"
       " && " + ec + " -out srv.key"
       " && openssl req -new -key srv.key -subj /CN=localhost -out srv.csr"
       " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
       " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out srv.crt 2>/dev/null"
       " && " + ec + " -out cli.key"
       " && openssl req -new -key cli.key -subj /CN=client -out cli.csr"
       " && openssl x509 -req -in cli.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out cli.crt 2>/dev/null"
       " && openssl ec -in cli.key -aes256 -passout pass:right -out cli.enc.key 2>/dev/null"
       " && grep -q 'Proc-Type: 4,ENCRYPTED' cli.enc.key");
  }
  std::string at(const char* f) const { return (dir / f).string(); }
};

// One TLS server on loopback that accepts handshakes and reports whether the
// client sent a certificate.
struct Server {
  SSL_CTX* ctx = nullptr;
  int fd = -1, port = 0;
  explicit Server(const Pki& pki) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.at("srv.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.at("srv.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, pki.at("ca.crt").c_str(), nullptr);
    // Asks the client for a certificate but accepts whatever comes, or none. The handshake result
    // thus depends on the client's checks, and the server just records what it saw.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one; getsockname then reads back which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
  }
  ~Server() {
    ::close(fd);
    SSL_CTX_free(ctx);
  }
  // Serves one handshake on a thread; the client's handshake result, and
  // whether the server saw a client certificate.
  std::pair<bool, bool> handshake(SSL_CTX* client, const std::string& sni) {
    bool sawCert = false;
    // The server side needs its own thread because accept and connect block on each other during
    // the handshake.
    std::thread t([&] {
      int c = ::accept(fd, nullptr, nullptr);
      SSL* s = SSL_new(ctx);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        X509* peer = SSL_get1_peer_certificate(s);
        sawCert = peer != nullptr;
        // The get1 call returns a reference of its own that has to be freed; X509_free accepts
        // null, so the case without a certificate needs no branch.
        X509_free(peer);
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(c);
    });
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* s = SSL_new(client);
    // This name is just sent to the server. The name the client checks was fixed in its context by
    // NewContext.
    SSL_set_tlsext_host_name(s, sni.c_str());
    SSL_set_fd(s, c);
    bool ok = SSL_connect(s) == 1 && SSL_get_verify_result(s) == X509_V_OK;
    if (ok) SSL_shutdown(s);
    SSL_free(s);
    ::close(c);
    // The thread writes sawCert, so it may be read only after the join. With TLS 1.3 the client
    // can finish before the server has processed the client's certificate.
    t.join();
    // Failed handshakes are expected in some cases; their errors must not show up in a later
    // message on this thread.
    ERR_clear_error();
    return {ok, sawCert};
  }
};

TEST(TLS, VersionsNeverBelow12) {
  EXPECT_EQ(certmgmt::TLSVersion("1.3"), TLS1_3_VERSION);
  // The text has to be exactly "1.3" to give TLS 1.3. "TLSv1.2" is not parsed; it falls to the
  // default like the empty text.
  for (const char* v : {"1.2", "TLSv1.2", "", "1.0", "1.1"}) EXPECT_EQ(certmgmt::TLSVersion(v), TLS1_2_VERSION) << v;
}

TEST(TLS, PassPhraseHostVerificationAndClientCertificate) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused handshake closes the socket under the peer
  seam::testing::TempRoot root;
  Pki pki(root.dir() / "pki");
  Server srv(pki);

  // Fields in order: root CA, certificate, key and pass phrase. The wrong phrase must fail in
  // GetTLS, before a context exists.
  certmgmt::TLSCertificate files{pki.at("ca.crt"), pki.at("cli.crt"), pki.at("cli.enc.key"), std::string("wrong")};
  auto bad = files.GetTLS(8883, "localhost", "1.2", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("decryption password incorrect"), std::string::npos) << bad.error().message();

  files.Passphrase = "right";
  auto cfg = files.GetTLS(8883, "localhost", "1.3", false);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->Certificate);
  EXPECT_EQ(cfg->MinVersion, TLS1_3_VERSION);
  EXPECT_EQ(cfg->MaxVersion, TLS1_3_VERSION);
  // The key in the configuration is already decrypted, so NewContext needs no pass phrase.
  EXPECT_EQ(cfg->Certificate->KeyPem.find("ENCRYPTED"), std::string::npos);
  std::string err;
  SSL_CTX* ctx = cfg->NewContext(&err);
  ASSERT_NE(ctx, nullptr) << err;
  auto [ok, sawCert] = srv.handshake(ctx, "localhost");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sawCert);
  SSL_CTX_free(ctx);

  // The server's certificate does not carry this name.
  auto other = files.GetTLS(1, "other.example", "1.2", true);
  ASSERT_TRUE(other);
  SSL_CTX* octx = other->NewContext();
  // The chain is valid here and the name alone is wrong, so this failure shows that the host name
  // is checked.
  EXPECT_FALSE(srv.handshake(octx, "other.example").first);
  SSL_CTX_free(octx);

  // A certificate without a key path: no client certificate, no error.
  certmgmt::TLSCertificate noKey{pki.at("ca.crt"), pki.at("cli.crt"), "", std::nullopt};
  // The empty version text gives TLS 1.2.
  auto plain = noKey.GetTLS(0, "localhost", "", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Certificate);
  SSL_CTX* pctx = plain->NewContext();
  auto [pok, psaw] = srv.handshake(pctx, "localhost");
  EXPECT_TRUE(pok);
  // The handshake succeeds without a client certificate because the server does not insist on one.
  EXPECT_FALSE(psaw);
  SSL_CTX_free(pctx);

  // Without the test CA the server is not trusted.
  certmgmt::TLSCertificate untrusted{"", "", "", std::nullopt};
  // With no root path the pool holds just the system's roots, and the test CA is not among them.
  SSL_CTX* uctx = untrusted.GetTLS(0, "localhost", "1.2", false)->NewContext();
  EXPECT_FALSE(srv.handshake(uctx, "localhost").first);
  SSL_CTX_free(uctx);

  // Unencrypted key without a pass phrase; a key that does not match.
  EXPECT_FALSE(files.X509KeyPair("", "", ""));
  std::ifstream crt(pki.at("cli.crt")), key(pki.at("cli.key")), skey(pki.at("srv.key"));
  std::string crtPem((std::istreambuf_iterator<char>(crt)), {}), keyPem((std::istreambuf_iterator<char>(key)), {}),
      srvKey((std::istreambuf_iterator<char>(skey)), {});
  EXPECT_TRUE(files.X509KeyPair(crtPem, keyPem, ""));
  // Both texts parse, but the server's key does not belong to the client's certificate, so the
  // match in pair fails.
  EXPECT_FALSE(files.X509KeyPair(crtPem, srvKey, ""));
  // With a pass phrase the combined buffer is used; the certificate in it is fine, but no key
  // block is found.
  EXPECT_FALSE(files.X509KeyPair(crtPem, "no pem here", "right"));
}

}  // namespace
