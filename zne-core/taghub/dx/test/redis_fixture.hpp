#pragma once
// A real redis-server for one test: unix socket inside the test's root, no
// TCP port, nothing saved, keyspace events on. Sets TAG_REDIS_HOST to its
// socket. restart() stops it and starts it again on the same socket.
#include <sys/types.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace taghub::testing {

class RedisServer {
 public:
  // `dir`: a folder of the test's root.
  explicit RedisServer(std::string dir);
  ~RedisServer();
  void stop();
  void start();
  void restart() {
    stop();
    start();
  }
  const std::string& socket() const { return socket_; }
  // One command through redis-cli; its standard output.
  std::string cli(const std::vector<std::string>& args) const;
  // The members of a sorted set with their scores, lowest first.
  std::vector<std::pair<std::string, double>> zrange(const std::string& key) const;

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

}  // namespace taghub::testing
