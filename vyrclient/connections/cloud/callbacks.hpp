#pragma once
// The bridge between one cloud connection and the hub.
//
// A connection owns one Callbacks. It is a client of type "connection" of
// the hub's ExportEngine: it forwards the cloud's status, desired state and
// commands to the hub, hands the hub's reported state and messages to the
// connection's report and send functions, answers the store plug-in's
// control words and sends its monitor items once a second while the hub
// watches.
//
//   auto cb = cloud::NewCallbacks(log, vendor, "vyr-1", "VYR App");
//   cb->SetReportedFunc([&](const std::string& r) { return conn.Report(r); });
//   cb->SetD2CMessageFunc([&](const ipc::MessageData& m) { return conn.SendMessage(m); });
//   cb->Start();                      // returns once the hub answers
//   cb->OnConnectionCallback(0, 0);   // from the cloud side
//   cb->Stop();
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "vyrclient/connections/cloud/cloud.hpp"
#include "vyrclient/internal/hashtable/hashtable.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace cloud {

// The key of a complete desired document.
inline constexpr const char* kCompleteDesired = "$completeDesired";
// Capacity of the in-flight table of sent messages.
inline constexpr int kMessageTableCapacity = 500;
// Attempts of one message from the hub before it goes back to the store.
inline constexpr int kSendAttempts = 10;
// Failed sends of one message that each lost the connection (a broker drops
// a client over a publish it refuses), counted across the store's re-sends,
// before the message is dropped with an error line.
inline constexpr int kRefusedSends = 5;

using TimePoint = std::chrono::system_clock::time_point;

struct MonitorData {
  TimePoint LatestConnectedTime{};
  TimePoint LatestDisconnectedTime{};
  TimePoint LatestDesiredTime{};
  TimePoint LatestReportedTime{};
  std::string LatestReportedState;  // "sending", "success", "failed"
  TimePoint LatestCommandTime{};
  int64_t LatestCommandCode = 0;
  TimePoint LatestMsgSendTime{};
  std::string LatestMsgState;  // "sending", "success", "failed"
  int64_t LatestMsgSize = 0;
};

// The answer of a command: a state code and the reply text for the cloud.
struct CommandAnswer {
  int64_t code = 0;
  std::string response;
};

class Callbacks {
 public:
  Callbacks(base::Logger log, std::shared_ptr<Vendor> vendor, std::string connectionID, std::string origin,
            ipc::ClientOptions hub);
  ~Callbacks();
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Registers with the hub (redialling every 3 s until it answers) and starts
  // the receive task. A start after a stop runs again. Fails only when
  // `limit` ends before the hub answers; nothing is left running then.
  base::Status Start(const base::Context& limit = base::Context::Background());
  // Cancels, waits for the receive task, then leaves the hub. Always succeeds.
  base::Status Stop();

  void SetSupportCommands(bool v);
  void SetSupportTwin(bool v);
  void SetMsgCallbackCheck(bool v);
  void SetMessageStore(bool v);
  void SetOnStatusChangeCallback(OnStatusChangeFunc f);
  void SetReportedFunc(ReportedFunc f);
  void SetD2CMessageFunc(D2CMessageFunc f);
  hashtable::Messagetable& GetMessageQueue() { return *msgQueue_; }

  // From the cloud side.
  void OnConnectionCallback(int status, int reason);
  void OnTwinCallback(const std::string& key, const std::string& payload);
  CommandAnswer OnCommandCallback(const std::string& name, const std::string& payload);
  void OnReportCallback(int result);
  // Sends one message now through the connection's send function.
  base::Status SendD2CMessage(std::shared_ptr<ipc::MessageData> message);
  // Hands reported state to the connection's report function ("" and "{}"
  // are ignored).
  void TwinReport(const std::string& reported);

  bool Connected() const;
  bool StoreMessage() const;
  // Whether this run has had a connection state (or started connected).
  bool StateSeen() const;
  MonitorData Monitor() const;
  // The seven monitor items as the hub receives them each second.
  ipc::MonitorResponse MonitorRecord() const;
  const std::string& ConnectionID() const { return connectionID_; }
  const std::string& Origin() const { return origin_; }
  ipc::Client& Client() { return *client_; }

 private:
  using Incoming = std::variant<ipc::ReportedReply, ipc::MessageData>;

  void receiveTask(base::Context ctx);
  void handleMessage(const base::Context& ctx, ipc::MessageData m);
  // Stores what the cancelled run left unsent; how many went to the store.
  int keepUnsent();
  base::Status toStore(const ipc::MessageData& m);
  // Counts a failed send of `m` that lost the connection; true (and logged)
  // once the message has done so kRefusedSends times: it is dropped.
  bool refusedTooOften(const ipc::MessageData& m);
  std::uint64_t drops() const;
  bool answerControlWord(const ipc::MessageData& m);
  void monitorHandler(base::Context watch);
  void setState(std::string MonitorData::*field, const std::string& value);
  template <class T>
  void guardedSet(T& field, T value) {
    std::lock_guard g(mu_);
    field = std::move(value);
  }

  base::Logger log_;
  std::shared_ptr<Vendor> vendor_;
  const std::string connectionID_;
  const std::string origin_;
  std::string category_;
  std::unique_ptr<hashtable::Messagetable> msgQueue_;
  std::unique_ptr<ipc::Client> client_;

  std::mutex lifeMu_;  // Start/Stop
  base::Context ctx_;
  base::CancelFunc cancel_;
  queue::Queue<Incoming> incoming_{1};
  std::jthread recv_, pumpMsg_, pumpReported_;
  // Messages taken from the hub but neither sent nor stored when the run was
  // cancelled: each written by its task, read by Stop after the joins.
  std::optional<ipc::MessageData> inFlight_;  // recv_
  std::optional<ipc::MessageData> pumped_;    // pumpMsg_
  std::map<int64_t, int> refused_;            // recv_: message id -> sends that lost the connection

  mutable std::mutex mu_;  // everything below
  OnStatusChangeFunc userOnstatus_;
  ReportedFunc reportedFunc_;
  D2CMessageFunc d2cmessageFunc_;
  bool connected_ = false;
  std::uint64_t drops_ = 0;  // times the connection went from up to down
  bool stateSeen_ = false;
  bool msgCallbackCheck_ = false;
  bool storeMessage_ = false;
  bool supportCommands_ = false;
  bool supportTwin_ = false;
  MonitorData mon_;
  base::Context runCtx_;  // the token of the current run, for the monitor handler
};

// A Callbacks for the hub at the daemon's remoteCtrlunixSock.
std::unique_ptr<Callbacks> NewCallbacks(base::Logger log, std::shared_ptr<Vendor> vendor,
                                        const std::string& connectionID, const std::string& origin);

// Monitor time form: RFC 3339 with whole seconds in local time; a time never
// set is "0001-01-01T00:00:00Z".
std::string MonitorTime(TimePoint t);

}  // namespace cloud
