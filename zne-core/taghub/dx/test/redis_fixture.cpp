/*
 * Forks a private redis-server and talks to it over a unix socket in the test's directory. The
 * constructor exports the socket path to the environment, then blocks in start() until a PING
 * through cli() is answered, so a constructed fixture is ready for use. cli() runs redis-cli and
 * zrange() opens its own connection on each call, so neither holds anything that a restart could
 * break.
 */
#include "zne-core/taghub/dx/test/redis_fixture.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>


namespace taghub::testing {

namespace {

// Starts the server quietly; it dies with the test process, so a crashed
// test leaves no server behind (nor one holding the test's output open).
pid_t spawnServer(const std::vector<std::string>& args) {
  // Built before fork(), since the child of a threaded process may only make async-signal-safe
  // calls until it execs.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl() took effect would never trigger the death signal; the
  // changed parent pid reveals it.
  if (::getppid() != parent) ::_exit(1);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

RedisServer::RedisServer(std::string dir) : dir_(std::move(dir)), socket_(dir_ + "/redis.sock") {
  ::setenv("TAG_REDIS_HOST", socket_.c_str(), 1);
  start();
}

RedisServer::~RedisServer() {
  stop();
  ::unsetenv("TAG_REDIS_HOST");
}

void RedisServer::start() {
  // Staying in the foreground keeps pid_ the server's own pid, which stop() signals and reaps.
  pid_ = spawnServer({"redis-server", "--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700", "--save", "",
                "--appendonly", "no", "--dir", dir_, "--notify-keyspace-events", "KEA", "--daemonize", "no",
                "--loglevel", "warning"});
  if (pid_ < 0) throw std::runtime_error("cannot start redis-server");
  // Ready once it answers PING (generous: the machine may be loaded).
  for (int i = 0; i < 1500; ++i) {
    if (cli({"PING"}).starts_with("PONG")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer");
}

void RedisServer::stop() {
  // Lets the destructor follow an explicit stop(); kill() with -1 would signal every process it
  // may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::string cmd = "redis-cli -s '" + socket_ + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace taghub::testing

namespace taghub::testing {

std::vector<std::pair<std::string, double>> RedisServer::zrange(const std::string& key) const {
  std::vector<std::pair<std::string, double>> out;
  redisContext* c = redisConnectUnix(socket_.c_str());
  // A failed connect usually still returns a context, which must be freed; the caller sees an
  // empty list, as for a missing key.
  if (!c || c->err) {
    if (c) redisFree(c);
    return out;
  }
  // The reply is flat, member then score: "two", "1700000000000000" becomes one pair, hence the
  // step of 2.
  auto* r = static_cast<redisReply*>(redisCommand(c, "ZRANGE %b 0 -1 WITHSCORES", key.data(), key.size()));
  if (r && r->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i + 1 < r->elements; i += 2)
      out.emplace_back(std::string(r->element[i]->str, r->element[i]->len), std::atof(r->element[i + 1]->str));
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

}  // namespace taghub::testing
