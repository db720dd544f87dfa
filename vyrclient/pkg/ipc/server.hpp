#pragma once
// The hub's ExportEngine server on a unix socket or a loopback TCP address.
//
//   auto s = ipc::NewServer(path, &worker);   // makes the socket's folder (0775)
//   std::jthread t([&] { auto r = s->Connect(); ... });   // blocks while serving
//   ...
//   s->Disconnect();   // cuts every call at once, removes the socket file
//
// The socket file is made reachable by the process's own user only (0600).
// A path "tcp:host:port" listens on TCP; only loopback hosts are accepted.
// The server accepts on its own task and hands each connection to gRPC: a
// failed accept (out of descriptors: EMFILE, ENFILE, ENOBUFS, ENOMEM) is
// logged at a bounded rate and retried after a pause, so the listener keeps
// serving once descriptors are free again.
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/server.h>

#include "vyrclient/pkg/ipc/msg.grpc.pb.h"
#include "zne-core/internal/base/error.hpp"

namespace ipc {

// The implementation the hub provides, one operation per call.
using ExportEngineServer = ExportEngine::Service;

class Server {
 public:
  Server(std::string path, ExportEngineServer* echo);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and serves until Disconnect. Returns the listen error
  // when the socket cannot be opened.
  base::Status Connect();
  // Stops serving at once (open calls and streams are cut) and removes the
  // socket file. Always succeeds; a Server serves once.
  base::Status Disconnect();

  const std::string& path() const { return path_; }
  // The TCP port listened on once Connect is serving a "tcp:" path (0 before).
  int port() const;

 private:
  // Accepts until `wake` is readable; every connection goes to `server`.
  void acceptLoop(int listener, int wake, grpc::Server& server);

  std::string path_;
  ExportEngineServer* echo_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
  int wake_ = -1;  // eventfd: Disconnect wakes the accept loop
};

// Creates the folder of `path` (0775, missing parents too; failures ignored)
// and a Server for it. Nothing listens yet.
std::unique_ptr<Server> NewServer(std::string path, ExportEngineServer* echo);

// The gRPC target for a path: "host:port" for "tcp:host:port", else
// "unix:" followed by the path.
std::string TargetOf(const std::string& path);
// For a "tcp:" path, the address after its first "tcp:"; empty otherwise.
std::string TcpAddressOf(const std::string& path);
// True when the host part of "host:port" is a loopback address.
bool IsLoopbackAddress(const std::string& hostPort);

}  // namespace ipc
