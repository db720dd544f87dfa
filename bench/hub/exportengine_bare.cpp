// A bare ExportEngine server: the generated service with no handlers, the
// reflection service, one unix socket; linked like the daemon. The peer of
// hub_bench.
//
//   exportengine_bare SOCKET READY_FILE      (runs until SIGTERM or SIGINT)
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vyrclient/pkg/ipc/msg.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exportengine_bare SOCKET READY_FILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  ipc::ExportEngine::Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::ofstream(argv[2]) << "ready\n";
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
