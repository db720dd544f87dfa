#pragma once
// The remote agent: a Sparkplug B edge node's public face. A cloud
// connection creates one, configures it, registers node commands and
// metrics, enrols it once, and later starts it and sends through it.
//
//   remoteagent::RemoteAgent ra;
//   ra.SetConfig({.Target = "vyr.example:443"});
//   ra.SetCACertificate(caPem);
//   ra.SetDirPath(dir);
//   if (!ra.IsEnroll()) ra.Enroll(remoteagent::NewEnrollRequest(...));
//   ra.Register();   // broker credentials in GetRegisterOut()
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remoteagent/agent/node.hpp"
#include "remoteagent/command/command.hpp"
#include "remoteagent/metric/metric.hpp"
#include "remoteagent/statemachine.hpp"
#include "remoteagent/value/value.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace remoteagent {

// Registration outcomes and enrolment retries told apart by their text.
inline constexpr const char* ErrRequestTimeout = "request timeout";
inline constexpr const char* ErrTooManyRequests = "too many requests";
inline constexpr const char* ErrUnauthorized = "unauthorized";
inline constexpr const char* ErrRenewCertificate = "renew certificate";
inline constexpr const char* ErrEnrollmentDeleted = "enrollment deleted";
inline constexpr const char* ErrEnrollmentNotApproved = "enrollment not approved";
inline constexpr const char* ErrInvalidRequestPayload = "invalid request payload";
inline constexpr const char* ErrCertificateExpired = "client certificate has expired";
inline constexpr const char* ErrTooManyConcurrent = "too many concurrent request";
inline constexpr const char* ErrServiceNotInitialized = "service not initialized";

inline bool Is(const base::Status& s, const char* err) { return !s && s.error().message() == err; }

struct EnrollRequest {
  std::string Target;  // host[:port], no scheme
  std::string Path;
  std::string Token;  // bearer token
  bool VerifySkip = false;
  std::string CACertiticate;  // PEM of the CA that vouches for the server
  std::string ModelName;
  std::string SerialNumber;
  std::map<std::string, nlohmann::json> Extra;

  // The compact body: "modelName", "serialNumber" and every Extra entry
  // (an Extra entry of the same name wins), keys in ascending byte order.
  std::string MarshalJSON() const;
};
EnrollRequest NewEnrollRequest(std::string target, std::string path, std::string token, bool verifySkip,
                               std::string ca, std::string modelName, std::string serialNumber,
                               std::map<std::string, nlohmann::json> extra);

struct EnrollResponse {
  std::string ID;
  std::string EnrollCert;
  std::string EnrollPK;
  std::map<std::string, nlohmann::json> Extra;

  // Needs "enrollmentId", "enrollmentCert" and "enrollmentPK" as texts.
  static base::Result<EnrollResponse> UnmarshalJSON(std::string_view text);
};

struct AuthData {
  std::string PSK;
  std::string CA;
  std::string Certificate;
  std::string PrivateKey;
};

// A broker of the registration after the first, to fall back on.
struct BackupBroker {
  std::string HostName;
  std::int64_t Port = 0;
  remoteagent::AuthData AuthData;
};
// Brokers taken from one registration answer, the first included.
inline constexpr std::size_t kMaxBrokers = 8;

struct RegisterOut {
  std::string Protocol;
  std::string HostName;
  std::int64_t Port = 0;
  std::string AuthType;
  remoteagent::AuthData AuthData;
  std::string DeviceID;  // common name of the device certificate's subject
  // The further "sparkplugb" entries, in the answer's order.
  std::vector<BackupBroker> Backups;
};

// The first "sparkplugb" entry of a registration answer's "data.services"
// (array items or object values) decoded into `out`: members present
// overwrite the fields; nothing changes without such an entry. Each further
// "sparkplugb" entry (up to kMaxBrokers in all) becomes a backup broker:
// the first entry's host, port and credentials with the entry's own members
// over them; one without a host or with a port outside 1-65535 is skipped.
void DecodeRegisterOut(const nlohmann::json& answer, RegisterOut& out);
// The subject's common name of the first PEM block, read as an X.509
// certificate: "failed to decode device certificate" without a PEM block,
// "failed to parse device certificate: ..." when it is no certificate.
base::Result<std::string> DeviceIDFromCertificate(const std::string& pem);

struct RegisterIn {
  std::string Target;
  std::string Path;
  std::string EnrollCert;
  std::string EnrollPK;
  std::string EnrollCA;
  bool VerifySkip = false;
};
RegisterIn NewRegisterIn();

struct Config {
  std::string Target;
  bool VerifySkip = false;
};
void from_json(const nlohmann::json& j, Config& c);

struct BasicCommandIn {
  std::string TaskID;
  remoteagent::Value Value;
};
struct BasicCommandOut {
  std::string TaskID;
  std::int32_t Code = 0;
  std::string Status;
  remoteagent::Value Value;
};
using BasicCommandHandler = std::function<BasicCommandOut(const BasicCommandIn&)>;
struct BasicCommand {
  std::string Name;
  BasicCommandHandler Handler;
};

using AdvancedCommandIn = command::In;
using AdvancedCommandOut = command::Out;
using AdvancedCommandHandler = std::function<AdvancedCommandOut(const AdvancedCommandIn&)>;
struct AdvancedCommand {
  std::string Name;
  AdvancedCommandHandler Handler;
};

using ManagedMetricHandler = std::function<remoteagent::Value(const remoteagent::Value&)>;
struct ManagedMetric {
  std::string Name;
  std::string Type;
  remoteagent::Value Value;
  ManagedMetricHandler Handler;
};
struct ReportedMetric {
  std::string Name;
  std::string Type;
  remoteagent::Value Value;
};
using MetricsHandler = std::function<std::pair<std::vector<ManagedMetric>, std::vector<ReportedMetric>>()>;

struct Event {
  std::string PrvdName;
  std::string SrcName;
  std::string TagName;
  remoteagent::Value Value;
  std::string Severity;
};

class RemoteAgent;
struct CommandStatus {
  std::string Name;
  std::string TaskID;
  std::int64_t Code = 0;
  remoteagent::Value Value;
  std::string Status;

 private:
  friend class RemoteAgent;
  std::string data;  // set by the library only
};

class RemoteAgent {
 public:
  static constexpr const char* kDefaultDataDir = "/etc/remoteagent";

  RemoteAgent();
  ~RemoteAgent();
  RemoteAgent(const RemoteAgent&) = delete;
  RemoteAgent& operator=(const RemoteAgent&) = delete;

  // Configuration, before Start and from one task.
  base::Status SetConfig(const Config& c);
  base::Status SetCACertificate(std::string pem);
  base::Status SetDirPath(std::string dir);
  base::Status SetCertName(const std::string& name);  // files become "<name>_enroll.crt", ...
  void Enable(bool on) { enable_ = on; }
  bool IsEnable() const { return enable_; }
  StateMachine& GetState() { return *state_; }

  // Registrations, in order; a registration of a name already held
  // replaces that entry in place. Safe from any task; a session takes a
  // copy when it starts.
  base::Status RegisterBasicCommand(BasicCommand c);
  base::Status RegisterAdvancedCommand(AdvancedCommand c);
  base::Status SetManagedMetric(ManagedMetric m);
  base::Status SetReportedMetric(ReportedMetric m);
  base::Status SetMetricsHandler(MetricsHandler h);

  // Pass-through to the edge-node service; "service not initialized" until
  // the first successful registration created one.
  base::Status SendMetrics(const std::vector<ReportedMetric>& metrics);
  base::Status SendEvent(const Event& e);
  base::Status SendCommandStatus(const CommandStatus& s);
  base::Result<metric::Metric> GetMetric(const std::string& name);

  // Runs until the first registration ends: with the edge-node service
  // started (no error), with a fatal outcome ("enrollment deleted", "client
  // certificate has expired"), or when Stop ends a back-off wait. Then starts
  // the reset task, which begins again whenever the service asks for it.
  // Does nothing while the agent is not enabled.
  // `parent` ends the start as a Stop does (its owner's stop may come before
  // this start has begun).
  base::Status Start(const base::Context& parent = base::Context());
  // Stops the edge-node service, then ends the run loop's waits and the reset task.
  base::Status Stop();
  // Whether the agent is at work on its own: registering, running the edge
  // node (which works through its broker list) or re-registering after the
  // node gave up on every broker. False before Start, after Stop, and once
  // a run ended with a final registration outcome.
  bool Working() const { return working_.load(); }

  // Enrolment: exchanges the bearer token for an enrolment pair and saves it
  // (key first, 0600; certificate 0644). 408 and 429 are retried after 10,
  // 30, then 60 s each, until `ctx` ends (its error is returned then).
  base::Result<EnrollResponse> Enroll(const EnrollRequest& req, const base::Context& ctx = base::Context());
  // Registration over mutual TLS with the stored enrolment pair; fills
  // GetRegisterOut() on success.
  base::Status Register();

  // Whether the enrolment certificate file exists.
  bool IsEnroll() const;
  // Removes the data directory, makes its certs folder again, sets "device deleted".
  base::Status Delete();

  const RegisterIn& GetRegisterIn() const { return registerIn_; }
  const RegisterOut& GetRegisterOut() const { return registerOut_; }
  const EnrollResponse& GetEnrollOut() const { return enrollOut_; }
  const std::string& DataDir() const { return dataDir_; }
  std::string EnrollCertPath() const;
  std::string EnrollKeyPath() const;

  // The edge-node service (set by the run loop; swapped atomically).
  void SetService(std::shared_ptr<agent::Node> svc);
  std::shared_ptr<agent::Node> Service() const;
  std::vector<command::Command> Commands() const;
  std::vector<metric::Metric> Metrics() const;
  const std::function<std::vector<agent::Metric>()>& GetMetricsHandler() const { return metricsHandler_; }

  base::Status saveEnrollFiles();
  base::Status loadEnrollFiles();

 private:
  std::string certsDir() const;
  base::Status runLoop(const base::Context& ctx);
  void resetTask(base::Context ctx);

  mutable std::mutex regMu_;  // commands_, metrics_
  std::vector<command::Command> commands_;
  std::vector<metric::Metric> metrics_;
  bool enable_ = false;
  EnrollResponse enrollOut_;
  RegisterIn registerIn_;
  RegisterOut registerOut_;
  std::shared_ptr<agent::Node> svc_;  // read and replaced with std::atomic_load/store
  std::string dataDir_ = kDefaultDataDir;
  std::shared_ptr<StateMachine> state_;
  std::mutex lifeMu_;  // ctx_, cancel_, started_, reset_
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool started_ = false;
  std::atomic<bool> working_{false};
  std::mutex resetMu_;
  std::shared_ptr<queue::Queue<bool>> resetAgent_;
  std::jthread reset_;
  std::function<std::vector<agent::Metric>()> metricsHandler_;
  std::string certName_;
  base::Logger log_;
};

}  // namespace remoteagent
