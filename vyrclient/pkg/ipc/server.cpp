/*
 * Serves gRPC over a listening socket that this code opens and accepts on itself. NewServer
 * prepares the folder of a unix path; Connect then opens the listener, starts gRPC without a port
 * and stays in acceptLoop, which passes accepted connections on. Disconnect, called from another
 * thread, ends that loop through an eventfd and shuts gRPC down, which lets Connect return. The
 * mutex guards the stop flag, the gRPC server, the port and the eventfd number, so a Disconnect
 * that comes before start-up is not missed.
 */
#include "vyrclient/pkg/ipc/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "vyrclient/internal/util/log.hpp"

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
  // "[::1]:9000" is cut at its last colon, which leaves "[::1]"; inet_pton accepts the address
  // only without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

namespace {

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listening unix socket at `path`; the system's reason on failure.
base::Result<int> listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 are refused before the memcpy could overrun.
  if (path.size() >= sizeof(sa.sun_path)) return base::fail(fmt::format("listen unix {}: bind: path too long", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return base::fail(fmt::format("listen unix {}: socket: {}", path, std::strerror(errno)));
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    return base::fail(fmt::format("listen unix {}: bind: {}", path, std::strerror(errno)));
  ::chmod(path.c_str(), 0600);
  if (::listen(s.fd, SOMAXCONN) != 0) return base::fail(fmt::format("listen unix {}: listen: {}", path, std::strerror(errno)));
  // Leaves -1 behind so that the destructor of s does not close the socket the caller now owns;
  // the error returns above do close it.
  return std::exchange(s.fd, -1);
}

// A listening TCP socket on the loopback address "host:port"; the port
// bound is written to `port`.
base::Result<int> listenTcp(const std::string& hostPort, int& port) {
  // hostPort must contain a colon; Connect makes sure by calling IsLoopbackAddress first, which is
  // false without one.
  auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon), service = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return base::fail(fmt::format("listen tcp {}: {}", hostPort, ::gai_strerror(rc)));
  std::string why = "no address";
  int fd = -1;
  // The first address that can be bound and listened on wins; "localhost" may resolve to both an
  // IPv4 and an IPv6 one.
  for (auto* a = list; a && fd < 0; a = a->ai_next) {
    Fd s{::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) continue;
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd, SOMAXCONN) != 0) {
      // Saved before continue runs the destructor of s, whose close could change errno.
      why = std::strerror(errno);
      continue;
    }
    fd = std::exchange(s.fd, -1);
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::fail(fmt::format("listen tcp {}: bind: {}", hostPort, why));
  // For port 0 the kernel picks a free port, so the real number is read back from the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A failed accept that more descriptors or memory will mend.
bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);

}  // namespace

Server::Server(std::string path, ExportEngineServer* echo) : path_(std::move(path)), echo_(echo) {}

// Wakes a Connect that is still serving but does not wait for it; the thread running Connect has
// to be joined before the Server is destroyed.
Server::~Server() { Disconnect(); }

std::unique_ptr<Server> NewServer(std::string path, ExportEngineServer* echo) {
  if (path.find("tcp:") == std::string::npos) {
    auto dir = fs::path(path).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      bool made = fs::create_directories(dir, ec);
      // The umask may have narrowed the mode of a folder just made; one that already existed keeps
      // its permissions.
      if (made) fs::permissions(dir, fs::perms(0775), ec);
    }
  }
  return std::make_unique<Server>(std::move(path), echo);
}

base::Status Server::Connect() {
  const bool tcp = path_.find("tcp:") != std::string::npos;
  int port = 0;
  Fd listener;
  if (tcp) {
    auto target = TcpAddressOf(path_);
    if (!IsLoopbackAddress(target)) return base::fail(fmt::format("listen tcp {}: not a loopback address", target));
    auto fd = listenTcp(target, port);
    if (!fd) return std::unexpected(fd.error());
    listener.fd = *fd;
  } else {
    std::error_code ec;
    fs::remove(path_, ec);  // a stale socket of an earlier run
    auto fd = listenUnix(path_);
    if (!fd) return std::unexpected(fd.error());
    listener.fd = *fd;
  }

  static std::once_flag reflection;
  // The reflection plugin is registered once per process, and before the builder below is
  // constructed, because that is when a builder collects its plugins.
  std::call_once(reflection, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });

  // gRPC serves the connections this task accepts (it has no listener of its own).
  grpc::ServerBuilder builder;
  builder.RegisterService(echo_);
  std::shared_ptr<grpc::Server> server;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  {
    // Held from the stopped_ check until server_ and wake_ are set: Disconnect either comes first
    // and is seen here, or comes later and finds both to stop.
    std::lock_guard g(mu_);
    if (stopped_) {  // Disconnect came first: nothing serves, no socket file stays
      std::error_code ec;
      if (!tcp) fs::remove(path_, ec);
      return {};
    }
    server = builder.BuildAndStart();
    if (!server || wake.fd < 0) {
      if (server) server->Shutdown(std::chrono::system_clock::now());
      return base::fail(fmt::format("listen {}: cannot serve", tcp ? "tcp " + TcpAddressOf(path_) : "unix " + path_));
    }
    server_ = server;
    port_ = port;
    wake_ = wake.fd;
  }
  acceptLoop(listener.fd, wake.fd, *server);
  {
    // Cleared before wake closes its descriptor on return, so a later Disconnect cannot write to a
    // number that has been reused.
    std::lock_guard g(mu_);
    wake_ = -1;
  }
  // Blocks until Disconnect has called Shutdown, also when the loop ended because poll failed.
  server->Wait();
  return {};
}

void Server::acceptLoop(int listener, int wake, grpc::Server& server) {
  auto log = util::LogNew();
  std::uint64_t failed = 0;  // failed accepts not yet logged
  auto lastLog = std::chrono::steady_clock::time_point{};
  bool pause = false;
  for (;;) {
    // After a shortage the listener is not watched for a moment: what waits
    // in its queue would wake the loop at once.
    pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    // In a pause the eventfd is still watched, so Disconnect need not sit out the 100 ms.
    int n = ::poll(fds, pause ? 1 : 2, pause ? static_cast<int>(kAcceptPause.count()) : -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // Disconnect
    pause = false;
    // Also reached after a timeout or EINTR, when nothing may be waiting; the non-blocking
    // listener then gives EAGAIN instead of hanging the loop.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      grpc::AddInsecureChannelFromFd(&server, fd);  // gRPC owns it now
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
    // Out of descriptors or memory (or anything else): never the end of the
    // listener; try again after a pause, logged at a bounded rate.
    ++failed;
    pause = true;
    auto now = std::chrono::steady_clock::now();
    // Failures that repeat every 100 ms give about 100 per 10 seconds, reported as one line with
    // their count.
    if (now - lastLog >= kAcceptLogEvery) {
      log.Errorf("ipc server accept failed, err:%s (%d time(s)); %s", std::strerror(err), failed,
                 shortOfResources(err) ? "retrying when descriptors are free" : "retrying");
      failed = 0;
      lastLog = now;
    }
  }
}

base::Status Server::Disconnect() {
  std::shared_ptr<grpc::Server> server;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    server = server_;
    // An eventfd keeps its count, so the signal is not lost if acceptLoop has yet to reach poll.
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    }
  }
  // The deadline has already passed, so open calls are cancelled, not waited for. The lock is
  // released first, as Connect needs it to finish.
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
