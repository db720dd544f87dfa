#include "vyrclient/pkg/ipc/server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace ipc {
namespace fs = std::filesystem;

std::string TcpAddressOf(const std::string& path) {
  auto pos = path.find("tcp:");
  if (pos == std::string::npos) return {};
  std::string addr = path;
  addr.erase(pos, 4);
  return addr;
}

std::string TargetOf(const std::string& path) {
  if (path.find("tcp:") != std::string::npos) return TcpAddressOf(path);
  return "unix:" + path;
}

bool IsLoopbackAddress(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

namespace {

// Binds a unix socket at `path` once, to report why the real listener would
// fail with the system's own reason; the probe is removed again.
base::Status probeUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return base::fail(fmt::format("listen unix {}: bind: path too long", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(fmt::format("listen unix {}: socket: {}", path, std::strerror(errno)));
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(fmt::format("listen unix {}: bind: {}", path, std::strerror(err)));
  ::unlink(path.c_str());
  return {};
}

}  // namespace

Server::Server(std::string path, ExportEngineServer* echo) : path_(std::move(path)), echo_(echo) {}

Server::~Server() { Disconnect(); }

std::unique_ptr<Server> NewServer(std::string path, ExportEngineServer* echo) {
  if (path.find("tcp:") == std::string::npos) {
    auto dir = fs::path(path).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      bool made = fs::create_directories(dir, ec);
      if (made) fs::permissions(dir, fs::perms(0775), ec);
    }
  }
  return std::make_unique<Server>(std::move(path), echo);
}

base::Status Server::Connect() {
  const bool tcp = path_.find("tcp:") != std::string::npos;
  std::string target;
  if (tcp) {
    target = TcpAddressOf(path_);
    if (!IsLoopbackAddress(target)) return base::fail(fmt::format("listen tcp {}: not a loopback address", target));
  } else {
    std::error_code ec;
    fs::remove(path_, ec);  // a stale socket of an earlier run
    if (auto s = probeUnix(path_); !s) return s;
    target = "unix:" + path_;
  }

  static std::once_flag reflection;
  std::call_once(reflection, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials(), tcp ? &port : nullptr);
  builder.RegisterService(echo_);
  std::shared_ptr<grpc::Server> server;
  {
    std::lock_guard g(mu_);
    if (stopped_) return {};
    server = builder.BuildAndStart();
    if (!server || (tcp && port == 0)) {
      if (server) server->Shutdown(std::chrono::system_clock::now());
      return base::fail(fmt::format("listen {}: bind failed", tcp ? "tcp " + target : "unix " + path_));
    }
    if (!tcp) ::chmod(path_.c_str(), 0600);
    server_ = server;
    port_ = port;
  }
  server->Wait();
  return {};
}

base::Status Server::Disconnect() {
  std::shared_ptr<grpc::Server> server;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    server = server_;
  }
  if (server) server->Shutdown(std::chrono::system_clock::now());
  if (path_.find("tcp:") == std::string::npos) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  return {};
}

int Server::port() const {
  std::lock_guard g(mu_);
  return port_;
}

}  // namespace ipc
