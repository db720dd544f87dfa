// The ExportEngine server: sockets, addresses, reflection; IsStreamError.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "vyrclient/pkg/ipc/stream_error.hpp"
#include "vyrclient/pkg/ipc/test/capture.hpp"
#include "vyrclient/pkg/ipc/test/reflection_probe.pb.h"
#include "vyrclient/pkg/ipc/test/standin_hub.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A path that does not exist counts as no socket, which lets callers poll before the server has
// bound.
bool isSocket(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
unsigned modeOf(const std::string& p) {
  // Zeroed first, so a missing file reads as mode 0 and not as leftover stack bytes.
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Serves until the end of scope.
struct Serving {
  std::unique_ptr<Server> server;
  base::Status result;
  std::jthread t;
  Serving(const std::string& path, ExportEngineServer* impl) : server(NewServer(path, impl)) {
    // Connect blocks while serving, so it gets its own thread. That thread writes result, which
    // may be read only after the join.
    t = std::jthread([this] { result = server->Connect(); });
  }
  ~Serving() {
    // Disconnect has to come first, since it is what makes Connect return; assigning an empty
    // jthread then joins the old one, which would otherwise wait for ever.
    server->Disconnect();
    t = {};
  }
};

// Asks the reflection service of the server at `target` one question.
ipctest::ReflectionResponse reflect(const std::string& target, const ipctest::ReflectionRequest& req) {
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  // Bounds every blocking read and write below, so a silent server fails the test and does not
  // hang it.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  // The call is put together from its method path, with the probe's message types for the request
  // and response, so no generated service stub is needed.
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING, ch);
  std::unique_ptr<grpc::ClientReaderWriter<ipctest::ReflectionRequest, ipctest::ReflectionResponse>> s(
      grpc::internal::ClientReaderWriterFactory<ipctest::ReflectionRequest, ipctest::ReflectionResponse>::Create(
          ch.get(), method, &ctx));
  ipctest::ReflectionResponse resp;
  EXPECT_TRUE(s->Write(req));
  // Half-closing tells the service that no more questions follow, so it can end its side and let
  // the drain loop stop.
  s->WritesDone();
  EXPECT_TRUE(s->Read(&resp));
  ipctest::ReflectionResponse rest;
  // Finish expects all incoming messages to have been read, so anything after the first answer is
  // drained.
  while (s->Read(&rest)) {
  }
  EXPECT_TRUE(s->Finish().ok());
  return resp;
}

// The predicate runs once more after the loop, even if it has already been true, so it must be
// repeatable and describe a state that lasts.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !p()) std::this_thread::sleep_for(2ms);
  return p();
}

TEST(Server, UnixSocketReplacesAStaleFileIsPrivateAndHasReflection) {
  seam::testing::TempRoot root;
  testing::StandinHub hub;
  const auto path = root.at("/run/zne/vyrclient/remotectrl.sock");
  {
    // Constructing the server is enough to create the folder with mode 0775; Connect is not called
    // here.
    auto dirOnly = NewServer(path, &hub);  // makes the folder
    EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0775u);
  }
  // The temporary stream closes at the end of the statement, leaving an ordinary file where the
  // socket has to go.
  std::ofstream(path) << "stale";
  ASSERT_FALSE(isSocket(path));
  {
    Serving s(path, &hub);
    // Polled because Connect runs on the other thread; both the file type and the private mode
    // must be in place before the checks go on.
    ASSERT_TRUE(eventually([&] { return isSocket(path) && modeOf(path) == 0600u; })) << std::oct << modeOf(path);
    EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0775u);

    ipctest::ReflectionRequest list;
    list.set_list_services("*");
    auto r = reflect("unix:" + path, list);
    std::vector<std::string> names;
    for (const auto& svc : r.list_services_response().service()) names.push_back(svc.name());
    EXPECT_NE(std::find(names.begin(), names.end(), "ipc.ExportEngine"), names.end());

    ipctest::ReflectionRequest sym;
    sym.set_file_containing_symbol("ipc.MessageData");
    auto f = reflect("unix:" + path, sym);
    ASSERT_GE(f.file_descriptor_response().file_descriptor_proto_size(), 1);
    google::protobuf::FileDescriptorProto fd;
    // Reflection returns each file descriptor as serialised bytes, which have to be parsed before
    // the name and package can be read.
    ASSERT_TRUE(fd.ParseFromString(f.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(fd.name(), "msg.proto");
    EXPECT_EQ(fd.package(), "ipc");
  }
  // Serving has gone out of scope, so Disconnect has run and Connect has returned.
  EXPECT_FALSE(fs::exists(path)) << "Disconnect removes the socket file";
}

TEST(Server, DisconnectCutsOpenStreamsAndConnectReturnsNoError) {
  seam::testing::TempRoot root(0.05);
  testing::StandinHub hub;
  const auto path = root.at("/run/zne/vyrclient/remotectrl.sock");
  auto server = NewServer(path, &hub);
  // Starting from a failure means the later check passes only if Connect really returned success.
  base::Status result = base::fail("not returned");
  std::jthread t([&] { result = server->Connect(); });
  ASSERT_TRUE(eventually([&] { return isSocket(path); }));
  testing::Captured cap;
  Client c(testing::OptionsFor(path), cap.log);
  ASSERT_TRUE(c.Connect({{"type", "connection"}, {"connectionid", "c1"}}, 3s));
  // Waits until the hub knows c1, so that Disconnect meets an open stream and not one still being
  // set up.
  ASSERT_NE(hub.WaitFor("c1"), nullptr);
  hub.Stop();
  EXPECT_TRUE(server->Disconnect());
  // Joins the serving thread, which makes result safe to read.
  t = {};
  EXPECT_TRUE(result);
  // The client must take the cut for a cancelled source, not a failure.
  EXPECT_TRUE(eventually([&] { return cap.text().find("message-routine:exit, reason: source canceled") != std::string::npos; }))
      << cap.text();
  EXPECT_EQ(cap.text().find("[error]"), std::string::npos);
  EXPECT_TRUE(server->Disconnect()) << "a second Disconnect is harmless";
}

TEST(Server, TcpOnLoopbackOnly) {
  seam::testing::TempRoot root(0.05);
  testing::StandinHub hub;
  {
    Serving s("tcp:127.0.0.1:0", &hub);
    // Port 0 asks the system for a free port; port() stays 0 until one is bound, and the client
    // needs the real number.
    ASSERT_TRUE(eventually([&] { return s.server->port() != 0; }));
    // The tcp: address must not be treated as a socket path and leave a file of that name.
    EXPECT_FALSE(fs::exists("tcp:127.0.0.1:0"));
    Client c(testing::OptionsFor("tcp:127.0.0.1:" + std::to_string(s.server->port())), base::Logger());
    ASSERT_TRUE(c.Connect({{"type", "plugin"}, {"connectionid", "c1"}}, 3s));
    auto r = c.DirectCmd("ping", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statecode(), 200);
  }
  // Connect is called directly because a refusal returns at once. The wildcard address, an outside
  // address and an empty host are all turned down.
  for (const char* addr : {"tcp:0.0.0.0:0", "tcp:192.0.2.1:0", "tcp::0"}) {
    auto server = NewServer(addr, &hub);
    auto r = server->Connect();
    ASSERT_FALSE(r) << addr;
    EXPECT_NE(r.error().message().find("not a loopback address"), std::string::npos);
  }
  struct Case {
    const char* hostPort;
    bool loopback;
  } cases[] = {{"127.0.0.1:9000", true}, {"127.8.9.10:1", true}, {"localhost:1", true}, {"[::1]:1", true},
               {"0.0.0.0:1", false},     {"10.0.0.1:1", false},  {":1", false},          {"example.com:1", false},
               {"127.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.hostPort), c.loopback) << c.hostPort;
  EXPECT_EQ(TcpAddressOf("tcp:127.0.0.1:9000"), "127.0.0.1:9000");
  EXPECT_EQ(TargetOf("/run/x.sock"), "unix:/run/x.sock");
}

TEST(Server, ListenFailureIsReturned) {
  seam::testing::TempRoot root;
  testing::StandinHub hub;
  auto blocker = root.mkdirs("/run/zne/file");
  std::ofstream(blocker) << "x";
  auto server = NewServer(blocker + "/sub/remotectrl.sock", &hub);  // folder cannot be made
  // NewServer reports nothing about the folder; the failure surfaces here, as a listen error.
  auto r = server->Connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("listen unix"), std::string::npos) << r.error().message();
  // Disconnect must also succeed on a server that never got to listen.
  EXPECT_TRUE(server->Disconnect());
  EXPECT_TRUE(fs::exists(blocker));
}

// The status code alone does not decide. Unavailable is a cancellation for "transport is closing"
// or "Cancelling all calls" but an error for "Socket closed", and Unknown is a cancellation when
// its text carries a Canceled rpc error.
TEST(IsStreamError, Classification) {
  struct Case {
    grpc::Status status;
    bool isError;
    const char* line;
  } cases[] = {
      {grpc::Status::OK, false, "debug [origin:o1] message-routine:exit, reason: source EOF\n"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), false,
       "debug [origin:o1] message-routine:exit, reason: source canceled\n"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing"), false,
       "debug [origin:o1] message-routine:exit, reason: source canceled\n"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Cancelling all calls"), false,
       "debug [origin:o1] message-routine:exit, reason: source canceled\n"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), true,
       "error [origin:o1] message-routine:exit, err: rpc error: code = Unavailable desc = Socket closed\n"},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "connectionID:c1 already exist"), true,
       "error [origin:o1] message-routine:exit, err: rpc error: code = Unknown desc = connectionID:c1 already exist\n"},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "rpc error: code = Canceled desc = context canceled"), false,
       "debug [origin:o1] message-routine:exit, reason: source canceled\n"},
  };
  for (const auto& c : cases) {
    testing::Captured cap;
    // An expected end comes back as OK, so callers need only test the result; a real error keeps
    // its message.
    auto out = IsStreamError(c.status, "o1", "message-routine", "exit", cap.log);
    EXPECT_EQ(!out.ok(), c.isError) << c.status.error_message();
    if (c.isError) {
      EXPECT_EQ(out.error_message(), c.status.error_message());
    }
    // The whole captured text is compared, so each status must log exactly one line at the right
    // level.
    EXPECT_EQ(cap.text(), c.line);
  }
}

}  // namespace
}  // namespace ipc
