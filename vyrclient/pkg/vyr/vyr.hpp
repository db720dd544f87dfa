#pragma once
// The device-lifecycle service "vyr" ("VYR App"): the hub's one service. It
// owns the settings record (vyr.json or vyrv2.json), the folder of
// enrolment and device certificates and their ids in the platform's secret
// store, the OpenVPN client and at most one cloud connection.
//
//   worker.AddService("vyr", "VYR App", vyr::New);
//
// Locking: `mu_` (the service lock) is held by StartVYR and by the connect
// attempts of the supervision task; `settingMu_` guards the settings record
// for the short reads and writes of every task and is never held across a
// call that can wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/connections/cloud/cloud.hpp"
#include "vyrclient/pkg/remote/remote.hpp"
#include "vyrclient/pkg/vyr/hosted.hpp"
#include "vyrclient/pkg/vyr/conf/conf.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/tasks.hpp"
#include "zne-core/internal/base/log.hpp"

namespace vyr {

inline constexpr std::string_view ServiceName = "vyr";
inline constexpr std::string_view DisplayName = "VYR App";
inline constexpr std::string_view ConnectionID = "vyr-1";
inline constexpr std::string_view SourceName = "Brenvo VYR Client";
// Production folders (relocated through the seam).
inline constexpr std::string_view CertFolder = "/boot_device/p4/zentrel/vyrclient/vyr_device_x509";

// The hub's constructor of the service.
std::shared_ptr<remote::Service> New(base::Context ctx, remote::RemoteWorker* worker);

class Vyr : public remote::Service, public remote::CommandOwner {
 public:
  // Loads the settings and builds the OpenVPN client (which may be absent).
  explicit Vyr(remote::RemoteWorker* worker);
  ~Vyr() override;

  // remote::Service
  std::optional<remote::ServiceInfo> GetInfo() override;
  std::string GetName() override { return std::string(ServiceName); }
  base::Status InitAPIs(server::Router& router) override;
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;
  std::vector<ipc::MonitorResponse> GetMonitor() { return {}; }

  void StartVYR();
  void StopVYR();
  // The registration is gone: back to the default record, OpenVPN disabled.
  void deleteThing(bool flag = true);
  // The device was retired in the cloud: stop and decommission.
  void retireDevice(bool flag = true);

  // Settings files. A record file that is there but cannot be read is set
  // aside ("<name>.bad-<time>") and logged by name and reason; with none
  // read the service starts with the default record, not configured.
  conf::Setting loadConf();
  // Writes the record's file; on failure the old file (and the other
  // type's files) stay and the error names the file and the cause.
  base::Status saveConf(const conf::Setting& s);
  void cleanData(std::string_view vyrType);
  conf::Setting checkConfCerts(conf::Setting s);

  // Certificates.
  base::Status check(conf::Certificate& c);
  base::Status loadEnrollCerts(conf::Certificate& c, const std::string& certPath, const std::string& keyPath);
  base::Status loadOnpremEnrollCerts(conf::Certificate& c, const std::string& certPath, const std::string& keyPath);
  void resetX509s();

  // Platform facts.
  std::pair<std::string, std::string> getEth1Mac();
  std::string getVYRVersion();

  // The busy flag of the reconfiguring routes: raised and tested in one
  // step (false when it was up already); lowering takes effect 3 s later.
  bool tryBusy();
  void setBusy(bool busy);
  bool isBusy() const;

  // The settings record (copies; the record itself is guarded).
  conf::Setting setting() const;
  void setSetting(const conf::Setting& s);
  void updateSetting(const std::function<void(conf::Setting&)>& change);

  // The state of the connection as the status record shows it.
  void updateConnectionStatus(const std::string& status, const std::optional<base::Error>& err);
  // A status event for the state stream (dropped while nobody listens).
  void event(const conf::ConnectionStatus& status);

  std::shared_ptr<openvpn::OpenVPN> ovpn() const { return ovpn_; }
  const base::Logger& log() const { return log_; }
  std::string certFolder() const;
  std::string onpremFolder() const;

  // Handler of PUT <apiPrefix>/openvpn: the user's enable switch.
  void crtlOvpnSetting(server::Request& req, server::Response& res);

  // The supervision-task start of a connection type; the connection jobs
  // of the hosted and on-premise services install theirs.
  using ConnectionHandler = std::function<base::Status(Vyr&)>;
  void setConnectionHandler(std::string_view vyrType, ConnectionHandler h);
  void setTwinSettingJob(ConnectionHandler h);

  // ---- Routes of the service group and the command group (routes_*.cpp,
  // export.cpp, osupdate.cpp) ----
  void initRoutes(server::Router& router);
  void triggerAction(server::Request& req, server::Response& res);
  void postConfiguration(server::Request& req, server::Response& res);
  void patchConfiguration(server::Request& req, server::Response& res);
  void getDeviceID(server::Request& req, server::Response& res);
  void getEdition(server::Request& req, server::Response& res);
  void controlThing(server::Request& req, server::Response& res);
  void deleteRegistration(server::Request& req, server::Response& res);
  // Registration (hosted login and projects, or on-premise enrolment) and
  // the hosted enrolment into a project.
  void putRegistration(server::Request& req, server::Response& res);
  void putEnrollment(server::Request& req, server::Response& res);
  // Pass-through to the plug-ins' routes of the connection "vyr-1".
  void messagesPolicy(server::Request& req, server::Response& res);
  void storeHandler(server::Request& req, server::Response& res);
  void getDashboard(server::Request& req, server::Response& res);
  void putDashboard(server::Request& req, server::Response& res);
  void appsInfo(server::Request& req, server::Response& res);
  void getGeneral(server::Request& req, server::Response& res);
  // Application entries by name; the daemon's own entry is always there.
  std::map<std::string, nlohmann::ordered_json> getAPPInfo();
  // Configuration export and import commands.
  void exportHandler(server::Request& req, server::Response& res);
  void importHandler(server::Request& req, server::Response& res);
  // Operating-system update: the hub's commands and the update routes.
  remote::CommandHandler GetCommandHandler(std::string_view command) override;
  remote::CommandResult CheckOSUpdate(const std::string& connectionID, const std::string& name,
                                      const std::string& payload);
  remote::CommandResult ExecOSUpdate(const std::string& connectionID, const std::string& name,
                                     const std::string& payload);
  void getUpdates(server::Request& req, server::Response& res);
  void checkOSUpdate(server::Response& res);
  void execOSUpdate(server::Request& req, server::Response& res);
  std::string updateStat() const;
  // Hosted service: login, enrolment, registration and the AWS connection.
  base::Result<RegistrationResponse> register_(const RegistrationRequest& req, const std::string& projectType);
  base::Status confEnroll(const LoginInfo& info, const std::string& projectType);
  base::Status enroll(const std::string& token, const std::string& projectID, const std::string& projectName);
  base::Status connect();
  base::Status awsConnect();

  // Supervision: the "start connection" job of the hosted service and the
  // AWS connection's status callback.
  base::Status awsconnectionHandler();
  void connectionStatusCallback(int code);

  // On-premise service: login and enrolment through the second-generation
  // connection (registration route), its build and start (supervision
  // task), the "start connection" job, the status callback and the
  // dashboard's cellular polling.
  base::Status g2Register(const RegistrationRequest& req);
  base::Status g2Connect();
  base::Status g2connectionHandler();
  void g2connectionStatusCallback(int code);
  void CheckDashboardPolling();

  // First-connect set-up and the twin selection.
  base::Status messageEnable(bool flag);
  void storeEnable();
  void otaStateUpdate();
  base::Status refreshTwinSetting();

  // Routes PUT "/login", GET "/vyr", GET "/monitor" of the service group.
  void initStatusRoutes(server::RouteGroup& group);

 private:
  base::Status importEnroll(conf::Certificate& c, const std::string& displayName, const std::string& certPath,
                            const std::string& keyPath);
  void resetCertificates(conf::Setting& s, std::string_view why);
  // Decodes the certificate folder's record file `name` over s; false when
  // it is absent or cannot be read (then set aside, logged, damaged raised).
  bool readRecord(const char* name, conf::Setting& s, bool& damaged);
  bool ovpnEnabled(const openvpn::OvpnConfig& c) const { return ovpn_ && c.enable; }
  void ovpnApplyFalse();

  remote::RemoteWorker* worker_;
  base::Logger log_;
  std::shared_ptr<openvpn::OpenVPN> ovpn_;

  mutable std::mutex settingMu_;
  conf::Setting setting_;
  bool keepAtLoad_ = false;  // during loadConf: a save removes no other file

  std::mutex mu_;  // the service lock
  std::mutex connMu_;  // the two handles below, for their exchange only
  std::unique_ptr<cloud::Connection> cloud_;
  std::optional<base::CancelFunc> cancel_;
  base::Context ctx_;
  std::string lastStat_;  // guarded by settingMu_
  bool firstConnect_ = false, setup_ = false, renewCerts_ = false;

  // Supervision tasks ("wg").
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int running_ = 0;
  // The threads of spawnTask (ended flag, thread), under wgMu_; joined by
  // spawnTask once ended, the rest by the destructor's wait and then here.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> tasksOwned_;

  mutable std::mutex busyMu_;
  bool busy_ = false;
  std::chrono::steady_clock::time_point busyUntil_{};

  std::mutex evLock_;
  std::function<void(const std::string&)> evSink_;  // set while a state stream listens

  std::mutex handlersMu_;
  std::map<std::string, ConnectionHandler, std::less<>> connectionHandlers_;
  ConnectionHandler twinJob_;

  server::Router* route_ = nullptr;

  // ---- Routes (routes_*.cpp, osupdate.cpp) ----
  nlohmann::ordered_json settingJSON() const;
  bool cloudProfileRunning();
  void applyAndRestart(const server::Request& req, const conf::Setting& before);
  void forward(server::Request& req, server::Response& res, const std::string& path);
  std::mutex dashboardMu_;
  bool beginUpdate(bool upgrade);
  void setUpdateIdle(std::optional<std::pair<std::string, std::string>> failed);
  base::Status sendUpdateNotice();
  void scanTask();
  void upgradeTask(const std::string& body);
  mutable std::mutex updateMu_;
  std::string updateStat_, updateError_, updateLast_;  // under updateMu_
  // The update tasks; the destructor stops (cancels and joins) them first.
  base::TaskGroup tasks_;
  // Registration results kept for the AWS connection (under mu_).
  std::string awsHost_, deviceCN_;
  // Serialises status updates (the record, lastStat_ and setup_).
  std::recursive_mutex statusMu_;
  // Counts status changes; a supervision task with nothing to do waits on it.
  std::mutex seqMu_;
  std::condition_variable seqCv_;
  std::uint64_t statusSeq_ = 0;
  struct EventQueue;
  std::shared_ptr<EventQueue> evCh_;  // under evLock_
  void stateStream(server::WebSocket& ws);
  void superviseHosted(base::Context ctx);
  void superviseOnPremise(base::Context ctx);
  // Stops and frees the held connection (under the service lock).
  void dropHeldConnection();
  // A task counted by the wait group of Stop.
  void spawnTask(std::function<void()> fn);
  // Stop, waiting for the tasks of the wait group but `ownTasks` (the
  // caller's own, when it is one of them).
  base::Status stopService(int ownTasks);
  // After a short wait (ended by `ctx`): stops the service and decommissions
  // the device; `counted` when run as a task of the wait group.
  void retire(const base::Context& ctx, bool counted);
  base::Status startSupervision(void (Vyr::*task)(base::Context));
  // Starts (every 10 s) or stops the on-premise connection's cellular
  // polling; false when no such connection is held.
  bool cellularPolling(bool on);
  // A device-to-cloud message through the held connection of that type;
  // false when it was not sent.
  bool sendThroughConnection(const std::shared_ptr<ipc::MessageData>& data, std::string_view vyrType);
  // The cloud-call limit of the connection's start, stop and reconnect.
  std::chrono::nanoseconds cloudCallLimit() const;
  // `leftToAgent`: the pass left the connection to its agent, so with no
  // delay the next pass waits for a status change.
  void waitNextPass(const base::Context& ctx, std::uint64_t seenSeq, bool leftToAgent = false);
  base::Context attemptContext();
};

// Creates a folder (and its parents) readable by the owner only.
void makePrivateDir(const std::string& path);

// The topic with its second level replaced by the device id ("" when the
// topic has fewer than three levels).
std::string toVyrTopic(std::string_view topic, std::string_view deviceID);

// Removes the working files ("vyr.export.*", "vyr.import.*") that the
// export and import commands of an earlier run left in the cloud folder.
void removeTransferLeftovers();

// The body of PUT <apiPrefix>/vyr/update made from the payload of the
// command "triggerUpdate": {"pkgs":[{"name","version"}]} ("version" left out
// when empty), or the decoder's complaint.
base::Result<std::string> updateRequestBody(const std::string& payload);

}  // namespace vyr
