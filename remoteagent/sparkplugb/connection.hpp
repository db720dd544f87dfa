#pragma once
// The MQTT side of the Sparkplug B edge node.
//
// One handler task keeps at most one MQTT 3.1.1 client to one broker at a
// time. Every connection attempt builds a fresh client, so the will always
// carries the newest death certificate. A broker is retried RetryTimes times,
// then the next one in the list is tried; when the list is used up the
// remote agent is asked to reset (one signal on its reset queue) and the
// handler ends. Broker events (Ctrl) drop the client after publishing the
// death certificate and reconnect to the same broker (3), the next broker
// (2) or the next broker after one retry interval (1).
//
// Paho calls its callbacks on its own thread, where nothing may wait for an
// acknowledgement; the connection hands status changes and received
// messages to two tasks of its own, so status callbacks and message handlers
// may publish and wait.
//
// TLS material reaches paho through files: the PEM texts are written to
// 0600 files in a private 0700 folder under /run/remote-agent, removed
// together with the client that used them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remoteagent/proto/proto.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace remoteagent::sparkplugb {

struct BrokerConfiguration {
  // Runtime, written by the connection.
  std::int64_t ID = 0;  // non-zero and distinct
  std::string Status;
  std::string LastConnectedTime;
  // Settings.
  std::string Server;
  int Port = 0;
  int KeepAliveSec = 60;
  bool CertificateOverTLS = false;
  std::string ClientID;  // a random UUID per attempt when empty
  std::string UserName;
  std::string Password;
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PEM
  std::string CA;           // PEM
  std::string TLSVersion;   // "1.0", "1.1", "1.2", "1.3"; else 1.2
  bool InsecureSkipVerify = false;
  std::optional<int> Qos;  // 1 when absent
};

struct Configuration {
  std::string NodeID;
  std::string GroupID;
  std::string UUID;
  std::string PrimaryAppID;
  int HandshakeTimeout = 10;  // one-second waits per connection attempt
  int RetryInterval = 60;     // seconds
  int RetryTimes = 3;
  std::vector<BrokerConfiguration> BrokerList;
};

// Broker status codes given to the status callback.
enum BrokerStatusCode : int { Connected = 0, Disconnected = 1, Connecting = 2 };
// Broker events taken by Ctrl.
enum BrokerEvent : int { NextBrokerLater = 1, NextBroker = 2, SameBroker = 3 };

using OnStatusChangeFunc = std::function<void(int)>;
using NDeathFunc = std::function<base::Status()>;
using RenewNdeathInfo = std::function<std::pair<std::string, proto::spb::Payload>()>;
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
// The remote agent's reset request: one signal, capacity 1.
using ResetSignal = queue::Queue<bool>;

inline constexpr const char* ErrAtLastBroker = "at last broker";
inline constexpr const char* ErrServiceBusy = "service busy";
inline constexpr const char* ErrDisconnected = "current broker state is disconnect";
inline constexpr const char* ErrPublishTimeout = "publish message timeout";

// Received messages waiting for their handlers: at most this many, and at
// most kIncomingBytes of topics and payloads; beyond that a message is
// dropped with a line.
inline constexpr std::size_t kIncomingMessages = 1000;
inline constexpr std::size_t kIncomingBytes = 8 * 1024 * 1024;

class Connection {
 public:
  // `handshakeTimeout` of the client is HandshakeTimeout seconds, or 10 s
  // when that is below 1.
  Connection(Configuration conf, std::shared_ptr<ResetSignal> resetAgent, std::string connectionID);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // All three must be set before Start.
  void SetNDeathFunc(NDeathFunc f) { ndeathFunc_ = std::move(f); }
  void SetRenewNdeathInfoFunc(RenewNdeathInfo f) { renewNdeathFunc_ = std::move(f); }
  void SetOnStatusChangeCallback(OnStatusChangeFunc f) { userOnstatus_ = std::move(f); }

  base::Status Start();
  base::Status Stop();

  // Publishes Data->Raw on Topic at the entry's QoS; waits up to 10 s.
  base::Status Send(const proto::Message& m);
  // Subscribes at QoS 1 (waits up to the handshake time-out); failures are logged.
  void Subscribe(const std::string& topic, MessageHandler handler);
  void Unsubscribe(const std::string& topic);
  // Queues a broker event; "service busy" when 5 are waiting or the handler
  // never started.
  base::Status Ctrl(int event);
  // Whether Ctrl would take an event now (the queue exists and has room).
  bool CtrlHasRoom() const;

  // The current client's broker ("ssl://host:port"), none without a client.
  std::optional<std::string> GetBrokerInfo() const;
  // The ID of the current broker entry (0 when none).
  std::int64_t GetCurrentBrokerIdx() const;
  std::string GetStatus() const;
  // A copy of the settings with the entries' runtime fields.
  Configuration GetConfiguration() const;

 private:
  struct Client;
  struct Event {
    std::uint64_t generation;
    bool connected;
  };
  struct Received {
    std::string topic;
    std::string payload;
  };

  void connectionHandler(base::Context ctx);
  base::Status mqttNew(int event, const base::Context& ctx);
  int nextBroker(int event, const base::Context& ctx);
  void updateStatus(const std::string& status);
  void onConnection();
  void onDisConnection();
  void dropClient(std::chrono::milliseconds quiesce);
  void statusLoop(std::stop_token st);
  void messageLoop(std::stop_token st);
  // How long a connect waits for the broker's answer.
  std::chrono::nanoseconds connectLimit() const;

  Configuration conf_;
  std::string connectionID_;
  std::shared_ptr<ResetSignal> resetAgent_;
  std::chrono::seconds handshakeTimeout_;

  mutable std::mutex mu_;  // everything below up to the callbacks
  std::string status_;
  std::int64_t brokerID_ = 0;
  int retryCount_ = 0;
  int qos_ = 1;
  std::shared_ptr<Client> client_;
  std::uint64_t generation_ = 0;
  std::string lastConnectTime_;

  NDeathFunc ndeathFunc_;
  RenewNdeathInfo renewNdeathFunc_;
  OnStatusChangeFunc userOnstatus_;

  std::mutex handlersMu_;
  std::map<std::string, MessageHandler> handlers_;

  std::unique_ptr<queue::Queue<int>> nextEvents_;
  std::atomic<queue::Queue<int>*> events_{nullptr};
  queue::Queue<Event> statusEvents_{64};
  queue::Queue<Received> incoming_{kIncomingMessages, kIncomingBytes,
                                  [](const Received& r) { return r.topic.size() + r.payload.size(); }};

  bool started_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread handler_;
  std::jthread statusTask_;
  std::jthread messageTask_;
  base::Logger log_;
};

// "+"/"#" matching of an MQTT topic filter.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace remoteagent::sparkplugb
