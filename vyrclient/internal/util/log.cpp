/*
 * Builds loggers from the cloud settings and, when an address is set, a second sink that turns
 * each message into a syslog datagram. The LogNew without arguments passes a process-wide standard
 * output sink to the other one, which reads the settings, picks the level and adds the sink from
 * NewSyslogUDPSink. Level and address are settled when a logger is made, so a later change reaches
 * only loggers made afterwards.
 */
#include "vyrclient/internal/util/log.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/timefmt.hpp"

namespace util {

namespace {

// Owns the connected socket and closes it when destroyed. base_sink holds its mutex while sink_it_
// runs, so no locking is needed here.
class SyslogUDPSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SyslogUDPSink(int fd, std::string tag) : fd_(fd), tag_(std::move(tag)) {
    char host[256] = {};
    // One byte less than the buffer, which starts zeroed, keeps a cut-off name terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    host_ = host;
  }
  ~SyslogUDPSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    int severity = 6;
    switch (msg.level) {
      case spdlog::level::critical: severity = 2; break;
      case spdlog::level::err: severity = 3; break;
      case spdlog::level::warn: severity = 4; break;
      case spdlog::level::info: severity = 6; break;
      default: severity = 7; break;
    }
    std::string line(msg.payload.data(), msg.payload.size());
    if (line.empty() || line.back() != '\n') line += '\n';
    // The facility is 0, so the number in <> is the severity alone: an error begins with "<3>".
    std::string packet = "<" + std::to_string(severity) + ">" + base::rfc3339(std::chrono::system_clock::now()) + " " +
                         host_ + " " + tag_ + "[" + std::to_string(::getpid()) + "]: " + line;
    // Lost datagrams are lost: logging goes on to standard output.
    (void)::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  void flush_() override {}

 private:
  int fd_;
  std::string tag_;
  std::string host_;
};

bool fileExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

spdlog::sink_ptr NewSyslogUDPSink(const std::string& hostPort, const std::string& tag, std::string* err) {
  auto fail = [&](std::string text) -> spdlog::sink_ptr {
    if (err) *err = std::move(text);
    return nullptr;
  };
  // The last colon splits, so "[::1]:514" gives "[::1]" and "514"; the brackets are then taken
  // off, as getaddrinfo wants the bare address. ":514" leaves no host, which getaddrinfo resolves
  // to loopback.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("address " + hostPort + ": missing port in address");
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(gai_strerror(rc));
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Connecting a UDP socket only fixes its peer and sends nothing, so success does not show that
    // a daemon listens there.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last = base::errnoError("dial udp", hostPort, errno).message();
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(last);
  return std::make_shared<SyslogUDPSink>(fd, tag);
}

base::Logger LogNew(spdlog::sink_ptr out) {
  const CloudSetting& s = GetCloudSetting();
  bool debug = s.Debug || fileExists(s.DebugFilePath);
  base::Logger log(std::make_shared<LogFormat>(debug), debug ? base::Level::Debug : base::Level::Info, {std::move(out)});
  if (!s.RsyslogAddr.empty()) {
    std::string err;
    // A failure costs only the syslog copy: the logger is still returned and notes it in `out`.
    if (auto sink = NewSyslogUDPSink(s.RsyslogAddr, "cloud-app", &err))
      log.AddSink(std::move(sink));
    else
      log.Error("Unable to connect to local syslog daemon");
  }
  return log;
}

base::Logger LogNew() {
  // Shared by every logger so lines never interleave; never destroyed, as
  // tasks may still log while the process ends.
  static auto* stdoutSink = new spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  return LogNew(*stdoutSink);
}

}  // namespace util
