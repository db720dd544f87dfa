#pragma once
// The remote agent's own logger: lines in its own format, appended to
// "/var/log/remote-agent-sdk.log" (through the seam) and echoed to standard
// output; level from REMOTE_AGENT_SDK_LOG_LEVEL ("DEBUG", "INFO", "WARN",
// "ERROR"; anything else is info).
//
//   base::Logger log = logging::NewWithField("origin", "enrollment");
//   log.Info("enroll cert found");
//   // [INFO] 2025-03-07 14:05:09 enroll cert found  origin=enrollment
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace remoteagent::logging {

inline constexpr const char* kLogFile = "/var/log/remote-agent-sdk.log";
inline constexpr const char* kLevelEnv = "REMOTE_AGENT_SDK_LOG_LEVEL";
// The log file is created readable by its group, writable by its owner only.
inline constexpr mode_t kLogFileMode = 0640;
// A write that would take the file past this size first moves it to
// "<file>.1" (replacing the older copy) and starts a new file.
inline constexpr std::size_t kMaxLogBytes = 5 * 1024 * 1024;
// A message longer than this is cut (at a character boundary) and marked
// with its full length: one huge payload cannot fill the file.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// "[INFO] 2025-03-07 14:05:09 message  key=value\n"; a message longer than
// kMaxMessageBytes ends "... (<n> bytes)" after its first kMaxMessageBytes.
class LogFormat : public base::Formatter {
 public:
  std::string Format(const base::Entry& e) const override;
};

// Appends lines to one file (opened on first use, reopened once when a write
// fails, rotated at `maxBytes` keeping one old copy) and echoes every written
// line to standard output.
class LogOutput {
 public:
  explicit LogOutput(std::string filename, std::FILE* echo = stdout, std::size_t maxBytes = kMaxLogBytes)
      : Filename(std::move(filename)), echo_(echo), maxBytes_(maxBytes) {}
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // The count written, or "can't open new logfile: <reason>" and the like.
  base::Result<std::size_t> Write(std::string_view bytes);
  base::Status Close();

  const std::string Filename;

 private:
  base::Status open();
  void rotate(std::size_t adding);
  std::mutex mu_;
  int fd_ = -1;
  std::FILE* echo_;
  std::size_t maxBytes_;
  std::size_t size_ = 0;  // of the open file
};

// The level for a value of REMOTE_AGENT_SDK_LOG_LEVEL.
base::Level LevelOf(std::string_view value);

// A logger with its own output, reading the level variable now.
base::Logger New();
base::Logger NewWithField(std::string_view key, std::string_view value);
// The same writing to `output` (tests).
base::Logger NewWithOutput(std::shared_ptr<LogOutput> output);

}  // namespace remoteagent::logging
