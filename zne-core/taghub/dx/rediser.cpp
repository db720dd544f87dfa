/*
 * Talks to Redis over a unix socket through hiredis: one main connection carries pipelined
 * batches, and each subscription gets its own connection and thread. Callers queue commands in
 * `pipe_` or `readPipe_` under `pipeMu_`; ExecCmds and ExecReadCmds swap the queue out and hand it
 * to exchange, which works under `connMu_`, so queueing does not wait on the network. Start waits
 * for the context to end, sends the queued writes, wakes and joins the subscribers, and closes the
 * main connection last.
 */
#include "zne-core/taghub/dx/rediser.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "zne-core/internal/seam/seam.hpp"

namespace taghub::dx {

namespace {

using namespace std::chrono_literals;

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Lengths go along with the pointers because a member is a serialized record that may hold zero
// bytes. hiredis formats the command into its own output buffer, so `cmd` need not outlive the
// call.
void appendArgv(redisContext* c, const std::vector<std::string>& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// The caller owns the returned connection and must redisFree it. hiredis reports a failed connect
// through `err` on a context it has still allocated, so that context is freed here.
redisContext* connectUnix(const std::string& path) {
  timeval tv{5, 0};
  redisContext* c = redisConnectUnixWithTimeout(path.c_str(), tv);
  if (!c) return nullptr;
  if (c->err) {
    redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, timeval{10, 0});  // no exchange waits longer than 10 s
  return c;
}

// Shortest text that reads back as the same double, in whichever form is shorter: 1700000000000000
// becomes "1.7e+15", while 1700000000000001 stays in plain digits.
std::string scoreText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// An empty variable counts as unset. A path from the environment is used as it stands; the default
// goes through the seam.
std::string RedisSocketPath() {
  const char* env = std::getenv(kRedisHostEnv);
  if (env && *env) return env;
  return seam::path(kRedisDefaultSocket);
}

// Always in exponent form, so 1500000000000000 gives "1.5e+15" from to_chars and "1.5E+15" after
// the loop.
std::string FormatScoreE(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

std::shared_ptr<Rediser> NewRediser(const base::Context& owner) {
  // A write to a server that went away must fail, not end the process.
  static const bool pipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipeIgnored;
  if (owner.wait_for(seam::scaled(3s))) return nullptr;
  std::shared_ptr<Rediser> r(new Rediser());
  r->socket_ = RedisSocketPath();
  {
    std::lock_guard lk(r->connMu_);
    if (!r->connectLocked()) return nullptr;
    ReplyPtr pong(static_cast<redisReply*>(redisCommand(r->conn_, "PING")));
    if (!pong || pong->type == REDIS_REPLY_ERROR) return nullptr;
  }
  auto [c, cancel] = base::WithCancel(owner);
  r->ctx_ = c;
  r->cancel_ = cancel;
  // Nothing reads this counter back, so a single write leaves it readable for good and wakes every
  // subscriber's poll, however many there are.
  r->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return r;
}

// Joins the subscribers that Start has not already taken over. Their threads use `this` and poll
// `wakeFd_`, so the descriptor is closed after the joins.
Rediser::~Rediser() {
  cancel_();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  {
    std::lock_guard lk(subMu_);
    for (auto& t : subscribers_) t.join();
  }
  std::lock_guard lk(connMu_);
  closeLocked();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Rediser::connectLocked() {
  if (conn_) return true;
  conn_ = connectUnix(socket_);
  return conn_ != nullptr;
}

void Rediser::closeLocked() {
  if (conn_) redisFree(conn_);
  conn_ = nullptr;
}

void Rediser::Start() {
  ctx_.wait();
  ExecCmds();  // what is still queued goes out before the client closes
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // The threads are moved out and joined without `subMu_`, so a callback that is just calling
  // Subscribe can still get the lock and finish.
  std::vector<std::thread> subs;
  {
    std::lock_guard lk(subMu_);
    subs.swap(subscribers_);
  }
  for (auto& t : subs) t.join();
  std::lock_guard lk(connMu_);
  closeLocked();
}

// Sends all commands first and then reads one reply for each, in the same order. An error reply to
// one command does not make the exchange fail: the result stays true, and callers learn of it
// through `firstError` or the printed line.
bool Rediser::exchange(const std::vector<Cmd>& cmds, std::vector<std::string>* members, bool printErrors,
                       std::string* firstError) {
  if (cmds.empty()) return true;
  std::lock_guard lk(connMu_);
  if (!connectLocked()) return false;
  for (const auto& cmd : cmds) appendArgv(conn_, cmd);
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(conn_, &raw) != REDIS_OK) {
      // Replies still outstanding on this connection would otherwise be taken for answers to the
      // next batch. Members collected before the failure stay in `members`.
      closeLocked();  // made again at the next exchange
      return false;
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      if (firstError && firstError->empty()) *firstError = std::string(reply->str, reply->len);
      if (printErrors) {
        std::printf("redis cmd err %s\n", reply->str);
        std::fflush(stdout);
      }
      // The remaining replies must still be read to keep commands and replies in step.
      continue;
    }
    if (members && reply->type == REDIS_REPLY_ARRAY && cmds[i][0] == "ZREVRANGEBYSCORE")
      for (size_t k = 0; k < reply->elements; ++k)
        members->emplace_back(reply->element[k]->str, reply->element[k]->len);
  }
  return true;
}

// An empty list can mean no match, an error reply or a lost connection. KEYS scans the whole
// database and holds up the server meanwhile.
std::vector<std::string> Rediser::GetKeys(const std::string& pattern) {
  std::vector<std::string> keys;
  std::lock_guard lk(connMu_);
  if (!connectLocked()) return keys;
  ReplyPtr r(static_cast<redisReply*>(redisCommand(conn_, "KEYS %b", pattern.data(), pattern.size())));
  if (!r) {
    closeLocked();
    return keys;
  }
  if (r->type != REDIS_REPLY_ARRAY) return keys;
  for (size_t i = 0; i < r->elements; ++i) keys.emplace_back(r->element[i]->str, r->element[i]->len);
  return keys;
}

void Rediser::AppendAddCmd(const std::string& key, const std::string& member, double score) {
  std::lock_guard lk(pipeMu_);
  pipe_.push_back({"ZADD", key, scoreText(score), member});
}

// The bound is inclusive: members scored exactly `maxScore` go too.
void Rediser::AppendRecycleCmd(const std::string& key, double maxScore) {
  std::lock_guard lk(pipeMu_);
  pipe_.push_back({"ZREMRANGEBYSCORE", key, "-inf", FormatScoreE(maxScore)});
}

size_t Rediser::Queued() const {
  std::lock_guard lk(pipeMu_);
  return pipe_.size();
}

// Swapping under the lock gives each queued command to one batch; commands added during the
// exchange wait for the next call.
void Rediser::ExecCmds() {
  std::vector<Cmd> batch;
  {
    std::lock_guard lk(pipeMu_);
    batch.swap(pipe_);
  }
  (void)exchange(batch, nullptr, true);  // a failed batch is dropped
}

// Scores run from high to low, so LIMIT 0 1 picks the newest member of each key.
base::Status Rediser::AppendReadCmd(const std::vector<std::string>& keys) {
  std::lock_guard lk(pipeMu_);
  for (const auto& k : keys) readPipe_.push_back({"ZREVRANGEBYSCORE", k, "+inf", "-inf", "LIMIT", "0", "1"});
  return {};
}

// Gives the members scored `lowest` or above, newest first, with no limit on their number.
base::Status Rediser::AppendReadRangeCmd(const std::vector<std::string>& keys, int64_t lowest) {
  std::lock_guard lk(pipeMu_);
  for (const auto& k : keys) readPipe_.push_back({"ZREVRANGEBYSCORE", k, "+inf", std::to_string(lowest)});
  return {};
}

base::Status Rediser::AppendReadCountCmd(const std::vector<std::string>& keys, int64_t count) {
  std::lock_guard lk(pipeMu_);
  for (const auto& k : keys)
    readPipe_.push_back({"ZREVRANGEBYSCORE", k, "+inf", "-inf", "LIMIT", "0", std::to_string(count)});
  return {};
}

// The keys are looked up now, but their reads are only queued, so keys added later are not
// covered. `connMu_` is released before AppendReadCmd takes `pipeMu_`; the two are never held
// together.
base::Status Rediser::AppendReadByIndicatedResourceCmd(const std::string& pattern) {
  std::vector<std::string> keys;
  {
    std::lock_guard lk(connMu_);
    if (!connectLocked()) return base::fail("redis connection failed");
    ReplyPtr r(static_cast<redisReply*>(redisCommand(conn_, "KEYS %b", pattern.data(), pattern.size())));
    if (!r) {
      closeLocked();
      return base::fail("redis connection failed");
    }
    if (r->type == REDIS_REPLY_ERROR) return base::fail(std::string(r->str, r->len));
    for (size_t i = 0; i < r->elements; ++i) keys.emplace_back(r->element[i]->str, r->element[i]->len);
  }
  return AppendReadCmd(keys);
}

// Members of all queued reads come back in one flat list, in queue order, with no mark of their
// key; a missing key adds nothing. With nothing queued the result is an empty list and the server
// is not contacted.
base::Result<std::vector<std::string>> Rediser::ExecReadCmds() {
  std::vector<Cmd> batch;
  {
    std::lock_guard lk(pipeMu_);
    batch.swap(readPipe_);
  }
  std::vector<std::string> members;
  if (!exchange(batch, &members, true)) return base::fail("redis exchange failed");
  return members;
}

// The command's error reply is the error, as the exchange's failure is.
base::Status Rediser::EnableMonitorCmd(const std::string& key, int64_t value) {
  std::string err;
  if (!exchange({{"SET", key, std::to_string(value)}}, nullptr, false, &err)) return base::fail("redis exchange failed");
  if (!err.empty()) return base::fail(err);
  return {};
}

base::Status Rediser::DisableMonitorCmd(const std::string& key) {
  std::string err;
  if (!exchange({{"DEL", key}}, nullptr, false, &err)) return base::fail("redis exchange failed");
  if (!err.empty()) return base::fail(err);
  return {};
}

// Returns once the server has confirmed the subscription; a failure is logged and no thread is
// started. The callback runs on the subscriber's thread, with none of the client's locks held.
void Rediser::Subscribe(const std::string& pattern,
                        std::function<void(const std::string&, const std::string&)> cb) {
  redisContext* c = connectUnix(socket_);
  std::string channel = "__keyspace@0__:" + pattern + ":*";
  ReplyPtr ok;
  if (c) ok.reset(static_cast<redisReply*>(redisCommand(c, "PSUBSCRIBE %b", channel.data(), channel.size())));
  if (!c || !ok || ok->type != REDIS_REPLY_ARRAY) {
    core::Log().Errorf("Create pubsub receive failed(%v)", c && c->err ? std::string(c->errstr) : "no confirmation");
    if (c) redisFree(c);
    return;
  }
  std::lock_guard lk(subMu_);
  subscribers_.emplace_back([this, c, pattern, cb = std::move(cb)] {
    // For pattern "x", a notice on "__keyspace@0__:x:p/s/t" has the marker "x:" and yields the
    // topic "p/s/t".
    std::string marker = pattern + ":";
    while (!ctx_.done()) {
      // Reading the confirmation may already have buffered the first notices, and poll would not
      // report those, so the reader is asked before the socket.
      void* raw = nullptr;
      // Replies already read are handed out first; then wait for the socket
      // or the wake-up of a stopping client.
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) break;
      if (!raw) {
        // The wait has no time limit, so a quiet subscription outlives the 10 s set for a single
        // exchange. An interrupted poll goes back to the context check.
        pollfd fds[2] = {{c->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (redisBufferRead(c) != REDIS_OK) break;
        continue;
      }
      ReplyPtr msg(static_cast<redisReply*>(raw));
      // ["pmessage", pattern, channel, payload]
      if (msg->type != REDIS_REPLY_ARRAY || msg->elements != 4) continue;
      std::string chan(msg->element[2]->str, msg->element[2]->len);
      std::string payload(msg->element[3]->str, msg->element[3]->len);
      auto at = chan.find(marker);
      if (!chan.starts_with("__keyspace@") || at == std::string::npos) continue;
      cb(chan.substr(at + marker.size()), payload);
    }
    redisFree(c);
  });
}

}  // namespace taghub::dx
