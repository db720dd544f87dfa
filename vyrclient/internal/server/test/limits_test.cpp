// What outside clients cannot do to the server: hold it with silent or slow
// connections, crash it with odd requests, or fill its memory with bodies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <filesystem>
#include <thread>

#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/server/test/ws_client.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace std::chrono_literals;

namespace {

// A raw client socket on the server's unix socket.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes, or until `limit` passes; `closed`
  // tells which.
  std::string readAll(std::chrono::milliseconds limit = 20s, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What arrives until `n` bytes are in, the server closes or `limit` passes.
  std::string readSome(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  bool closedWithin(std::chrono::milliseconds limit) {
    bool closed = false;
    readAll(limit, &closed);
    return closed;
  }
  // Whether the server ends the connection within `limit`, told without
  // reading anything (reading would unblock a server's write).
  bool hungUpWithin(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class LimitsTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string sock = root.at("/run/zne/vyrclient/connMgmt.sock");
  server::Router router;
  std::unique_ptr<server::Server> srv;
  std::vector<std::string> faults;
  std::mutex faultMu;

  void SetUp() override {
    router.get("/services", [](server::Request&, server::Response& res) { res.data(200, "ok"); });
  }
  void TearDown() override {
    if (srv) srv->shutdown(1s);
  }
  void start(server::ServerOptions o = {}) {
    o.unixSocket = sock;
    o.spoolDir = root.mkdirs("/tmp/spool/x");
    std::filesystem::create_directories(o.spoolDir);
    o.errorLog = [this](std::string_view text) {
      std::lock_guard lock(faultMu);
      faults.emplace_back(text);
    };
    srv = std::make_unique<server::Server>(router);
    auto ok = srv->start(o);
    ASSERT_TRUE(ok) << ok.error();
  }
  httpc::Response call(std::string_view method, std::string_view target, std::string_view body = {},
                       httpc::HeaderList headers = {}) {
    httpc::Options o;
    o.unixSocket = sock;
    o.timeout = 20s;
    auto r = httpc::request(method, "http://unix" + std::string(target), headers, body, o);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : httpc::Response{};
  }
  // A fresh GET of "/services" is answered while `what` holds its connections.
  void expectServing(const char* what, std::chrono::milliseconds within = 15s) {
    auto begin = std::chrono::steady_clock::now();
    auto r = call("GET", "/services");
    EXPECT_EQ(r.status, 200) << what;
    // Generous for a loaded machine under sanitizers; without the fix it
    // never came (the call gives up after 20 s).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, within) << what;
  }
};

TEST_F(LimitsTest, SilentAndIdleConnectionsCostNoThreadAndDoNotLockClientsOut) {
  server::ServerOptions o;
  o.maxWorkers = 2;
  start(o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<Raw>(sock));
    ASSERT_TRUE(held.back()->ok());
  }
  // Half of them send half a request and stop.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(held[i]->send("GET /services HTTP/1.1\r\nHost: x\r\n"));
  expectServing("300 silent connections");

  // Past the connection limit the longest-waiting connection makes room.
  srv->shutdown(1s);
  o.maxConnections = 8;
  held.clear();
  start(o);
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<Raw>(sock));
  expectServing("20 connections over a limit of 8");
  EXPECT_TRUE(held.front()->closedWithin(10s));
}

TEST_F(LimitsTest, DeadlinesEndSilentSlowAndIdleConnections) {
  server::ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 300ms;
  o.bodyIdleTimeout = 300ms;
  router.put("/echo", [](server::Request& req, server::Response& res) { res.text(200, req.body); });
  start(o);
  Raw silent(sock);
  Raw halfHeader(sock);
  ASSERT_TRUE(halfHeader.send("PUT /echo HTTP/1.1\r\nHost: x\r\n"));
  Raw halfBody(sock);
  ASSERT_TRUE(halfBody.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  Raw idle(sock);
  ASSERT_TRUE(idle.send("GET /services HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(silent.closedWithin(15s));
  EXPECT_TRUE(halfHeader.closedWithin(15s));
  EXPECT_TRUE(halfBody.closedWithin(15s));
  // The kept-alive connection got its answer, then was closed when idle.
  auto got = idle.readAll(15s);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  expectServing("after the deadlines");
}

TEST_F(LimitsTest, RefusedRequestsGetAClearStatusAndTheServerKeepsServing) {
  router.put("/echo", [](server::Request& req, server::Response& res) { res.text(200, req.body); });
  server::ServerOptions o;
  o.maxBodyBytes = 1000;
  std::vector<int> logged;
  o.accessLog = [&](const server::AccessRecord& r) {
    std::lock_guard lock(faultMu);
    logged.push_back(r.status);
  };
  start(o);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  std::string bigTrailer = "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                           std::string(65534, 'v') + "\r\n\r\n";
  std::string bigHeader = "GET /services HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n";
  const Case cases[] = {
      {"content-length over the limit", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "413"},
      {"chunked body over the limit",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n",
       "413"},
      {"trailer field of 65534 bytes", bigTrailer, "431"},
      {"header field of 65534 bytes", bigHeader, "431"},
      {"not http", "\x01\x02 nonsense\r\n\r\n", "400"},
      // The body's end is unknown: what follows must not be read as a request.
      {"last transfer coding not chunked",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /services HTTP/1.1\r\nHost: x\r\n\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    Raw r(sock);
    ASSERT_TRUE(r.ok());
    r.send(c.request);
    auto got = r.readAll();
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ": " << got.substr(0, 80);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << got;
    {
      // Each refusal has its access-log line (beside those of the fresh
      // requests).
      std::lock_guard lock(faultMu);
      std::erase(logged, 200);
      EXPECT_EQ(logged, std::vector<int>{std::stoi(c.status)}) << c.name;
      logged.clear();
    }
    expectServing(c.name);
  }
  {
    // A client that goes on sending the body it announced after the refusal
    // is not cut off mid-send: it finishes and then reads the answer.
    Raw r(sock);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"));
    EXPECT_TRUE(r.send(std::string(4 * 1024 * 1024, 'b'))) << "the refused client's send was cut";
    EXPECT_EQ(r.readAll().substr(0, 12), "HTTP/1.1 413");
  }
  // A body within the limit still passes.
  EXPECT_EQ(call("PUT", "/echo", std::string(1000, 'x')).body, std::string(1000, 'x'));
  srv->shutdown(1s);  // before `logged` goes
}

TEST_F(LimitsTest, LargeBodiesOnlyOnRoutesThatAskAndSpooledToAPrivateFile) {
  std::string seenFile;
  std::uintmax_t seenSize = 0;
  std::size_t seenBody = 0;
  router.handle(
      "PUT", "/upload",
      [&](server::Request& req, server::Response& res) {
        seenFile = req.bodyFile();
        seenBody = req.body.size();
        std::error_code ec;
        if (!seenFile.empty()) seenSize = std::filesystem::file_size(seenFile, ec);
        auto mode = std::filesystem::status(seenFile, ec).permissions();
        res.text(200, seenFile.empty() ? "memory" : ((mode & std::filesystem::perms::group_all) == std::filesystem::perms::none ? "private" : "shared"));
      },
      server::RouteOptions{.maxBodyBytes = 64u * 1024 * 1024});
  router.put("/small", [](server::Request& req, server::Response& res) { res.text(200, std::to_string(req.body.size())); });
  server::ServerOptions o;
  o.spoolThresholdBytes = 64 * 1024;
  start(o);

  std::string big(5 * 1024 * 1024, 'z');
  auto r = call("PUT", "/upload", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "private");
  EXPECT_EQ(seenSize, big.size());
  EXPECT_EQ(seenBody, 0u);
  EXPECT_FALSE(std::filesystem::exists(seenFile)) << "the spool file outlived its request";

  EXPECT_EQ(call("PUT", "/upload", "tiny").body, "memory");
  // Other routes keep the server's small default limit.
  EXPECT_EQ(call("PUT", "/small", big).status, 413);
}

TEST_F(LimitsTest, AClientThatNeverReadsHoldsNoWorker) {
  router.get("/big", [](server::Request&, server::Response& res) { res.text(200, std::string(8 * 1024 * 1024, 'q')); });
  server::ServerOptions o;
  o.maxWorkers = 1;
  o.writeTimeout = 500ms;
  o.idleTimeout = 500ms;  // for an answer the socket's buffers took whole
  start(o);
  std::vector<std::unique_ptr<Raw>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<Raw>(sock));
    ASSERT_TRUE(stuck.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  expectServing("clients that never read their answers");
  // The stalled writes reached their deadline and the connections were closed.
  for (auto& s : stuck) EXPECT_TRUE(s->closedWithin(20s));
}

TEST_F(LimitsTest, StreamsCannotTakeTheThreadsOrdinaryRequestsNeed) {
  std::atomic<int> ran{0};
  auto sse = [&ran](server::Request&, server::SseStream& s) {
    ++ran;
    while (s.send("tick") && s.wait(20ms)) {
    }
  };
  router.sse("/api/v1/openvpn", sse);
  router.sse("/other/events", sse);
  router.websocket("/monitor", [](server::Request&, server::WebSocket& ws) {
    while (ws.read()) {
    }
  });
  start();  // the defaults: 128 workers, 64 streams, 32 per route
  const std::string wsAsk =
      "GET /monitor HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // Opens `n` clients of `ask` and tells the answers' status codes.
  auto open = [&](int n, const std::string& ask, std::vector<std::unique_ptr<Raw>>& into) {
    std::map<std::string, int> codes;
    for (int i = 0; i < n; ++i) {
      into.push_back(std::make_unique<Raw>(sock));
      EXPECT_TRUE(into.back()->send(ask));
    }
    for (auto it = into.end() - n; it != into.end(); ++it) {
      auto head = (*it)->readSome(12);
      ++codes[head.size() == 12 ? head.substr(9, 3) : "none"];
    }
    return codes;
  };
  std::vector<std::unique_ptr<Raw>> events, sockets, others;
  auto got = open(150, "GET /api/v1/openvpn?event=1 HTTP/1.1\r\nHost: x\r\n\r\n", events);
  EXPECT_EQ(got, (std::map<std::string, int>{{"200", 32}, {"503", 118}}));
  EXPECT_EQ(ran, 32) << "refused streams ran their handler";
  expectServing("150 open event streams");

  // A refused stream says why.
  Raw refused(sock);
  refused.send("GET /api/v1/openvpn?event=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto text = refused.readSome(4096, 2s);
  EXPECT_NE(text.find(R"({"error":{"code":503,"message":"too many open streams"}})"), std::string::npos) << text;

  // Another kind of stream has its own share, until all streams together
  // reach their limit.
  got = open(40, wsAsk, sockets);
  EXPECT_EQ(got, (std::map<std::string, int>{{"101", 32}, {"503", 8}}));
  got = open(4, "GET /other/events HTTP/1.1\r\nHost: x\r\n\r\n", others);
  EXPECT_EQ(got, (std::map<std::string, int>{{"503", 4}}));
  expectServing("64 streams of two kinds");

  // Streams that end give their place back.
  events.clear();
  bool opened = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !opened && std::chrono::steady_clock::now() < until;) {
    Raw again(sock);
    again.send("GET /api/v1/openvpn?event=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    opened = again.readSome(12).substr(9, 3) == "200";
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(LimitsTest, TricklingBodiesNeitherShutTheApiNorLiveForEver) {
  router.put("/echo", [](server::Request& req, server::Response& res) { res.text(200, req.body); });
  server::ServerOptions o;  // 512 connections, 30 s pause limit
  start(o);
  // 512 bodies announced at 1000000 bytes that come one byte at a time, with
  // pauses under the pause limit.
  std::vector<std::unique_ptr<Raw>> trickle;
  for (int i = 0; i < 512; ++i) {
    trickle.push_back(std::make_unique<Raw>(sock));
    ASSERT_TRUE(trickle.back()->send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nx"));
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& t : trickle) t->send("x");
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every body is past its grace time
  expectServing("512 trickling bodies");
  expectServing("512 trickling bodies, again");
  done = true;
  drip.join();
  trickle.clear();

  // The whole body has a deadline: grace time plus one second per
  // `bodyMinRate` bytes.
  srv->shutdown(1s);
  o.bodyTimeout = 500ms;
  o.bodyMinRate = 100;
  start(o);
  Raw slow(sock);
  ASSERT_TRUE(slow.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  // Chunk framing and extensions are no progress of the body: 8000 bytes
  // of extension around each byte of body are as slow as the byte alone.
  Raw extensions(sock);
  ASSERT_TRUE(extensions.send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  Raw fast(sock);
  ASSERT_TRUE(fast.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n"));
  std::atomic<bool> closed{false}, extensionsClosed{false};
  std::thread watch([&] { closed = slow.closedWithin(20s); });
  std::thread watchExtensions([&] { extensionsClosed = extensions.closedWithin(20s); });
  // 3000 bytes over 3 s: 1000 bytes/s, above the minimum rate.
  for (int i = 0; i < 30; ++i) {
    slow.send("x");
    extensions.send("1;" + std::string(8000, 'x') + "\r\na\r\n");
    fast.send(std::string(100, 'f'));
    std::this_thread::sleep_for(100ms);
  }
  watch.join();
  watchExtensions.join();
  EXPECT_TRUE(closed) << "a body far under the minimum rate was not cut";
  EXPECT_TRUE(extensionsClosed) << "chunk extensions counted as body";
  EXPECT_EQ(fast.readSome(12), "HTTP/1.1 200");
}

TEST_F(LimitsTest, AtTheConnectionLimitNewConnectionsWaitInTheListenQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  router.get("/block", [&](server::Request&, server::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    res.data(200, "done");
  });
  server::ServerOptions o;
  o.maxConnections = 4;
  start(o);
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Raw>(sock));
    ASSERT_TRUE(busy.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  Raw idle(sock);
  ASSERT_TRUE(idle.send("GET /services HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.readSome(12), "HTTP/1.1 200");

  // A new connection takes the idle one's place, and keeps it while its
  // client takes its time to send.
  Raw late(sock);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(idle.closedWithin(5s));
  ASSERT_TRUE(late.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));

  // Every connection has a request in progress: the next one waits, unread
  // and open, until one ends.
  Raw queued(sock);
  ASSERT_TRUE(queued.ok());
  ASSERT_TRUE(queued.send("GET /services HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  auto early = queued.readAll(500ms, &closed);
  EXPECT_TRUE(early.empty() && !closed) << early;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(queued.readSome(12), "HTTP/1.1 200");
  EXPECT_EQ(late.readSome(12), "HTTP/1.1 200");
}

// Every write has the write deadline, the websocket handshake's and each
// websocket frame's included.
TEST_F(LimitsTest, WebsocketHandshakesAndFramesHaveTheWriteDeadline) {
  router.get("/fill", [](server::Request&, server::Response& res) { res.text(200, std::string(4096, 'f')); });
  router.websocket("/monitor", [](server::Request&, server::WebSocket&) {});
  std::atomic<bool> writeFailed{false};
  router.websocket("/flood", [&](server::Request&, server::WebSocket& ws) {
    while (ws.write(std::string(64 * 1024, 'f'))) {
    }
    writeFailed = true;
  });
  server::ServerOptions o;
  o.writeTimeout = 500ms;
  start(o);
  const std::string get = "GET /fill HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string upgrade =
      "GET /monitor HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // How many pipelined answers a client that never reads takes before the
  // next write blocks (the socket's buffer, in answers).
  std::size_t fit = 0;
  {
    Raw probe(sock);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += get;
    probe.send(many);
    std::this_thread::sleep_for(2s);  // past the write deadline: the connection is cut
    auto got = probe.readAll(20s);
    for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++fit;
    ASSERT_GT(fit, 1u);
    ASSERT_LT(fit, 1000u);
  }
  // The upgrade comes when the buffer is full (or about to be): the 101 is
  // cut at the write deadline like any answer, and its slot freed.
  std::vector<std::unique_ptr<Raw>> hostile;
  for (std::size_t n = fit - 1; n <= fit + 1; ++n) {
    hostile.push_back(std::make_unique<Raw>(sock));
    std::string ask;
    for (std::size_t i = 0; i < n; ++i) ask += get;
    hostile.back()->send(ask + upgrade);
  }
  for (std::size_t i = 0; i < hostile.size(); ++i)
    EXPECT_TRUE(hostile[i]->hungUpWithin(15s)) << "upgrade after " << fit - 1 + i << " unread answers";
  expectServing("upgrades to a client that never reads");

  // A client that pings but never reads: the frames it does not take are
  // cut at the write deadline.
  Raw pinger(sock);
  std::string flood = upgrade;
  flood.replace(flood.find("/monitor"), 8, "/flood");
  ASSERT_TRUE(pinger.send(flood));
  ASSERT_EQ(pinger.readSome(12), "HTTP/1.1 101");
  for (auto until = std::chrono::steady_clock::now() + 15s; !writeFailed && std::chrono::steady_clock::now() < until;) {
    pinger.send(server::testing::WsClient::frameHead(0, 9));  // an empty ping
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(writeFailed) << "a websocket write to a client that never reads did not end";
}

// A message over the websocket's read limit closes the session with 1009
// before it is held; a handler that ignores input takes control frames only.
TEST_F(LimitsTest, WebsocketMessagesOverTheLimitCloseWith1009) {
  router.websocket("/echo", [](server::Request&, server::WebSocket& ws) {
    while (auto m = ws.read()) ws.write(m->data);
  });
  router.websocket("/ignore", [](server::Request&, server::WebSocket& ws) {
    ws.setReadLimit(0);
    while (ws.read()) {
    }
  });
  start();
  using server::testing::WsClient;
  const std::string half(40 * 1024, 'h');
  struct Case {
    const char* name;
    const char* route;
    std::function<void(WsClient&)> send;
    int opcode;  // of the answer
  };
  const Case cases[] = {
      {"a message within the limit", "/echo", [&](WsClient& c) { c.send(half); }, 1},
      {"an unfinished message over the limit", "/echo",
       [&](WsClient& c) {
         c.send(half, 1, false);
         c.send(half, 0, false);
       },
       8},
      {"a frame announcing 15 MiB", "/echo", [](WsClient& c) { c.sendRaw(WsClient::frameHead(15u << 20, 2) + "abc"); }, 8},
      {"a message to a handler that ignores input", "/ignore", [](WsClient& c) { c.send(std::string(200, 'i')); }, 8},
  };
  for (const auto& c : cases) {
    WsClient client(sock, 15);
    ASSERT_TRUE(client.handshake(c.route).starts_with("HTTP/1.1 101")) << c.name;
    c.send(client);
    auto [op, payload] = client.receive();
    EXPECT_EQ(op, c.opcode) << c.name;
    if (op == 8) {
      EXPECT_EQ(payload.substr(0, 2), "\x03\xf1") << c.name;  // 1009
    } else {
      EXPECT_TRUE(!payload.empty() && payload.find_first_not_of('h') == std::string::npos) << c.name;
    }
  }
  // Pings are still answered where input is ignored, also after a message of
  // one byte: that one is within the smallest limit there is (a byte), read
  // and dropped.
  WsClient client(sock, 15);
  ASSERT_TRUE(client.handshake("/ignore").starts_with("HTTP/1.1 101"));
  client.send("x");
  client.send("are you there", 9);
  EXPECT_EQ(client.receive(), (std::pair<int, std::string>{10, "are you there"}));
}

// A stop does not wait for clients that send slowly or do not read: they
// are cut at once; a running handler still finishes.
TEST_F(LimitsTest, AStopCutsSlowClientsAndFinishesRunningHandlers) {
  router.put("/echo", [](server::Request& req, server::Response& res) { res.text(200, req.body); });
  router.get("/big", [](server::Request&, server::Response& res) { res.text(200, std::string(8 * 1024 * 1024, 'q')); });
  router.sse("/events", [](server::Request&, server::SseStream& s) {
    while (s.send(std::string(64 * 1024, 'e'))) {
    }
  });
  router.websocket("/ws", [](server::Request&, server::WebSocket& ws) {
    while (ws.write(std::string(64 * 1024, 'w'))) {
    }
  });
  std::atomic<bool> inside{false};
  router.get("/slow", [&](server::Request&, server::Response& res) {
    inside = true;
    std::this_thread::sleep_for(1s);
    res.text(200, "done");
  });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a trickling body", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nxx"},
      {"half a request", "PUT /echo HTTP/1.1\r\nHost: x\r\n"},
      {"pipelined answers never read", "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an event stream never read", "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a websocket never read",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    start();
    Raw hostile(sock);
    ASSERT_TRUE(hostile.send(c.request));
    inside = false;
    std::optional<httpc::Response> slow;
    std::thread running([&] { slow = call("GET", "/slow"); });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);  // the hostile client holds its connection, /slow runs
    auto begin = std::chrono::steady_clock::now();
    srv->shutdown(10s);
    // It waited for the whole deadline before. Generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s) << c.name;
    running.join();
    ASSERT_TRUE(slow) << c.name;
    EXPECT_EQ(slow->body, "done") << c.name;
  }
}

}  // namespace
