#pragma once
// The agent's MQTT connection: one per process.
//
// Wraps the paho client: connects (MQTT 3.1 or 3.1.1, plain or TLS with a
// client certificate), renews its subscriptions on every (re)connect,
// hands received messages to two bounded queues (device states and
// everything else) without ever waiting on paho's thread, and publishes.
//
// Publishing is pipelined: QoS 0 messages go to paho in call order (one
// lock) without waiting for each one's completion, up to a window of
// kWindowMessages messages or kWindowBytes bytes not yet written out; a
// full window waits (on a condition, up to 5 s) for paho to report a
// completion. A QoS 1 or 2 message still waits for its own acknowledgement
// (device states at the end of a run must be out before the process ends).
//
// A receiver may take incoming messages directly on paho's thread
// (SetDirect): a tunnel writes them to its TCP peer there when that does not
// block, saving a hand-off per message. It is offered a message only while
// nothing earlier is queued or still being handled, so order holds; the
// queue's consumer reports each message it has finished with Handled().
//
// Paho calls the connect and loss handlers on its own thread, where no
// token may be waited for; they only post an event, and the wrapper's
// event task does the on-connect work (hooks, subscriptions) in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyr-agent/internal/tls.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/log.hpp"
#include "zne-core/internal/base/error.hpp"

namespace mqtt {
class async_client;
}

namespace internal {

// One outgoing message.
struct Message {
  std::string Topic;
  int QOS = 0;
  bool Retain = false;
  std::string Content;
};

// One received message.
struct Received {
  std::string topic;
  std::string payload;
};

using MessageQueue = queue::Queue<Received>;

// Takes a received message on the receiving thread: true when it took all
// of it, false to have what is left of `payload` queued. Must not block.
using DirectReceiver = std::function<bool(const std::string& topic, std::string& payload)>;

// What device mode uses of the connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void ForcePublish(const Message& m) = 0;
  virtual MessageQueue& GetClientInComingQueue() = 0;
  // Installs (or, with nullptr, removes and waits out) the direct receiver.
  virtual void SetDirect(DirectReceiver r) = 0;
  // The incoming queue's consumer has finished with one message it popped.
  virtual void Handled() = 0;
  virtual MessageQueue& GetDevicesStategQueue() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsReady() const = 0;
};

// A new random client identifier for the settings' protocol level: a UUID's
// canonical text under MQTT 3.1.1, its first 23 hex digits under MQTT 3.1
// (which takes at most 23).
std::string NewClientID(const setting::MqttConfiguration& m);

class MqttConnection final : public Connection {
 public:
  using Hook = std::function<void(MqttConnection&)>;
  using Clock = std::chrono::system_clock;

  // Received messages wait in two queues bounded by count and by bytes
  // (topics and payloads); beyond, a message is dropped with a line.
  static constexpr size_t kStateQueueCapacity = 100;
  static constexpr size_t kStateQueueBytes = 1024 * 1024;
  static constexpr size_t kIncomingQueueCapacity = 1000;
  static constexpr size_t kIncomingQueueBytes = 16 * 1024 * 1024;
  // Publications in flight at most (paho itself buffers at most 100).
  static constexpr int kWindowMessages = 16;
  static constexpr size_t kWindowBytes = 512 * 1024;

  // Builds the client; nothing is sent yet. The client identifier is
  // "clientID", or NewClientID when it is empty; a "clientID" that
  // setting::CheckClientID refuses fails it. A will is set only when both
  // its topic and payload are given: QoS 0 and not retained, or QoS 1 and
  // retained with `willRetained`.
  static base::Result<std::unique_ptr<MqttConnection>> New(const setting::CommonProfile& profile,
                                                           const setting::MqttConfiguration& conf,
                                                           std::vector<std::string> topics,
                                                           const std::string& willTopic,
                                                           const std::string& willPayload,
                                                           bool willRetained = false);
  ~MqttConnection() override;

  // Connects; waits up to 60 s for the first connection.
  base::Status Start(Hook onConnect, Hook onDisconnect);
  // Disconnects cleanly and ends the event task.
  void Stop();

  void ForcePublish(const Message& m) override;
  MessageQueue& GetClientInComingQueue() override { return incoming_; }
  MessageQueue& GetDevicesStategQueue() override { return states_; }
  void SetDirect(DirectReceiver r) override;
  void Handled() override { unhandled_.fetch_sub(1, std::memory_order_release); }
  bool IsConnected() const override;
  bool IsReady() const override { return ready_.load(); }

  // Time of the last message sent while connected or received on the
  // subscribed topics other than the device state.
  Clock::time_point LastMessageTime() const;
  const std::string& ClientID() const { return clientID_; }

 private:
  MqttConnection(const setting::CommonProfile& profile, const setting::MqttConfiguration& conf,
                 std::vector<std::string> topics);
  void touch();
  void onMessage(const std::string& topic, std::string payload);
  // The publication window: take room for a message of `bytes` (waits while
  // full, up to the publish wait), give it back when paho reports the
  // message written out or failed, and forget everything on a connect or a
  // loss (paho ends the old publications then, reported or not).
  std::uint64_t windowTake(size_t bytes);
  void windowGive(std::uint64_t ticket);
  void windowReset();
  class Completion;
  void eventLoop(std::stop_token st);
  void onConnected();

  setting::CommonProfile profile_;
  setting::MqttConfiguration conf_;
  std::vector<std::string> topics_;
  std::string stateTopic_;
  std::string clientID_;
  TlsSettings tls_;
  base::Logger log_;

  std::unique_ptr<mqtt::async_client> client_;
  std::shared_ptr<void> options_;  // the paho connect options, kept for Start

  std::mutex publishMu_;
  std::mutex windowMu_;
  std::condition_variable windowCv_;
  int inFlight_ = 0;
  size_t inFlightBytes_ = 0;
  std::uint32_t windowEpoch_ = 0;
  std::unique_ptr<Completion> completion_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> last_;

  static size_t bytesOf(const Received& r) { return r.topic.size() + r.payload.size(); }
  MessageQueue states_{kStateQueueCapacity, kStateQueueBytes, bytesOf};
  MessageQueue incoming_{kIncomingQueueCapacity, kIncomingQueueBytes, bytesOf};
  std::mutex directMu_;
  DirectReceiver direct_;
  // Messages pushed to incoming_ and not yet reported handled (only paho's
  // thread adds to it).
  std::atomic<long> unhandled_{0};

  // Connect and loss events posted by paho's thread, handled by events_.
  enum class Event { Connected, Lost };
  std::mutex evMu_;
  std::condition_variable_any evCv_;
  std::deque<Event> events_;
  Hook onConnect_;
  Hook onDisconnect_;
  std::jthread eventTask_;
  std::mutex startMu_;
  std::condition_variable startCv_;
};

}  // namespace internal
