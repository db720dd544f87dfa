#pragma once
// Device mode: one remote client (the settings' token), and for every
// session identifier it uses one TCP connection to "forwardAddr", relayed
// over MQTT both ways.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vyr-agent/internal/connection.hpp"
#include "vyr-agent/internal/tasks.hpp"
#include "vyr-agent/internal/tcp.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace hoptunnel::device {

struct ClientConf {
  std::string forwardAddr;
  setting::DeviceProfile profile;
};

// One tunnelled TCP connection to the local service.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, std::shared_ptr<internal::Conn> conn, internal::Connection& mqtt, ClientConf conf,
          base::Logger log);
  // Starts the reader task in `tasks`.
  void Start(internal::TaskGroup& tasks);
  // Closes once: the TCP connection, the token, an empty NEXIT.
  void Close();
  void Write(std::string_view payload);
  const std::string& ID() const { return id_; }
  bool Closed() const { return closed_.load(); }

 private:
  void reader();
  std::string id_;
  std::shared_ptr<internal::Conn> conn_;
  internal::Connection& mqtt_;
  ClientConf conf_;
  base::Logger log_;
  std::string d2c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

// One logged-in remote client and its sessions.
class Client {
 public:
  Client(internal::Connection& mqtt, ClientConf conf, base::Logger log, internal::TaskGroup& tasks);
  // C2D input: to the listed session or a newly opened one.
  void Input(const std::string& id, std::string_view payload);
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
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// The device-side client registry (log origin "proxy").
class ClientMgmt {
 public:
  ClientMgmt(internal::Connection& mqtt, setting::DeviceProfile profile, std::string forwardAddr);
  ~ClientMgmt();
  // On every connect: the device state "connected", QoS 1, retained.
  void OnConnectInit(internal::Connection& mqtt);
  // Starts the message worker.
  void Run();
  // Ends the worker and waits for it and for the session readers.
  void Stop();
  // One received message (what the worker does with each).
  void Handle(const internal::Received& m);

 private:
  void inComingMsgWorker(base::Context ctx);
  void login();
  void logout(const std::string& token);
  internal::Connection& mqtt_;
  setting::DeviceProfile profile_;
  std::string forwardAddr_;
  base::Logger log_;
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
