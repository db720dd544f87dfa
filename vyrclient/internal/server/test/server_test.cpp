/*
 * Exercises an HTTP server through real connections, mostly over a unix socket, and drives its
 * router, multipart parser and loopback address parser directly where no connection is needed. A
 * test registers handlers on the fixture's router, starts the server on it, then sends requests
 * and compares status, headers and body. Handlers run on server threads while the test thread
 * blocks in the client, so state that both sides touch at the same time is atomic or guarded by a
 * mutex. Streaming and shutdown tests rely on flags set as a handler's last step to prove that it
 * really returned.
 */
#include "vyrclient/internal/server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <fstream>
#include <thread>

#include "vyrclient/internal/server/test/ws_client.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/testing.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using server::testing::WsClient;

namespace {

// A router served on a unix socket under a private test root.
class ServerTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  // The initializer calls root.at(), so root must stay declared above this member.
  std::string sock = root.at("/run/zne/vyrclient/connMgmt.sock");
  server::Router router;
  std::unique_ptr<server::Server> srv;
  std::vector<std::string> panics;
  // Guards panics: the log callback appends from a server thread while the test thread reads.
  std::mutex panicMu;

  // Installs the log hook before a test can start the server, so a fault in the very first request
  // is already captured.
  void SetUp() override {
    router.setPanicLog([this](std::string_view text) {
      std::lock_guard lock(panicMu);
      panics.emplace_back(text);
    });
  }
  // Stops the server while panics and panicMu, which the log hook uses, still exist. Locals of the
  // test body are already destroyed by now, so a handler that captured them by reference must have
  // finished before the body ends. Some tests shut down themselves, which makes this a second call
  // on the same server.
  void TearDown() override {
    if (srv) srv->shutdown(1s);
  }

  // Fills in the fixture's socket path when none is given, so a test that asks for a TCP address
  // listens on both. ASSERT_TRUE leaves just this helper, not the calling test, and needs the void
  // return type.
  void start(server::ServerOptions o = {}) {
    if (o.unixSocket.empty()) o.unixSocket = sock;
    srv = std::make_unique<server::Server>(router);
    auto ok = srv->start(o);
    ASSERT_TRUE(ok) << ok.error();
  }

  // Sends one request over the fixture's socket and blocks for the answer; the host name in the
  // URL merely completes it. HTTP error statuses come back as ordinary responses. A transport
  // failure is recorded with EXPECT, because ASSERT cannot be used in a function returning a
  // value, and yields a default Response, so the caller's own checks still run.
  httpc::Response call(std::string_view method, std::string_view target, std::string_view body = {},
                       httpc::HeaderList headers = {}, httpc::Options o = {}) {
    o.unixSocket = sock;
    if (o.timeout.count() == 0) o.timeout = 10s;
    auto r = httpc::request(method, "http://unix" + std::string(target), headers, body, o);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : httpc::Response{};
  }
};

TEST_F(ServerTest, RoutesGroupsParamsQueryAndNotFound) {
  auto api = router.group("/api/v1/remotectl");
  api.get("/connections/:id", [](server::Request& req, server::Response& res) {
    res.data(200, {{"id", req.param("id")}, {"state", req.query("state")}, {"tags", req.queryAll("tag")},
                   {"hasEmpty", req.queryValue("empty").has_value()}, {"path", req.path()}});
  });
  auto plugins = api.group("/plugins");
  std::vector<std::string> order;
  // The middleware wraps the route handler: nothing behind it runs unless it calls next. The
  // header is set after next returns and still reaches the client, so the response must not be
  // sent before the whole chain has unwound.
  plugins.use([&](server::Request& req, server::Response& res, const server::Handler& next) {
    order.push_back("mw");
    next(req, res);
    res.headers.set("X-Group", "plugins");
  });
  // A "*rest" parameter keeps its leading slash: "/store/files/a/b.txt" below the group gives name
  // "store" and rest "/a/b.txt".
  plugins.put("/:name/files/*rest", [&](server::Request& req, server::Response& res) {
    order.push_back("handler");
    res.data(200, {{"name", req.param("name")}, {"rest", req.param("rest")}, {"conn", req.header("CONNECTIONID")}});
  });
  api.get("/connections/static", [](server::Request&, server::Response& res) { res.data(200, "static"); });
  api.any("/anything", [](server::Request& req, server::Response& res) { res.data(200, req.method); });
  start();

  // Covers decoding: "%20" in the path becomes a space, "+" in the query becomes a space, the
  // repeated tag keeps both values in order, and "empty" without "=" still counts as present.
  auto r = call("GET", "/api/v1/remotectl/connections/c%201?state=1&tag=a&tag=b+c&empty");
  EXPECT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["data"]["id"], "c 1");
  EXPECT_EQ(j["data"]["state"], "1");
  EXPECT_EQ(j["data"]["tags"], json::array({"a", "b c"}));
  EXPECT_EQ(j["data"]["hasEmpty"], true);
  EXPECT_EQ(j["data"]["path"], "/api/v1/remotectl/connections/c 1");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

  // A static segment wins over a parameter.
  EXPECT_EQ(json::parse(call("GET", "/api/v1/remotectl/connections/static").body)["data"], "static");

  // The header is sent as "connectionid" and read by the handler as "CONNECTIONID", so the lookup
  // must ignore case.
  r = call("PUT", "/api/v1/remotectl/plugins/store/files/a/b.txt", "", {{"connectionid", "c9"}});
  EXPECT_EQ(r.status, 200);
  j = json::parse(r.body);
  EXPECT_EQ(j["data"]["name"], "store");
  EXPECT_EQ(j["data"]["rest"], "/a/b.txt");
  EXPECT_EQ(j["data"]["conn"], "c9");
  EXPECT_EQ(r.header("X-Group"), "plugins");
  // The two GET requests above went to routes outside the plugins group and left no "mw" entry, so
  // the middleware is bound to its group.
  EXPECT_EQ(order, (std::vector<std::string>{"mw", "handler"}));

  EXPECT_EQ(json::parse(call("DELETE", "/api/v1/remotectl/anything").body)["data"], "DELETE");

  r = call("GET", "/api/v1/remotectl/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // The path matches "/connections/:id", but for GET alone; a known path with the wrong method
  // gives 405 and an Allow header instead of 404.
  r = call("POST", "/api/v1/remotectl/connections/x");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET");
}

// Which route answers when several could: at each position a literal beats
// a parameter, which beats a "*rest"; a route ending at the path beats a
// "*rest" taking nothing; a dead end under a literal falls back to the
// parameter; at the same pattern an exact method beats "any"; among
// patterns of equal rank the earlier registration wins.
TEST(Router, PrecedenceOfRoutes) {
  server::Router router;
  // Each handler answers with its route's name, a space and the parameters as "key=value;", so one
  // string shows both which route won and what it captured. The name is captured by value because
  // the handler outlives this call.
  auto route = [&](std::string_view method, std::string_view path, std::string name) {
    router.handle(method, path, [name](server::Request& req, server::Response& res) {
      std::string params;
      for (const auto& [k, v] : req.params()) params += k + "=" + v + ";";
      res.text(200, name + " " + params);
    });
  };
  route("GET", "/a/:id", "param");
  route("GET", "/a/static", "static");
  route("*", "/a/static", "any-static");
  route("GET", "/a/*rest", "rest");
  route("GET", "/a/:id/x", "param-x");
  route("GET", "/b", "b");
  route("GET", "/b/*rest", "b-rest");
  route("GET", "/c/lit/y", "lit-y");
  route("GET", "/c/:p/z", "p-z");
  // These two patterns differ in the parameter name, so both stay registered and the earlier one
  // answers. The two PUT routes below share method and pattern exactly, and there the later
  // handler replaces the earlier.
  route("GET", "/d/:first", "first");
  route("GET", "/d/:second", "second");
  route("PUT", "/e/:id", "old");
  route("PUT", "/e/:id", "new");
  route("DELETE", "/e/:id", "del");
  // Cases without an allow value expect no Allow text. The path is split at literal slashes before
  // it is decoded: "/a/o%2Fx/x" is three segments with id "o/x", and "st%61tic" still matches the
  // literal "static". Empty segments are dropped, so "//b/" reaches "/b". "/c/lit/z" first follows
  // "lit", finds just "y" there, and falls back to ":p". For POST "/a/other" two GET routes match,
  // yet Allow lists GET once.
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/a/static", 200, "static "},
      {"GET", "/a/st%61tic", 200, "static "},
      {"DELETE", "/a/static", 200, "any-static "},
      {"GET", "/a/other", 200, "param id=other;"},
      {"GET", "/a/o%2Fx/x?q=1", 200, "param-x id=o/x;"},
      {"GET", "/a/other/y", 200, "rest rest=/other/y;"},
      {"GET", "/a", 200, "rest rest=/;"},
      {"GET", "//b/", 200, "b "},
      {"GET", "/b/c/d", 200, "b-rest rest=/c/d;"},
      {"GET", "/c/lit/z", 200, "p-z p=lit;"},
      {"GET", "/c/lit/y", 200, "lit-y "},
      {"GET", "/d/v", 200, "first first=v;"},
      {"PUT", "/e/1", 200, "new id=1;"},
      {"POST", "/a/other", 405, "405 method not allowed", "GET"},
      {"POST", "/e/1", 405, "405 method not allowed", "DELETE, PUT"},
      {"GET", "/c/lit", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
  };
  // Dispatches straight into the router; no server or socket takes part, so a failure here
  // concerns matching alone.
  for (const auto& c : cases) {
    server::Request req(c.method, c.target);
    server::Response res;
    router.dispatch(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }
  // A body limit follows the route the request goes to.
  router.handle("POST", "/up/:name", [](server::Request&, server::Response&) {}, {.maxBodyBytes = 4096});
  // The query string is ignored when the route is looked up. PUT has no route on this path, so the
  // result is 0.
  EXPECT_EQ(router.bodyLimit("POST", "/up/f?x=1"), 4096u);
  EXPECT_EQ(router.bodyLimit("PUT", "/up/f"), 0u);
}

TEST_F(ServerTest, RecoveryTurnsFaultsIntoAnswersAndKeepsServing) {
  struct Msg {
    std::string topic;
    int status = 0;
  };
  // json() throws on an empty or malformed body, so the handler needs no check of its own; both
  // cases must surface as 400.
  router.post("/bind", [](server::Request& req, server::Response& res) {
    auto j = req.json();
    res.data(200, j.value("topic", ""));
  });
  router.get("/http-error", [](server::Request&, server::Response&) {
    throw server::HttpError::badRequest("empty connID or state input");
  });
  router.get("/text", [](server::Request&, server::Response&) { throw server::TextError("plain text"); });
  router.get("/string", [](server::Request&, server::Response&) { throw std::string("thrown string"); });
  // at() on an empty vector throws std::out_of_range, which stands for any unexpected exception
  // type.
  router.get("/index", [](server::Request&, server::Response&) {
    std::vector<int> v;
    (void)v.at(3);
  });
  start();

  struct Case {
    std::string method, target, body;
    int status;
    // Holds the expected body as parsed JSON, so key order and spacing in the answer do not
    // matter.
    json body_;
  };
  // How a throw maps to an answer: HttpError keeps its own status and repeats it as the code;
  // TextError and a thrown std::string give 417 with code 100; another exception gives 500 with a
  // fixed message, keeping its text from the client.
  const std::vector<Case> cases = {
      {"POST", "/bind", R"({"topic":"t"})", 200, {{"data", "t"}}},
      {"POST", "/bind", "", 400, {{"error", {{"code", 400}, {"message", "empty request body"}}}}},
      {"GET", "/http-error", "", 400, {{"error", {{"code", 400}, {"message", "empty connID or state input"}}}}},
      {"GET", "/text", "", 417, {{"error", {{"code", 100}, {"message", "plain text"}}}}},
      {"GET", "/string", "", 417, {{"error", {{"code", 100}, {"message", "thrown string"}}}}},
      {"GET", "/index", "", 500, {{"message", "internal error"}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body), c.body_) << c.target << " " << r.body;
  }
  auto bad = call("POST", "/bind", "{not json", {{"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(bad.status, 400);
  auto msg = json::parse(bad.body)["error"]["message"].get<std::string>();
  // Just the prefix is compared, since the rest of the message depends on the parser's wording.
  EXPECT_TRUE(msg.starts_with("invalid json: ")) << msg;

  // The fault was logged once, with the request but without its credentials;
  // the server still answers.
  auto r = call("GET", "/index", "", {{"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(call("POST", "/bind", R"({"topic":"again"})").status, 200);
  std::lock_guard lock(panicMu);
  // Two entries come from the two "/index" requests, one in the table and one above. The
  // HttpError, TextError and string cases are expected answers and must not be logged.
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_TRUE(panics[1].starts_with("panic recovered:\n\nGET /index HTTP/1.1\r\n")) << panics[1];
  // This is the text libstdc++ puts into the exception of vector::at, so the check is tied to that
  // standard library.
  EXPECT_NE(panics[1].find("vector::_M_range_check"), std::string::npos);
  EXPECT_EQ(panics[1].find("secret-token"), std::string::npos);
  EXPECT_TRUE(panics[1].ends_with("\n\n\x1b[0m"));
}

TEST_F(ServerTest, MultipartUpload) {
  router.post("/upload", [](server::Request& req, server::Response& res) {
    const auto& form = req.form();
    const auto* f = form.file("file");
    if (!f) throw server::HttpError(400, "no file");
    // The bytes are compared inside the handler because 0xff is not valid UTF-8 and could not
    // travel back in a JSON string.
    res.data(200, {{"name", form.field("name")},
                   {"filename", f->filename},
                   {"size", f->data.size()},
                   {"same", f->data == std::string("\0\r\n--x\xff", 7) + std::string(100000, 'z')}});
  });
  start();
  // The explicit length 7 is needed because the literal starts with a NUL, where a plain C string
  // would end. CR LF followed by "--" looks like the start of a boundary, so the parser must
  // compare the whole delimiter. With the 100000 filler bytes the file has 100007.
  std::string bytes = std::string("\0\r\n--x\xff", 7) + std::string(100000, 'z');
  httpc::Options o;
  o.form = {httpc::FormPart::field("name", "config"), httpc::FormPart::fileFromBytes("file", "cfg.tar.gz", bytes)};
  auto r = call("POST", "/upload", "", {}, o);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body)["data"];
  EXPECT_EQ(j["name"], "config");
  EXPECT_EQ(j["filename"], "cfg.tar.gz");
  EXPECT_EQ(j["size"], bytes.size());
  EXPECT_EQ(j["same"], true);

  // Not a form: 400 with the error body.
  r = call("POST", "/upload", "plain", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], 400);
}

TEST(Multipart, RejectsTruncatedForms) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  // Rejected because the content type names no boundary; the next form is rejected because its
  // closing delimiter is absent.
  EXPECT_FALSE(server::parseMultipart("multipart/form-data", "--a--"));
  EXPECT_FALSE(server::parseMultipart(ct, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"));
  // Text before the first delimiter is skipped, and a repeated field name is kept as two entries
  // in order of arrival rather than overwritten.
  auto ok = server::parseMultipart(
      ct, "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv1\r\n--XyZ\r\n"
          "Content-Disposition: form-data; name=\"a\"\r\n\r\nv2\r\n--XyZ--\r\n");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->fields.size(), 2u);
  EXPECT_EQ(ok->fields[1].second, "v2");
}

TEST_F(ServerTest, SseStaysOpenAndEndsOnShutdown) {
  std::atomic<bool> handlerEnded{false};
  router.sse("/info", [&](server::Request&, server::SseStream& s) {
    // Two ways out: the server asks for a stop, or send() reports failure. The wait paces the
    // events at roughly one per 20 ms.
    for (int i = 1; !s.stopToken().stop_requested(); ++i) {
      if (!s.send(server::SseEvent{.id = std::to_string(i), .event = "data", .data = "[{\"n\":" + std::to_string(i) + "}]"}))
        break;
      s.wait(20ms);
    }
    handlerEnded = true;
  });
  start();

  std::vector<std::string> lines;
  std::mutex mu;
  std::atomic<int> events{0};
  std::string contentType;
  httpc::Options o;
  o.unixSocket = sock;
  o.timeout = 20s;
  o.onHeaders = [&](int status, const httpc::HeaderList& h) {
    for (auto& [k, v] : h)
      if (strcasecmp(k.c_str(), "content-type") == 0) contentType = v;
    return status == 200;
  };
  // Runs on the client thread, hence the lock. An empty line closes a server-sent event, so the
  // counter advances once per complete event.
  o.onLine = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    if (line.empty()) ++events;
    return true;
  };
  // The outer optional tells whether the request returned at all, the inner expected whether it
  // succeeded.
  std::optional<std::expected<httpc::Response, httpc::Error>> result;
  // The request lasts as long as the stream, so it needs its own thread. Up to the join the checks
  // use EXPECT: an ASSERT that returned early would destroy a joinable std::thread and terminate
  // the program.
  std::thread client([&] { result = httpc::request("GET", "http://unix/info", {}, {}, o); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (events < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(handlerEnded.load());  // still streaming
  srv->shutdown(2s);
  // Checked without polling: shutdown() must not return before the stream handler has.
  EXPECT_TRUE(handlerEnded.load());
  client.join();
  // A stream ended by shutdown has to look like a normal end of response to the client, not like a
  // transport error.
  ASSERT_TRUE(result && *result) << (result ? result->error().text : "no result");
  EXPECT_EQ(contentType, "text/event-stream");
  std::lock_guard lock(mu);
  // An event takes four lines (id, event, data, blank), so eight lines are two whole events and
  // make the indexes below valid.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "id:1");
  EXPECT_EQ(lines[1], "event:data");
  EXPECT_EQ(lines[2], "data:[{\"n\":1}]");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "id:2");
}

TEST_F(ServerTest, SseHandlerSeesClientGoing) {
  std::atomic<bool> ended{false};
  router.sse("/info", [&](server::Request&, server::SseStream& s) {
    // Ends as soon as either call returns false, which is how the handler learns that the client
    // has gone.
    while (s.send("tick") && s.wait(10ms)) {
    }
    ended = true;
  });
  start();
  httpc::Options o;
  o.unixSocket = sock;
  int seen = 0;
  // Returning false aborts the request. Lines that are not data leave the counter alone; the first
  // data line makes it 1 and goes on, the second makes it 2 and stops.
  o.onLine = [&](std::string_view line) { return !(line.starts_with("data:") && ++seen == 2); };
  auto r = httpc::request("GET", "http://unix/info", {}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, httpc::Error::Kind::Aborted);
  // The client returns right after hanging up, while the handler notices at a later send or wait,
  // so the flag is polled with a time limit.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended.load());
}

TEST_F(ServerTest, WebsocketEchoAndShutdown) {
  std::atomic<bool> ended{false};
  router.websocket("/ws/:room", [&](server::Request& req, server::WebSocket& ws) {
    ws.write("hello " + req.param("room"));
    // read() yields nothing once the session is over, which ends the loop and lets the flag be
    // set.
    while (auto m = ws.read()) {
      if (m->binary) {
        ws.writeBinary(m->data);
      } else {
        ws.write("echo:" + m->data);
      }
    }
    ended = true;
  });
  start();

  // A plain GET on a websocket route is refused.
  EXPECT_EQ(call("GET", "/ws/a").status, 400);

  WsClient c(sock);
  auto head = c.handshake("/ws/lobby");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // The first number is the websocket opcode: 1 is text, 2 binary, 8 close.
  EXPECT_EQ(c.receive(), (std::pair<int, std::string>{1, "hello lobby"}));
  c.send("ping me");
  EXPECT_EQ(c.receive(), (std::pair<int, std::string>{1, "echo:ping me"}));
  // 1000 bytes exceed the 125 that fit the short length field of a frame, so the extended length
  // form is covered in both directions.
  std::string big(1000, 'b');
  c.send(big, 2);
  EXPECT_EQ(c.receive(), (std::pair<int, std::string>{2, big}));
  EXPECT_FALSE(ended.load());
  // Shutdown ends the session: the client receives a close frame.
  srv->shutdown(2s);
  EXPECT_TRUE(ended.load());
  auto [op, payload] = c.receive();
  EXPECT_TRUE(op == 8 || op == -1) << op;
}

TEST_F(ServerTest, ShutdownDoesNotWaitForAWebsocketPeerThatNeverAnswersTheClose) {
  // A stream handler that closes as soon as the server stops (before the
  // server's own close frame), then returns.
  router.websocket("/monitor", [](server::Request&, server::WebSocket& ws) {
    ws.write("state");
    // The callback runs on the thread that requests the stop, or at once if that has already
    // happened. Its destructor waits for a callback in progress, so close() cannot touch ws after
    // this handler has returned.
    std::stop_callback onStop(ws.stopToken(), [&] { ws.close(); });
    // Polls instead of reading, so no incoming frame is consumed here; the 30 s limit keeps a
    // broken shutdown from hanging the test forever.
    for (auto until = std::chrono::steady_clock::now() + 30s; ws.isOpen() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  });
  start();
  // The client reads the first frame and then nothing: it never answers
  // the server's close frame.
  WsClient c(sock);
  ASSERT_TRUE(c.handshake("/monitor").starts_with("HTTP/1.1 101"));
  EXPECT_EQ(c.receive(), (std::pair<int, std::string>{1, "state"}));
  auto t0 = std::chrono::steady_clock::now();
  srv->shutdown(10s);
  // It waited for the whole deadline before.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// One ordinary route answers once, as a server-sent-event stream or as a
// websocket, by what the request asks.
TEST_F(ServerTest, OrdinaryRouteAnswersPlainSseOrWebsocket) {
  router.get("/read", [](server::Request& req, server::Response& res) {
    if (server::wantsWebSocket(req)) {
      // Thrown before the upgrade is accepted, while an ordinary HTTP error response is still
      // possible.
      if (req.query("refuse") == "1") throw server::HttpError(400, "not here");
      auto ws = server::acceptWebSocket(req);
      if (!ws) throw server::HttpError(400, "websocket handshake failed");
      ws->write("one");
      while (auto m = ws->read()) ws->write("echo:" + m->data);
      return;
    }
    if (req.query("stream") == "1") {
      // The stream takes over the response, so the handler leaves res alone afterwards; returning
      // ends the stream after one event.
      server::SseStream s(req, res);
      s.send("message", "x");
      return;
    }
    res.data(200, "once");
  });
  start();
  auto r = call("GET", "/read");
  EXPECT_EQ(json::parse(r.body)["data"], "once");
  r = call("GET", "/read?stream=1");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body, "event:message\ndata:x\n\n");

  {
    WsClient c(sock);
    auto head = c.handshake("/read");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_EQ(c.receive(), (std::pair<int, std::string>{1, "one"}));
    c.send("a");
    EXPECT_EQ(c.receive(), (std::pair<int, std::string>{1, "echo:a"}));
    c.send("", 8);  // close: the handler's read ends, the server answers the close
    EXPECT_EQ(c.receive().first, 8);
  }
  // A handler that refuses before accepting answers like any other.
  WsClient c(sock);
  auto head = c.handshake("/read?refuse=1");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400")) << head;
  // Outside a server there is nothing to upgrade.
  server::Request plain("GET", "/read");
  plain.headers.add("Connection", "Upgrade");
  plain.headers.add("Upgrade", "websocket");
  // The two headers alone decide whether an upgrade is wanted. Accepting it also needs a live
  // connection, which a hand-built request lacks, hence the null result.
  EXPECT_TRUE(server::wantsWebSocket(plain));
  EXPECT_EQ(server::acceptWebSocket(plain), nullptr);
}

TEST_F(ServerTest, RewrittenRequestIsDispatchedAgain) {
  router.get("/api/v1/target/:id", [](server::Request& req, server::Response& res) {
    res.data(200, req.param("id") + "/" + req.query("q"));
  });
  router.any("/old/*rest", [this](server::Request& req, server::Response& res) {
    // For "/old/x7?q=1" rest is "/x7" with its slash, so the new target is
    // "/api/v1/target/x7?q=1". The old parameter and query are read while building the argument,
    // before setTarget() replaces them.
    req.setTarget("/api/v1/target" + req.param("rest") + "?" + req.rawQuery());
    // The second dispatch matches from scratch with the method unchanged, so a PUT accepted by the
    // catch-all route can still end in 405.
    router.dispatch(req, res);
  });
  start();
  auto r = call("PUT", "/old/x7?q=1");
  EXPECT_EQ(r.status, 405);  // the target only serves GET
  r = call("GET", "/old/x7?q=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["data"], "x7/1");
}

TEST_F(ServerTest, SocketFileIsReplacedAndGetsItsMode) {
  router.get("/ok", [](server::Request&, server::Response& res) { res.empty(200); });
  // bind() creates no directories, so the socket's parent must exist first.
  root.mkdirs("/run/zne/vyrclient/connMgmt.sock");
  {  // a stale socket file left by an earlier run
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    // Closing a bound unix socket does not unlink its path, so the file stays behind and start()
    // has to replace it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  server::ServerOptions o;
  o.socketMode = 0600;
  start(o);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The mask drops the file type bits and leaves permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(call("GET", "/ok").status, 200);
  srv->shutdown();
  // Shutdown removes the socket file, which frees the path for the regular file created next.
  EXPECT_FALSE(std::filesystem::exists(sock));

  // A regular file in the socket's place is not removed.
  { std::ofstream(sock) << "data"; }
  server::Server other(router);
  auto r = other.start({.unixSocket = sock});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a socket"), std::string::npos);
}

TEST_F(ServerTest, TcpOnLoopbackOnly) {
  router.get("/ok", [](server::Request& req, server::Response& res) { res.text(200, req.remoteAddress); });
  int port = seam::testing::freePort();
  server::ServerOptions o;
  o.tcpAddress = "127.0.0.1:" + std::to_string(port);
  start(o);
  EXPECT_EQ(srv->tcpPort(), port);
  // Uses httpc directly because call() forces the unix socket.
  auto r = httpc::get("http://127.0.0.1:" + std::to_string(port) + "/ok");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // The client's port is chosen by the system, so just the address part is compared.
  EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
  EXPECT_EQ(call("GET", "/ok").status, 200);  // and on the unix socket

  // Covers wildcard addresses, a LAN address, an absent host, a foreign host name and a port that
  // is not a number. The error must quote the rejected address.
  for (std::string bad : {"0.0.0.0:8080", "192.168.1.10:8080", ":8080", "[::]:8080", "example.com:80", "127.0.0.1:x"}) {
    server::Server other(router);
    auto res = other.start({.tcpAddress = bad});
    ASSERT_FALSE(res) << bad;
    EXPECT_NE(res.error().find(bad), std::string::npos) << res.error();
  }
  EXPECT_TRUE(server::parseLoopbackAddress("[::1]:80"));
  EXPECT_TRUE(server::parseLoopbackAddress("localhost:80"));
  EXPECT_TRUE(server::parseLoopbackAddress("127.1.2.3:0"));
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequestThenCutsTheRest) {
  std::atomic<bool> inside{false};
  router.get("/slow", [&](server::Request&, server::Response& res) {
    inside = true;
    std::this_thread::sleep_for(150ms);
    res.text(200, "done");
  });
  start();
  std::optional<httpc::Response> got;
  // The request blocks until the handler answers, so it runs aside while this thread waits for
  // inside; shutdown then surely begins with the request in progress.
  std::thread t([&] { got = call("GET", "/slow"); });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto begin = std::chrono::steady_clock::now();
  srv->shutdown(5s);
  // The handler needs about 150 ms; staying under 3 s of the 5 s allowed shows that shutdown
  // returns once the request is done.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // The join comes before got is read, as the other thread writes it without a lock.
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
  EXPECT_FALSE(srv->running());
}

}  // namespace
