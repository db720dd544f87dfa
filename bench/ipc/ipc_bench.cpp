// ipc_bench [count]: throughput of the local IPC path.
//
//  1. through the hub: a "plugin" client sends `count` messages; the stand-in
//     hub forwards each one to the registered "connection" client, whose
//     owner takes them from its receive queue;
//  2. bare: one gRPC bidirectional stream carries the same messages from a
//     client to a server that only reads them (the transport's own limit);
//  3. handed over: an ipc::Client's SendMessageData to that same reading
//     server, until the server has read the last one (the client's own path
//     to the hub: its outbox and writer task).
// All over unix sockets in a private folder; prints messages per second and
// the ratios to the bare stream.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    while (s->Read(&m)) {
      if (received.fetch_add(1) + 1 == expected.load()) {
        std::lock_guard g(mu);
        cv.notify_all();
      }
    }
    return grpc::Status::OK;
  }
  // Waits until `n` messages have been read.
  void waitFor(long n) {
    std::unique_lock g(mu);
    expected = n;
    cv.wait(g, [&] { return received.load() >= n; });
  }
  std::atomic<long> received{0};
  std::atomic<long> expected{-1};
  std::mutex mu;
  std::condition_variable cv;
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

double handedOver(const std::string& path, long count) {
  Sink sink;
  Serving s(path, &sink);
  ipc::Client client(ipc::testing::OptionsFor(path), base::Logger());
  client.Connect({{"type", "plugin"}, {"connectionid", "c1"}, {"origin", "message-group:c1:g1"}},
                 std::chrono::seconds(3));
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) client.SendMessageData(sample(i));
  sink.waitFor(count);
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  client.Disconnect();
  return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  seam::testing::TempRoot root(1.0);
  const auto hubPath = root.mkdirs("/run/zne/vyrclient/remotectrl.sock");
  const auto barePath = root.mkdirs("/run/zne/vyrclient/bare.sock");
  const auto overPath = root.mkdirs("/run/zne/vyrclient/over.sock");
  std::printf("messages: %ld of %zu bytes\n", count, sample(0).ByteSizeLong());
  double b = bare(barePath, count);
  std::printf("bare gRPC stream:            %10.0f msg/s\n", b);
  double o = handedOver(overPath, count);
  std::printf("client -> reading server:    %10.0f msg/s\n", o);
  double h = throughHub(hubPath, count);
  std::printf("plugin -> hub -> connection: %10.0f msg/s\n", h);
  std::printf("ratio (client / bare):       %10.2f\n", o / b);
  std::printf("ratio (through hub / bare):  %10.2f\n", h / b);
  return 0;
}
