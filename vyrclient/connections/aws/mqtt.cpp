/*
 * Wraps paho's asynchronous client so that its callbacks only fill two queues, one of connection
 * events and one of incoming messages, which two tasks empty. The wanted flag links the calling
 * side to the event task: Connect raises it, and giving up, Disconnect and Close lower it, so the
 * event task can tell a welcome connect from a late one. Handlers registered by Subscribe are
 * looked up for each message by topic filter. Three mutexes guard the flag, the subscriptions and
 * closing separately, and none but the closing one is held while waiting.
 */
#include "vyrclient/connections/aws/mqtt.hpp"

#include <mqtt/async_client.h>

#include "zne-core/internal/base/sprintf.hpp"

namespace aws {

// Compares one level per round. "a/+/c" against "a/b" passes "a", then "+" accepts "b", but only
// the filter has a level left, so the result is false; "a/#" against "a/b/c" is true as soon as
// "#" is reached.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    auto fs = filter.find('/');
    auto ts = topic.find('/');
    std::string_view f = filter.substr(0, fs);
    std::string_view t = topic.substr(0, ts);
    if (f == "#") return true;
    if (f != "+" && f != t) return false;
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      return fs == std::string_view::npos && ts == std::string_view::npos;
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

namespace {

std::string errorText(const mqtt::exception& e) {
  std::string s = e.get_message();
  if (s.empty()) s = e.what();
  return s;
}

}  // namespace

MqttClient::MqttClient(MqttOptions o, base::Logger log, ConnectHandler onConnect, LostHandler onLost)
    : o_(std::move(o)), log_(std::move(log)), onConnect_(std::move(onConnect)), onLost_(std::move(onLost)) {
  auto opts = std::make_shared<mqtt::connect_options>();
  opts->set_mqtt_version(MQTTVERSION_3_1_1);
  // With a clean session the broker forgets the subscriptions when the connection ends, so they
  // must be made again after each connect; subs_ keeps only the handlers.
  opts->set_clean_session(true);
  opts->set_keep_alive_interval(std::chrono::seconds(o_.keepAliveSec));
  opts->set_connect_timeout(o_.connectTimeout);
  opts->set_automatic_reconnect(false);
  mqtt::ssl_options ssl;
  if (!o_.caFile.empty()) ssl.set_trust_store(o_.caFile);
  if (!o_.certFile.empty()) ssl.set_key_store(o_.certFile);
  if (!o_.keyFile.empty()) ssl.set_private_key(o_.keyFile);
  ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
  // Chain and host name, always.
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);
  opts->set_ssl(std::move(ssl));
  // Held as shared_ptr<void>, which spares the header paho's types. Connect casts it back, so
  // nothing but a connect_options may be stored here.
  connOpts_ = opts;

  client_ = std::make_unique<mqtt::async_client>(o_.serverURI, o_.clientID, mqtt::create_options(MQTTVERSION_3_1_1),
                                                  nullptr);
  // paho's callback thread only queues; the tasks below do the work.
  client_->set_connected_handler([this](const std::string&) { events_.Pushv2(Event{true, {}}); });
  client_->set_connection_lost_handler([this](const std::string& cause) { events_.Pushv2(Event{false, cause}); });
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    if (!m) return;
    // The byte limit counts topics too: eight payloads of 1 MiB fill the 8 MiB by themselves, so
    // with their topics they are over it.
    if (!incoming_.Pushv2(Incoming{m->get_topic(), m->get_payload_str()})) {
      log_.Warnf("drop message on topic:%s, %d bytes, delivery queue full (%d messages, %d bytes)", m->get_topic(),
                 m->get_payload().size(), incoming_.Count(), incoming_.Bytes());
    }
  });
  eventTask_ = std::jthread([this](std::stop_token st) {
    while (auto e = events_.Pop(st)) {
      if (e->connected) {
        if (!wanted()) {
          log_.Warn("mqtt connect completed after it was given up, disconnecting");
          disconnectNow();
        } else if (onConnect_) {
          onConnect_();
        }
      } else if (onLost_) {
        onLost_(e->reason);
      }
    }
  });
  deliveryTask_ = std::jthread([this](std::stop_token st) {
    while (auto m = incoming_.Pop(st)) deliver(*m);
  });
}

MqttClient::~MqttClient() {
  Close();
  // Members are destroyed in reverse order, which would end the queues before the client whose
  // callbacks push into them; hence the client goes first.
  client_.reset();
}

void MqttClient::Close() {
  // Held to the end, joins included, so a second caller returns only once the first has finished
  // closing.
  std::lock_guard g(closeMu_);
  if (closed_) return;
  closed_ = true;
  // Lowered before disconnecting, so that a connected event handled from here on does not reach
  // the connect handler.
  setWanted(false);
  try {
    if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(1));
  } catch (const mqtt::exception&) {
  }
  try {
    client_->disable_callbacks();
  } catch (const mqtt::exception&) {
  }
  eventTask_.request_stop();
  deliveryTask_.request_stop();
  if (eventTask_.joinable()) eventTask_.join();
  if (deliveryTask_.joinable()) deliveryTask_.join();
}

void MqttClient::deliver(const Incoming& m) {
  MessageHandler h;
  {
    // The handler is copied under the lock and called after it is released, so it may itself call
    // Subscribe. A message that matches no filter is ignored.
    std::lock_guard g(subMu_);
    for (auto& [filter, handler] : subs_) {
      if (TopicMatches(filter, m.topic)) {
        h = handler;
        break;
      }
    }
  }
  if (h) h(m.topic, m.payload);
}

void MqttClient::setWanted(bool w) {
  std::lock_guard g(wantMu_);
  wanted_ = w;
}

bool MqttClient::wanted() const {
  std::lock_guard g(wantMu_);
  return wanted_;
}

void MqttClient::disconnectNow() {
  try {
    if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception& e) {
    log_.Debugf("disconnect: %s", errorText(e));
  }
}

base::Status MqttClient::Connect(const base::Context& ctx, std::chrono::nanoseconds slice, int slices) {
  // Must precede the connect: the event task may see the connected event before this method
  // returns, and would close a session that is not wanted.
  setWanted(true);
  mqtt::token_ptr tok;
  try {
    tok = client_->connect(*std::static_pointer_cast<mqtt::connect_options>(connOpts_));
  } catch (const mqtt::exception& e) {
    setWanted(false);
    return base::fail(errorText(e));
  }
  try {
    // Ten slices of 300 ms wait 3 s at most, and an ended ctx is noticed within one slice. A
    // refused connect makes wait_for throw instead of returning false.
    for (int i = 0; i < slices && !ctx.done(); ++i) {
      if (tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(slice))) return {};
    }
  } catch (const mqtt::exception& e) {
    setWanted(false);
    return base::fail(errorText(e));
  }
  // Given up: a late success must not bring the session up behind the
  // failure the caller reports. Should it have completed meanwhile, its
  // connected event finds no session wanted and closes it.
  setWanted(false);
  disconnectNow();
  return base::fail("connection timeout");
}

void MqttClient::Disconnect() {
  setWanted(false);
  disconnectNow();
}

bool MqttClient::IsConnected() const { return client_->is_connected(); }

base::Status MqttClient::Subscribe(const std::string& topic, MessageHandler h, std::chrono::nanoseconds limit) {
  {
    // Registered before the request goes out, since messages can arrive ahead of the
    // acknowledgement. Subscribing again to the same topic replaces its handler and moves it to
    // the end of the matching order.
    std::lock_guard g(subMu_);
    std::erase_if(subs_, [&](auto& s) { return s.first == topic; });
    subs_.emplace_back(topic, std::move(h));
  }
  try {
    auto tok = client_->subscribe(topic, 1);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) return base::fail("");
    return {};
  } catch (const mqtt::exception& e) {
    return base::fail(errorText(e));
  }
}

base::Status MqttClient::Publish(const std::string& topic, const std::string& payload,
                                 std::chrono::nanoseconds limit) {
  try {
    auto tok = client_->publish(topic, payload.data(), payload.size(), 1, false);
    // Running out of time does not withdraw the message: it may still arrive, so a caller that
    // sends it again can deliver it twice.
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
      return base::fail("publish not acknowledged in time");
    }
    return {};
  } catch (const mqtt::exception& e) {
    return base::fail(errorText(e));
  }
}

}  // namespace aws
