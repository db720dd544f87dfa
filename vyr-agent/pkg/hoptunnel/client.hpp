#pragma once
// Client mode: every accepted local connection becomes one tunnel session.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr-agent/internal/connection.hpp"
#include "vyr-agent/internal/outbox.hpp"
#include "vyr-agent/internal/tasks.hpp"
#include "vyr-agent/internal/tcp.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace hoptunnel::client {

class ClientSessionMgmt;

// One accepted local connection. What comes for it is held in its outbox
// and written by its own task; beyond internal::kSessionHeldBytes held, or
// internal::kHeldBytes held by all sessions, the session ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, std::shared_ptr<internal::Conn> conn, internal::Connection& mqtt,
          setting::CommonProfile profile, const base::Context& stop, ClientSessionMgmt& table);
  // Closes once: the token, an empty CEXIT, the TCP connection, the table entry.
  void Close();
  // To the outbox; never waits.
  void Write(std::string_view data);
  // To the connection or the outbox on the receiving thread: true when it
  // took `data`; false with what is left of it, for Write to report.
  bool TryWrite(std::string& data);
  // Starts the session's task: it writes the outbox to the connection while
  // a reader task of its own reads it.
  void Start(internal::TaskGroup& tasks);
  const std::string& ID() const { return id_; }

 private:
  void reader();
  std::string id_;
  std::shared_ptr<internal::Conn> conn_;
  internal::Outbox out_;
  internal::Connection& mqtt_;
  setting::CommonProfile profile_;
  std::string inTopic_;
  std::string outTopic_;
  base::Logger log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  ClientSessionMgmt& table_;
  std::mutex sendMu_;  // the reader's last send before the CEXIT
  std::atomic<bool> closed_{false};
};

// The client-side session table (log origin "sessionMgmt").
class ClientSessionMgmt {
 public:
  ClientSessionMgmt();
  std::shared_ptr<Session> NewSession(const base::Context& stop, const std::string& id,
                                      const setting::CommonProfile& profile, std::shared_ptr<internal::Conn> conn,
                                      internal::Connection& mqtt);
  void SessionWrite(const std::string& id, std::string_view data);
  // D2C input for an open session, written on the receiving thread when it
  // needs no wait; false for anything else (it then goes the queued way).
  bool TryDeliver(const std::string& topic, std::string& payload);
  void SessionClose(const std::string& id);
  // Closes every open session (their readers then end).
  void CloseAll();
  size_t Count();
  // Waits for the session readers (they end when their connections do).
  void Wait() { tasks_.Wait(); }

 private:
  friend class Session;
  void remove(const std::string& id, const Session* s);
  std::shared_ptr<Session> find(const std::string& id);
  base::Logger log_;
  internal::HeldBytes held_{internal::kHeldBytes};  // by every session's outbox
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  internal::TaskGroup tasks_;
};

// The next session identifier: 1 after 999999999 (and first of all).
std::uint64_t NextSessionID(std::uint64_t previous);

}  // namespace hoptunnel::client
