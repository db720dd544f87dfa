/*
 * Carries MQTT traffic between the agent and its broker through paho. New only builds the client
 * and its handlers; Start launches the event task, connects and waits for the first connection,
 * and Stop or the destructor ends both. Paho's threads queue or directly deliver messages, post
 * Connected and Lost events and give window room back, while the event task runs the hooks and
 * subscribes. ForcePublish takes room in the window under a ticket whose epoch lets late reports
 * from an earlier connection be ignored.
 */
#include "vyr-agent/internal/connection.hpp"
#include "zne-core/internal/base/uuid.hpp"

#include <MQTTAsync.h>

#include <algorithm>
#include <mqtt/async_client.h>

#include "vyr-agent/internal/log.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace internal {

namespace {

// Whole seconds of a scaled wait, never below one (paho counts seconds).
int scaledSeconds(std::chrono::seconds d) {
  // The cast drops fractions: a scaled wait of 2.5 s gives 2, and one of 0.2 s gives 0, which the
  // next line lifts to 1.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(seam::scaled(d)).count();
  return static_cast<int>(std::max<long long>(1, s));
}

// The paho diagnostics, when enabled, go to the "mqtt" logger.
std::mutex traceMu;
base::Logger* traceLog = nullptr;

// Paho's levels rise with severity and PROTOCOL lies above MINIMUM, so the protocol traces that
// New asks for are logged as warnings. The destructor clears traceLog under the same lock, so the
// logger stays in place until the line is written.
void traceCallback(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  std::lock_guard lock(traceMu);
  if (!traceLog || !message) return;
  if (level >= MQTTASYNC_TRACE_ERROR) traceLog->Error(message);
  else if (level >= MQTTASYNC_TRACE_MINIMUM) traceLog->Warn(message);
  else traceLog->Debug(message);
}

// A scaled wait in the milliseconds paho's tokens take.
std::chrono::milliseconds waitFor(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

struct Options {
  // The TLS options as set; kept alive beside the connect options: the MQTT
  // library's copy of them still points at this object's CA folder text.
  mqtt::ssl_options ssl;
  // Declared after ssl, so it is destroyed first and does not outlive the texts it points at.
  mqtt::connect_options connect;
};

// A publication's ticket, carried as paho's user context: the window epoch
// it was taken in and its size.
std::uint64_t ticketOf(std::uint32_t epoch, size_t bytes) {
  // The epoch fills the upper 32 bits and the size the lower ones, capped so that it cannot spill
  // into the epoch: epoch 3 with 1000 bytes gives 0x3000003E8.
  return (static_cast<std::uint64_t>(epoch) << 32) | std::min<size_t>(bytes, UINT32_MAX);
}

}  // namespace

std::string NewClientID(const setting::MqttConfiguration& m) {
  std::string id = base::newUUID();
  if (setting::IsMqtt311(m)) return id;
  std::erase(id, '-');
  id.resize(setting::kMqtt31MaxClientIDLength);
  return id;
}

// Paho's report of a publication: written out (QoS 0) or acknowledged, or
// failed. Runs on paho's thread: it only gives the room back.
class MqttConnection::Completion : public mqtt::iaction_listener {
 public:
  explicit Completion(MqttConnection& c) : c_(c) {}
  void on_success(const mqtt::token& tok) override {
    c_.windowGive(reinterpret_cast<std::uintptr_t>(tok.get_user_context()));
  }
  void on_failure(const mqtt::token& tok) override {
    c_.log_.Error(base::sprintf("publish get fail token, err:%s", mqtt::exception::error_str(tok.get_return_code())));
    // A failure frees the room too; kept, it would shrink the window until the next reset.
    c_.windowGive(reinterpret_cast<std::uintptr_t>(tok.get_user_context()));
  }

 private:
  MqttConnection& c_;
};

MqttConnection::MqttConnection(const setting::CommonProfile& profile, const setting::MqttConfiguration& conf,
                               std::vector<std::string> topics)
    : profile_(profile),
      conf_(conf),
      topics_(std::move(topics)),
      stateTopic_(NStateTopic(profile)),
      log_(NewLogger("mqtt")),
      completion_(std::make_unique<Completion>(*this)),
      last_(Clock::now().time_since_epoch().count()) {}

base::Result<std::unique_ptr<MqttConnection>> MqttConnection::New(const setting::CommonProfile& profile,
                                                                   const setting::MqttConfiguration& conf,
                                                                   std::vector<std::string> topics,
                                                                   const std::string& willTopic,
                                                                   const std::string& willPayload,
                                                                   bool willRetained) {
  std::unique_ptr<MqttConnection> c(new MqttConnection(profile, conf, std::move(topics)));
  // m refers to the connection's own copy, so the default interval set below stays in conf_ and
  // the caller's settings do not change.
  auto& m = c->conf_;
  if (auto id = setting::CheckClientID(m); !id) return base::fail(id.error());
  c->clientID_ = m.clientID.empty() ? NewClientID(m) : m.clientID;
  c->log_.Info("client ID:" + c->clientID_);
  if (m.retryInterval < 1) m.retryInterval = 60;

  auto opts = std::make_shared<Options>();
  auto& o = opts->connect;
  o.set_clean_session(true);
  o.set_keep_alive_interval(30);
  o.set_connect_timeout(scaledSeconds(std::chrono::seconds(60)));
  o.set_automatic_reconnect(1, scaledSeconds(std::chrono::seconds(m.retryInterval)));
  o.set_mqtt_version(setting::IsMqtt311(m) ? MQTTVERSION_3_1_1 : MQTTVERSION_3_1);
  if (!m.userName.empty()) o.set_user_name(m.userName);
  if (!m.password.empty()) o.set_password(m.password);
  if (!willTopic.empty() && !willPayload.empty()) o.set_will(mqtt::will_options(willTopic, willPayload, willRetained ? 1 : 0, willRetained));

  std::string url;
  if (m.certificateOverTLS) {
    auto tls = PrepareTls(m, c->log_);
    if (!tls) return std::unexpected(tls.error());
    c->tls_ = *tls;
    if (auto pinned = PinProcessTlsVersion(c->tls_.version); !pinned) return std::unexpected(pinned.error());
    // The object inside opts is filled, not a local one, because its texts must live as long as
    // the connect options. Everything has to be set before set_ssl, which copies it.
    mqtt::ssl_options& ssl = opts->ssl;
    if (!c->tls_.trustStore.empty()) ssl.set_trust_store(c->tls_.trustStore);
    if (!c->tls_.systemRoots.empty()) ssl.ca_path(c->tls_.systemRoots);
    if (!c->tls_.certFile.empty()) {
      ssl.set_key_store(c->tls_.certFile);
      ssl.set_private_key(c->tls_.keyFile);
      if (!c->tls_.keyPassword.empty()) ssl.set_private_key_password(c->tls_.keyPassword);
    }
    // verify switches two checks together: the certificate chain in the handshake and the host
    // name match after it.
    ssl.set_enable_server_cert_auth(c->tls_.verify);
    ssl.set_verify(c->tls_.verify);
    o.set_ssl(ssl);
    url = "ssl://" + m.server;
  } else {
    url = "tcp://" + m.server;
  }

  if (m.mqttDebugEnable) {
    std::lock_guard lock(traceMu);
    traceLog = &c->log_;
    MQTTAsync_setTraceCallback(traceCallback);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
  }

  c->log_.Debug(base::sprintf(
      "mqtt client options: {Servers:[%s] ClientID:%s Username:%s CleanSession:true Order:true KeepAlive:30s "
      "PingTimeout:1m0s ConnectTimeout:1m0s WriteTimeout:1m0s AutoReconnect:true MaxReconnectInterval:%ds "
      "ConnectRetry:true ConnectRetryInterval:%ds ProtocolVersion:%d WillEnabled:%t WillTopic:%s}",
      url, c->clientID_, m.userName, m.retryInterval, m.retryInterval, setting::IsMqtt311(m) ? 4 : 3,
      !willTopic.empty() && !willPayload.empty(), willTopic));

  try {
    c->client_ = std::make_unique<mqtt::async_client>(url, c->clientID_, mqtt::create_options(MQTTVERSION_DEFAULT), nullptr);
  } catch (const mqtt::exception& e) {
    return base::fail(base::sprintf("mqtt client: %s", e.what()));
  }
  c->options_ = opts;
  // The handlers capture a bare pointer, so the client must end before the members they use. They
  // are installed before any connect, so the first Connected event cannot be missed.
  MqttConnection* self = c.get();
  c->client_->set_connected_handler([self](const std::string&) {
    // Reset before the event is posted: publications of the previous connection no longer occupy
    // the window when the connect hook runs.
    self->windowReset();
    {
      std::lock_guard lock(self->evMu_);
      self->connected_ = true;
      self->events_.push_back(Event::Connected);
    }
    self->evCv_.notify_all();
    self->startCv_.notify_all();
  });
  c->client_->set_connection_lost_handler([self](const std::string&) {
    self->windowReset();
    {
      std::lock_guard lock(self->evMu_);
      self->connected_ = false;
      self->events_.push_back(Event::Lost);
    }
    self->evCv_.notify_all();
  });
  c->client_->set_message_callback([self](mqtt::const_message_ptr msg) {
    if (msg) self->onMessage(msg->get_topic(), msg->get_payload_str());
  });
  return c;
}

MqttConnection::~MqttConnection() {
  stopping_ = true;
  if (client_) {
    try {
      client_->disconnect(0)->wait_for(std::chrono::milliseconds(1000));
    } catch (const mqtt::exception&) {
    }
    // Refused while a connect is in progress; destroying the client ends
    // its callbacks then.
    try {
      client_->disable_callbacks();
    } catch (const mqtt::exception&) {
    }
    // client_ is declared ahead of the queues, mutexes and events its callbacks touch; left to the
    // default order of destruction, those would go first.
    client_.reset();
  }
  eventTask_.request_stop();
  evCv_.notify_all();
  if (eventTask_.joinable()) eventTask_.join();
  std::lock_guard lock(traceMu);
  // A later connection may have taken the trace over; its logger is then left in place.
  if (traceLog == &log_) {
    MQTTAsync_setTraceCallback(nullptr);
    traceLog = nullptr;
  }
}

// Stored as a plain tick count, so readers on other threads need no lock.
void MqttConnection::touch() { last_.store(Clock::now().time_since_epoch().count()); }

MqttConnection::Clock::time_point MqttConnection::LastMessageTime() const {
  return Clock::time_point(Clock::duration(last_.load()));
}

bool MqttConnection::IsConnected() const { return client_ && client_->is_connected(); }

void MqttConnection::onMessage(const std::string& topic, std::string payload) {
  // Device states bypass the direct receiver and do not count as activity: touch is not reached
  // for them.
  if (topic == stateTopic_) {
    if (auto pushed = states_.Pushv2(Received{topic, std::move(payload)}); !pushed)
      log_.Warn(base::sprintf("push msg:%s failed, err:%v", topic, pushed.error()));
    return;
  }
  log_.Debugf("@@ in  >> %s %d", topic, payload.size());
  touch();
  {
    std::lock_guard lock(directMu_);
    // The acquire load pairs with the release in Handled, so the consumer's work on earlier
    // messages is visible before the receiver runs. The receiver may take a part and shorten
    // payload: of 3000 bytes with 1200 taken, the other 1800 are queued below, and later messages
    // line up behind them until Handled brings the count back to 0.
    if (direct_ && unhandled_.load(std::memory_order_acquire) == 0 && direct_(topic, payload)) return;
  }
  // Counted before the push, so the consumer never reports it first.
  unhandled_.fetch_add(1, std::memory_order_relaxed);
  const size_t bytes = payload.size();
  if (auto pushed = incoming_.Pushv2(Received{topic, std::move(payload)}); !pushed) {
    // Handled is not called for a dropped message; left counted, it would shut the direct receiver
    // out for good.
    unhandled_.fetch_sub(1, std::memory_order_relaxed);
    log_.Warn(base::sprintf("push msg:%s failed, err:%v (%d bytes; %d messages, %d bytes queued)", topic, pushed.error(),
                            bytes, incoming_.Count(), incoming_.Bytes()));
  }
}

void MqttConnection::SetDirect(DirectReceiver r) {
  // onMessage holds this lock while the receiver runs, so once it is acquired no call to the old
  // receiver is under way. A receiver must not call SetDirect itself, as its thread already holds
  // the mutex.
  std::lock_guard lock(directMu_);
  direct_ = std::move(r);
}

base::Status MqttConnection::Start(Hook onConnect, Hook onDisconnect) {
  // The hooks are set before the event task starts, since that task reads them without a lock.
  onConnect_ = std::move(onConnect);
  onDisconnect_ = std::move(onDisconnect);
  eventTask_ = std::jthread([this](std::stop_token st) { eventLoop(st); });
  log_.Debug("start connecting");
  auto opts = std::static_pointer_cast<Options>(options_);
  try {
    client_->connect(opts->connect);
  } catch (const mqtt::exception& e) {
    log_.Warn(base::sprintf("failed to connect, err:%s", e.what()));
    return base::fail(e.what());
  }
  // The client retries by itself until it is connected or stopped.
  const auto step = seam::scaled(std::chrono::seconds(1));
  std::unique_lock lock(evMu_);
  // Up to 60 waits of one scaled second; the predicate ends a wait as soon as a handler or Stop
  // sets a flag.
  for (int i = 0; i < 60; ++i) {
    if (connected_ || stopping_) break;
    startCv_.wait_for(lock, step, [this] { return connected_.load() || stopping_.load(); });
  }
  // Success means that the link is up; the connect hook and the subscriptions may still be running
  // on the event task.
  if (connected_ && !stopping_) {
    lock.unlock();
    log_.Debug("connection process is completed");
    log_.Debug("started");
    return {};
  }
  lock.unlock();
  // The client and the event task are left as they are; Stop or the destructor ends them.
  log_.Warn("failed to connect, err:connection timeout");
  return base::fail("connection timeout");
}

// Must not be called from a hook: hooks run on the event task, which is joined below.
void MqttConnection::Stop() {
  log_.Debug("stopping");
  {
    std::lock_guard lock(evMu_);
    // Set under evMu_ so that the change cannot fall between Start's test of the flag and its
    // sleep, where the wake-up would be lost.
    stopping_ = true;
  }
  startCv_.notify_all();
  try {
    auto tok = client_->disconnect(1000);
    tok->wait_for(std::chrono::milliseconds(2000));
  } catch (const mqtt::exception&) {
    // Not connected: nothing to finish.
  }
  eventTask_.request_stop();
  evCv_.notify_all();
  if (eventTask_.joinable()) eventTask_.join();
  log_.Debug("stopped");
}

void MqttConnection::eventLoop(std::stop_token st) {
  while (true) {
    Event ev;
    {
      std::unique_lock lock(evMu_);
      evCv_.wait(lock, st, [this] { return !events_.empty(); });
      // A stop wins over events still queued; they are dropped.
      if (st.stop_requested()) return;
      ev = events_.front();
      events_.pop_front();
    }
    // evMu_ is free again here, so paho's handlers can post further events while a hook or a
    // subscription takes its time.
    if (ev == Event::Connected) {
      onConnected();
    } else {
      log_.Info("[connection callback], state: disconnected");
      if (onDisconnect_) onDisconnect_(*this);
    }
  }
}

void MqttConnection::onConnected() {
  log_.Info("[connection callback], state: connected");
  if (onConnect_) onConnect_(*this);
  const auto ackWait = waitFor(seam::scaled(std::chrono::seconds(60)));
  auto subscribe = [&](const std::string& topic) {
    try {
      auto tok = client_->subscribe(topic, 0);
      if (!tok->wait_for(ackWait)) log_.Error(base::sprintf("subscribe %s: no acknowledgement", topic));
    } catch (const mqtt::exception& e) {
      log_.Error(base::sprintf("subscribe %s failed, err:%s", topic, e.what()));
    }
  };
  // A clean session starts without subscriptions, so they are made anew each time. With topics A
  // and B the order is unsubscribe A, subscribe A, the same for B, then the state topic; a failure
  // is logged and the rest still follow.
  for (const auto& topic : topics_) {
    try {
      client_->unsubscribe(topic);
    } catch (const mqtt::exception&) {
    }
    subscribe(topic);
  }
  subscribe(stateTopic_);
  // Set even when a subscription failed, and not cleared by a later loss.
  ready_ = true;
}

std::uint64_t MqttConnection::windowTake(size_t bytes) {
  std::unique_lock lock(windowMu_);
  // An empty window admits a message of any size, so one above 524288 bytes goes alone instead of
  // waiting in vain. Otherwise both limits count: with 500000 bytes in flight 20000 more fit,
  // while 30000 have to wait.
  bool room = windowCv_.wait_for(lock, seam::scaled(std::chrono::seconds(5)), [&] {
    return inFlight_ == 0 || (inFlight_ < kWindowMessages && inFlightBytes_ + bytes <= kWindowBytes);
  });
  if (!room) log_.Error("token wait failure");
  // Counted even when the wait ran out: the message is sent all the same, and the window exceeds
  // its limits until reports come in.
  ++inFlight_;
  inFlightBytes_ += bytes;
  // The epoch is read after the wait, since a reset may have happened during it.
  return ticketOf(windowEpoch_, bytes);
}

void MqttConnection::windowGive(std::uint64_t ticket) {
  {
    std::lock_guard lock(windowMu_);
    if (static_cast<std::uint32_t>(ticket >> 32) != windowEpoch_) return;  // from before a reset
    size_t bytes = static_cast<std::uint32_t>(ticket);
    if (inFlight_ > 0) --inFlight_;
    inFlightBytes_ -= std::min(inFlightBytes_, bytes);
  }
  windowCv_.notify_all();
}

void MqttConnection::windowReset() {
  {
    std::lock_guard lock(windowMu_);
    // Outstanding tickets become stale: a report with epoch 3 after the step to 4 gives nothing
    // back, so it cannot lower the new connection's counts.
    ++windowEpoch_;
    inFlight_ = 0;
    inFlightBytes_ = 0;
  }
  windowCv_.notify_all();
}

void MqttConnection::ForcePublish(const Message& m) {
  // One publisher at a time hands its message to paho: paho sends in that order.
  std::lock_guard lock(publishMu_);
  // Without a connection the message is dropped, not kept for later.
  if (!IsConnected()) {
    log_.Warn("mqtt client is not connected");
    return;
  }
  log_.Debugf("@@ out >> %s %d %d", m.Topic, m.Content.size(), m.Content.size());
  // Taken before publish, since paho may report the completion on its own thread before publish
  // returns. publishMu_ stays held during this wait, so other publishers line up behind it.
  std::uint64_t ticket = windowTake(m.Content.size());
  try {
    auto tok = client_->publish(mqtt::make_message(m.Topic, m.Content, m.QOS, m.Retain),
                                reinterpret_cast<void*>(static_cast<std::uintptr_t>(ticket)), *completion_);
    if (m.QOS > 0 && !tok->wait_for(waitFor(seam::scaled(std::chrono::seconds(5))))) log_.Error("token wait failure");
  } catch (const mqtt::exception& e) {
    // Refused at once: paho reports nothing more for it.
    windowGive(ticket);
    log_.Error(base::sprintf("publish get fail token, err:%s", e.what()));
  }
  touch();
}

}  // namespace internal
