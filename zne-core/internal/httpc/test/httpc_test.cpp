/*
 * Exercises the HTTP client end to end against real peers on the local machine. One group of tests
 * talks to an in-process server over a Unix socket and covers requests, error kinds, time limits,
 * cancellation, forms, streaming and downloads. Another starts openssl's s_server as a child
 * process with certificates made on the spot, and a third uses a misbehaving peer to check the
 * answer size limit. An HTTP status such as 404 counts as a result, while a call that could not be
 * completed is an error whose kind the tests compare.
 */
#include "zne-core/internal/httpc/httpc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/badpeer/badpeer.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace std::chrono_literals;

namespace {

// Each test gets its own root directory, socket and server, so routes and files never carry over.
// The handlers run while the test thread is blocked in a request, which is why the flags they
// share with it are atomic.
class ClientTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string sock = root.at("/run/zne/peer.sock");
  server::Router router;
  std::unique_ptr<server::Server> srv;
  std::atomic<bool> slowEnded{false};

  void SetUp() override {
    // Answers after 5 s unless the server stops first.
    router.get("/slow", [this](server::Request&, server::Response& res) {
      // The wait is cut into 500 sleeps of 10 ms so that a handler whose client gave up long ago
      // still notices the stop flag quickly and does not hold up TearDown.
      for (int i = 0; i < 500 && !stopping; ++i) std::this_thread::sleep_for(10ms);
      slowEnded = true;
      res.text(200, "late");
    });
    router.post("/echo", [](server::Request& req, server::Response& res) {
      nlohmann::json h = nlohmann::json::object();
      for (auto& [k, v] : req.headers.entries()) h[k] = v;
      res.json(201, {{"method", req.method}, {"body", req.body}, {"headers", h}});
    });
    router.post("/form", [](server::Request& req, server::Response& res) {
      const auto& f = req.form();
      // The answer joins file name and content as "name:data", so one comparison checks both; a
      // form without the file gives an empty string.
      const auto* file = f.file("file");
      res.json(200, {{"n", f.field("n")}, {"file", file ? file->filename + ":" + file->data : ""}});
    });
    router.get("/big", [](server::Request&, server::Response& res) {
      std::string body;
      // The body is 208890 bytes: 10 lines of 7 bytes, 90 of 8, 900 of 9, 9000 of 10 and 10000 of
      // 11, newline included.
      for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
      res.text(200, body);
    });
    router.get("/missing", [](server::Request&, server::Response& res) { res.text(404, "no such thing"); });
    srv = std::make_unique<server::Server>(router);
    auto ok = srv->start({.unixSocket = sock});
    ASSERT_TRUE(ok) << ok.error();
  }
  void TearDown() override {
    // Must be set before the shutdown call, so that a /slow handler still running leaves its loop
    // after at most one more sleep.
    stopping = true;
    srv->shutdown(1s);
  }
  httpc::Options onSocket() {
    httpc::Options o;
    o.unixSocket = sock;
    return o;
  }
  std::atomic<bool> stopping{false};
};

TEST(Escape, UnreservedBytesStayAndSlashOnlyWhenAsked) {
  // The space, the slash, the byte 0xFF and the percent sign each become "%" and two upper-case
  // hex digits; the bytes before them stay as they are.
  EXPECT_EQ(httpc::escape("aZ9-._~ /\xff%"), "aZ9-._~%20%2F%FF%25");
  EXPECT_EQ(httpc::escape("/a b/c", true), "/a%20b/c");
}

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  auto r = httpc::request("POST", "http://unix/echo", {{"Content-Type", "application/json"}, {"Authorization", "Bearer "}},
                          R"({"a":1})", onSocket());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], R"({"a":1})");
  EXPECT_EQ(j["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(j["headers"]["Authorization"], "Bearer");  // sent even with an empty token (trailing blank is not part of a value)
  // libcurl can add "Expect: 100-continue" to a request with a body on its own account; the server
  // must not see one here.
  EXPECT_FALSE(j["headers"].contains("Expect"));
  // The name is asked for in capitals to show that the header lookup ignores case.
  EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json; charset=utf-8");

  // Without a Content-Type of the caller, none is made up.
  r = httpc::request("POST", "http://unix/echo", {}, "x", onSocket());
  ASSERT_TRUE(r);
  EXPECT_FALSE(nlohmann::json::parse(r->body)["headers"].contains("Content-Type"));

  r = httpc::request("GET", "http://unix/missing", {}, {}, onSocket());
  // A 404 is a completed exchange, so the result holds a response and its body is readable like
  // that of a success.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such thing");
}

TEST_F(ClientTest, FailuresAreErrorsOfTheirKind) {
  auto o = onSocket();
  // Nothing listens at this path, so the connection itself fails before any HTTP is spoken.
  o.unixSocket = root.at("/run/zne/nobody.sock");
  auto r = httpc::request("GET", "http://unix/x", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Transport);
  EXPECT_FALSE(r.error().text.empty());

  r = httpc::request("GET", "/no/scheme/or/host", {}, {}, {});
  ASSERT_FALSE(r);
  // Only rules out a timeout; which other kind a URL without scheme and host gives is left open.
  EXPECT_NE(r.error().kind, httpc::Error::Kind::Timeout);

  r = httpc::request("GE T", "http://unix/x", {}, {}, onSocket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Invalid);
  // Sent as it stands, the CR LF in the value would end the header line and start a second header,
  // so the call has to be refused as Invalid.
  r = httpc::request("GET", "http://unix/x", {{"X-Bad", "a\r\nInjected: 1"}}, {}, onSocket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Invalid);
}

TEST_F(ClientTest, DeadlineAndTimeoutEndASlowCall) {
  auto o = onSocket();
  o.timeout = 150ms;
  auto begin = std::chrono::steady_clock::now();
  auto r = httpc::request("GET", "http://unix/slow", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Timeout);
  // The handler needs 5 s, so finishing below 2 s shows that the limit of 150 ms ended the call
  // and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  // The earlier of timeout and deadline wins.
  o.timeout = 30s;
  // With 30 s as timeout and an answer after 5 s, only the deadline can produce a Timeout within 2
  // s.
  o.deadline = std::chrono::steady_clock::now() + 100ms;
  begin = std::chrono::steady_clock::now();
  r = httpc::request("GET", "http://unix/slow", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  // A deadline already past fails without a call.
  o.deadline = std::chrono::steady_clock::now() - 1ms;
  r = httpc::request("GET", "http://unix/echo", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Timeout);
}

TEST_F(ClientTest, StopTokenCancelsAtOnce) {
  std::stop_source stop;
  auto o = onSocket();
  o.stop = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  auto r = httpc::request("GET", "http://unix/slow", {}, {}, o);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);  // well before curl's 1 s progress tick

  r = httpc::request("GET", "http://unix/echo", {}, {}, o);  // already cancelled
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Cancelled);
}

TEST_F(ClientTest, MultipartFormFromPathAndBytes) {
  // The stream in the block below is a temporary, so the file is flushed and closed before the
  // request reads it.
  auto path = root.dir() / "upload.bin";
  { std::ofstream(path) << "file-bytes"; }
  auto o = onSocket();
  o.form = {httpc::FormPart::field("n", "v"), httpc::FormPart::fileFromPath("file", path.string())};
  auto r = httpc::request("POST", "http://unix/form", {}, {}, o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  // The part carries only the last component of the path as its file name, not the directory.
  EXPECT_EQ(nlohmann::json::parse(r->body)["file"], "upload.bin:file-bytes");
  EXPECT_EQ(nlohmann::json::parse(r->body)["n"], "v");
}

TEST_F(ClientTest, StreamingReadsAndDownloads) {
  auto o = onSocket();
  int lines = 0;
  std::string last;
  o.onLine = [&](std::string_view l) {
    ++lines;
    // Assigning to a std::string copies the line, so the check after the call does not depend on
    // the buffer behind the view.
    last = l;
    return true;
  };
  auto r = httpc::request("GET", "http://unix/big", {}, {}, o);
  ASSERT_TRUE(r);
  // The body ends with a newline, and that must not count as an additional empty line: 20000, not
  // 20001. Lines are also handed over without their newline, as the next check shows.
  EXPECT_EQ(lines, 20000);
  EXPECT_EQ(last, "line 19999");
  EXPECT_TRUE(r->body.empty());

  // Stopping from the chunk callback.
  o = onSocket();
  std::size_t got = 0;
  // Returning false from the first chunk ends the transfer, and the caller sees Aborted instead of
  // a shortened success.
  o.onChunk = [&](std::string_view c) {
    got += c.size();
    return false;
  };
  r = httpc::request("GET", "http://unix/big", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Aborted);
  EXPECT_GT(got, 0u);

  // Download into a file, with progress.
  o = onSocket();
  auto target = (root.dir() / "big.txt").string();
  o.downloadTo = target;
  std::uint64_t seen = 0;
  o.onProgress = [&](std::uint64_t now, std::uint64_t) {
    // Keeps the highest count reported. It is compared with the file size below, so progress has
    // to reach the full size by the time the call returns.
    seen = std::max(seen, now);
    return true;
  };
  r = httpc::request("GET", "http://unix/big", {}, {}, o);
  ASSERT_TRUE(r) << r.error().text;
  std::stringstream ss;
  ss << std::ifstream(target).rdbuf();
  EXPECT_EQ(ss.str().size(), seen);
  EXPECT_TRUE(ss.str().ends_with("line 19999\n"));

  // A failed download leaves no partial file.
  auto partial = (root.dir() / "slow.txt").string();
  o.downloadTo = partial;
  o.onProgress = {};
  // Far below the 5 s of /slow, so the download fails before an answer arrives.
  o.timeout = 100ms;
  r = httpc::request("GET", "http://unix/slow", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// HTTPS with a CA pool and a client certificate, against openssl's own test server.
class Tls : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::filesystem::path dir = root.dir();
  pid_t server = -1;
  int port = 0;

  // Runs a command with its output discarded. Ordinary commands are waited for and give their exit
  // code; s_server runs until it is stopped, so its pid is returned without waiting. A command
  // that cannot be started gives -1 in both cases. args needs at least two elements.
  static int run(std::vector<std::string> args) {
    auto pid = proc::Spawn(args, {.out = "/dev/null", .err = "/dev/null"});
    if (!pid) return -1;
    if (args[1] == "s_server") return *pid;
    return proc::Wait(*pid);
  }
  std::string p(const char* name) { return (dir / name).string(); }
  static std::string slurp(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    return ss.str();
  }

  void SetUp() override {
    auto openssl = seam::program("openssl");
    // Makes a fresh P-256 key and a certificate valid for two days. With ca set the certificate
    // signs itself, otherwise the CA made by the first call signs it, so that call has to come
    // first. "-nodes" leaves the key without a passphrase, since nobody could answer a prompt.
    auto req = [&](const char* key, const char* crt, const char* cn, bool ca) {
      std::vector<std::string> a = {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-days", "2", "-subj", std::string("/CN=") + cn, "-keyout", p(key), "-out", p(crt)};
      if (!ca) {
        // The client connects by IP address, and the name check needs that address as a subject
        // alternative name.
        a.insert(a.end(), {"-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-addext", "subjectAltName=IP:127.0.0.1"});
      }
      return run(a);
    };
    ASSERT_EQ(req("ca.key", "ca.crt", "test-ca", true), 0);
    ASSERT_EQ(req("srv.key", "srv.crt", "127.0.0.1", false), 0);
    ASSERT_EQ(req("cli.key", "cli.crt", "client", false), 0);
    port = seam::testing::freePort();
    // "-Verify" with a capital V makes a client certificate mandatory, and "-www" answers a GET
    // with a status page, which gives the tests their 200.
    server = run({openssl, "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  p("srv.crt"), "-key", p("srv.key"), "-CAfile", p("ca.crt"), "-Verify", "1"});
    ASSERT_GT(server, 0);
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
      httpc::Options o;
      o.insecure = true;
      o.timeout = 500ms;
      auto r = httpc::get(url(), o);
      // "onnect" matches both "Connect" and "connect". This probe sends no client certificate, so
      // a running server may well turn it down; any failure that is not about connecting still
      // proves that something listens, and the loop ends.
      if (r || r.error().kind != httpc::Error::Kind::Transport ||
          r.error().text.find("onnect") == std::string::npos)
        break;
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    // The pid stays -1 when SetUp stopped early, and kill(-1, ...) would signal every process this
    // user may signal. The waitpid after it reaps the child.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST_F(Tls, CaPoolAndClientCertificate) {
  httpc::Options o;
  o.timeout = 10s;
  o.caFile = p("ca.crt");
  o.certFile = p("cli.crt");
  o.keyFile = p("cli.key");
  auto r = httpc::get(url(), o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);

  // The same from PEM blobs.
  httpc::Options m;
  m.timeout = 10s;
  m.caPem = slurp(p("ca.crt"));
  m.certPem = slurp(p("cli.crt"));
  m.keyPem = slurp(p("cli.key"));
  r = httpc::get(url(), m);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);

  // An unknown server certificate is refused unless insecure.
  httpc::Options bad;
  bad.timeout = 10s;
  bad.certFile = p("cli.crt");
  bad.keyFile = p("cli.key");
  // The client's own certificate did not sign the server's, so the chain cannot be verified and
  // the handshake fails.
  bad.caPem = slurp(p("cli.crt"));
  r = httpc::get(url(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Transport);
  // Turns off only the check of the server; the client certificate is still needed because the
  // server insists on one.
  bad.insecure = true;
  r = httpc::get(url(), bad);
  ASSERT_TRUE(r) << r.error().text;
}

// The answer size bound holds for every way of reading an answer: the body,
// chunks, lines and a download; nothing beyond it is taken or kept.
TEST(BodyLimit, EveryWayOfReadingStopsAtTheLimit) {
  using Peer = sim::testing::BadPeer;
  seam::testing::TempRoot root;
  Peer peer;
  peer.on("/announced", {.kind = Peer::Kind::Huge, .bytes = 1ull << 40});  // Content-Length: 1 TiB
  peer.on("/endless", {.kind = Peer::Kind::Endless, .bytes = 256u << 20});
  peer.on("/fits", {.kind = Peer::Kind::Answer, .status = 200, .body = std::string(1 << 20, 'y')});
  // Exactly the size of the /fits body, 1048576 bytes, so the limit itself is still allowed and
  // only what goes past it fails.
  const std::uint64_t limit = 1 << 20;
  enum Mode { Body, Chunks, Lines, Download };
  for (Mode mode : {Body, Chunks, Lines, Download}) {
    // "/fits" comes last, and Download is the last mode, because that one success leaves a file
    // behind which the existence check of a failing case could otherwise find.
    for (const char* path : {"/announced", "/endless", "/fits"}) {
      httpc::Options o;
      o.maxBodyBytes = limit;
      o.stallTimeout = 10s;
      std::uint64_t taken = 0;
      if (mode == Chunks) o.onChunk = [&](std::string_view c) { return taken += c.size(), true; };
      // Adds 1 for the newline that the callback does not receive. The /fits body has no newline
      // at all, so no exact count is checked for this mode.
      if (mode == Lines) o.onLine = [&](std::string_view l) { return taken += l.size() + 1, true; };
      std::string file = root.mkdirs("/tmp/answer");
      if (mode == Download) o.downloadTo = file;
      auto r = httpc::get(peer.origin() + path, o);
      const std::string what = std::string(path) + " mode " + std::to_string(mode);
      if (std::string_view(path) == "/fits") {
        ASSERT_TRUE(r) << what << ": " << r.error().text;
        if (mode == Body) EXPECT_EQ(r->body.size(), limit) << what;
        if (mode == Chunks) EXPECT_EQ(taken, limit) << what;
        if (mode == Download) EXPECT_EQ(std::filesystem::file_size(file), limit) << what;
        continue;
      }
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().kind, httpc::Error::Kind::TooLarge) << what << ": " << r.error().text;
      EXPECT_EQ(r.error().text, "answer larger than 1 MiB (limit 1048576 bytes)") << what;
      EXPECT_LE(taken, limit) << what;
      EXPECT_FALSE(std::filesystem::exists(file)) << what;
    }
  }
  // A single /endless answer read to its end would be 256 MiB, so a total below 64 MiB shows that
  // the client hung up early instead of reading on and discarding.
  EXPECT_LT(peer.bodyBytesSent(), 64u << 20);
}

}  // namespace
