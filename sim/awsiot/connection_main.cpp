// aws-connection: runs one AWS IoT Core connection from a JSON record
// against a running vyrclientd, the way the device-lifecycle service holds
// it: New, SetOnStatusChangeCallback, Start, then Reconnect every RetrySec
// while the status is not connected, Stop on SIGTERM or SIGINT.
//
//   aws-connection record.json
//
// The record's keys are the settings' field names: {"Host": "...",
// "DeviceID": "...", "CertPath": "...", "KeyPath": "...", "RetrySec": 10,
// "KeepAlive": 60, "SupportTwin": true, "ConnectionID": "vyr-1",
// "Origin": "VYR App", "Shadows": [{"Name": "applications",
// "PropertiesPath": ["applications"]}], ...}.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/console.hpp"
#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/cloud/cloud.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

aws::Connection fromJSON(const nlohmann::json& j) {
  aws::Connection c;
  c.Host = j.value("Host", "");
  c.Port = j.value("Port", 8883);
  c.DeviceID = j.value("DeviceID", "");
  c.RootCaPath = j.value("RootCaPath", "");
  c.CertPath = j.value("CertPath", "");
  c.KeyPath = j.value("KeyPath", "");
  c.TunnelPath = j.value("TunnelPath", "");
  c.RetrySec = j.value("RetrySec", 10);
  c.KeepAlive = j.value("KeepAlive", 60);
  c.SupportTwin = j.value("SupportTwin", false);
  c.SupportCommands = j.value("SupportCommands", false);
  c.ConnectionID = j.value("ConnectionID", "");
  c.Origin = j.value("Origin", "");
  c.Category = j.value("Category", "");
  c.MsgCallbackCheck = j.value("MsgCallbackCheck", false);
  c.EnableTunnel = j.value("EnableTunnel", false);
  for (const auto& s : j.value("Shadows", nlohmann::json::array())) {
    c.Shadows.push_back({s.value("Name", ""), s.value("PropertiesPath", std::vector<std::string>{})});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: aws-connection record.json\n");
    return 2;
  }
  auto record = simconsole::readRecord(argv[1]);
  if (!record) return 1;
  const nlohmann::json& j = *record;
  aws::Connection rec;
  try {
    rec = fromJSON(j);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  sigset_t set = simconsole::blockStopSignals();

  auto log = util::LogNew().WithField("origin", "aws-connection");
  std::atomic<int> status{cloud::StatusConnecting};
  auto conn = aws::New(rec);
  conn->SetOnStatusChangeCallback([&](int code) {
    status = code;
    if (auto e = cloud::GetError(code); e) {
      log.Info("status: connected");
    } else if (code == cloud::StatusConnecting) {
      log.Info("status: connecting");
    } else {
      log.Infof("status: disconnect, reason:%s", e.error().message());
    }
  });
  if (auto st = conn->Start(); !st) log.Errorf("connect to target failed, err:%s", st.error().message());

  std::atomic<bool> stop{false};
  std::jthread retry([&](std::stop_token tok) {
    const auto every = seam::scaled(std::chrono::seconds(rec.RetrySec > 0 ? rec.RetrySec : 10));
    std::mutex m;
    std::condition_variable_any cv;
    while (!tok.stop_requested()) {
      {
        std::unique_lock l(m);
        cv.wait_for(l, tok, every, [] { return false; });
      }
      if (tok.stop_requested()) break;
      if (status.load() > 0) {
        if (auto st = conn->Reconnect(); !st) log.Errorf("reconnect failed, err:%s", st.error().message());
      }
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  retry.request_stop();
  retry.join();
  conn->Stop();
  return 0;
}
