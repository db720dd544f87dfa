// The ExportEngine client against a server on a socket in a private root,
// with a stand-in hub behind it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "vyrclient/pkg/ipc/test/capture.hpp"
#include "vyrclient/pkg/ipc/test/standin_hub.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::Captured;
using testing::StandinHub;

// A hub: stand-in handlers served on the socket, restartable.
struct Hub {
  std::string path;
  std::unique_ptr<StandinHub> impl;
  std::unique_ptr<Server> server;
  std::jthread serving;

  explicit Hub(std::string p) : path(std::move(p)) { start(); }
  ~Hub() { stop(); }
  void start() {
    impl = std::make_unique<StandinHub>();
    server = NewServer(path, impl.get());
    std::atomic<bool> up{false};
    serving = std::jthread([this] { ASSERT_TRUE(server->Connect()); });
    for (int i = 0; i < 2000 && ::access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    if (!server) return;
    impl->Stop();
    server->Disconnect();
    serving = {};
    server.reset();
    impl.reset();
  }
};

Metadata connectionMd(const std::string& id) { return {{"type", "connection"}, {"connectionid", id}}; }
Metadata pluginMd(const std::string& id) {
  return {{"type", "plugin"}, {"connectionid", id}, {"origin", "message-group:" + id + ":g1"}};
}

ClientOptions optionsFor(const std::string& path) { return testing::OptionsFor(path); }

// Pops from a queue, giving up after `limit`.
template <class T>
std::optional<T> popWithin(queue::Queue<T>& q, std::chrono::milliseconds limit = 10s) {
  std::stop_source giveUp;
  std::jthread timer([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, st, limit, [] { return false; });
    giveUp.request_stop();
  });
  return q.Pop(giveUp.get_token());
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

class ClientTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{0.05};
  std::string sock = root.at("/run/zne/vyrclient/remotectrl.sock");
  std::optional<MessageData> popMsg(Client& c) { return popWithin(c.RecvMsg()); }
};

TEST_F(ClientTest, MessagesFlowFromPluginToConnectionAndControlWordsRoundTrip) {
  Hub hub(sock);
  Client conn(optionsFor(sock), base::Logger()), plugin(optionsFor(sock), base::Logger());
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  ASSERT_NE(hub.impl->WaitFor("c1"), nullptr);
  ASSERT_TRUE(plugin.Connect(pluginMd("c1"), 3s));
  EXPECT_EQ(conn.Origin(), "c1");
  EXPECT_EQ(plugin.Origin(), "message-group:c1:g1");

  MessageProperty p;
  p.set_key("k");
  p.set_value("v");
  ASSERT_TRUE(plugin.SendMsg(42, 1700000000123, {p}, "t/1", "{\"a\":1}"));
  auto m = popMsg(conn);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->messageid(), 42);
  EXPECT_EQ(m->created(), 1700000000123);
  EXPECT_EQ(m->topic(), "t/1");
  EXPECT_EQ(m->data(), "{\"a\":1}");
  ASSERT_EQ(m->properties_size(), 1);
  EXPECT_EQ(m->properties(0).key(), "k");
  EXPECT_EQ(m->status(), MessageData_StateType_OK);

  // The store's handshake: the hub side sends a control word through the
  // entry, the connection answers on its stream.
  auto entry = hub.impl->pool.Get("c1");
  ASSERT_TRUE(entry->SendMessage(RegisterReceiverRequest()));
  auto req = popMsg(conn);
  ASSERT_TRUE(req);
  EXPECT_TRUE(IsRegisterReceiverRequest(&*req));
  ASSERT_TRUE(conn.SendMessageData(RegisterReceiverResponse()));
  MessageData answer;
  ASSERT_TRUE(entry->RecvMessage(&answer));
  EXPECT_TRUE(RegisterReceiverState(&answer));
  ASSERT_TRUE(entry->SendMessage(TerminateRequest()));
  auto term = popMsg(conn);
  ASSERT_TRUE(term);
  EXPECT_TRUE(IsTerminateRequest(&*term));

  // A second registration of a live id is refused; the first stays.
  Captured cap;
  Client dup(optionsFor(sock), cap.log);
  ASSERT_TRUE(dup.Connect(connectionMd("c1"), 3s));
  EXPECT_TRUE(eventually([&] { return cap.text().find("already exist") != std::string::npos; }));
  EXPECT_EQ(hub.impl->pool.Get("c1"), entry);
}

TEST_F(ClientTest, DesiredGoesToTheHubAndReportedComesBack) {
  Hub hub(sock);
  Client conn(optionsFor(sock), base::Logger()), plugin(optionsFor(sock), base::Logger());
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  auto entry = hub.impl->WaitFor("c1");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(conn.SendDesired("desired", "{\"x\":1}"));
  auto job = popWithin(hub.impl->desired);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->first, "c1");
  EXPECT_EQ(job->second.key(), "desired");
  EXPECT_EQ(job->second.data(), "{\"x\":1}");

  ASSERT_TRUE(eventually([&] { return entry->HasDesiredStream(); }));
  ReportedReply r;
  r.set_data("{\"reported\":true}");
  ASSERT_TRUE(entry->SendReported(r));
  auto got = popWithin(conn.RecvReported());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), "{\"reported\":true}");

  // With "desireddisable" present (even empty) no Desired stream is opened
  // and desired sends do nothing.
  Client quiet(optionsFor(sock), base::Logger());
  ASSERT_TRUE(quiet.Connect({{"type", "connection"}, {"connectionid", "c2"}, {"desireddisable", ""}}, 3s));
  auto e2 = hub.impl->WaitFor("c2");
  ASSERT_NE(e2, nullptr);
  EXPECT_TRUE(quiet.SendDesired("desired", "{}"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(e2->HasDesiredStream());
  EXPECT_EQ(hub.impl->desired.Count(), 0u);

  // A plug-in gets no Desired traffic: the hub ends those streams at once.
  ASSERT_TRUE(plugin.Connect(pluginMd("c1"), 3s));
  EXPECT_FALSE(popWithin(plugin.RecvReported(), 100ms));
}

TEST_F(ClientTest, MonitorHandlerFollowsStartAndStop) {
  Hub hub(sock);
  Client conn(optionsFor(sock), base::Logger());
  std::atomic<int> running{0}, started{0}, maxRunning{0};
  conn.SetMonitorHandler([&](base::Context hctx) {
    int now = ++running;
    ++started;
    int m = maxRunning.load();
    while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
    }
    MonitorResponse r;
    r.set_name("c1");
    r.set_type("connection");
    r.add_items()->set_name("connection state");
    while (!hctx.wait_for(5ms)) conn.SendMonitor(r);
    --running;
  });
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  auto entry = hub.impl->WaitFor("c1");
  ASSERT_TRUE(eventually([&] { return entry->HasMonitorStream(); }));
  MonitorRequest start, stop;
  start.set_command(MonitorRequest_RequestType_Start);
  stop.set_command(MonitorRequest_RequestType_Stop);

  ASSERT_TRUE(entry->SendMonitorRequest(stop));  // no handler running: nothing happens
  ASSERT_TRUE(entry->SendMonitorRequest(start));
  ASSERT_TRUE(entry->SendMonitorRequest(start));  // a second Start in a row starts nothing
  ASSERT_TRUE(eventually([&] { return entry->MonitorResult() != nullptr; }));
  EXPECT_EQ(entry->MonitorResult()->items(0).name(), "connection state");
  ASSERT_TRUE(entry->SendMonitorRequest(stop));
  ASSERT_TRUE(eventually([&] { return running == 0; }));
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(entry->SendMonitorRequest(start));
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  ASSERT_TRUE(entry->SendMonitorRequest(stop));
  ASSERT_TRUE(eventually([&] { return running == 0; }));
  EXPECT_EQ(maxRunning, 1);

  // A plug-in client's monitor task ends at once; Start reaches nobody.
  conn.Disconnect();
  EXPECT_EQ(running, 0);
}

TEST_F(ClientTest, StopWhileTheHandlerWaitsForTheSendLockDoesNotHoldUpDisconnect) {
  Hub hub(sock);
  std::atomic<bool> slowStarted{false};
  hub.impl->onCommand = [&](const std::string&, const std::string&) {
    slowStarted = true;
    std::this_thread::sleep_for(300ms);
    return std::pair<int64_t, std::string>{200, "done"};
  };
  Client conn(optionsFor(sock), base::Logger());
  std::atomic<int> sends{0};
  std::atomic<bool> returned{false};
  conn.SetMonitorHandler([&](base::Context hctx) {
    MonitorResponse r;
    r.set_name("c1");
    while (!hctx.wait_for(1ms)) {
      conn.SendMonitor(r);  // waits for the send lock while the command runs
      ++sends;
    }
    returned = true;
  });
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  auto entry = hub.impl->WaitFor("c1");
  ASSERT_TRUE(eventually([&] { return entry->HasMonitorStream(); }));
  MonitorRequest start, stop;
  start.set_command(MonitorRequest_RequestType_Start);
  stop.set_command(MonitorRequest_RequestType_Stop);
  ASSERT_TRUE(entry->SendMonitorRequest(start));
  ASSERT_TRUE(eventually([&] { return sends > 0; }));
  std::jthread cmd([&] { conn.DirectCmd("slow", ""); });  // holds the send lock
  ASSERT_TRUE(eventually([&] { return slowStarted.load(); }));
  ASSERT_TRUE(entry->SendMonitorRequest(stop));  // the monitor task now waits for the handler
  conn.Disconnect();  // must not wait on the monitor task waiting on the handler
  EXPECT_TRUE(returned);
  EXPECT_TRUE(conn.GetContext().done());
}

TEST_F(ClientTest, DirectCommandsAndDeregistration) {
  Hub hub(sock);
  hub.impl->onCommand = [](const std::string& name, const std::string& payload) {
    return std::pair<int64_t, std::string>{name == "reboot" ? 200 : 404, "ran " + name + " " + payload};
  };
  Client conn(optionsFor(sock), base::Logger()), plugin(optionsFor(sock), base::Logger());
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  ASSERT_NE(hub.impl->WaitFor("c1"), nullptr);
  ASSERT_TRUE(plugin.Connect(pluginMd("c1"), 3s));
  auto r = conn.DirectCmd("reboot", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statecode(), 200);
  EXPECT_EQ(r->payload(), "ran reboot {}");
  EXPECT_EQ(ResponseString(*r), R"({"state":200,"payload":null})");

  plugin.Disconnect();
  conn.Disconnect();
  auto cmds = hub.impl->Commands();
  ASSERT_EQ(cmds.size(), 2u) << "the plug-in sends nothing when it disconnects";
  EXPECT_EQ(cmds[1].first, "deregister-connection");
  EXPECT_EQ(cmds[1].second, "c1");
  EXPECT_EQ(hub.impl->pool.Get("c1"), nullptr);

  // After Disconnect: sends return at once and send nothing.
  auto before = hub.impl->forwarded.load();
  EXPECT_TRUE(plugin.SendMsg(1, 1, {}, "", "late"));
  EXPECT_TRUE(conn.SendDesired("k", "v"));
  EXPECT_FALSE(conn.DirectCmd("reboot", ""));
  EXPECT_EQ(hub.impl->forwarded.load(), before);
  EXPECT_TRUE(conn.GetContext().done());
}

TEST_F(ClientTest, DirectCmdGivesUpAtItsDeadline) {
  setenv("VYR_TIME_SCALE", "0.01", 1);  // 60 s become 600 ms
  Hub hub(sock);
  hub.impl->onCommand = [](const std::string&, const std::string&) {
    std::this_thread::sleep_for(seam::scaled(std::chrono::seconds(60)) + 500ms);
    return std::pair<int64_t, std::string>{200, "late"};
  };
  Captured cap;
  Client conn(optionsFor(sock), cap.log);
  ASSERT_TRUE(conn.Connect(pluginMd("c1"), 3s));
  auto r = conn.DirectCmd("slow", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("DeadlineExceeded"), std::string::npos) << r.error().message();
  EXPECT_NE(cap.text().find("directCmd ipc fail err:"), std::string::npos);
}

TEST_F(ClientTest, ReconnectsAfterTheHubRestartsDeliversThePendingSendAndFailsCallsMeanwhile) {
  Hub hub(sock);
  Captured cap;
  Client conn(optionsFor(sock), cap.log), plugin(optionsFor(sock), base::Logger());
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  ASSERT_NE(hub.impl->WaitFor("c1"), nullptr);
  ASSERT_TRUE(plugin.Connect(pluginMd("c1"), 3s));

  hub.stop();  // the hub goes away mid-stream
  ASSERT_TRUE(eventually([&] { return cap.text().find("message-routine:exit") != std::string::npos; }));

  MessageData pending;
  pending.set_messageid(7);
  pending.set_data("undelivered");
  // Queued at once; the writer's send fails, it reconnects every retry
  // interval and sends again.
  conn.SendMessageData(pending);
  ASSERT_TRUE(eventually([&] { return cap.text().find("message send ipc fail") != std::string::npos; }));
  std::this_thread::sleep_for(seam::scaled(std::chrono::seconds(3)) * 2);
  // Meanwhile the client's commands and monitor records fail at once instead
  // of waiting for the hub (run aside, so a wait shows as a failure, not a hang).
  std::atomic<bool> answered{false};
  base::Status cmd = {}, monitor = {};
  std::jthread caller([&] {
    auto r = conn.DirectCmd("while-away", "");
    cmd = r ? base::Status{} : base::Status(std::unexpected(r.error()));
    monitor = conn.SendMonitor(MonitorResponse());
    answered = true;
  });
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 2s)) << "a call waited for the hub";

  hub.start();
  auto entry = hub.impl->WaitFor("c1");
  ASSERT_NE(entry, nullptr);
  MessageData got;
  ASSERT_TRUE(entry->RecvMessage(&got));
  EXPECT_EQ(got.data(), "undelivered");
  EXPECT_EQ(got.messageid(), 7);
  caller = {};
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(monitor);
  ASSERT_TRUE(conn.DirectCmd("after", ""));
  EXPECT_EQ(hub.impl->Commands().back().first, "after");
  EXPECT_NE(cap.text().find("connect to rule server success"), std::string::npos);

  // The plug-in's next message reconnects it too and reaches the connection.
  std::jthread again([&] { plugin.SendMsg(8, 8, {}, "", "after restart"); });
  std::optional<MessageData> m;
  do {
    m = popMsg(conn);
  } while (m && m->data() != "after restart");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->messageid(), 8);
}

TEST_F(ClientTest, ConnectWaitsForTheHubAndDisconnectEndsTheWait) {
  Captured cap;
  Client early(optionsFor(sock), cap.log);
  std::atomic<bool> connected{false};
  std::jthread t([&] {
    ASSERT_TRUE(early.Connect(connectionMd("c1"), 3s));
    connected = true;
  });
  ASSERT_TRUE(eventually([&] {
    auto s = cap.text();
    auto first = s.find("try to connect rule server ...");
    return first != std::string::npos && s.find("try to connect rule server ...", first + 1) != std::string::npos;
  }));
  EXPECT_FALSE(connected);
  EXPECT_NE(cap.text().find("debug  - [origin:c1] - try to connect rule server ..."), std::string::npos) << cap.text();
  Hub hub(sock);
  ASSERT_TRUE(eventually([&] { return connected.load(); }));
  EXPECT_NE(cap.text().find("info  - [origin:c1] - connect to rule server success"), std::string::npos);
  t = {};

  // With no hub at all, Disconnect ends a Connect that is still waiting.
  Captured cap2;
  Client never(optionsFor(root.at("/run/zne/vyrclient/nobody.sock")), cap2.log);
  std::atomic<bool> returned{false};
  std::jthread w([&] {
    EXPECT_FALSE(never.Connect(connectionMd("c2"), 3s));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return cap2.text().find("try to connect rule server") != std::string::npos; }));
  never.Disconnect();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
}

// A hub that takes connections and never answers (short of threads or
// descriptors): each attempt dials it once, the pauses grow, and what an
// attempt opened is closed when it fails.
TEST_F(ClientTest, AHubThatNeverAnswersIsDialledOncePerAttemptAndEachIsClosed) {
  std::filesystem::create_directories(std::filesystem::path(sock).parent_path());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 64), 0);
  std::vector<int> taken;
  std::jthread acceptor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) taken.push_back(::accept(l, nullptr, nullptr));
    }
  });
  Client c(optionsFor(sock), base::Logger());
  auto [limit, cancel] = base::WithTimeout(base::Context(), 4s);
  EXPECT_FALSE(c.Connect(pluginMd("c1"), 100ms, limit));
  acceptor = {};
  // An attempt lasts a second: a handful of them (the channel used to dial
  // again every 100 ms).
  EXPECT_GE(taken.size(), 1u);
  EXPECT_LE(taken.size(), 6u);
  for (int fd : taken) {
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = 1;
    while (n > 0 && ::poll(&p, 1, 5000) == 1) n = ::read(fd, buf, sizeof buf);
    EXPECT_EQ(n, 0) << "an attempt's connection is left open";
    ::close(fd);
  }
  ::close(l);
}

TEST_F(ClientTest, MetadataIsCheckedBeforeAnyAttempt) {
  Client c(optionsFor(sock), base::Logger());
  struct Case {
    Metadata md;
    const char* why;
  } cases[] = {
      {{{"connectionid", "c1"}}, "no type"},
      {{{"type", "connection"}}, "no connection id"},
      {{{"type", "connection"}, {"connectionid", "c1"}, {"Origin", "x"}}, "upper-case key"},
      {{{"type", "connection"}, {"connectionid", "c\n1"}}, "control character in a value"},
  };
  for (const auto& cs : cases) EXPECT_FALSE(c.Connect(cs.md, 3s)) << cs.why;
}

// A one-shot HTTP responder on a unix socket that records the request.
struct HttpStandin {
  std::string path;
  int fd = -1;
  std::string request;
  std::atomic<bool> accepted{false};
  std::jthread t;
  HttpStandin(std::string p, int status, std::string body) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    t = std::jthread([this, status, body] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      accepted = true;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      auto out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
      (void)::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  ~HttpStandin() {
    ::shutdown(fd, SHUT_RDWR);
    t = {};
    ::close(fd);
  }
};

TEST_F(ClientTest, UpdateStatusPutsTheStateOnTheHubsRoute) {
  Hub hub(sock);
  auto o = optionsFor(sock);
  o.unixSock = root.mkdirs("/run/zne/vyrclient/connMgmt.sock");
  EXPECT_EQ(o.remoteAPIPrefix, "/api/v1/remotectl");
  Client conn(o, base::Logger());
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  {
    HttpStandin http(o.unixSock, 400, "X");
    auto s = conn.UpdateStatus(2, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "code:400, msg:X");
    http.t = {};
    EXPECT_TRUE(http.request.starts_with("PUT /api/v1/remotectl/connections/c1/state?state=2 HTTP/1.1\r\n"))
        << http.request;
    EXPECT_NE(http.request.find("Content-Type: application/json"), std::string::npos);
  }
  ::unlink(o.unixSock.c_str());
  {
    HttpStandin http(o.unixSock, 200, "{\"data\":\"ok\"}");
    EXPECT_TRUE(conn.UpdateStatus(0, ""));
  }
  ::unlink(o.unixSock.c_str());
  EXPECT_FALSE(conn.UpdateStatus(0, "")) << "no socket";
}

// Messages are queued and written by the client's writer task. Nothing
// given before another call may be overtaken by it, and the last message of a
// burst goes out at once, without waiting for one more.
TEST_F(ClientTest, QueuedMessagesGoOutInOrderBeforeALaterCallAndTheLastIsNotHeldBack) {
  Hub hub(sock);
  auto o = optionsFor(sock);
  o.unixSock = root.mkdirs("/run/zne/vyrclient/connMgmt.sock");
  Captured cap;
  Client conn(o, cap.log);
  ASSERT_TRUE(conn.Connect(connectionMd("c1"), 3s));
  auto entry = hub.impl->WaitFor("c1");
  ASSERT_NE(entry, nullptr);
  std::atomic<long> read{0};
  auto readUpTo = [&](long n, std::string* order) {
    for (MessageData m; read < n && entry->RecvMessage(&m); ++read) {
      if (m.messageid() != read + 1) *order += fmt::format("{} at {}; ", m.messageid(), read + 1);
    }
  };

  // A burst the hub does not read yet: more than the transport takes, so
  // some stay queued. The status report after it waits for all of them.
  const long burst = 200;
  const std::string big(256 * 1024, 'x');
  HttpStandin http(o.unixSock, 200, "{}");
  std::atomic<bool> reported{false};
  std::jthread owner([&] {
    for (long i = 1; i <= burst; ++i) {
      MessageData m;
      m.set_messageid(i);
      m.set_data(big);
      conn.SendMessageData(m);
    }
    EXPECT_TRUE(conn.UpdateStatus(0, ""));
    reported = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(http.accepted) << "the status went out while messages before it were still queued";
  std::string order;
  readUpTo(burst, &order);
  owner = {};
  EXPECT_EQ(read.load(), burst);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(http.accepted);

  // Small bursts, each read to its last message while nothing follows it.
  for (int round = 0; round < 20; ++round) {
    const long before = read.load();
    const long n = 1 + round * 7;
    for (long i = 1; i <= n; ++i) {
      MessageData m;
      m.set_messageid(before + i);
      conn.SendMessageData(m);
    }
    std::jthread reader([&] { readUpTo(before + n, &order); });
    if (!eventually([&] { return read.load() == before + n; }, 5s)) {
      ADD_FAILURE() << "round " << round << ": " << read.load() - before << " of " << n << " arrived";
      hub.stop();  // ends the read that waits for the held message
      return;
    }
  }
  EXPECT_EQ(order, "");

  // Disconnect is a later call too: what was queued before it is written
  // first, not dropped as the client goes down. What comes after is dropped.
  for (int i = 0; i < 2000; ++i) conn.SendMessageData(MessageData());
  conn.Disconnect();
  EXPECT_FALSE(conn.DirectCmd("after", ""));  // returns once the writer is done with all
  EXPECT_EQ(cap.text().find("dropped"), std::string::npos);
  conn.SendMessageData(MessageData());
  EXPECT_FALSE(conn.DirectCmd("after", ""));
  EXPECT_NE(cap.text().find("1 message(s) dropped: not connected"), std::string::npos);
}

}  // namespace
}  // namespace ipc
