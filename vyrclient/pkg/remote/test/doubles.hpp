#pragma once
// Test doubles that talk to a running hub through its real sockets: a cloud
// connection and a message group, each on the real ExportEngine client, and
// members (a device-twin plug-in, a plug-in with monitor records, a service).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/remote/remote.hpp"

namespace seam::testing {
class TempRoot;
}

namespace remote::testing {

// One private root for the whole test process (the settings record is built
// once per process), with a "/tmp" folder for the ready file and the token
// taken from the environment. Register with AddGlobalTestEnvironment.
class RootEnv : public ::testing::Environment {
 public:
  RootEnv();
  ~RootEnv() override;
  void SetUp() override;
  void TearDown() override;
  seam::testing::TempRoot& root() { return *root_; }

 private:
  std::unique_ptr<seam::testing::TempRoot> root_;
};

// Client options from the daemon's settings (relocated by the seam).
ipc::ClientOptions HubOptions();

// A cloud connection: registers on its Message stream, opens Desired and
// Monitor, answers monitor Start with one record per (scaled) second.
class ConnectionDouble {
 public:
  explicit ConnectionDouble(std::string id);
  ~ConnectionDouble();

  // Connects (retrying until the hub answers).
  base::Status Connect();
  void Disconnect();

  // Next message / reported record the hub sent, waiting up to `wait`.
  std::optional<ipc::MessageData> NextMessage(std::chrono::milliseconds wait = std::chrono::seconds(5));
  std::optional<ipc::ReportedReply> NextReported(std::chrono::milliseconds wait = std::chrono::seconds(5));

  ipc::Client& client() { return *client_; }
  const std::string& id() const { return id_; }
  // Monitor handlers started and ended so far, and whether one runs now.
  int monitorStarts() const { return starts_.load(); }
  int monitorStops() const { return stops_.load(); }
  bool monitorRunning() const { return starts_.load() > stops_.load(); }

 private:
  std::string id_;
  std::unique_ptr<ipc::Client> client_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

// A message group of the uploader: a "plugin" client for one connection.
class GroupDouble {
 public:
  GroupDouble(std::string connectionID, int groupID);
  ~GroupDouble();
  base::Status Connect();
  base::Status Send(long long messageID, const std::string& data);
  ipc::Client& client() { return *client_; }

 private:
  std::string connectionID_;
  int groupID_;
  std::unique_ptr<ipc::Client> client_;
};

// Polls `pred` until it holds or `wait` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Tells the hub the connection's state. The client's deadline is a
// hundredth of its own under the test root's time scale: a report that a
// loaded machine answers later is told again (the same state twice is one).
bool ReportStatus(ipc::Client& client, std::int64_t status, const std::string& message = "");

// A plug-in that records what the hub does with it. Named "devicedb" it is
// also the device-twin plug-in and takes desired items (slowly, when asked).
class RecordingPlugin : public Plugin, public DesiredReceiver, public CommandOwner {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) {}

  base::Status DeleteConnection(const std::string& id) override;
  std::vector<ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override { return name_; }
  base::Status InitAPIs(server::Router& router) override;
  base::Status RestartConnection(const std::string& id) override;
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;
  void DesiredHandler(const std::string& id, const std::string& key, const std::string& data) override;
  CommandHandler GetCommandHandler(std::string_view command) override;

  // Knobs, set before the hub starts.
  bool failStart = false;
  bool failStop = false;
  std::chrono::milliseconds desiredDelay{0};
  std::chrono::milliseconds stopDelay{0};

  std::vector<std::string> desired() const;
  std::vector<std::string> calls() const;
  bool stopped() const { return stopped_.load(); }
  int concurrentDesiredMax() const { return maxConcurrent_.load(); }

 private:
  void record(std::string s);
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> desired_;
  std::vector<std::string> calls_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> concurrent_{0};
  std::atomic<int> maxConcurrent_{0};
};

// A service with a fixed description.
class FixedService : public Service {
 public:
  FixedService(std::string name, std::string displayName) : name_(std::move(name)), display_(std::move(displayName)) {}
  std::optional<ServiceInfo> GetInfo() override;
  std::string GetName() override { return name_; }
  base::Status InitAPIs(server::Router& router) override;
  base::Status Start() override { return {}; }
  base::Status Stop(base::Context) override { return {}; }

 private:
  std::string name_, display_;
};

}  // namespace remote::testing
