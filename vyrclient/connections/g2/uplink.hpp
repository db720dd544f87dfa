#pragma once
// What the uplink reads out of an uploader message and a twin report, apart
// from sending it: pure functions over outside text (fuzzed).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remoteagent/remoteagent.hpp"

namespace g2vyr {

// The last value of each network counter.
struct Counters {
  std::mutex mu;
  std::map<std::string, double> last;
};
// The table of the whole process: deltas go on across restarts and
// replacements of the connection.
Counters& ProcessCounters();

struct Uplink {
  bool hasEvents = false;  // "data" was an array
  std::string eventsJSON;  // its JSON text
  std::vector<remoteagent::Event> events;
  std::vector<remoteagent::ReportedMetric> network, status, storage;  // one data message each
};
// Events and system metrics of an uploader message; `table` records the
// network counters read.
Uplink ReadMessage(std::string_view data, Counters& table);

struct TwinReport {
  bool valid = false;  // a JSON object
  std::vector<remoteagent::ReportedMetric> general;  // for the next birth
  std::vector<remoteagent::ReportedMetric> publish;  // at once
  bool sshserver = false;  // the SSH server's metrics are to be read and published
  std::optional<std::string> wrongType;  // a section of the wrong type: nothing is published
  std::vector<std::string> warnings;
};
TwinReport ReadReport(std::string_view reported);

}  // namespace g2vyr
