// The running daemon under hostile local clients: a cloud connection that
// registers and then never reads its stream, and hundreds of silent HTTP
// connections, must not delay the API (GET "/services").
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <future>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/server/test/ws_client.hpp"
#include "vyrclient/cmd/vyrclientd/test/proc.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "vyrclient/pkg/remote/test/doubles.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

using namespace vyrtest;
using Clock = std::chrono::steady_clock;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

Reply call(const std::string& method, const std::string& path, const std::string& body = {},
           httpc::HeaderList headers = {{"Content-Type", "application/json"}}) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = std::chrono::seconds(60);
  auto r = httpc::request(method, "http://unix" + path, headers, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

std::string services() { return util::GetCloudSetting().RemoteAPIPrefix + "/services"; }

// How long one GET of "/services" takes (status 200 asserted).
Clock::duration timedServices() {
  auto t0 = Clock::now();
  auto r = call("GET", services());
  EXPECT_EQ(r.status, 200) << r.body;
  return Clock::now() - t0;
}

// The daemon (real time: its 10 s send timeout stays 10 s) with the
// platform stand-in, one per test.
class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "vyrclient", 1);
    setenv("SECRET_ACCESS_KEY", "t", 1);
    platform.setToken("vyrclient", "t");
    daemon = std::make_unique<Proc>(root, std::vector<std::string>{"daemon"});
    ASSERT_TRUE(daemon->waitForOutput("all started", 60s)) << daemon->out() << daemon->err();
    ASSERT_EQ(call("GET", services()).status, 200);
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
  }

  seam::testing::TempRoot root{1.0};
  sim::testing::Platform platform;
  std::unique_ptr<Proc> daemon;
};

TEST_F(DaemonLimits, AConnectionThatNeverReadsItsStreamDelaysNoOtherRequest) {
  // A cloud connection that registers on its Message stream and then never
  // reads what the hub writes to it. Its receive window is not grown by
  // bandwidth probes, so it stays at the HTTP/2 default (64 KiB): a message
  // of 900 KiB can never be written to it, however fast or loaded the
  // machine is, and every send below sticks until the hub's send timeout.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel = grpc::CreateCustomChannel("unix:" + util::GetCloudSetting().RemoteCtrlUnixSock,
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = ipc::ExportEngine::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("type", "connection");
  ctx.AddMetadata("connectionid", "stuck-1");
  auto stream = stub->Message(&ctx);
  ASSERT_TRUE(stream);
  const std::string send = util::GetCloudSetting().RemoteAPIPrefix + "/connections/stuck-1/message";
  // A small message fits the window: it shows the connection registered.
  const std::string small = nlohmann::json{{"data", "registered?"}}.dump();
  ASSERT_TRUE(remote::testing::Eventually([&] { return call("PUT", send, small).status == 200; }, 30s)) << daemon->err();

  // Senders to it: the first write sticks, the others wait behind it.
  const std::string message = nlohmann::json{{"data", std::string(900 * 1024, 'x')}}.dump();
  constexpr int kSenders = 24;
  std::atomic<int> finished{0};
  std::atomic<Clock::rep> firstEnd{0};
  const auto t0 = Clock::now();
  std::vector<std::future<Reply>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::async(std::launch::async, [&] {
      auto r = call("PUT", send, message);
      auto took = (Clock::now() - t0).count();
      if (finished++ == 0) firstEnd = took;
      return r;
    }));
  // As long as sends hang on the connection, the API answers at once.
  while (finished.load() < kSenders && Clock::now() - t0 < 60s) {
    EXPECT_LT(timedServices(), 3s) << "GET /services waited behind the stuck connection";
    std::this_thread::sleep_for(50ms);
  }
  // No send got through before the send timeout (10 s): the stream was
  // stuck all that time, and the looks above ran alongside it.
  EXPECT_GE(Clock::duration(firstEnd.load()), 9s) << "a send ended early: the stream was not stuck";

  // The stuck sends end with a clear error within the send timeout and a
  // margin; the connection is dropped and the daemon goes on.
  for (auto& f : senders) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.find("send timeout") != std::string::npos || r.body.find("not found") != std::string::npos ||
                r.body.find("stream closed") != std::string::npos)
        << r.body.substr(0, 200);
  }
  ASSERT_TRUE(remote::testing::Eventually([&] { return call("PUT", send, message).status == 400; }, 30s));
  EXPECT_NE(call("PUT", send, message).body.find("not found"), std::string::npos);
  EXPECT_LT(timedServices(), 3s);
  ctx.TryCancel();
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonLimits, ThreeHundredSilentConnectionsLeaveTheAPIServing) {
  const std::string sock = util::GetCloudSetting().UnixSock;
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    // Every third one sends half a request and stops.
    if (i % 3 == 0) {
      ASSERT_GT(::write(fd, "GET /api/v1/x HTTP/1.1\r\nHost: u", 31), 0);
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);  // the daemon has accepted them
  // Best of three, so a loaded machine's scheduling does not count.
  auto best = timedServices();
  for (int i = 0; i < 2; ++i) best = std::min(best, timedServices());
  EXPECT_LT(best, 1s) << "with 300 silent connections open";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonLimits, DeeplyNestedBodiesOnEveryRouteGetAnErrorAndTheDaemonServes) {
  const auto& cs = util::GetCloudSetting();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The document itself, and as each member the routes read.
  std::vector<std::string> bodies{deep};
  for (const char* key : {"connection", "connectionStatus", "status", "enable", "data", "requestBody", "profile",
                          "tarUrl", "downloadUrl", "cert", "connectionID", "properties", "groups", "format"})
    bodies.push_back("{\"" + std::string(key) + "\":" + deep + "}");
  struct Route {
    const char* method;
    std::string path;
  };
  const std::vector<Route> routes{
      {"POST", cs.APIPrefix + "/vyr"},
      {"PATCH", cs.APIPrefix + "/vyr"},
      {"PUT", cs.APIPrefix + "/vyr/control"},
      {"PUT", cs.APIPrefix + "/vyr/update"},
      {"PUT", cs.APIPrefix + "/vyr/dashboard"},
      {"PUT", cs.APIPrefix + "/vyr/messages"},
      {"POST", cs.APIPrefix + "/vyr/messages"},
      {"PUT", cs.APIPrefix + "/vyr/messages/1"},
      {"PUT", cs.APIPrefix + "/vyr/store-and-forward"},
      {"PUT", cs.APIPrefix + "/openvpn"},
      {"PUT", cs.APIPrefix + "/openvpn/status"},
      {"PATCH", cs.APIPrefix + "/openvpn/vyr"},
      {"PUT", cs.RemoteAPIPrefix + "/commands/vyr-export"},
      {"PUT", cs.RemoteAPIPrefix + "/commands/vyr-import"},
      {"PUT", cs.PluginAPIPrefix + "/messages"},
      {"PUT", cs.PluginAPIPrefix + "/devicedb"},
      {"PUT", cs.PluginAPIPrefix + "/devicedb/properties"},
      {"PUT", cs.PluginAPIPrefix + "/stores"},
      {"PUT", cs.RemoteAPIPrefix + "/connections/vyr-1/message"},
  };
  for (const auto& r : routes)
    for (const auto& body : bodies) {
      auto got = call(r.method, r.path, body, {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
      ASSERT_TRUE(daemon->running()) << r.method << " " << r.path << " " << body.substr(0, 24) << "\n"
                                     << daemon->err().substr(0, 4000);
      EXPECT_NE(got.status, 0) << r.method << " " << r.path << " " << body.substr(0, 24);
      EXPECT_LT(got.status, 500) << r.method << " " << r.path << " " << body.substr(0, 24) << ": " << got.body;
    }
  // The same as the payloads of the direct commands of a cloud connection.
  remote::testing::ConnectionDouble conn("vyr-1");
  ASSERT_TRUE(conn.Connect());
  for (const char* command : {"message-policy-put", "twin-clear", "zentrel-api-v1", "vyr-export", "vyr-import"})
    for (const auto& body : bodies) {
      auto r = conn.client().DirectCmd(command, body);
      ASSERT_TRUE(daemon->running()) << command << " " << body.substr(0, 24) << "\n" << daemon->err().substr(0, 4000);
      ASSERT_TRUE(r) << command;
      EXPECT_GE(r->statecode(), 400) << command << " " << body.substr(0, 24) << ": " << r->payload();
    }
  // Work started by these requests ends without taking the daemon down.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(daemon->running()) << daemon->err().substr(0, 4000);
  EXPECT_EQ(call("GET", services()).status, 200);
}

TEST_F(DaemonLimits, SigtermWithAMonitorWebsocketOpenEndsTheDaemonPromptly) {
  // A client of the state stream that reads its first frame and then
  // nothing more, not even the server's close.
  server::testing::WsClient ws(util::GetCloudSetting().UnixSock, 20);
  auto head = ws.handshake(util::GetCloudSetting().APIPrefix + "/vyr/monitor");
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  EXPECT_EQ(ws.receive().first, 1);
  auto t0 = Clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
  // It took 10 s (the whole stop deadline) before.
  EXPECT_LT(Clock::now() - t0, 5s);
  daemon.reset();
}

TEST_F(DaemonLimits, LongConnectionIDsOnEveryRouteGetAnErrorAndTheDaemonServes) {
  const auto& cs = util::GetCloudSetting();
  // Ids that reach the handlers (the server takes 32 KiB of header fields)
  // and one the server itself refuses (431).
  const std::string id = "a" + std::string(30998, '-') + "b", word(31000, 'a'), digits(31000, '1'), huge(40000, 'a');
  auto refused = [](int status) { return status == 400 || status == 431; };
  struct Route {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::string groups = R"([{"name":"g","enable":false}])";
  const std::vector<Route> headerRoutes{
      {"GET", cs.PluginAPIPrefix + "/messages", ""},
      {"PUT", cs.PluginAPIPrefix + "/messages", groups},
      {"POST", cs.PluginAPIPrefix + "/messages", R"({"name":"g","enable":false})"},
      {"GET", cs.PluginAPIPrefix + "/messages/1", ""},
      {"PUT", cs.PluginAPIPrefix + "/messages/1", R"({"name":"g","enable":false})"},
      {"DELETE", cs.PluginAPIPrefix + "/messages/1", ""},
      {"GET", cs.PluginAPIPrefix + "/stores", ""},
      {"PUT", cs.PluginAPIPrefix + "/stores", "{}"},
      {"GET", cs.PluginAPIPrefix + "/devicedb", ""},
      {"PUT", cs.PluginAPIPrefix + "/devicedb", "{}"},
      // The service's view of its own connection: the client's header is
      // replaced, never used.
      {"GET", cs.APIPrefix + "/vyr/messages", ""},
      {"GET", cs.APIPrefix + "/vyr/messages/1", ""},
      {"GET", cs.APIPrefix + "/vyr/store-and-forward", ""},
  };
  for (const std::string* bad : {&id, &word, &digits, &huge})
    for (const auto& r : headerRoutes) {
      auto got = call(r.method, r.path, r.body, {{"Content-Type", "application/json"}, {"connectionid", *bad}});
      ASSERT_TRUE(daemon->running()) << r.method << " " << r.path << "\n" << daemon->err().substr(0, 4000);
      EXPECT_NE(got.status, 0) << r.method << " " << r.path;
      EXPECT_LT(got.status, 500) << r.method << " " << r.path << ": " << got.body.substr(0, 300);
      if (r.path.find("/vyr/") == std::string::npos) {
        EXPECT_TRUE(refused(got.status)) << r.method << " " << r.path << ": " << got.status << " " << got.body.substr(0, 300);
      }
    }
  // In the path, and in a body.
  for (const std::string* bad : {&id, &word, &digits, &huge}) {
    for (const auto& [method, path] : std::vector<std::pair<const char*, std::string>>{
             {"PUT", cs.RemoteAPIPrefix + "/connections/" + *bad + "/message"},
             {"PUT", cs.RemoteAPIPrefix + "/connections/" + *bad + "/state?state=0"}}) {
      auto got = call(method, path, R"({"data":"x"})");
      ASSERT_TRUE(daemon->running()) << path.substr(0, 60) << "\n" << daemon->err().substr(0, 4000);
      EXPECT_TRUE(refused(got.status)) << path.substr(0, 60) << ": " << got.status << " " << got.body.substr(0, 300);
    }
    auto got = call("PUT", cs.PluginAPIPrefix + "/messages", std::string(R"([{"name":"g","connectionID":")") + *bad + "\"}]",
                    {{"Content-Type", "application/json"}, {"connectionid", "vyr-1"}});
    ASSERT_TRUE(daemon->running()) << daemon->err().substr(0, 4000);
    EXPECT_LT(got.status, 500) << got.body.substr(0, 300);
  }
  EXPECT_EQ(call("GET", services()).status, 200);
  EXPECT_TRUE(daemon->running());
}

}  // namespace
