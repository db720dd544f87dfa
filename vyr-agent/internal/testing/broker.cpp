/*
 * Runs child processes for tests and builds two fixtures on them: certificates made by the openssl
 * command, and a mosquitto broker with a generated config. A broker's launch writes the config,
 * spawns the process and follows its log until the listener is bound. Config, log and port outlive
 * a stop, so a later start serves the same address. Failures to set up surface as exceptions.
 */
#include "vyr-agent/internal/testing/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/testing.hpp"


namespace internal::testing {

namespace fs = std::filesystem;

// Both output streams append to one file, so a restarted program adds to its earlier log. The
// caller owns the child and must reap it with WaitExit or WaitExitFor.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& logFile, const std::vector<std::string>& env) {
  auto pid = proc::Spawn(argv, {.out = logFile.string(),
                                .err = logFile.string(),
                                .append = true,
                                .nullInput = true,
                                .unblockSignals = true,
                                .extraEnv = env});
  if (!pid) throw std::runtime_error(pid.error().message());
  return *pid;
}

// Retries when a signal interrupts the wait. A child killed by SIGKILL (9) gives 128 + 9 = 137.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Polls every 10 ms without blocking. Any result other than -1 means that the child has been
// reaped, so its pid must not be waited for or signalled again.
int WaitExitFor(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Run(const std::vector<std::string>& argv) {
  return WaitExit(Spawn(argv, "/dev/null")) == 0;
}

// Each probe is a real connection closed at once, so the server under test sees a client that
// leaves without sending a byte.
bool WaitListening(int port, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TestCA TestCA::Make(const fs::path& dir) {
  fs::create_directories(dir);
  TestCA ca;
  ca.dir = dir;
  auto p = [&](const char* name) { return (dir / name).string(); };
  ca.caCert = p("ca.crt");
  ca.caKey = p("ca.key");
  ca.serverCert = p("server.crt");
  ca.serverKey = p("server.key");
  ca.clientCert = p("client.crt");
  ca.clientKey = p("client.key");
  ca.clientKeyEncrypted = p("client-enc.key");
  ca.otherCACert = p("other-ca.crt");
  // The temporary stream is flushed and closed at the end of this statement, so openssl finds the
  // whole file later.
  std::ofstream(p("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  auto newKey = [&](const std::string& out) {
    return Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", out});
  };
  auto selfSigned = [&](const std::string& key, const std::string& cert, const std::string& cn) {
    return newKey(key) && Run({"openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
                               "-subj", "/CN=" + cn});
  };
  // Makes a key, a signing request and a certificate signed by the CA. Only a server certificate
  // gets the subjectAltName entries, which clients match against the address they dial.
  auto issue = [&](const std::string& key, const std::string& cert, const std::string& cn, bool server) {
    std::string csr = cert + ".csr";
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-CA", ca.caCert, "-CAkey", ca.caKey,
                                     "-CAcreateserial", "-out", cert, "-days", "2"};
    if (server) {
      sign.push_back("-extfile");
      sign.push_back(p("server.ext"));
    }
    return newKey(key) && Run({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn}) &&
           Run(sign);
  };
  // The order matters: issue() signs with the CA's key and certificate, and the encrypted key is
  // derived from the client key. The chain stops at the first command that fails.
  bool ok = selfSigned(ca.caKey, ca.caCert, "hop test ca") && issue(ca.serverKey, ca.serverCert, "localhost", true) &&
            issue(ca.clientKey, ca.clientCert, "hop client", false) &&
            Run({"openssl", "ec", "-in", ca.clientKey, "-aes256", "-passout", std::string("pass:") + kPassphrase,
                 "-out", ca.clientKeyEncrypted}) &&
            selfSigned(p("other-ca.key"), ca.otherCACert, "other ca");
  if (!ok) throw std::runtime_error("openssl could not make the test certificates");
  return ca;
}

// port_ is computed from o_, which relies on o_ being declared before it.
Broker::Broker(Options o) : o_(std::move(o)), port_(o_.port > 0 ? o_.port : seam::testing::freePort()) {
  fs::create_directories(o_.dir);
  // A free port can be taken by a parallel test before the broker binds it;
  // then this broker exits and that test's listener would answer in its
  // place. Such a broker starts again on another port.
  for (int attempt = 1;; ++attempt) {
    if (launch()) return;
    // A requested port is only the first one tried; later attempts use free ports, and the fifth
    // failure throws.
    if (attempt == 5) throw std::runtime_error("mosquitto did not start: " + Log());
    port_ = seam::testing::freePort();
  }
}

Broker::~Broker() { Stop(); }

bool Broker::launch() {
  auto conf = o_.dir / "mosquitto.conf";
  std::ofstream c(conf);
  // Without persistence, sessions and retained messages are lost across Stop and Start. The wait
  // below needs the log types that carry the "running" line.
  c << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
    << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
    << (geteuid() == 0 ? "user root\n" : "") << "listener " << port_ << " 127.0.0.1\n";
  if (o_.tls) {
    c << "cafile " << o_.tls->caCert << "\ncertfile " << o_.tls->serverCert << "\nkeyfile " << o_.tls->serverKey
      << "\n";
    if (o_.requireCertificate) c << "require_certificate true\n";
    if (!o_.tlsVersion.empty()) c << "tls_version " << o_.tlsVersion << "\n";
  }
  c << o_.extra << "\n";
  // Flushes the config before mosquitto opens it.
  c.close();
  const auto logFile = o_.dir / "mosquitto.log";
  std::error_code ec;
  // The log grows across launches. Searching from its old end keeps the "running" line of an
  // earlier launch from passing for this one.
  const auto logStart = fs::exists(logFile, ec) ? fs::file_size(logFile, ec) : 0;
  pid_ = Spawn({"/usr/sbin/mosquitto", "-c", conf.string()}, logFile);
  // "running" is logged once every listener is bound: a connect that
  // succeeds before that may reach another process on the port.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (Log().find(" running", logStart) != std::string::npos) return WaitListening(port_, 10);
    // This is also the loop's pause. A code of 0 or more means the child is already reaped, so
    // pid_ is cleared to keep Stop from signalling a pid that may be reused.
    int code = WaitExitFor(pid_, 0.01);
    if (code >= 0) {
      pid_ = -1;
      return false;
    }
  }
  Stop();
  return false;
}

// Reuses port_ and never moves to another, so addresses handed out earlier stay valid. Call it
// only after Stop, because launch() overwrites pid_.
void Broker::Start() {
  if (!launch()) throw std::runtime_error("mosquitto did not start: " + Log());
}

// SIGKILL gives the broker no chance to shut down in order, so clients just lose their
// connections. Repeated calls do nothing.
void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitExit(pid_);
  pid_ = -1;
}

std::string Broker::Log() const {
  std::ifstream in(o_.dir / "mosquitto.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace internal::testing
