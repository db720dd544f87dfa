// ipc_bench [count]: throughput of the local IPC path.
//
//  1. through the hub: a "plugin" client sends `count` messages; the stand-in
//     hub forwards each one to the registered "connection" client, whose
//     owner takes them from its receive queue;
//  2. bare: one gRPC bidirectional stream carries the same messages from a
//     client to a server that only reads them (the transport's own limit).
// Both over unix sockets in a private folder; prints messages per second and
// the ratio of the two.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/ipc/server.hpp"
#include "vyrclient/pkg/ipc/test/standin_hub.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

ipc::MessageData sample(long i) {
  ipc::MessageData m;
  auto* p = m.add_properties();
  p->set_key("group");
  p->set_value("g1");
  m.set_topic("");
  m.set_data(R"({"ts":1700000000123,"values":[{"tag":"Modbus/PLC1/temperature","value":21.5,"quality":192},)"
             R"({"tag":"Modbus/PLC1/pressure","value":1013,"quality":192}]})");
  m.set_messageid(i);
  m.set_created(1700000000123 + i);
  return m;
}

struct Serving {
  std::unique_ptr<ipc::Server> server;
  std::thread t;
  Serving(const std::string& path, ipc::ExportEngineServer* impl) : server(ipc::NewServer(path, impl)) {
    t = std::thread([this] { server->Connect(); });
    auto client = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    client->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }
  ~Serving() {
    server->Disconnect();
    t.join();
  }
};

double throughHub(const std::string& path, long count) {
  ipc::testing::StandinHub hub;
  Serving s(path, &hub);
  ipc::Client conn(ipc::testing::OptionsFor(path), base::Logger());
  ipc::Client plugin(ipc::testing::OptionsFor(path), base::Logger());
  conn.Connect({{"type", "connection"}, {"connectionid", "c1"}}, std::chrono::seconds(3));
  hub.WaitFor("c1");
  plugin.Connect({{"type", "plugin"}, {"connectionid", "c1"}, {"origin", "message-group:c1:g1"}},
                 std::chrono::seconds(3));
  auto start = Clock::now();
  std::thread sender([&] {
    for (long i = 0; i < count; ++i) plugin.SendMessageData(sample(i));
  });
  base::Context ctx;
  for (long i = 0; i < count; ++i) {
    if (!conn.RecvMsg().Pop(ctx)) break;
  }
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  plugin.Disconnect();
  conn.Disconnect();
  hub.Stop();
  return count / secs;
}

// Reads and drops every message of the Message stream.
class Sink final : public ipc::ExportEngine::Service {
 public:
  grpc::Status Message(grpc::ServerContext*, grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* s) override {
    ipc::MessageData m;
    while (s->Read(&m)) ++received;
    return grpc::Status::OK;
  }
  std::atomic<long> received{0};
};

double bare(const std::string& path, long count) {
  Sink sink;
  Serving s(path, &sink);
  auto ch = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto stub = ipc::ExportEngine::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->Message(&ctx);
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) stream->Write(sample(i));
  stream->WritesDone();
  ipc::MessageData none;
  while (stream->Read(&none)) {
  }
  stream->Finish();
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  return sink.received.load() / secs;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  seam::testing::TempRoot root(1.0);
  const auto hubPath = root.mkdirs("/run/zne/vyrclient/remotectrl.sock");
  const auto barePath = root.mkdirs("/run/zne/vyrclient/bare.sock");
  std::printf("messages: %ld of %zu bytes\n", count, sample(0).ByteSizeLong());
  double b = bare(barePath, count);
  std::printf("bare gRPC stream:            %10.0f msg/s\n", b);
  double h = throughHub(hubPath, count);
  std::printf("plugin -> hub -> connection: %10.0f msg/s\n", h);
  std::printf("ratio (through hub / bare):  %10.2f\n", h / b);
  return 0;
}
