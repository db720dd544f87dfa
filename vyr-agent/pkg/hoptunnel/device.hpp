#pragma once
// Device mode: one remote client (the settings' token), and for every
// session identifier it uses one TCP connection to "forwardAddr", relayed
// over MQTT both ways.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vyr-agent/internal/connection.hpp"
#include "vyr-agent/internal/outbox.hpp"
#include "vyr-agent/internal/tasks.hpp"
#include "vyr-agent/internal/tcp.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace hoptunnel::device {

struct ClientConf {
  std::string forwardAddr;
  setting::DeviceProfile profile;
  std::int64_t maxSessions = setting::kDefaultMaxSessions;
};

// Time a session's dial of the forward address may take (scaled).
inline constexpr std::chrono::seconds kDialTimeout{10};

// One tunnelled TCP connection to the local service. Its input is held in
// its outbox (while it dials, and while the service reads slowly) and
// written by its own task; input beyond internal::kSessionHeldBytes held,
// or beyond internal::kHeldBytes held by all sessions, ends the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, internal::Connection& mqtt, ClientConf conf, base::Logger log, internal::HeldBytes& all);
  // Starts the session's task in `tasks`: it dials `addr` (at most
  // kDialTimeout), then writes the outbox to the connection while a
  // reader task of its own reads it. A failed dial closes the session and
  // marks it (DialFailed).
  void Start(internal::TaskGroup& tasks, std::string addr);
  // Closes once: the TCP connection, the token, an empty NEXIT.
  void Close();
  // To the outbox; never waits.
  void Write(std::string_view payload);
  // To the connection or the outbox on the receiving thread: true when it
  // took `payload`; false with what is left of it, for Write to report.
  bool TryWrite(std::string& payload);
  const std::string& ID() const { return id_; }
  bool Closed() const { return closed_.load(); }
  // Whether its dial failed (it is then closed and no longer counts as
  // listed: the next input for its identifier opens a new session).
  bool DialFailed() const { return dialFailed_.load(); }

 private:
  void run(const std::string& addr);
  void reader();
  std::string id_;
  std::shared_ptr<internal::Conn> conn_;  // set once connected (under mu_)
  internal::HeldBytes& all_;
  internal::Outbox out_;
  internal::Connection& mqtt_;
  ClientConf conf_;
  base::Logger log_;
  std::string d2c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> dialFailed_{false};
};

// One logged-in remote client and its sessions.
class Client {
 public:
  Client(internal::Connection& mqtt, ClientConf conf, base::Logger log, internal::TaskGroup& tasks,
         internal::HeldBytes& held);
  // C2D input: to the listed session or a newly opened one (also in place
  // of one whose dial failed). Beyond the session cap a new session is
  // refused with an empty NEXIT.
  void Input(const std::string& id, std::string_view payload);
  // Input to an open session that needs no wait (see Session::TryWrite);
  // false for anything else.
  bool TryInput(const std::string& id, std::string& payload);
  // CEXIT: close and remove the session.
  void CloseSession(const std::string& id);
  // Closes and removes every session.
  void Close();
  size_t SessionCount();

 private:
  std::shared_ptr<Session> open(const std::string& id);
  internal::Connection& mqtt_;
  ClientConf conf_;
  base::Logger log_;
  internal::TaskGroup& tasks_;
  internal::HeldBytes& held_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// The device-side client registry (log origin "proxy").
class ClientMgmt {
 public:
  ClientMgmt(internal::Connection& mqtt, setting::DeviceProfile profile, std::string forwardAddr,
             std::int64_t maxSessions = setting::kDefaultMaxSessions);
  ~ClientMgmt();
  // On every connect: the device state "connected", QoS 1, retained.
  void OnConnectInit(internal::Connection& mqtt);
  // Starts the message worker, and takes session input directly on the
  // receiving thread whenever that needs no wait.
  void Run();
  // Ends the worker and waits for it and for the session readers.
  void Stop();
  // One received message (what the worker does with each).
  void Handle(const internal::Received& m);
  // Session input taken on the receiving thread (see Client::TryInput).
  bool TryHandle(const std::string& topic, std::string& payload);

 private:
  void inComingMsgWorker(base::Context ctx);
  void login();
  void logout(const std::string& token);
  internal::Connection& mqtt_;
  setting::DeviceProfile profile_;
  std::string forwardAddr_;
  std::int64_t maxSessions_;
  base::Logger log_;
  internal::HeldBytes held_{internal::kHeldBytes};  // by every session's outbox
  std::map<std::string, std::unique_ptr<Client>> clients_;
  internal::TaskGroup tasks_;
  base::CancelFunc cancel_;
  std::thread worker_;
};

// Starts the two limit watchers (connection time, idle time); each ends the
// process (status 23 or 24) when its limit has passed.
void limitationWorker(const setting::Configuration& conf, internal::MqttConnection& mqtt,
                      internal::TaskGroup& tasks);

}  // namespace hoptunnel::device
