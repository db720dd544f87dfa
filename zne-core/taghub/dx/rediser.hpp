#pragma once
// The Redis client of the persistence mode: one sorted set per topic, each
// member a serialized Tag record scored by its time stamp in microseconds.
// The server is reached over the unix socket named by "TAG_REDIS_HOST"
// (default /var/tag/dx-engine/redis.sock, relocated by the test seam), db 0.
//
// Writes are queued (AppendAddCmd, AppendRecycleCmd) under the pipeline's own
// lock and sent together by ExecCmds; a lost connection is made again at the
// next batch. A stopping client sends what is still queued before it closes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/taghub/core/core.hpp"

struct redisContext;

namespace taghub::dx {

inline constexpr const char* kRedisHostEnv = "TAG_REDIS_HOST";
inline constexpr const char* kRedisPortEnv = "TAG_REDIS_PORT";
inline constexpr const char* kRedisDefaultSocket = "/var/tag/dx-engine/redis.sock";

// The socket path in use: the variable's value, else the relocated default.
std::string RedisSocketPath();
// The upper bound of a removal: the shortest exponent form, as 1.5E+15.
std::string FormatScoreE(double v);

class Rediser : public core::ChildProcess {
 public:
  ~Rediser() override;

  void Start() override;
  void Stop() override { cancel_(); }

  std::vector<std::string> GetKeys(const std::string& pattern);
  void AppendAddCmd(const std::string& key, const std::string& member, double score);
  void AppendRecycleCmd(const std::string& key, double maxScore);
  void ExecCmds();
  size_t Queued() const;

  // Reads (offered for tools; the hub core does not use them).
  base::Status AppendReadCmd(const std::vector<std::string>& keys);
  base::Status AppendReadRangeCmd(const std::vector<std::string>& keys, int64_t lowest);
  base::Status AppendReadCountCmd(const std::vector<std::string>& keys, int64_t count);
  base::Status AppendReadByIndicatedResourceCmd(const std::string& pattern);
  base::Result<std::vector<std::string>> ExecReadCmds();
  base::Status EnableMonitorCmd(const std::string& key, int64_t value);
  base::Status DisableMonitorCmd(const std::string& key);

  // Keyspace notices of db 0 for keys matching `pattern` followed by ":*",
  // on a connection of its own: the callback gets the part of the key after
  // the pattern and ":" (a topic), and the event name.
  void Subscribe(const std::string& pattern, std::function<void(const std::string&, const std::string&)> cb);

 private:
  friend std::shared_ptr<Rediser> NewRediser(const base::Context& owner);
  Rediser() = default;
  using Cmd = std::vector<std::string>;
  // One exchange of `cmds` on the main connection; the replies' members (for
  // reads) go to `members`, the first error reply's text to `firstError`.
  // False when the exchange failed as a whole.
  bool exchange(const std::vector<Cmd>& cmds, std::vector<std::string>* members, bool printErrors,
                std::string* firstError = nullptr);
  bool connectLocked();
  void closeLocked();

  std::string socket_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex pipeMu_;
  std::vector<Cmd> pipe_;
  std::vector<Cmd> readPipe_;
  std::mutex connMu_;
  redisContext* conn_ = nullptr;
  std::mutex subMu_;
  std::vector<std::thread> subscribers_;
  int wakeFd_ = -1;
};

// Waits 3 s (scaled; nothing when `owner` ends first), then connects and
// checks the server with PING; nothing when it does not answer.
std::shared_ptr<Rediser> NewRediser(const base::Context& owner);

}  // namespace taghub::dx
