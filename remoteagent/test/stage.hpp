#pragma once
// The stage of the edge node's end-to-end tests: a test root, the test CA,
// a mosquitto broker on TLS that requires client certificates, and the
// stand-in platform whose "cloud" enrols and registers the node.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remoteagent/remoteagent.hpp"
#include "remoteagent/test/support.hpp"
#include "sim/platform/testing.hpp"
#include "sim/sphost/host.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace ratest {

struct Stage {
  seam::testing::TempRoot root;
  internal::testing::TestCA ca;
  internal::testing::Broker broker;
  sim::testing::Platform platform;  // starts after the cloud's TLS files are in place
  std::string target;               // the cloud's host:port

  explicit Stage(double timeScale)
      : root(timeScale),
        ca(makeCA(root)),
        broker({root.dir() / "broker", &ca, true, "", ""}),
        target(platform.origin("cloud").substr(8)) {}

  // The agent's data folder under the root, the cloud as its target, the
  // test CA as its trust.
  void configure(remoteagent::RemoteAgent& ra) const {
    ra.SetDirPath((root.dir() / "data").string());
    ra.SetConfig({target, false});
    ra.SetCACertificate(slurp(ca.caCert));
  }
  // Enrols with token "t".
  auto enroll(remoteagent::RemoteAgent& ra) const {
    return ra.Enroll(remoteagent::NewEnrollRequest(target, "/api/v1/devices/enrollments", "t", false,
                                                   slurp(ca.caCert), "m", "s", {}));
  }

  // The cloud approves token "t" and registers `deviceId` on the broker at
  // 127.0.0.1:port.
  void approve(const std::string& deviceId, int port) {
    platform.control("POST", "/sim/cloud",
                     {{"token", "t"}, {"state", "approved"}, {"hostName", "127.0.0.1"}, {"port", port},
                      {"deviceId", deviceId}});
  }

 private:
  static internal::testing::TestCA makeCA(const seam::testing::TempRoot& root) {
    root.mkdirs("/var/log/remote-agent-sdk.log");
    auto ca = internal::testing::TestCA::Make(root.dir() / "ca");
    installCloudTLS(root, ca);
    return ca;
  }
};

// Sends Rebirth and expects the node's reply, then NDEATH, then NBIRTH;
// the new birth (none when it did not come). `from` gets the position
// before the command.
inline std::optional<sphost::Seen> rebirth(sphost::Host& host, const std::string& node, const std::string& taskID,
                                           std::size_t* from = nullptr) {
  std::size_t at = host.mark();
  if (from) *from = at;
  host.ncmd(node, "Node Control/Rebirth", true, taskID);
  auto again = host.next("NBIRTH");
  auto kinds = host.kindsSince(at);
  if (kinds.size() > 3) kinds.resize(3);
  EXPECT_EQ(kinds, (std::vector<std::string>{"NDATA", "NDEATH", "NBIRTH"}));
  return again;
}

}  // namespace ratest
