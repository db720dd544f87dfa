#pragma once
// Helpers shared by the remote agent's tests.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <mqtt/ssl_options.h>

#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace ratest {

// The whole file, "" when unreadable.
inline std::string slurp(const std::string& p) { return base::readFile(p).value_or(""); }

// The SDK's log under the root.
inline std::string sdkLog(const seam::testing::TempRoot& root) {
  return slurp(root.at("/var/log/remote-agent-sdk.log"));
}

// How many times `text` stands in the SDK's log.
inline int logged(const seam::testing::TempRoot& root, const std::string& text) {
  std::string l = sdkLog(root);
  int n = 0;
  for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
  return n;
}

// Polls until f() holds or the limit passes; the last answer.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Paho TLS options with the test CA and its client certificate.
inline mqtt::ssl_options clientSSL(const internal::testing::TestCA& ca) {
  mqtt::ssl_options ssl;
  ssl.set_trust_store(ca.caCert);
  ssl.set_key_store(ca.clientCert);
  ssl.set_private_key(ca.clientKey);
  return ssl;
}

// Gives the stand-in's "cloud" service its TLS material (before it starts).
inline void installCloudTLS(const seam::testing::TempRoot& root, const internal::testing::TestCA& ca) {
  namespace fs = std::filesystem;
  fs::path dir = root.at("/run/zne/sim/cloud");
  fs::create_directories(dir);
  fs::copy_file(ca.serverCert, dir / "server.crt");
  fs::copy_file(ca.serverKey, dir / "server.key");
  fs::copy_file(ca.caCert, dir / "ca.crt");
  fs::copy_file(ca.caKey, dir / "ca.key");
}

}  // namespace ratest
