#pragma once
// What the agent object hands to, and asks of, its edge-node service: one
// edge-node metric, one event, and the operations the agent passes through.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remoteagent/value/value.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"

namespace remoteagent::agent {

// Called when the cloud writes a managed metric; returns the value to keep.
using WriteFunc = std::function<remoteagent::Value(const remoteagent::Value&)>;

struct Metric {
  std::string Name;
  std::string Type;  // metric type name
  remoteagent::Value Value;
  std::uint64_t Timestamp = 0;
  WriteFunc Func;  // none: read-only
};

// One event, published as the metric "telemetry/events".
struct Event {
  std::string prvdName;
  std::string srcName;
  std::string tagName;
  remoteagent::Value dataValue;
  std::string dataType;
  std::uint64_t ts = 0;  // microseconds since the epoch
  std::string eventSeverity;
  std::string eventUser;
};

// The edge-node service as the agent object uses it.
class Node {
 public:
  virtual ~Node() = default;
  virtual base::Status SendMetrics(const std::vector<Metric>& metrics) = 0;
  virtual base::Status SendEvent(const Event& event) = 0;
  virtual base::Status SendCommandStatus(const std::string& name, const std::string& taskID, std::int64_t code,
                                         const remoteagent::Value& value, const std::string& data) = 0;
  virtual base::Result<Metric> GetMetric(const std::string& name) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // Removes the data directory the service was created with and makes its
  // certs folder again; logs "thing deleted".
  virtual void DeleteThing() = 0;
};

}  // namespace remoteagent::agent
