/*
 * Runs the client and check modes. In client mode the acceptor task turns each local connection
 * into a Session: its reader publishes the user's bytes as C2D messages, and D2C messages come
 * back through the session table, either directly on the receiving thread or through the queue
 * task. The table and the running tasks share ownership of sessions, and all outboxes draw on the
 * table's one byte budget. Shutdown order matters: accepting stops first, then the sessions close,
 * and only then does the broker connection go. Check mode connects, tests whether the device is
 * online and exits.
 */
#include "vyr-agent/pkg/hoptunnel/client.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "vyr-agent/internal/log.hpp"
#include "vyr-agent/internal/proc.hpp"
#include "vyr-agent/internal/topics.hpp"
#include "vyr-agent/pkg/hoptunnel/hoptunnel.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace hoptunnel::client {

// The caller starts its counter at 0, so the first identifier is 1.
std::uint64_t NextSessionID(std::uint64_t previous) { return previous >= 999999999 ? 1 : previous + 1; }

// The topics are built from the members `id_` and `profile_`, since the parameters are moved from
// by then. This relies on both being declared before the topics in the class.
Session::Session(std::string id, std::shared_ptr<internal::Conn> conn, internal::Connection& mqtt,
                 setting::CommonProfile profile, const base::Context& stop, ClientSessionMgmt& table)
    : id_(std::move(id)),
      conn_(std::move(conn)),
      out_(internal::kSessionHeldBytes, table.held_),
      mqtt_(mqtt),
      profile_(std::move(profile)),
      inTopic_(internal::SessionTopic(profile_, id_, internal::kD2C)),
      outTopic_(internal::SessionTopic(profile_, id_, internal::kC2D)),
      log_(table.log_.WithField("session", id_)),
      table_(table) {
  // Settled once here, because reader sizes its buffer by this value.
  profile_.maxPacketSize = setting::PacketSize(profile_);
  // A child of `stop`: it ends with the whole mode, or alone when this session closes.
  std::tie(ctx_, cancel_) = base::WithCancel(stop);
}

// The session must already be owned by a shared_ptr. The task's own reference keeps it alive after
// Close has taken it out of the table.
void Session::Start(internal::TaskGroup& tasks) {
  tasks.Go([self = shared_from_this()] {
    // The jthread joins when the lambda ends, which is after the Close below. Close has to come
    // first, because it closes the connection and so ends a Read the reader may be waiting in.
    std::jthread reading([&self] { self->reader(); });
    if (auto w = self->out_.Drain(*self->conn_); !w)
      self->table_.log_.Errorf("failed to write data to session:%s, err:%v", self->id_, w.error());
    self->Close();
  });
}

void Session::reader() {
  log_.Debugf("running, packet size:%d", profile_.maxPacketSize);
  // The buffer is one packet long, so a single read never gives more than one message may carry.
  std::string buf(static_cast<size_t>(profile_.maxPacketSize), '\0');
  while (!ctx_.done()) {
    auto n = conn_->Read(buf.data(), buf.size());
    // Checked again after the read, because Close may have run meanwhile; its closed connection is
    // then not logged as a failure.
    if (ctx_.done()) break;
    if (!n) {
      if (n.error().message() == internal::kEOFText) log_.Info("disconnected");
      else if (n.error().message() != internal::kClosedText) log_.Warn("failed to receive, err:" + n.error().message());
      break;
    }
    // Never after the session's CEXIT: the device would take the bytes for a
    // new session and hand them to a new connection to its service.
    std::lock_guard sending(sendMu_);
    if (closed_) break;
    mqtt_.ForcePublish({outTopic_, 0, false, buf.substr(0, *n)});
  }
  Close();
}

// Can be called from the reader, the session's task, the receiving side and CloseAll. The caller
// must hold a shared_ptr: after the table entry is removed, that may be the last reference, and
// `log_` is still used.
void Session::Close() {
  {
    // A send already begun goes out first.
    std::lock_guard sending(sendMu_);
    // Only the first caller goes on. Setting the flag under the send lock means that no data
    // message can follow the CEXIT sent below.
    if (closed_.exchange(true)) return;
  }
  // Cancelled before the connection closes, so that a reader woken by the close finds its context
  // done and leaves quietly.
  cancel_();
  mqtt_.ForcePublish({internal::SessionTopic(profile_, id_, internal::kCEXIT), 0, false, ""});
  conn_->Close();
  out_.Close();
  table_.remove(id_, this);
  log_.Info("stopped");
}

// Both "full" results end the session, since leaving out bytes would corrupt the user's stream. A
// closed outbox is only logged, as the session is already ending.
void Session::Write(std::string_view data) {
  switch (out_.Append(data)) {
    case internal::Outbox::Put::Taken: return;
    case internal::Outbox::Put::Closed:
      table_.log_.Errorf("failed to write data to session:%s, err:%s", id_, internal::kClosedText);
      return;
    case internal::Outbox::Put::SessionFull:
      log_.Warnf("the user's connection has not taken %d bytes (at most %d held), session closed", out_.Held(),
                 out_.Max());
      break;
    case internal::Outbox::Put::AllFull:
      log_.Warnf("the sessions hold %d bytes for their users (at most %d), session closed", table_.held_.Held(),
                 table_.held_.Max());
      break;
  }
  Close();
}

bool Session::TryWrite(std::string& data) { return out_.TryWrite(*conn_, data); }

ClientSessionMgmt::ClientSessionMgmt() : log_(internal::NewLogger("sessionMgmt")) {}

std::shared_ptr<Session> ClientSessionMgmt::NewSession(const base::Context& stop, const std::string& id,
                                                       const setting::CommonProfile& profile,
                                                       std::shared_ptr<internal::Conn> conn,
                                                       internal::Connection& mqtt) {
  // Read before `conn` is moved into the session, for the log line below.
  auto remote = conn->RemoteAddr();
  auto s = std::make_shared<Session>(id, std::move(conn), mqtt, profile, stop, *this);
  s->Start(tasks_);
  {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
  }
  log_.WithField("session", id).Info("started from:" + remote);
  return s;
}

// Hands out a shared reference, so callers use the session with `mu_` released. Session::Close
// needs that, because it locks `mu_` again through remove.
std::shared_ptr<Session> ClientSessionMgmt::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void ClientSessionMgmt::remove(const std::string& id, const Session* s) {
  std::lock_guard lock(mu_);
  // The pointer is compared as well as the identifier. Identifiers repeat after the counter wraps,
  // and an old session must not remove a newer one's entry.
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

void ClientSessionMgmt::SessionWrite(const std::string& id, std::string_view data) {
  if (auto s = find(id)) s->Write(data);
  else log_.Errorf("session:%s not found!!", id);
}

bool ClientSessionMgmt::TryDeliver(const std::string& topic, std::string& payload) {
  auto parts = internal::SplitTopic(topic);
  // In "hptV1.0/g/NTUNNEL/d/t/7/D2C", parts[5] is "7" and parts[6] is "D2C". A NEXIT is left to
  // the queue task, which closes the session.
  if (parts.size() <= 6 || parts[6] == internal::kNEXIT) return false;
  auto s = find(std::string(parts[5]));
  return s && s->TryWrite(payload);
}

void ClientSessionMgmt::SessionClose(const std::string& id) {
  if (auto s = find(id)) s->Close();
  else log_.Debugf("session:%s not found!!", id);
}

void ClientSessionMgmt::CloseAll() {
  // The sessions are copied out first: Close erases from the map and takes `mu_`, so calling it
  // inside the locked loop would deadlock.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) open.push_back(s);
  }
  for (auto& s : open) s->Close();
}

size_t ClientSessionMgmt::Count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace hoptunnel::client

namespace hoptunnel {

namespace {

// Ends the process when the broker connection is lost.
void brokerLost(internal::MqttConnection&) {
  internal::NewLogger("main").Error("broker connection lost");
  internal::Quit(kExitBrokerLost);
}

// The device check shared by client and check modes; ends the process when
// the device is not found or offline.
void checkDevice(internal::MqttConnection& mqtt, const base::Context& parent, const setting::CommonProfile& p,
                 const base::Logger& log) {
  log.Info("wait davice state . . . . .");
  auto [ctx, cancel] = base::WithTimeout(parent, seam::scaled(std::chrono::seconds(5)));
  // Three outcomes: no state within the time limit means not found, false means offline, true
  // means online. Quit must not return, because the next test dereferences `state`.
  auto state = getDeviceState(ctx, mqtt.GetDevicesStategQueue());
  cancel();
  if (!state) {
    log.Warnf("group: %s, device: %s is not found", p.group, p.device);
    internal::Quit(kExitDeviceNotFound);
  }
  if (!*state) {
    log.Warnf("group: %s, device: %s is offline", p.group, p.device);
    internal::Quit(kExitDeviceOffline);
  }
  log.Infof("group: %s, device: %s is online", p.group, p.device);
}

}  // namespace

int proxyfunc(const std::string& confPath, const std::string& help) {
  std::cout << Banner() << std::endl;
  auto conf = ArgsInit(confPath);
  if (conf.mqtt.server.empty() || conf.profile.common.group.empty() || conf.profile.common.device.empty() ||
      conf.localAddr.empty()) {
    std::cout << help << std::flush;
    internal::Quit(0);
  }
  auto log = internal::NewLogger("main");
  const auto& p = conf.profile.common;
  auto [stop, stopAll] = base::WithCancel(base::Context::Background());
  internal::TaskGroup group;
  // Accepting has its own group so that shutdown can wait for it alone, before the sessions are
  // closed.
  internal::TaskGroup acceptor;
  client::ClientSessionMgmt table;

  // Once the mode's tasks run, a task that ends the mode hands its status to
  // the main task (as a stop signal), which joins every task before it exits.
  std::atomic<bool> serving{false};
  std::atomic<int> quitStatus{-1};
  // Before `serving` is set, the process ends at once. Afterwards the exchange from -1 keeps the
  // first status: if the device goes offline and the broker is then lost, the offline status
  // stands. SIGTERM wakes the main task from WaitStopSignal.
  auto quit = [&serving, &quitStatus](int status) {
    if (!serving.load()) internal::Quit(status);
    int none = -1;
    quitStatus.compare_exchange_strong(none, status);
    ::kill(::getpid(), SIGTERM);
  };

  std::vector<std::string> topics{internal::SessionTopic(p, "+", internal::kD2C),
                                  internal::SessionTopic(p, "+", internal::kNEXIT)};
  auto mqtt = connect(
      stop, conf, nullptr,
      [&quit](internal::MqttConnection&) {
        internal::NewLogger("main").Error("broker connection lost");
        quit(kExitBrokerLost);
      },
      topics, internal::CStateTopic(p), internal::ClientStatePayload(p.token, false), log);
  if (!mqtt) {
    log.Error("failed to init mqtt connection");
    internal::Quit(kExitBrokerLost);
  }
  checkDevice(*mqtt, stop, p, log);

  // The device going offline later ends the process too.
  internal::TaskGroup watcher;
  // Set before the watcher starts, so that a quit from it takes the orderly way out.
  serving.store(true);
  watcher.Go([&, stop = stop] {
    while (!stop.done()) {
      auto state = getDeviceState(stop, mqtt->GetDevicesStategQueue());
      // The wait has no time limit of its own here, so no state means that the mode is stopping.
      if (!state) return;
      if (*state) {
        log.Infof("group: %s, device: %s is online", p.group, p.device);
      } else {
        log.Warnf("group: %s, device: %s is offline", p.group, p.device);
        quit(kExitDeviceOffline);
        return;
      }
    }
  });

  mqtt->ForcePublish({internal::CStateTopic(p), 0, false, internal::ClientStatePayload(p.token, true)});
  log.Info("client token:" + p.token);

  // Session data goes to the user's connection on the receiving thread when
  // that needs no wait; the rest, in order, through this task.
  mqtt->SetDirect([&table](const std::string& topic, std::string& payload) { return table.TryDeliver(topic, payload); });
  group.Go([&, stop = stop] {
    auto& in = mqtt->GetClientInComingQueue();
    // Runs until `stop` is cancelled. Messages with too short a topic are skipped but still
    // counted by Handled.
    while (auto m = in.Pop(stop)) {
      auto parts = internal::SplitTopic(m->topic);
      if (parts.size() > 6) {
        std::string id(parts[5]);
        if (parts[6] == internal::kNEXIT) table.SessionClose(id);
        else table.SessionWrite(id, m->payload);
      }
      mqtt->Handled();
    }
    // Direct delivery is taken away before the connection stops, and the offline state is
    // published while it can still be sent.
    mqtt->SetDirect(nullptr);
    mqtt->ForcePublish({internal::CStateTopic(p), 0, false, internal::ClientStatePayload(p.token, false)});
    mqtt->Stop();
    log.Info("logout, token:" + p.token);
  });

  auto listener = internal::Listener::Listen(conf.localAddr);
  if (!listener) {
    log.Error("failed to start server, err:" + listener.error().message());
    internal::Quit(kExitListen);
  }
  log.Info("Proxy server start and listening on:" + conf.localAddr);

  acceptor.Go([&, stop = stop] {
    // Used by this task alone, so it needs no lock.
    std::uint64_t counter = 0;
    while (!stop.done()) {
      auto conn = (*listener)->Accept();
      if (stop.done()) return;
      if (!conn) {
        // The usual way out at shutdown: the listener is closed while `stop` is still running, so
        // the test above does not catch it.
        if (conn.error().message().find(internal::kClosedText) != std::string::npos) return;
        log.Error("failed to accept client connection, err:" + conn.error().message());
        quit(kExitAccept);
        return;
      }
      counter = client::NextSessionID(counter);
      table.NewSession(stop, std::to_string(counter), p, *conn, *mqtt);
    }
  });

  internal::WaitStopSignal();
  int none = -1;
  quitStatus.compare_exchange_strong(none, 0);  // a stop signal came first
  // No new sessions; the open ones end (each says so to the device), then
  // the broker connection; every task is joined before the process ends.
  (*listener)->Close();
  // Once the acceptor is joined, no new session can appear behind CloseAll. CloseAll comes before
  // stopAll because the queue task stops the broker connection as soon as `stop` ends, and each
  // session's CEXIT has to be handed over before that.
  acceptor.Wait();
  table.CloseAll();
  stopAll();
  group.Wait();
  watcher.Wait();
  table.Wait();
  log.Info("all processes are completed");
  internal::Quit(quitStatus.load());
}

int checkFunc(const std::string& confPath, const std::string& help) {
  std::cout << Banner() << std::endl;
  auto conf = ArgsInit(confPath);
  if (conf.mqtt.server.empty() || conf.profile.common.group.empty() || conf.profile.common.device.empty()) {
    std::cout << help << std::flush;
    internal::Quit(0);
  }
  auto log = internal::NewLogger("main");
  const auto& p = conf.profile.common;
  // This limit covers the connection only. checkDevice starts its own, so the two waits together
  // can take twice as long.
  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), seam::scaled(std::chrono::seconds(5)));
  std::vector<std::string> topics{internal::SessionTopic(p, "+", internal::kD2C),
                                  internal::SessionTopic(p, "+", internal::kNEXIT)};
  auto mqtt = connect(deadline, conf, nullptr, brokerLost, topics, "", "", log);
  // A connection that comes up after the deadline counts as failed too.
  if (!mqtt || deadline.done()) {
    log.Error("failed to init mqtt connection");
    internal::Quit(kExitBrokerLost);
  }
  checkDevice(*mqtt, base::Context::Background(), p, log);
  log.Info("all processes are completed");
  internal::Quit(0);
}

}  // namespace hoptunnel
