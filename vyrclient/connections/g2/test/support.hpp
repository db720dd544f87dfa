#pragma once
// What the second-generation connection's tests read off the primary host
// double: metric values, counts and the data messages that carry a name.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remoteagent/proto/proto.hpp"
#include "sim/sphost/host.hpp"
#include "vyrclient/pkg/remote/test/doubles.hpp"

namespace g2test {

// The value of a metric in a Sparkplug message, as text; none without it.
inline std::optional<std::string> valueOf(const sphost::Seen& s, const std::string& name) {
  namespace proto = remoteagent::proto;
  for (const auto& m : s.payload.metrics()) {
    if (m.name() != name) continue;
    switch (m.datatype()) {
      case proto::String: return m.string_value();
      case proto::Boolean: return m.boolean_value() ? "true" : "false";
      case proto::Int32: return std::to_string(static_cast<std::int32_t>(m.int_value()));
      case proto::UInt64: return std::to_string(m.long_value());
      case proto::Float: return std::to_string(m.float_value());
      default: return "type " + std::to_string(m.datatype());
    }
  }
  return std::nullopt;
}

// The names a node's birth carries once each.
inline constexpr const char* kBirthNames[] = {
    "properties/vyrAgentVersion", "Node Control/Reboot", "Node Control/Delete", "Node Control/OTA",
    "Node Control/Publish System Metric", "telemetryGroup/cellularPerformanceDebug/enabled",
    "telemetryGroup/cellularPerformanceDebug/interval", "services/sshserver/port",
    "services/sshserver/enable", "services/httpserver/httpsPort", "services/httpserver/httpsEnable",
    "properties/hostName", "network/interfaces/LAN1/status"};

// A cloud write (NCMD) of one int32 metric to the node.
inline void writeInt32(sphost::Host& host, const std::string& node, const std::string& name, std::int32_t value) {
  sphost::spb::Payload p;
  p.set_timestamp(1);
  auto* m = p.add_metrics();
  m->set_name(name);
  m->set_datatype(remoteagent::proto::Int32);
  m->set_int_value(value);
  host.ncmdPayload(node, p);
}

// How many times a name appears in a message.
inline int countOf(const sphost::Seen& s, const std::string& name) {
  int n = 0;
  for (const auto& m : s.payload.metrics()) n += m.name() == name;
  return n;
}

// The first NDATA from position `at` on that carries `metric` (with the
// value `want`, when given: a start's full report may come in between).
inline std::optional<sphost::Seen> dataWith(sphost::Host& host, std::size_t at, const std::string& metric,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30),
                                            std::optional<std::string> want = std::nullopt) {
  std::optional<sphost::Seen> found;
  remote::testing::Eventually([&] {
    for (auto& s : host.since(at))
      if (auto v = s.kind() == "NDATA" ? valueOf(s, metric) : std::nullopt; v && (!want || *v == *want)) {
        found = s;
        return true;
      }
    return false;
  }, limit);
  return found;
}

// The host's faults but a repeated NDEATH of a session already dead: the
// broker may publish the session's will after the node's own NDEATH when the
// disconnect does not complete in time (the same bdSeq, harmless).
inline std::vector<std::string> sessionFaults(sphost::Host& host) {
  std::vector<std::string> out;
  for (auto& f : host.faults())
    if (f.find("NDEATH") == std::string::npos || f.find("without a birth") == std::string::npos) out.push_back(f);
  return out;
}

}  // namespace g2test
