#pragma once
// The daemon's loggers: LogNew makes one, LogFormat formats its lines.
//
// A line is the level tag ("[DBUG]", "[ERRO]", "[WARN]", else "[" + the
// level name in upper case + "]"), in debug mode the local time right after
// it ("Dec  5 09:03:07.045"), then " - " when there are fields, then
// "[key:value] - " for each field, the message and a newline:
//   [INFO] - [origin:remoted] - all started
//   [INFO]Dec 15 15:04:05.123 - [origin:remoted] - all started
#include <string>

#include <spdlog/common.h>

#include "zne-core/internal/base/log.hpp"

namespace util {

class LogFormat : public base::Formatter {
 public:
  LogFormat() = default;
  explicit LogFormat(bool debug) : Debug(debug) {}
  std::string Format(const base::Entry& e) const override;

  bool Debug = false;
};

// A new logger writing to standard output. Level debug (and lines with the
// time) when the settings' Debug is set or a file exists at DebugFilePath,
// else info. When RsyslogAddr is set, every line also goes to syslog over
// UDP with the tag "cloud-app". Components add their "origin" field.
base::Logger LogNew();
// The same writing to `out` instead of standard output.
base::Logger LogNew(spdlog::sink_ptr out);

// A sink that sends each line as a BSD syslog message over UDP:
// "<pri>2024-12-05T09:03:07+01:00 host tag[pid]: line". Facility kernel;
// severity from the level (critical, error, warning, info, debug).
// Returns nullptr with the error in `err` when the address cannot be used.
spdlog::sink_ptr NewSyslogUDPSink(const std::string& hostPort, const std::string& tag, std::string* err);

}  // namespace util
