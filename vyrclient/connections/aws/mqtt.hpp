#pragma once
// The AWS connection's MQTT client: paho's asynchronous client with the
// connection's time-outs, and two tasks of its own so that no handler ever
// runs (or waits for a token) on paho's callback thread:
//
//   - the event task runs the connect and connection-lost handlers, in the
//     order the events happened;
//   - the delivery task hands incoming messages to the handler of the first
//     matching subscription, one at a time in arrival order.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace mqtt {
class async_client;
}

namespace aws {

// Topic and payload of a received message.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// True when the topic matches the MQTT filter ("+" one level, "#" the rest).
bool TopicMatches(std::string_view filter, std::string_view topic);

struct MqttOptions {
  std::string serverURI;  // "ssl://host:port"
  std::string clientID;
  int keepAliveSec = 60;
  std::chrono::seconds connectTimeout{60};
  // TLS: the trusted root file, the client certificate and its key. The
  // broker's chain and host name are always verified.
  std::string caFile, certFile, keyFile;
};

class MqttClient {
 public:
  using ConnectHandler = std::function<void()>;
  using LostHandler = std::function<void(const std::string& reason)>;

  MqttClient(MqttOptions o, base::Logger log, ConnectHandler onConnect, LostHandler onLost);
  // Closes (see Close).
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  const MqttOptions& Options() const { return o_; }

  // Starts a connect; waits for its result in slices of `slice`, at most
  // `slices` times, giving up early when ctx ends. "connection timeout" when
  // no result came in time, else the client's error text. An attempt given
  // up on is ended: should it still complete, the session is closed at once
  // and the connect handler is not called.
  base::Status Connect(const base::Context& ctx, std::chrono::nanoseconds slice, int slices);
  // Disconnects at once (no quiesce time) when connected; a connect still
  // under way will not come up.
  void Disconnect();
  bool IsConnected() const;
  // Ends the session and the two tasks; a handler that is running returns
  // first, and none runs afterwards. For the owner, from a task of its own
  // (never from a handler): a handler's owner closes the client before it
  // goes, so that the client's last reference is never dropped on one of
  // its own tasks. Idempotent.
  void Close();

  // QoS 1; waits up to `limit` for the acknowledgement.
  base::Status Subscribe(const std::string& topic, MessageHandler h, std::chrono::nanoseconds limit);
  // QoS 1, not retained; waits up to `limit` for the acknowledgement. A
  // publish not acknowledged in time is a failure.
  base::Status Publish(const std::string& topic, const std::string& payload, std::chrono::nanoseconds limit);

 private:
  struct Event {
    bool connected = false;
    std::string reason;
  };
  struct Incoming {
    std::string topic, payload;
  };
  void deliver(const Incoming& m);
  void setWanted(bool w);
  bool wanted() const;
  void disconnectNow();

  MqttOptions o_;
  base::Logger log_;
  ConnectHandler onConnect_;
  LostHandler onLost_;
  std::unique_ptr<mqtt::async_client> client_;
  std::shared_ptr<void> connOpts_;

  // A session is wanted from the start of a connect until it is given up
  // or disconnected; a connect completing while none is wanted is closed.
  mutable std::mutex wantMu_;
  bool wanted_ = false;

  std::mutex subMu_;
  std::vector<std::pair<std::string, MessageHandler>> subs_;

  std::mutex closeMu_;
  bool closed_ = false;  // under closeMu_

  queue::Queue<Event> events_{64};
  // At most 1000 messages and 8 MiB of topics and payloads wait for the
  // delivery task; beyond that a message is dropped with a line.
  queue::Queue<Incoming> incoming_{1000, 8 * 1024 * 1024,
                                   [](const Incoming& m) { return m.topic.size() + m.payload.size(); }};
  std::jthread eventTask_, deliveryTask_;
};

}  // namespace aws
