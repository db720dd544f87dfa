/*
 * Turns log entries into text lines, appends them to a file that is rotated by size, and echoes
 * them to a stdio stream. A logger built here formats an entry with LogFormat and hands the text
 * through OutputSink to a LogOutput. One mutex there covers the descriptor, the tracked size and
 * the echo. The file is opened lazily by Write, also after a Close. open and rotate take no lock
 * themselves, so they must be called with the mutex held.
 */
#include "remoteagent/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <spdlog/sinks/base_sink.h>

#include "zne-core/internal/seam/seam.hpp"

namespace remoteagent::logging {

namespace {

// Passes the payload on as it stands, so it must already be a finished line. A failed write is
// dropped here, since a log call has nobody to report it to.
class OutputSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OutputSink(std::shared_ptr<LogOutput> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    (void)out_->Write(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogOutput> out_;
};

// Loops because write may accept only part of the bytes. After a failure `written` tells how much
// got through and `err` holds the errno.
bool writeAll(int fd, std::string_view bytes, std::size_t& written, int& err) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string LogFormat::Format(const base::Entry& e) const {
  std::string upper(base::levelName(e.level));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string out;
  out.reserve(48 + e.message.size());
  if (upper == "DEBUG") out += "[DBUG] ";
  else if (upper == "ERROR") out += "[ERRO] ";
  else if (upper == "WARNING") out += "[WARN] ";
  else out += "[" + upper + "] ";
  std::time_t t = std::chrono::system_clock::to_time_t(e.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  out += stamp;
  out += ' ';
  // The byte at the cut is inspected, and the cut steps back while it is a UTF-8 continuation
  // byte. With a three-byte character starting at 4095, the cut moves from 4096 to 4095 and drops
  // that character whole.
  if (e.message.size() > kMaxMessageBytes) {
    std::size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(e.message[cut]) & 0xC0) == 0x80) --cut;
    out.append(e.message, 0, cut);
    out += "... (" + std::to_string(e.message.size()) + " bytes)";
  } else {
    out += e.message;
  }
  if (!e.fields.empty()) {
    out += ' ';
    for (const auto& [k, v] : e.fields) {
      out += ' ';
      out += k;
      out += '=';
      out += v;
    }
  }
  out += '\n';
  return out;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status LogOutput::open() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd_ < 0) return base::fail(std::string("can't open new logfile: ") + std::strerror(errno));
  struct stat st {};
  // Counting what the file already holds makes the size limit apply across restarts.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return {};
}

void LogOutput::rotate(std::size_t adding) {
  // An empty file is not rotated, so one oversized write still lands whole. With a limit of 100
  // and 90 bytes present, adding 10 stays and adding 11 rotates.
  if (size_ == 0 || size_ + adding <= maxBytes_) return;
  // The older copy goes; a failed move leaves the file growing, not lost.
  if (::rename(Filename.c_str(), (Filename + ".1").c_str()) != 0) return;
  (void)open();
}

base::Result<std::size_t> LogOutput::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (fd_ < 0)
    if (auto ok = open(); !ok) return std::unexpected(ok.error());
  rotate(bytes.size());
  if (fd_ < 0)
    if (auto ok = open(); !ok) return std::unexpected(ok.error());
  std::size_t n = 0;
  int err = 0;
  if (!writeAll(fd_, bytes, n, err)) {
    if (auto ok = open(); !ok) return std::unexpected(ok.error());
    if (!writeAll(fd_, bytes, n, err)) {
      std::string text = std::string("write ") + Filename + ": " + std::strerror(err);
      if (echo_) std::fprintf(echo_, "%s\n", text.c_str());
      return base::fail(text);
    }
  }
  size_ += n;
  if (echo_) {
    std::fwrite(bytes.data(), 1, bytes.size(), echo_);
    std::fflush(echo_);
  }
  return n;
}

base::Status LogOutput::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so the same descriptor is not closed twice.
  fd_ = -1;
  if (rc != 0) return base::fail(std::string("close: ") + std::strerror(errno));
  return {};
}

base::Level LevelOf(std::string_view v) {
  if (v == "DEBUG") return base::Level::Debug;
  if (v == "WARN") return base::Level::Warning;
  if (v == "ERROR") return base::Level::Error;
  return base::Level::Info;
}

base::Logger NewWithOutput(std::shared_ptr<LogOutput> output) {
  const char* env = std::getenv(kLevelEnv);
  return base::Logger(std::make_shared<LogFormat>(), LevelOf(env ? env : ""),
                      {std::make_shared<OutputSink>(std::move(output))});
}

base::Logger New() { return NewWithOutput(std::make_shared<LogOutput>(seam::path(kLogFile))); }

base::Logger NewWithField(std::string_view key, std::string_view value) {
  return New().WithField(key, std::string(value));
}

}  // namespace remoteagent::logging
