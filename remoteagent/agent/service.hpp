#pragma once
// The Sparkplug B edge node: births, deaths, data, events and node
// commands over one broker connection.
//
// The service writes the device files, owns the broker connection, checks
// the primary host's STATE on every connect, publishes NBIRTH and subscribes
// NCMD, and sends data through two drop-oldest queues of 500 (events are
// retried every 10 s until sent; metrics and command replies are tried once).
//
// Connect handlings run one at a time: the main lock is a binary semaphore
// taken by the task that schedules a handling and released by the handling's
// own task. The birth lock is handed over in arrival order, so a waiting
// birth goes before a sender that wants the lock again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "remoteagent/agent/node.hpp"
#include "remoteagent/proto/proto.hpp"
#include "remoteagent/sparkplugb/connection.hpp"
#include "remoteagent/statemachine.hpp"
#include "vyrclient/internal/queue/dropqueue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace remoteagent::agent {

inline constexpr const char* kGroupID = "VYR_0.1";
inline constexpr const char* kPrimaryAppID = "VYRHostApplication";
inline constexpr std::size_t kQueueCapacity = 500;
// A node command is refused (one log line, no reply) beyond kMaxCommandBytes
// of payload, before it is decoded, and beyond kMaxCommandMetrics metrics.
inline constexpr std::size_t kMaxCommandBytes = 256 * 1024;
inline constexpr int kMaxCommandMetrics = 256;
// Remote-connect sessions open at one time (each `hoptunnel` takes about
// 10 MB); an open beyond them is refused with 400.
inline constexpr std::size_t kMaxRemoteSessions = 8;

// The identity and broker a service is created with.
struct In {
  std::string DeviceID;
  std::string Host;
  int Port = 0;
  std::string Cert;
  std::string PrivKey;
  std::string CA;
  bool VerifySkip = false;
  // Brokers to fall back on, in order, each with its own credentials.
  struct Backup {
    std::string Host;
    int Port = 0;
    std::string Cert, PrivKey, CA;
  };
  std::vector<Backup> Backups;
};

// A node command as the edge node dispatches it.
struct CommandIn {
  std::string TaskID;
  remoteagent::Value Value;
  std::string Data;
};
struct CommandResult {
  int Code = 200;
  std::string Text;
  base::Status Err;
  int BrokerEvent = 0;  // put on the connection's queue after the reply went out
};
struct Command {
  std::string Name;
  std::function<CommandResult(const CommandIn&)> Func;
};

// A lock handed over in arrival order.
class FairLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
};

class Service;

// One remote-connect session: a `hoptunnel device` child and its settings file.
class RemoteConnect {
 public:
  RemoteConnect(std::string token, std::string service, std::string conf, Service* svc)
      : token_(std::move(token)), service_(std::move(service)), conf_(std::move(conf)), svc_(svc) {}
  ~RemoteConnect();
  // Starts the watcher, which starts the child and reports its end.
  void start();
  // Removes the file, kills the child and waits until the watcher reaped it.
  base::Status close(bool fromWatcher = false);
  const std::string& service() const { return service_; }

 private:
  void watch();
  std::string token_, service_, conf_;
  Service* svc_;
  std::mutex locker_;
  bool closed_ = false;
  std::atomic<pid_t> pid_{-1};
  std::mutex reapMu_;
  std::condition_variable reapCv_;
  bool reaped_ = false;
  std::atomic<bool> watchEnded_{false};  // the watcher's last step is done
  std::jthread watcher_;

 public:
  // The watcher has run to its end: destroying the session joins at once.
  bool watchEnded() const { return watchEnded_.load(); }
};

class Service final : public Node {
 public:
  struct Options {
    base::Context ctx;  // the creator's
    agent::In in;
    std::vector<Command> commands;
    std::vector<Metric> metrics;
    std::shared_ptr<StateMachine> state;
    std::string dataDir;
    std::string certName;
    std::shared_ptr<sparkplugb::ResetSignal> resetAgent;
  };
  explicit Service(Options o);
  ~Service() override;

  base::Status Start();
  base::Status Stop(const base::Context& ctx) override;
  void DeleteThing() override;

  base::Status SendMetrics(const std::vector<Metric>& metrics) override;
  base::Status SendEvent(const Event& event) override;
  base::Status SendCommandStatus(const std::string& name, const std::string& taskID, std::int64_t code,
                                 const remoteagent::Value& value, const std::string& data) override;
  base::Result<Metric> GetMetric(const std::string& name) override;

  // Queues one message (dropped once the service has stopped).
  base::Status Send(bool nbirth, const std::string& topic, proto::spb::Payload payload, bool blocking);
  void SetMetricsHandler(std::function<std::vector<Metric>()> h) { metricsHandler_ = std::move(h); }
  // "sparkplugb:node" asks the connection for a new birth (broker event 3).
  void ForceBirth(const std::string& kind, const std::string& id);
  std::string GetName() const { return "vyrg2"; }
  std::string GetStatus() const { return state_->GetStatus(); }
  std::uint64_t BdSeq() const { return bdseq_.load(); }

  std::string Topic(const char* kind) const;
  // The open session of a token, if any (tests).
  bool HasSession(const std::string& token);

 private:
  friend class RemoteConnect;
  CommandResult remoteConnect(const CommandIn& in);
  std::tuple<int, std::int64_t, base::Status> getServicePort(const std::string& service);
  std::vector<Metric> getRemoteSessionMetrics();
  void sessionEvent(const char* tagName);
  std::string sessionsDir() const;

 private:
  void connStart();
  void onConnection(int code);
  void appStateCallback(const std::string& payload);
  void connectHandle(int code);
  void nbirth();
  base::Status ndeath();
  std::pair<std::string, proto::spb::Payload> ndeathInfo();
  base::Status send(proto::Message& m);
  void push(proto::Message m, bool blocking);
  void senderBlocking(base::Context ctx);
  void senderNonBlocking(base::Context ctx);
  void ncmdHandler(const std::string& payload);
  // Dispatches one metric; an unknown name is not logged here but added to
  // `unknown` (its caller logs one line per command).
  CommandResult ncmd(const proto::spb::Payload::Metric& m, std::vector<std::string>& unknown);
  static proto::spb::Payload ncmdResponse(const std::string& name, bool value, const std::string& taskID, int code,
                                          const std::string& text);
  void spawn(std::function<void()> f);
  std::string errorMessage() const;
  void setErrorMessage(std::string m);

  Options o_;
  sparkplugb::Configuration conf_;
  std::shared_ptr<sparkplugb::Connection> connection_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex sendLock_;
  std::binary_semaphore lock_{1};
  FairLock nbirthLock_;
  std::mutex metricLock_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> bdseq_{0};
  proto::Sequence seq_;
  std::unique_ptr<queue::DropQueue<proto::Message>> msgQueue_;
  std::unique_ptr<queue::DropQueue<proto::Message>> msgQueueNonBlocking_;
  std::mutex appMu_;
  std::shared_ptr<queue::Queue<bool>> appStateC_;
  std::atomic<std::int64_t> nbirthTimeMs_{0};
  std::atomic<bool> nearNbirth_{false};
  mutable std::mutex errMu_;
  std::string errorMessage_;
  std::map<std::string, std::shared_ptr<Metric>> metricsMap_;  // fixed after construction
  std::shared_ptr<StateMachine> state_;
  std::function<std::vector<Metric>()> metricsHandler_;
  // Connect handlings; each marks itself ended, and the next spawn joins
  // (and drops) those that have.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::jthread senderB_, senderNB_;
  std::mutex sessionsMu_;
  std::map<std::string, std::shared_ptr<RemoteConnect>> remoteConnects_;
  // Closed sessions whose watcher may still run; the next remote-connect
  // command drops those whose watcher has ended.
  std::vector<std::shared_ptr<RemoteConnect>> ended_;
  void reapSessions();
  // Set (release) at the end of Start, once everything a sender reads is
  // written; cleared by Stop. Senders read it (acquire) before the rest.
  std::atomic<bool> started_{false};
  std::mutex stopMu_;  // one Stop at a time: a second waits for the first
  base::Logger log_;
};

}  // namespace remoteagent::agent
