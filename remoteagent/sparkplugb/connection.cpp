/*
 * Keeps one MQTT client connected to a broker from an ordered list, moving on when a broker's
 * retries run out and signalling resetAgent_ after the last one. A handler thread builds and
 * connects the clients; the MQTT callbacks queue status changes and messages, which two further
 * threads turn into status updates and handler calls. mu_ guards the shared status, client,
 * generation and broker ID, and is released before user callbacks, network waits and queue waits.
 * Send, Subscribe and Ctrl have nothing to work with until Start has run, and Stop takes the
 * threads down in a fixed order.
 */
#include "remoteagent/sparkplugb/connection.hpp"
#include "zne-core/internal/base/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <mqtt/async_client.h>

#include "remoteagent/httpwrap/httpwrap.hpp"
#include "remoteagent/logging/logging.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"

namespace remoteagent::sparkplugb {

namespace fs = std::filesystem;

namespace {

// Where the TLS files of the broker clients live, one private folder each.
constexpr const char* kTlsDir = "/run/remote-agent";

// "Mar 07, 2025, 14:05"
std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form is needed because updateStatus calls this from several threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %d, %Y, %H:%M", &tm);
  return buf;
}

// Takes the internal status texts; "disconnect" and "connectFailure" both end up as Disconnected,
// so a status callback cannot tell them apart.
int statusCode(const std::string& s) {
  if (s == "connected") return Connected;
  if (s == "connecting") return Connecting;
  return Disconnected;
}

std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  // The cast truncates, so a remainder of 400 microseconds would become a wait of 0; the floor
  // makes it 1 ms.
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Whole seconds of a scaled wait, at least one (paho counts seconds).
int scaledSeconds(std::chrono::seconds d) {
  // With a scale of 1/100, 10 s becomes 100 ms, which truncates to 0 s and is raised to 1.
  return static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(seam::scaled(d)).count()));
}

// A private folder with the PEM texts as files; removed on destruction.
struct TlsFiles {
  // ca, cert and key hold full paths, and stay empty for files that were not asked for; mqttNew
  // tests them to decide which options to set.
  std::string dir, ca, cert, key;
  ~TlsFiles() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  base::Status write(const std::string& name, const std::string& text, std::string& path) {
    path = dir + "/" + name;
    // O_EXCL and O_NOFOLLOW refuse a file or symlink already at that path, and mode 0600 applies
    // from creation, so a private key is never readable by others in between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::errnoError("open", path, errno));
    std::size_t off = 0;
    while (off < text.size()) {
      // A write may take only part of the text, so the loop continues from off; a signal before
      // any byte was written just repeats the call.
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::fail(base::errnoError("write", path, err));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
  }
};

base::Result<std::unique_ptr<TlsFiles>> makeTlsFiles(const BrokerConfiguration& b) {
  // The pair must load and match before paho sees it.
  if (!b.Certificate.empty() || !b.PrivateKey.empty())
    if (auto ok = httpwrap::CheckKeyPair(b.Certificate, b.PrivateKey); !ok) return std::unexpected(ok.error());
  std::string parent = seam::path(kTlsDir);
  std::error_code ec;
  // The error code is not examined here: if the folder could not be made, mkdtemp fails below and
  // reports it.
  fs::create_directories(parent, ec);
  ::chmod(parent.c_str(), 0700);
  std::string tmpl = parent + "/tls-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl, so afterwards tmpl is the real folder name.
  if (!::mkdtemp(tmpl.data())) return base::fail(base::errnoError("mkdtemp", tmpl, errno));
  auto files = std::make_unique<TlsFiles>();
  // Set before the first write, so that an early return on a failed write destroys files and
  // removes the folder with whatever it already holds.
  files->dir = tmpl;  // mkdtemp makes it 0700
  if (!b.CA.empty())
    if (auto ok = files->write("ca.pem", b.CA, files->ca); !ok) return std::unexpected(ok.error());
  if (!b.Certificate.empty()) {
    if (auto ok = files->write("cert.pem", b.Certificate, files->cert); !ok) return std::unexpected(ok.error());
    if (auto ok = files->write("key.pem", b.PrivateKey, files->key); !ok) return std::unexpected(ok.error());
  }
  return files;
}

// Any text other than "1.0" and "1.1", including an unknown one, gives the TLS 1.2 setting.
int sslVersion(const std::string& v) {
  if (v == "1.0") return MQTT_SSL_VERSION_TLS_1_0;
  if (v == "1.1") return MQTT_SSL_VERSION_TLS_1_1;
  if (v == "1.3") return MQTT_SSL_VERSION_TLS_1_2;  // paho knows no 1.3 floor; the peer negotiates up
  return MQTT_SSL_VERSION_TLS_1_2;
}

}  // namespace

// Bundles the MQTT client with what it depends on: options holds only the paths of the TLS files,
// so the files must stay on disk as long as the client may connect. Shared ownership lets Send or
// Subscribe finish on a client that the handler thread has already replaced.
struct Connection::Client {
  std::unique_ptr<mqtt::async_client> mqtt;
  mqtt::connect_options options;
  std::unique_ptr<TlsFiles> tls;
  std::string uri;
  ~Client() {
    if (mqtt) {
      try {
        // The callbacks capture the Connection, so they are switched off before the client is torn
        // down.
        mqtt->disable_callbacks();
      } catch (const mqtt::exception&) {
      }
    }
  }
};

// Compares level by level. "a/+/c" matches "a/b/c", since "+" takes exactly one level, while "a/+"
// fails on "a/b/c" because the filter runs out first. "#" takes all remaining levels.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    auto fs = filter.find('/'), ts = topic.find('/');
    std::string_view f = filter.substr(0, fs), t = topic.substr(0, ts);
    if (f == "#") return true;
    if (f != "+" && f != t) return false;
    // At least one side is at its last level. Both ending together is a match; otherwise only a
    // filter with just "#" left matches, so "a/#" also covers the topic "a" itself.
    if (fs == std::string_view::npos || ts == std::string_view::npos)
      return fs == ts || (ts == std::string_view::npos && filter.substr(fs + 1) == "#");
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

Connection::Connection(Configuration conf, std::shared_ptr<ResetSignal> resetAgent, std::string connectionID)
    : conf_(std::move(conf)),
      connectionID_(std::move(connectionID)),
      resetAgent_(std::move(resetAgent)),
      handshakeTimeout_(conf_.HandshakeTimeout < 1 ? 10 : conf_.HandshakeTimeout),
      log_(logging::NewWithField("origin", "sparkplugb")) {}

// The wait for the broker's answer to a connect: HandshakeTimeout seconds.
// The MQTT client's threads look at a socket that is still connecting about
// once a second, so a connect through TLS can take a few seconds whatever
// the time scale; tests keep this limit long through the named timing.
std::chrono::nanoseconds Connection::connectLimit() const {
  return seam::timing("sparkplug.connectLimit", std::chrono::seconds(std::max(conf_.HandshakeTimeout, 0)));
}

Connection::~Connection() {
  if (started_) Stop();
}

base::Status Connection::Start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  started_ = true;
  {
    std::lock_guard lk(mu_);
    status_ = "disconnect";
  }
  log_.Info("starting");
  // The two consumer loops run before the handler thread, which creates the clients that feed
  // their queues.
  statusTask_ = std::jthread([this](std::stop_token st) { statusLoop(st); });
  messageTask_ = std::jthread([this](std::stop_token st) { messageLoop(st); });
  // This thread takes no stop token; it ends through ctx, so cancel_ has to run before it is
  // joined.
  handler_ = std::jthread([this, ctx = ctx] { connectionHandler(ctx); });
  log_.Info("mqtt connection handler started");
  return {};
}

// Must not be called from a status callback or a message handler, because it joins the threads
// that run them. A second call returns at once through started_.
base::Status Connection::Stop() {
  if (!started_) {
    log_.Info("skip stop because disable or has not been activated");
    return {};
  }
  started_ = false;
  log_.Info("[0/4] stopping");
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (c) {
    try {
      // Gives work in flight up to 1 s to finish and waits at most 2 s for the result; a client
      // that is not connected throws, which is ignored.
      c->mqtt->disconnect(1000)->wait_for(std::chrono::milliseconds(2000));
    } catch (const mqtt::exception&) {
    }
  }
  log_.Info("[1/4] client disconnected");
  cancel_();
  if (handler_.joinable()) handler_.join();
  log_.Info("[2/4] connection handler stopped");
  {
    std::lock_guard lk(mu_);
    // Done after the join, when the handler thread can no longer install a new client. Raising the
    // generation makes statusLoop discard events the old client left in the queue.
    client_.reset();
    ++generation_;
  }
  c.reset();
  statusTask_.request_stop();
  // Assigning an empty jthread joins the old one, so no late status event can overwrite the final
  // "disconnect" below.
  statusTask_ = {};
  messageTask_.request_stop();
  messageTask_ = {};
  updateStatus("disconnect");
  log_.Info("[4/4] mqtt connection stopped");
  return {};
}

void Connection::statusLoop(std::stop_token st) {
  while (auto ev = statusEvents_.Pop(st)) {
    {
      std::lock_guard lk(mu_);
      // If client 3 reports a lost connection after client 4 was made, the event carries 3 against
      // a generation of 4 and is dropped, so it cannot mark the new connection as down.
      if (ev->generation != generation_) continue;  // an old client
    }
    if (ev->connected) onConnection();
    else onDisConnection();
  }
}

void Connection::messageLoop(std::stop_token st) {
  while (auto m = incoming_.Pop(st)) {
    // Handlers are copied under the lock and called without it, so a handler may itself call
    // Subscribe or Unsubscribe. They run one after another here; a slow one holds up later
    // messages and lets incoming_ fill.
    std::vector<MessageHandler> matched;
    {
      std::lock_guard lk(handlersMu_);
      for (const auto& [filter, h] : handlers_)
        if (TopicMatches(filter, m->topic)) matched.push_back(h);
    }
    for (auto& h : matched) h(m->topic, m->payload);
  }
}

void Connection::onConnection() {
  log_.Info("[connection callback], state: connected");
  updateStatus("connected");
}

void Connection::onDisConnection() {
  log_.Info("[connection callback], state: disconnected");
  updateStatus("disconnect");
}

void Connection::updateStatus(const std::string& status) {
  {
    std::lock_guard lk(mu_);
    status_ = status;
    if (status == "connecting") lastConnectTime_ = stamp();
    // Only the current broker carries the live status. Once brokerID_ is 0, after the list is used
    // up, the others are reset as well.
    for (auto& b : conf_.BrokerList) {
      if (b.ID == brokerID_) {
        b.Status = status;
        if (status == "connected") b.LastConnectedTime = stamp();
      } else {
        b.Status = "disconnect";
      }
    }
  }
  // Called without mu_, so the callback can use GetStatus and the other getters without deadlock.
  if (userOnstatus_) userOnstatus_(statusCode(status));
}

// Chooses the list index for the next client, or -1 when the list is used up. The list must not be
// empty, which connectionHandler checks beforehand. SameBroker neither counts as a retry nor moves
// on.
int Connection::nextBroker(int event, const base::Context& ctx) {
  std::unique_lock lk(mu_);
  auto& list = conf_.BrokerList;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& b) { return b.ID == brokerID_; });
  // ID 0 means that no broker is current, so the search starts again at the front.
  if (it == list.end() || it->ID == 0) {
    brokerID_ = list.front().ID;
    return 0;
  }
  int idx = static_cast<int>(it - list.begin());
  if (event == SameBroker) return idx;
  // With RetryTimes 3, the call that selects a broker is followed by three that return it again,
  // raising retryCount_ to 1, 2 and 3; the next one moves on. NextBroker moves on at once.
  if (retryCount_ >= conf_.RetryTimes || event == NextBroker) {
    retryCount_ = 0;
    if (idx + 1 == static_cast<int>(list.size())) {
      brokerID_ = 0;
      // The push can block, and holding mu_ meanwhile would stall the status loop, the senders and
      // Stop.
      lk.unlock();
      if (resetAgent_) (void)resetAgent_->PushCtx(ctx, true);  // waits while a signal is pending
      return -1;
    }
    brokerID_ = list[idx + 1].ID;
    return idx + 1;
  }
  log_.Warnf("broker id:%d retry count:%d", brokerID_, retryCount_);
  ++retryCount_;
  return idx;
}

// Builds a client for the chosen broker and installs it as client_, without connecting it. On
// failure the previous client stays in place, but the broker choice and retry count have already
// advanced.
base::Status Connection::mqttNew(int event, const base::Context& ctx) {
  int idx = nextBroker(event, ctx);
  if (idx < 0) return base::fail(ErrAtLastBroker);
  BrokerConfiguration b;
  {
    std::lock_guard lk(mu_);
    b = conf_.BrokerList[idx];
  }
  log_.Debugf("start broker:%d => %s:%d", b.ID, b.Server, b.Port);
  auto c = std::make_shared<Client>();
  auto& o = c->options;
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  // The broker keeps no subscriptions between connections, so topics must be subscribed again
  // after each connect.
  o.set_clean_session(true);
  o.set_automatic_reconnect(false);
  o.set_keep_alive_interval(b.KeepAliveSec);
  // The client's own limit is never below the wait for its answer.
  o.set_connect_timeout(std::max(scaledSeconds(handshakeTimeout_),
                                 static_cast<int>(std::chrono::ceil<std::chrono::seconds>(connectLimit()).count())));
  if (!b.UserName.empty()) o.set_user_name(b.UserName);
  if (!b.Password.empty()) o.set_password(b.Password);
  if (b.CertificateOverTLS) {
    auto files = makeTlsFiles(b);
    if (!files) return base::fail(base::sprintf("get tls config for broker:%d failed, error:%s", b.ID, files.error()));
    c->tls = std::move(*files);
    mqtt::ssl_options ssl;
    if (!c->tls->ca.empty()) ssl.set_trust_store(c->tls->ca);
    if (!c->tls->cert.empty()) {
      ssl.set_key_store(c->tls->cert);
      ssl.set_private_key(c->tls->key);
    }
    ssl.set_ssl_version(sslVersion(b.TLSVersion));
    // The first option checks the certificate chain, the second the host name; InsecureSkipVerify
    // turns both off together.
    ssl.set_enable_server_cert_auth(!b.InsecureSkipVerify);
    ssl.set_verify(!b.InsecureSkipVerify);
    o.set_ssl(std::move(ssl));
    c->uri = base::sprintf("ssl://%s:%d", b.Server, b.Port);
  } else {
    c->uri = base::sprintf("tcp://%s:%d", b.Server, b.Port);
  }
  std::string clientID = b.ClientID.empty() ? base::newUUID() : b.ClientID;
  log_.Debugf("mqtt clientID: %s", clientID);
  // The broker receives the will as part of the connect, so it is generated anew for each client.
  // If encoding fails, the client goes on without a will.
  if (renewNdeathFunc_) {
    auto [topic, payload] = renewNdeathFunc_();
    std::string bytes;
    if (payload.SerializeToString(&bytes))
      o.set_will(mqtt::will_options(topic, bytes, 0, false));
    else
      log_.Error("generate ndeath(will) message failed, error: payload encoding failed");
  }
  try {
    c->mqtt = std::make_unique<mqtt::async_client>(c->uri, clientID, mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  } catch (const mqtt::exception& e) {
    return base::fail(e.what());
  }
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Taken before the handlers are set, so every event of this client carries its own number.
    gen = ++generation_;
  }
  c->mqtt->set_connected_handler([this, gen](const std::string&) { statusEvents_.Pushv2(Event{gen, true}); });
  c->mqtt->set_connection_lost_handler([this, gen](const std::string&) { statusEvents_.Pushv2(Event{gen, false}); });
  // Runs on the MQTT client's own thread, which must not be blocked; hence the message is queued,
  // and dropped with a warning when there is no room.
  c->mqtt->set_message_callback([this](mqtt::const_message_ptr m) {
    if (m && !incoming_.Pushv2(Received{m->get_topic(), m->get_payload_str()}))
      log_.Warnf("message on %s dropped (%d bytes): the handler queue is full (%d messages, %d bytes)", m->get_topic(),
                 m->get_payload().size(), incoming_.Count(), incoming_.Bytes());
  });
  // Declared outside the lock's scope, so the previous client is destroyed after mu_ is released.
  std::shared_ptr<Client> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(client_);
    client_ = c;
    qos_ = b.Qos.value_or(1);
  }
  return {};
}

// Disconnects but leaves client_ set; mqttNew replaces it on the next pass.
void Connection::dropClient(std::chrono::milliseconds quiesce) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return;
  try {
    c->mqtt->disconnect(static_cast<int>(quiesce.count()))->wait_for(quiesce + std::chrono::milliseconds(1000));
  } catch (const mqtt::exception&) {
  }
}

void Connection::connectionHandler(base::Context ctx) {
  struct Ended {
    Connection* c;
    ~Ended() { c->log_.Infof("%s connection handler stopped", c->connectionID_); }
  } ended{this};
  if (conf_.BrokerList.empty()) {
    log_.Info("broker list empty");
    return;
  }
  nextEvents_ = std::make_unique<queue::Queue<int>>(5);
  // Publishes the queue to Ctrl and CtrlHasRoom, which run on other threads; until then Ctrl
  // answers ErrServiceBusy.
  events_ = nextEvents_.get();
  int pending = 0;
  const auto step = seam::scaled(std::chrono::seconds(1));
  // Each pass connects if the status is not "connected", then waits. A lost connection only
  // changes the status, so the new attempt starts when the current retry interval ends.
  while (!ctx.done()) {
    bool connected;
    {
      std::lock_guard lk(mu_);
      connected = status_ == "connected";
    }
    if (!connected) {
      auto made = mqttNew(pending, ctx);
      if (!made) {
        if (made.error().message() == ErrAtLastBroker) {
          log_.Infof("all broker connection failed, error:%s", made.error());
          break;
        }
        log_.Errorf("mqtt client init failed, error:%s", made.error());
        ctx.wait_for(step);
        // Cleared so that a NextBroker already acted upon is not applied twice: a broker with a
        // bad key pair would otherwise cause the following one to be skipped as well.
        pending = 0;
        continue;
      }
      updateStatus("connecting");
      std::shared_ptr<Client> c;
      {
        std::lock_guard lk(mu_);
        c = client_;
      }
      mqtt::token_ptr tok;
      std::string err;
      try {
        tok = c->mqtt->connect(c->options);
      } catch (const mqtt::exception& e) {
        err = e.what();
      }
      bool complete = !err.empty();
      const auto deadline = std::chrono::steady_clock::now() + connectLimit();
      // Waits in slices of at most one step, so that a Stop is noticed without sitting out the
      // whole connect limit.
      while (tok && !complete && !ctx.done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        try {
          complete = tok->wait_for(ms(std::min<std::chrono::steady_clock::duration>(step, left)));  // throws for a failed connect
        } catch (const mqtt::exception& e) {
          complete = true;
          err = e.what();
        }
      }
      if (!err.empty()) {
        log_.Errorf("mqtt connect failure, error:%s", err);
        updateStatus("connectFailure");
      } else if (!complete) {
        log_.Error("mqtt connect failure, error: timeout");
        updateStatus("connectFailure");
      }
      pending = 0;
    }
    // The wait: a retry interval, an event, or the end.
    for (;;) {
      auto [w, stopWait] =
          base::WithTimeout(ctx, seam::timing("sparkplug.retryInterval", std::chrono::seconds(conf_.RetryInterval)));
      auto ev = nextEvents_->Pop(w);
      stopWait();
      // Pop also comes back empty when ctx ends, which would otherwise be taken for the timer.
      if (ctx.done()) return;
      if (!ev) break;  // the timer: next pass with the pending event
      pending = *ev;
      // Called before dropClient, while an existing connection is still up. onDisConnection then
      // changes the status, without which the next pass would not connect.
      if (ndeathFunc_) (void)ndeathFunc_();
      onDisConnection();
      dropClient(std::chrono::milliseconds(500));
      if (pending == NextBrokerLater) {
        log_.Warnf("next broker after %d seconds", conf_.RetryInterval);
        // Goes round the wait once more, so the switch happens after a full retry interval; a
        // further event in that time replaces this one.
        pending = NextBroker;
        continue;
      }
      break;
    }
  }
}

// Only queues the event; the handler thread acts on it when it next reaches its wait.
base::Status Connection::Ctrl(int event) {
  auto* q = events_.load();
  if (!q || !q->Pushv2(event)) return base::fail(ErrServiceBusy);
  return {};
}

bool Connection::CtrlHasRoom() const {
  auto* q = events_.load();
  return q && q->Count() < q->Capacity;
}

base::Status Connection::Send(const proto::Message& m) {
  std::shared_ptr<Client> c;
  int qos;
  {
    std::lock_guard lk(mu_);
    c = client_;
    qos = qos_;
  }
  // The local copy keeps the client alive through the publish even if it is replaced meanwhile.
  if (!c || !c->mqtt->is_connected()) return base::fail(ErrDisconnected);
  try {
    auto tok = c->mqtt->publish(mqtt::make_message(m.Topic, m.Data ? m.Data->Raw : std::string(), qos, false));
    // A timeout only ends the wait: the message may still be delivered, so sending it again can
    // produce a duplicate.
    if (!tok->wait_for(ms(seam::scaled(std::chrono::seconds(10))))) {
      log_.Debug("[message] timeout!, wait publish completed again");
      return base::fail(ErrPublishTimeout);
    }
  } catch (const mqtt::exception& e) {
    return base::fail(e.what());
  }
  return {};
}

void Connection::Subscribe(const std::string& topic, MessageHandler handler) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return;
  {
    std::lock_guard lk(handlersMu_);
    // Stored before the request goes out, because messages may arrive before the acknowledgement
    // is seen. An earlier handler for the same filter is replaced, and the entry stays even if the
    // request fails.
    handlers_[topic] = std::move(handler);
  }
  // This text remains in the log line when the wait times out rather than throws.
  std::string err = "<nil>";
  try {
    auto tok = c->mqtt->subscribe(topic, 1);
    if (tok->wait_for(ms(seam::scaled(handshakeTimeout_)))) return;
  } catch (const mqtt::exception& e) {
    err = e.what();
  }
  log_.Errorf("Subscribe topic:%s failed, error: %v", topic, err);
}

void Connection::Unsubscribe(const std::string& topic) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return;
  {
    std::lock_guard lk(handlersMu_);
    // Removed first, so messages still arriving while the request is under way no longer reach the
    // handler.
    handlers_.erase(topic);
  }
  std::string err = "<nil>";
  try {
    auto tok = c->mqtt->unsubscribe(topic);
    if (tok->wait_for(ms(seam::scaled(handshakeTimeout_)))) return;
  } catch (const mqtt::exception& e) {
    err = e.what();
  }
  log_.Errorf("Unsubscribe topic:%s failed, error: %v", topic, err);
}

// Gives the address of the latest client, connected or not; empty before the first one and after
// Stop.
std::optional<std::string> Connection::GetBrokerInfo() const {
  std::lock_guard lk(mu_);
  if (!client_) return std::nullopt;
  return client_->uri;
}

// Returns the broker's ID, not its position in the list; 0 once the last broker has been given up.
std::int64_t Connection::GetCurrentBrokerIdx() const {
  std::lock_guard lk(mu_);
  return brokerID_;
}

std::string Connection::GetStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

// The copy includes the status and connect times that updateStatus writes into the broker list.
Configuration Connection::GetConfiguration() const {
  std::lock_guard lk(mu_);
  return conf_;
}

}  // namespace remoteagent::sparkplugb
