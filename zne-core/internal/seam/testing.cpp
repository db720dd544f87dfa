/*
 * Gives a test its own root folder and loopback sockets. TempRoot makes a uniquely named folder
 * and points the seam at it through the environment; its destructor removes the folder and unsets
 * the variables. Those variables are shared by the whole process, so two live TempRoots would
 * overwrite each other's settings. The socket helpers bind port 0, which lets the kernel pick a
 * free port.
 */
#include "zne-core/internal/seam/testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "zne-core/internal/seam/seam.hpp"

namespace seam::testing {

namespace {
std::filesystem::path buildDir() {
  if (const char* b = std::getenv("VYR_BUILD_DIR")) return b;
  return std::filesystem::current_path();
}
}  // namespace

TempRoot::TempRoot(double timeScale) {
  auto base = buildDir() / "test-roots";
  std::filesystem::create_directories(base);
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // string.
  std::string tmpl = (base / "root-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  SetEnv("VYR_ROOT", dir_.c_str(), 1);
  // to_string keeps six decimals, so 0.01 is stored as "0.010000". A factor that rounds to zero
  // there would be read back as 1.
  SetEnv("VYR_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
}

TempRoot::~TempRoot() {
  // The error code keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  // VYR_KEEP_ROOTS=1 leaves each root (logs, broker files, stores) for a look.
  if (const char* keep = std::getenv("VYR_KEEP_ROOTS"); !keep || std::string_view(keep) != "1")
    std::filesystem::remove_all(dir_, ec);
  // The variables are unset, not put back to what they held before the constructor ran.
  UnsetEnv("VYR_ROOT");
  UnsetEnv("VYR_TIME_SCALE");
}

std::string TempRoot::at(std::string_view production) const { return seam::path(production); }

std::string TempRoot::mkdirs(std::string_view production) const {
  std::string p = seam::path(production);
  // Only the parents are made; the last part of the path is left for the caller to create.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  return p;
}

std::filesystem::path binDir() { return buildDir() / "bin"; }

// The socket is closed before returning, so the port is not held for the caller; listenLoopback
// keeps its socket open instead.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::pair<int, int> listenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback listener failed");
  }
  // The caller now owns the descriptor and has to close it.
  return {fd, ntohs(a.sin_port)};
}

}  // namespace seam::testing
