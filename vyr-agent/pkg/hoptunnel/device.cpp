/*
 * Relays MQTT session messages to TCP connections and back, and runs the device around that. A
 * message reaches TryHandle on the receiving thread or Handle on the worker; both find the client
 * by the configured token and then the session by the identifier in the topic. The session's
 * outbox feeds its connection, while a reader publishes what the service sends. The client map has
 * no lock and relies on those two paths not overlapping; sessions and their list have a mutex
 * each. SourceCmd connects first and starts the message handling last.
 */
#include "vyr-agent/pkg/hoptunnel/device.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <stop_token>
#include <thread>

#include "vyr-agent/internal/log.hpp"
#include "vyr-agent/internal/proc.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "vyr-agent/pkg/hoptunnel/hoptunnel.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace hoptunnel::device {

namespace {

constexpr std::string_view kDefaultForward = "127.0.0.1:22";

// The topic names the session, so the payload stays empty. It is not retained, because a broker
// would hand a retained exit to later subscribers, for whom the identifier may mean a new session.
void publishNEXIT(internal::Connection& mqtt, const setting::CommonProfile& p, const std::string& id) {
  mqtt.ForcePublish({internal::SessionTopic(p, id, internal::kNEXIT), 0, false, ""});
}

}  // namespace

// ---- Session ----

Session::Session(std::string id, internal::Connection& mqtt, ClientConf conf, base::Logger log,
                 internal::HeldBytes& all)
    : id_(std::move(id)), all_(all), out_(internal::kSessionHeldBytes, all), mqtt_(mqtt), conf_(std::move(conf)),
      log_(std::move(log)) {
  // Settled once here, because reader() uses this value as its buffer size and so as the largest
  // payload of one D2C message.
  conf_.profile.common.maxPacketSize = setting::PacketSize(conf_.profile.common);
}

// The session must already be owned by a shared_ptr. The task holds a reference of its own, so the
// object outlives its removal from the client's list until run() returns. The context and topic
// are set before the task starts, as reader() uses both without a lock.
void Session::Start(internal::TaskGroup& tasks, std::string addr) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  d2c_ = internal::SessionTopic(conf_.profile.common, id_, internal::kD2C);
  started_ = true;
  tasks.Go([self = shared_from_this(), addr = std::move(addr)] { self->run(addr); });
}

void Session::run(const std::string& addr) {
  auto conn = internal::Dial(addr, std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(kDialTimeout)));
  if (!conn) {
    log_.Errorf("unable to connect to %s, err:%v", addr, conn.error());
    // Set before Close() sends the NEXIT: the remote side may answer that at once with new input,
    // and Client::Input must then see the failed dial in order to dial again.
    dialFailed_ = true;
    Close();
    return;
  }
  log_.Debugf("connected to addr:%s success", addr);
  {
    // Close() may have run during the dial, when there was no connection for it to close. Under
    // the lock either this code sees closed_ or Close() sees conn_, so the new connection is
    // closed in both orders.
    std::lock_guard lock(mu_);
    if (closed_) {
      (*conn)->Close();
      return;
    }
    conn_ = *conn;
  }
  log_.Debugf("sendout handler started, packet size:%d", conf_.profile.common.maxPacketSize);
  // Reads on a task of its own; this one writes what the outbox holds
  // (also what came while dialling) until the session closes.
  std::jthread reading([this] { reader(); });
  if (auto w = out_.Drain(**conn); !w) log_.Warn("net io error, message:" + w.error().message());
  // The reader is joined when this scope ends, so the session has to be closed first; otherwise a
  // reader waiting on a quiet service would keep the join from finishing.
  Close();
}

void Session::reader() {
  std::string buf(static_cast<size_t>(conf_.profile.common.maxPacketSize), '\0');
  while (!ctx_.done()) {
    auto n = conn_->Read(buf.data(), buf.size());
    // Whatever a read returns after the close is dropped, data and error alike.
    if (closed_ || ctx_.done()) break;
    if (!n) {
      // Close() shuts the connection before it cancels the context, so a read can fail between the
      // two and pass the check above. That failure is expected and is not logged as an error.
      if (n.error().message().find(internal::kClosedText) == std::string::npos)
        log_.Error("failed to read, err:" + n.error().message());
      break;
    }
    // One read makes one message of just the bytes read: 10 bytes in a 32768-byte buffer are
    // published as 10.
    mqtt_.ForcePublish({d2c_, 0, false, buf.substr(0, *n)});
  }
  log_.Debug("sendout handler exited");
  Close();
  log_.Info("exited");
}

// The writing task, the reader, Write() and the client can all get here; the mutex and closed_ let
// one of them through, so one NEXIT goes out. Before Start() it does nothing. It runs with the
// client's mutex held when called from open(), so session code must not take that mutex.
void Session::Close() {
  std::lock_guard lock(mu_);
  if (closed_ || !started_) return;
  if (conn_) conn_->Close();
  out_.Close();
  cancel_();
  publishNEXIT(mqtt_, conf_.profile.common, id_);
  closed_ = true;
  log_.Info("stopped");
}

void Session::Write(std::string_view payload) {
  bool connected;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Closed by its own end (the local service, a read error): listed
      // until CEXIT, and its input is a write to a closed connection.
      log_.Warn("net io error, message:" + std::string(internal::kClosedText));
      return;
    }
    // This affects just the wording of the log line below. Input is accepted before the connection
    // exists and waits in the outbox for run() to drain it.
    connected = conn_ != nullptr;
  }
  // The lock is released by now, because Close() below takes the same mutex. A close that slips in
  // between is reported by the outbox as Closed, and the payload is dropped.
  switch (out_.Append(payload)) {
    case internal::Outbox::Put::Taken:
    case internal::Outbox::Put::Closed: return;
    case internal::Outbox::Put::SessionFull:
      if (!connected) log_.Warn("too much input while connecting, session closed");
      else
        log_.Warnf("the local service has not taken %d bytes (at most %d held), session closed", out_.Held(),
                   out_.Max());
      break;
    case internal::Outbox::Put::AllFull:
      log_.Warnf("the sessions hold %d bytes for their local services (at most %d), session closed", all_.Held(),
                 all_.Max());
      break;
  }
  // The payload was refused, and a byte stream cannot go on with a gap in it, so the session ends.
  Close();
}

bool Session::TryWrite(std::string& payload) {
  // Never waits: a lock held elsewhere (a close) sends the message the
  // queued way, which also reports a closed session or a full outbox.
  std::shared_ptr<internal::Conn> conn;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock || closed_ || !conn_) return false;
    // The copy keeps the connection object alive for the write below, which runs without the lock.
    conn = conn_;
  }
  return out_.TryWrite(*conn, payload);
}

// ---- Client ----

Client::Client(internal::Connection& mqtt, ClientConf conf, base::Logger log, internal::TaskGroup& tasks,
               internal::HeldBytes& held)
    : mqtt_(mqtt), conf_(std::move(conf)), log_(std::move(log)), tasks_(tasks), held_(held) {}

// Caller holds mu_. The dial runs on the session's own task, so a slow or
// unreachable forward address stalls no other session.
std::shared_ptr<Session> Client::open(const std::string& id) {
  // Input() comes here with a listed identifier when that session's dial failed. Closing the old
  // session first makes its NEXIT go out before the new session can publish.
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    it->second->Close();
    sessions_.erase(it);
  }
  // Sessions that ended by themselves stay listed until CEXIT and are swept out when the cap is
  // reached. With a cap of 8 and 8 listed, 3 of them closed, 5 remain and the new one fits; with
  // none closed it is refused. Input for a swept identifier opens a new session.
  if (sessions_.size() >= static_cast<size_t>(conf_.maxSessions))
    std::erase_if(sessions_, [](const auto& e) { return e.second->Closed(); });
  if (sessions_.size() >= static_cast<size_t>(conf_.maxSessions)) {
    log_.Warnf("session:%s refused, %d sessions open", id, sessions_.size());
    publishNEXIT(mqtt_, conf_.profile.common, id);
    return nullptr;
  }
  std::string addr = conf_.forwardAddr.empty() ? std::string(kDefaultForward) : conf_.forwardAddr;
  auto log = log_.WithField("session", conf_.profile.common.token + "/" + id);
  auto session = std::make_shared<Session>(id, mqtt_, conf_, log, held_);
  session->Start(tasks_, addr);
  log.Info("created");
  sessions_[id] = session;
  return session;
}

void Client::Input(const std::string& id, std::string_view payload) {
  std::shared_ptr<Session> s;
  {
    // The lookup and the opening share one lock, so an identifier cannot get two sessions. The
    // write below runs outside it, as it may close the session.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // A session whose dial failed is not kept: the next input dials again.
    s = it != sessions_.end() && !it->second->DialFailed() ? it->second : open(id);
  }
  // Null means that open() refused the session at the cap; the payload is then dropped, and the
  // remote side has had its NEXIT.
  if (s) s->Write(payload);
}

bool Client::TryInput(const std::string& id, std::string& payload) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return false;
    auto it = sessions_.find(id);
    // Opening a session is left to Input(), which gets the message after a false result.
    if (it == sessions_.end()) return false;
    s = it->second;
  }
  return s->TryWrite(payload);
}

void Client::CloseSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  // Closed outside the list's lock, so that other sessions need not wait for the publish. If the
  // session had already ended, this sends nothing more.
  s->Close();
}

void Client::Close() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the list under the lock and closing afterwards keeps the lock short; input that
    // arrives meanwhile finds no old session.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->Close();
  log_.Info("stopped");
}

size_t Client::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// ---- ClientMgmt ----

ClientMgmt::ClientMgmt(internal::Connection& mqtt, setting::DeviceProfile profile, std::string forwardAddr,
                       std::int64_t maxSessions)
    : mqtt_(mqtt), profile_(std::move(profile)), forwardAddr_(std::move(forwardAddr)), maxSessions_(maxSessions),
      log_(internal::NewLogger("proxy")) {}

ClientMgmt::~ClientMgmt() { Stop(); }

void ClientMgmt::OnConnectInit(internal::Connection& mqtt) {
  // Retained on the topic that also carries the will, so it replaces an offline state left there
  // by an earlier run.
  mqtt.ForcePublish({internal::NStateTopic(profile_.common), 1, true, internal::GetDeviceStatePayload(true, profile_)});
}

void ClientMgmt::Run() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // Offered only while the worker has nothing waiting or in hand, so it
  // never runs alongside Handle.
  mqtt_.SetDirect([this](const std::string& topic, std::string& payload) { return TryHandle(topic, payload); });
  worker_ = std::thread([this, ctx] {
    log_.Debug("incoming message started");
    inComingMsgWorker(ctx);
    log_.Debug("incoming message stopped");
  });
}

// The order matters. With the direct path removed and the worker joined, nothing else touches
// clients_, so it can be cleared without a lock. The session tasks use mqtt_ and held_ and end
// because their sessions were closed, so they are waited for last.
void ClientMgmt::Stop() {
  mqtt_.SetDirect(nullptr);
  cancel_();
  if (worker_.joinable()) worker_.join();
  for (auto& [token, c] : clients_) c->Close();
  clients_.clear();
  tasks_.Wait();
}

void ClientMgmt::inComingMsgWorker(base::Context ctx) {
  auto& q = mqtt_.GetClientInComingQueue();
  while (auto m = q.Pop(ctx)) {
    Handle(*m);
    // Reported after Handle() returns, since until then the message counts as in hand and the
    // direct path must stay away from clients_.
    mqtt_.Handled();
  }
}

bool ClientMgmt::TryHandle(const std::string& topic, std::string& payload) {
  auto parts = internal::SplitTopic(topic);
  // Session topics have seven parts, with the identifier at index 5 and the kind at index 6.
  // Client states and CEXIT are declined here and so stay with the worker, which may change
  // clients_.
  if (parts.size() != 7 || parts[6] != internal::kC2D) return false;
  auto it = clients_.find(profile_.common.token);
  if (it == clients_.end()) return false;
  return it->second->TryInput(std::string(parts[5]), payload);
}

void ClientMgmt::Handle(const internal::Received& m) {
  auto parts = internal::SplitTopic(m.topic);
  const auto& token = profile_.common.token;
  if (parts.size() == 6 && parts[5] == "CSTATE") {
    auto online = internal::ClientOnline(m.payload);
    // A state message that does not say whether the client is online changes nothing, neither
    // login nor logout.
    if (!online) return;
    if (*online) login();
    else logout(std::string(parts[4]));
  } else if (parts.size() == 7 && parts[6] == internal::kC2D) {
    auto it = clients_.find(token);
    if (it == clients_.end()) {
      log_.Warnf("client:%s is not exist", token);
      return;
    }
    it->second->Input(std::string(parts[5]), m.payload);
  } else if (parts.size() == 7 && parts[6] == internal::kCEXIT) {
    log_.Infof("session:%s close event", parts[5]);
    if (auto it = clients_.find(token); it != clients_.end()) it->second->CloseSession(std::string(parts[5]));
  }
}

void ClientMgmt::login() {
  const auto& token = profile_.common.token;
  log_.Info("login, client:" + token);
  // A repeated login starts afresh: the sessions of the earlier client are closed, each with its
  // NEXIT, before the new client takes its place.
  if (auto it = clients_.find(token); it != clients_.end()) {
    it->second->Close();
    clients_.erase(it);
  }
  auto log = log_.WithField("client", token);
  // The new client shares held_ and tasks_ with its predecessors, so bytes still held by sessions
  // that are ending count against the same total.
  clients_[token] =
      std::make_unique<Client>(mqtt_, ClientConf{forwardAddr_, profile_, maxSessions_}, log, tasks_, held_);
  log.Info("created");
}

void ClientMgmt::logout(const std::string& token) {
  log_.Info("remote logout notify, client:" + token);
  if (auto it = clients_.find(token); it != clients_.end()) {
    it->second->Close();
    clients_.erase(it);
  }
}

// ---- limits ----

namespace {

// A limit in minutes as a scaled duration, kept within what the clock holds.
std::chrono::system_clock::duration limitOf(std::int64_t minutes) {
  // This is 52,560,000 minutes, about 3.15e18 ns. On a clock that counts nanoseconds in 64 bits,
  // that added to the present time still stays below the maximum of about 9.22e18; a larger
  // setting could overflow the sum.
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 60;  // a century
  minutes = std::clamp<std::int64_t>(minutes, -kMax, kMax);
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      seam::scaled(std::chrono::minutes(minutes)));
}

}  // namespace

// Both tasks loop until the process ends, so waiting for the group would not return. The
// connection must outlive them, as the idle watcher reads it on each round.
void limitationWorker(const setting::Configuration& conf, internal::MqttConnection& mqtt, internal::TaskGroup& tasks) {
  auto log = internal::NewLogger("main");
  const auto every = seam::scaled(std::chrono::seconds(5));
  const auto timeLimit = limitOf(conf.mqtt.limitConnectionTimeMins);
  const auto idleLimit = limitOf(conf.mqtt.limitConnectionIdleTimeMins);
  tasks.Go([log, every, timeLimit] {
    // Fixed once at the start. A limit of 1 minute is noticed at the first 5-second check past 60
    // seconds; a limit of 0 or less ends the process at the first check.
    const auto end = std::chrono::system_clock::now() + timeLimit;
    while (true) {
      std::this_thread::sleep_for(every);
      auto now = std::chrono::system_clock::now();
      log.Debugf("limit connection time:%s %s", base::rfc3339(now), base::rfc3339(end));
      if (end < now) {
        log.Info("limitation worker: connection time limit reached");
        internal::Quit(kExitTimeLimit);
      }
    }
  });
  tasks.Go([log, every, idleLimit, &mqtt] {
    while (true) {
      std::this_thread::sleep_for(every);
      auto now = std::chrono::system_clock::now();
      // Worked out anew on each round, so a recent message moves the end forward.
      auto end = mqtt.LastMessageTime() + idleLimit;
      log.Debugf("limit idle time:%s %s", base::rfc3339(now), base::rfc3339(end));
      if (end < now) {
        log.Info("limitation worker: idle time limit reached");
        internal::Quit(kExitIdleLimit);
      }
    }
  });
}

}  // namespace hoptunnel::device

namespace hoptunnel {

namespace {
// Longest wait for the broker's subscriptions once connected (scaled).
constexpr std::chrono::seconds kReadyTimeout{180};
}  // namespace

int SourceCmd(const std::string& confPath) {
  std::cout << Banner() << std::endl;
  auto conf = ArgsInit(confPath);
  auto log = internal::NewLogger("main");
  log.Infof("* Group: %s, Device: %s", conf.profile.common.group, conf.profile.common.device);
  log.Debug("* Conf: " + setting::Describe(conf));

  const auto& p = conf.profile.common;
  std::unique_ptr<internal::MqttConnection> mqtt;
  std::unique_ptr<device::ClientMgmt> mgmt;
  // A stop signal ends the device at any time, also while it still
  // connects to a broker that is unreachable or silent; once the tunnel is
  // up, the device first reports itself offline.
  std::atomic<internal::MqttConnection*> up{nullptr};
  std::jthread stopper([&](std::stop_token st) {
    sigset_t set;
    sigemptyset(&set);
    // sigtimedwait collects signals that are pending, so both have to be blocked in all threads;
    // otherwise their default action would end the process first.
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{0, 200'000'000};
    while (!st.stop_requested()) {
      // A negative result is mostly the 200 ms tick running out, which gives the loop a chance to
      // see a stop request.
      if (::sigtimedwait(&set, nullptr, &tick) < 0) continue;
      if (auto* m = up.load()) m->ForcePublish({internal::NStateTopic(p), 1, true, internal::GetDeviceStatePayload(false, conf.profile)});
      internal::Quit(0);
    }
  });
  internal::TaskGroup watchers;
  util::Jobs jobs;
  jobs.Steps = {
      {"int broker",
       [&]() -> base::Status {
         std::vector<std::string> topics{internal::CStateTopic(p), internal::SessionTopic(p, "+", internal::kCEXIT),
                                         internal::SessionTopic(p, "+", internal::kC2D)};
         // The will is retained, so a device that was killed is not
         // reported online by a later check.
         auto c = internal::MqttConnection::New(p, conf.mqtt, topics, internal::NStateTopic(p),
                                                internal::GetDeviceStatePayload(false, conf.profile), true);
         if (!c) return std::unexpected(c.error());
         mqtt = std::move(*c);
         // Created before the next step starts the connection, because the connect hook there
         // calls into it.
         mgmt = std::make_unique<device::ClientMgmt>(*mqtt, conf.profile, conf.forwardAddr, setting::MaxSessions(conf));
         return {};
       }},
      {"start to connect to server",
       [&] { return mqtt->Start([&](internal::MqttConnection& c) { mgmt->OnConnectInit(c); }, nullptr); }},
      {"connected to broker",
       [&]() -> base::Status {
         // Connected; the subscriptions are acknowledged within their own
         // time-outs, so this wait is bounded as well.
         const auto until = std::chrono::steady_clock::now() + seam::scaled(kReadyTimeout);
         while (!mqtt->IsReady()) {
           if (std::chrono::steady_clock::now() >= until) return base::fail("broker did not become ready");
           log.Info("waiting to connect to broker...");
           std::this_thread::sleep_for(seam::scaled(std::chrono::seconds(2)));
         }
         return {};
       }},
      {"start limitation worker",
       [&]() -> base::Status {
         device::limitationWorker(conf, *mqtt, watchers);
         return {};
       }},
  };
  jobs.Run(log, true);
  // Without a broker there is no tunnel: a failure the caller must see.
  if (jobs.Err) internal::Quit(kExitBrokerLost);

  // Reached when all steps succeeded. Messages that came in since the subscription wait in the
  // queue until this starts the worker.
  mgmt->Run();
  up.store(mqtt.get());
  stopper.join();  // ends the process on the stop signal
  internal::Quit(0);
}

}  // namespace hoptunnel
