#pragma once
// The second-generation cloud connection: the gateway as a Sparkplug B edge
// node of an on-premise VYR installation, through the remote agent.
//
// The agent enrols the gateway (once, with a login token), registers it,
// holds the broker session and answers Node Control commands; this
// connection feeds it the commands, the managed and reported metrics, the
// uploader's events and system metrics, the device twin's reports and the
// cellular signal figures.
//
//   g2vyr::Connection rec{.Target = "vyr.example:443", .SupportTwin = true, .SupportCommands = true,
//                         .ConnectionID = "vyr-1", .Origin = "VYR App",
//                         .Metrics = g2device::GetMetrics(), .CertDir = dir};
//   auto conn = g2vyr::New(rec, version, host, email, password, ip, mac);   // enrols when needed
//   if (!conn) return conn.error();
//   (*conn)->SetOnStatusChangeCallback(onStatus);
//   (*conn)->Start();                 // returns once registered
//   (*conn)->StartCellularPolling(std::chrono::seconds(10));
//   (*conn)->Reconnect();
//   (*conn)->Stop();
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoteagent/remoteagent.hpp"
#include "vyrclient/connections/cloud/callbacks.hpp"
#include "vyrclient/connections/cloud/cloud.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/vyr/g2/g2device.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"


namespace g2vyr {

// The enrolment root CA file inside CertDir; present exactly when the user
// asked for the on-premise server to be verified.
inline constexpr const char* kEnrollRootCAFile = "certs/enroll_rootCA.crt";
inline constexpr const char* kEnrollPath = "/api/v1/devices/enrollments";
// Start and Reconnect after the agent deleted its enrolment.
inline constexpr const char* ErrDeviceNotEnrolled = "device not enrolled";

// The connection's settings, filled by the device-lifecycle service.
struct Connection {
  std::string Target;  // host of the on-premise service (registration target)
  bool SupportTwin = false;  // not read: the twin is always on
  bool SupportCommands = false;
  std::string ConnectionID;  // the hub's id; the log field "origin"
  std::string Origin;
  std::string Category;  // not read
  bool MsgCallbackCheck = false;  // not read: sent messages are always recorded
  std::vector<g2device::Metric> Metrics;  // announced as reported metrics at each start
  bool EnableTunnel = false;  // not read
  std::string CertDir;  // the agent's data directory
  bool VerifyServer = false;
  std::string RootCaCert;  // PEM the enrolment and login trust when verifying
};

// The hooks of the common bridge for this connection.
class provider : public cloud::Vendor {
 public:
  std::string CmdResponse(const std::string& payload, int64_t code) override;
  std::string ConnectionStateStr(int status, int reason) override;
  std::string GetCompleteDesiredKey() override;
  std::string GetInstallationReportedKey() override;
  std::string GetPartialDesired(const std::string& payload) override;
  bool IsReportSuccess(int result) override;
  std::string MessageErrStr(int code) override;
  std::string ReportedFilter(const std::string& reported) override;
  base::Status Start() override;
};

class VYRG2 : public cloud::Connection {
 public:
  // Use New.
  VYRG2(g2vyr::Connection conn, std::string version, ipc::ClientOptions hub);
  ~VYRG2() override;
  VYRG2(const VYRG2&) = delete;
  VYRG2& operator=(const VYRG2&) = delete;

  // Stop, then Start (unless the root CA file cannot be examined).
  base::Status Reconnect() override;
  // Reported device-twin state: general properties for the next birth,
  // interface and SSH server metrics at once. Always 0.
  int Report(const std::string& reported) override;
  // An uploader message: events and system metrics. Always 0.
  int SendMessage(const ipc::MessageData& message) override;
  void SetOnStatusChangeCallback(cloud::OnStatusChangeFunc f) override;
  // Returns once the gateway is registered and the edge node runs, or with
  // the agent's final error ("enrollment deleted", ...).
  base::Status Start() override;
  // Ends the session; does not wait for a start blocked on a pending
  // enrolment, it ends it.
  base::Status Stop() override;

  cloud::Callbacks& GetCallBacks() { return *callbacks_; }
  // The agent's last state as text ("connected", "pending approval", ...);
  // empty before the first.
  std::string GetStatus() const;
  bool IsPending() const;
  // Whether the agent keeps the session by itself (registering, working
  // through its broker list, registering again once every broker failed):
  // the owner then leaves it to it instead of reconnecting.
  bool AgentWorking() const { return agent_ && agent_->Working(); }

  // Sends the cellular signal metrics every `interval` until the current
  // start ends or StopCellularPolling; replaces a poller that runs.
  void StartCellularPolling(std::chrono::milliseconds interval);
  void StopCellularPolling();

  remoteagent::RemoteAgent& Agent() { return *agent_; }

 private:
  friend base::Result<std::unique_ptr<VYRG2>> NewWithHub(const g2vyr::Connection&, const std::string&,
                                                         const std::string&, const std::string&,
                                                         const std::string&, const std::string&,
                                                         const std::string&, ipc::ClientOptions);
  base::Status enroll(const std::string& host, const std::string& email, const std::string& password,
                      const std::string& ip, const std::string& mac);
  base::Status initAgent(const base::Context& ctx);
  base::Status startAgent(const base::Context& ctx);
  void joinWatch();
  void registerCommands();
  void setManagedMetrics();
  void setReportedMetrics();
  void monitorStatus(base::Context ctx);
  void onState(remoteagent::State s);
  std::string rootCAPath() const;

  g2vyr::Connection conn_;
  std::string version_;
  base::Logger log_;
  std::shared_ptr<provider> vendor_;
  std::unique_ptr<cloud::Callbacks> callbacks_;
  std::unique_ptr<remoteagent::RemoteAgent> agent_;

  std::mutex lock_;  // Start and Stop
  std::mutex ctxMu_;  // ctx_, cancel_
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread watch_;  // the status watch of the current start
  std::jthread ownWatch_;  // a watch that stopped its own connection, to be joined

  std::mutex pollMu_;  // the cellular pollers
  base::CancelFunc extendCancel_;  // of the running poller
  struct Poller {
    std::shared_ptr<std::atomic<bool>> ended;  // set as its thread ends
    std::jthread thread;
  };
  std::vector<Poller> pollers_;  // the running one last; earlier ones are cancelled

  // General properties of the latest reports, registered again after the
  // start's own metrics so that the next birth carries the reported values.
  std::mutex generalMu_;
  std::map<std::string, remoteagent::ReportedMetric> general_;

  mutable std::mutex statusMu_;
  std::string status_;
  std::atomic<bool> pending_{false};
};

// A connection of the daemon's hub. Enrols the gateway through `host` (a
// login with `email` and `password` first) when CertDir holds no enrolment.
base::Result<std::unique_ptr<VYRG2>> New(const g2vyr::Connection& conn, const std::string& version,
                                         const std::string& host, const std::string& email,
                                         const std::string& password, const std::string& ip, const std::string& mac);
// The same with another hub (tests, benchmarks).
base::Result<std::unique_ptr<VYRG2>> NewWithHub(const g2vyr::Connection& conn, const std::string& version,
                                                const std::string& host, const std::string& email,
                                                const std::string& password, const std::string& ip,
                                                const std::string& mac, ipc::ClientOptions hub);

// The login: the token at "data.token" of POST "https://<host>/api/vyr/login";
// empty when the login fails. The server is verified against `rootCA`
// unless `verify` is off.
std::string GetToken(const std::string& host, const std::string& email, const std::string& password, bool verify,
                     const std::string& rootCA);

// The type a metric is sent with: "float", "int32", "boolean" and "uint64"
// stay (a host reads data by the type the birth announced); any other type
// becomes "string".
std::string MetricType(const std::string& type);

}  // namespace g2vyr
