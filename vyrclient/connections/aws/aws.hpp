#pragma once
// The AWS IoT Core connection: MQTT 3.1.1 over TLS with the device
// certificate, classic and named device shadows, and jobs that become hub
// commands.
//
//   aws::Connection rec{.Host = "xxxx-ats.iot.eu-west-1.amazonaws.com", .Port = 8883, .DeviceID = cn,
//                       .CertPath = crt, .KeyPath = key, .KeepAlive = 60, .SupportTwin = true,
//                       .ConnectionID = "vyr-1", .Origin = "VYR App",
//                       .Shadows = {{"applications", {"applications", "application-vyr-dashboard"}}}};
//   auto conn = aws::New(rec);
//   conn->SetOnStatusChangeCallback(onStatus);
//   conn->Start();          // registers with the hub, connects
//   conn->Reconnect();      // while the status is not 0
//   conn->Stop();
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyrclient/connections/aws/mqtt.hpp"
#include "vyrclient/connections/cloud/callbacks.hpp"
#include "vyrclient/connections/cloud/cloud.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace aws {

// A named shadow and the paths of the reported document that belong to it.
struct ShadowBlocks {
  std::string Name;
  std::vector<std::string> PropertiesPath;
};

// The connection's settings.
struct Connection {
  std::string Host;
  int Port = 8883;  // carried; the broker address always uses 8883
  std::string DeviceID;    // thing name and client id; a UUID when empty
  std::string RootCaPath;  // the default root CA file when empty
  std::string CertPath;
  std::string KeyPath;
  std::string TunnelPath;  // carried
  int RetrySec = 0;        // the owner's reconnect delay; carried
  int KeepAlive = 60;
  bool SupportTwin = false;
  bool SupportCommands = false;
  std::string ConnectionID;
  std::string Origin;
  std::string Category;  // carried
  bool MsgCallbackCheck = false;
  std::vector<ShadowBlocks> Shadows;
  bool EnableTunnel = false;  // carried; secure tunnelling is not wired
};

// The broker address: "ssl://<host>:8883" through the seam's origin map.
std::string BrokerAddress(const std::string& host);

// The default root CA file in configFolderPath, written from the built-in
// Amazon Root CA 1 when missing; "" when it cannot be written.
std::string DefaultRootCA();
// The built-in text (1,189 bytes, starting with a line break).
extern const char* const kAmazonRootCA1;

// The AWS hooks of the common bridge.
class provider : public cloud::Vendor {
 public:
  provider();
  std::string CmdResponse(const std::string& payload, int64_t code) override;
  std::string ConnectionStateStr(int status, int reason) override;
  std::string GetCompleteDesiredKey() override;
  std::string GetInstallationReportedKey() override;
  std::string GetPartialDesired(const std::string& payload) override;
  bool IsReportSuccess(int result) override;
  std::string MessageErrStr(int code) override;
  std::string ReportedFilter(const std::string& reported) override;
  base::Status Start() override;

 private:
  base::Logger log_;
};

// A job execution as read from a job message.
struct JobExecution {
  std::string jobID;
  std::string name;
  std::string payload;
  int64_t executionNumber = 0;
  int64_t versionNumber = 0;
};
// The execution of a job message; none without "execution" or for text
// that is not a JSON object.
std::optional<JobExecution> ParseJobExecution(const std::string& payload);
// The job execution update document.
std::string JobUpdateDocument(const std::string& response, int64_t executionNumber, int64_t versionNumber);
// The shadow update document: {"state":{"reported":V,"desired":V}}; an
// error for text that is not JSON.
base::Result<std::string> ShadowUpdateDocument(const std::string& reported);

// Answers to job executions already run, by job id and execution number;
// the last 100, kept in a file so that a restart repeats nothing.
class JobMemory {
 public:
  static constexpr std::size_t kKeep = 100;
  explicit JobMemory(std::string path);
  // The remembered response text, if this execution was answered.
  std::optional<std::string> Find(const std::string& jobID, int64_t executionNumber);
  void Remember(const std::string& jobID, int64_t executionNumber, const std::string& response);
  // Reads a file's text; entries that do not decode are skipped.
  static std::deque<std::tuple<std::string, int64_t, std::string>> Parse(const std::string& text);

 private:
  void load();
  std::string path_;
  bool loaded_ = false;
  std::mutex mu_;
  std::deque<std::tuple<std::string, int64_t, std::string>> items_;
};

class DmEntry : public cloud::Connection {
 public:
  explicit DmEntry(aws::Connection conn);
  // For tests: a hub at other client options.
  DmEntry(aws::Connection conn, ipc::ClientOptions hub);
  ~DmEntry() override;

  base::Status Reconnect() override;
  int Report(const std::string& reported) override;
  int SendMessage(const ipc::MessageData& message) override;
  void SetOnStatusChangeCallback(cloud::OnStatusChangeFunc f) override;
  base::Status Start() override;
  base::Status Stop() override;

  // Bounds the next Start: it ends (failing) when `task` is cancelled or
  // `limit` has passed before the hub and the broker answered. The run
  // that follows a successful start also ends with `task`.
  void SetStartLimit(base::Context task, std::chrono::nanoseconds limit);

  cloud::Callbacks& GetCallBacks() { return *callbacks_; }
  std::shared_ptr<MqttClient> GetMQTTClient() const;
  // The error of "get pending jobs", "get classic shadow", "subscribe job
  // topics" or "subscribe classic shadow"; none for other names.
  base::Status GetInitTopicsError(const std::string& step) const;
  std::string DeviceID() const;
  std::string ErrorMessage() const;

 private:
  base::Status mqttClinetInit();
  base::Status mqttConnect(const base::Context& ctx);
  base::Status mqttDisconnect();
  void onConnection();
  void onDisConnection(const std::string& reason);
  base::Status initTopics();
  base::Status subscribe(const std::vector<std::pair<std::string, MessageHandler>>& table);
  base::Status publish(const std::string& topic, const std::string& payload);
  std::string topic(const char* pattern) const;
  int shadowUpdate(const std::string& name, const std::string& text);

  // MQTT handlers.
  void desiredCompleteCallback(const std::string& topic, const std::string& payload);
  void desiredSubComplketeCallback(const std::string& topic, const std::string& payload);
  void desiredPartailCallback(const std::string& topic, const std::string& payload);
  void classicReportedRejectCallback(const std::string& topic, const std::string& payload);
  void subReportedRejectCallback(const std::string& topic, const std::string& payload);
  // get/rejected of the classic and the named shadows.
  void getRejectCallback(const std::string& topic, const std::string& payload);
  void jobCallback(const std::string& topic, const std::string& payload);

  aws::Connection conn_;
  base::Logger log_;
  std::shared_ptr<provider> vendor_;
  std::unique_ptr<cloud::Callbacks> callbacks_;
  JobMemory jobs_;

  mutable std::mutex mu_;  // the fields below
  std::string errorMessage_;
  std::optional<base::Error> subscribeClassicErr_, getClassicErr_, subscribeJobsErr_, getJobsErr_;
  bool initTopic_ = false;
  std::shared_ptr<MqttClient> mqttClient_;
  std::vector<std::shared_ptr<MqttClient>> retired_;  // replaced clients, destroyed with the entry
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool started_ = false;
  base::Context task_;                        // parent of ctx_
  std::chrono::nanoseconds startLimit_{0};    // 0: no limit

  std::mutex lock_;  // held for the whole of Start and of Stop
  std::optional<std::chrono::steady_clock::time_point> lastReportTime_;
  // A get/rejected 404 has asked for the full report since the last connect.
  std::atomic<bool> shadowInitAsked_{false};
};

// A new AWS connection (not connected).
std::unique_ptr<DmEntry> New(const Connection& conn);

}  // namespace aws
