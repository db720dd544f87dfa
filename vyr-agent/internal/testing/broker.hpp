#pragma once
// Test support: a real mosquitto broker on a free loopback port and a test
// certificate authority made with openssl at test time.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace internal::testing {

// Runs a program and waits for it; true when it exits with status 0.
bool Run(const std::vector<std::string>& argv);
// Starts a program with its output appended to `logFile`; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
            const std::vector<std::string>& env = {});
// Waits for a child; its exit status, or 128 + signal.
int WaitExit(pid_t pid);
// Waits up to `seconds`; -1 when the child is still running.
int WaitExitFor(pid_t pid, double seconds);
// Whether 127.0.0.1:port accepts TCP connections within `seconds`.
bool WaitListening(int port, double seconds);

// A CA with a server certificate for 127.0.0.1 / localhost and a client
// certificate, plus the client key encrypted in the legacy PEM format.
struct TestCA {
  std::filesystem::path dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string clientKeyEncrypted;  // pass phrase kPassphrase
  std::string otherCACert;         // a CA that signed nothing here
  static constexpr const char* kPassphrase = "s3cret-phrase";
  static TestCA Make(const std::filesystem::path& dir);
};

class Broker {
 public:
  struct Options {
    std::filesystem::path dir;      // config and log go here
    const TestCA* tls = nullptr;    // TLS listener when set
    bool requireCertificate = false;
    std::string tlsVersion;         // "tlsv1.2", "tlsv1.3"; empty for the default
    std::string extra;              // more config lines
    int port = 0;                   // the port to try first; 0 for a free one
  };
  explicit Broker(Options o);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  // The broker's process id (-1 while stopped).
  pid_t pid() const { return pid_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop();
  void Start();
  std::string Log() const;

 private:
  // Starts mosquitto on port_ and waits until its listener is bound; false
  // when it exits first (the port is taken) or does not come up in 10 s.
  bool launch();

  Options o_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace internal::testing
