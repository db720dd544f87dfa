#pragma once
// Metrics as the agent keeps them: the registration record of a managed or
// reported metric, and the hexadecimal text to bytes conversion of byte
// array metrics.
#include <cstdint>
#include <functional>
#include <string>

#include "remoteagent/value/value.hpp"

namespace remoteagent::metric {

enum MType : std::uint32_t { Managed = 0, Reported = 1 };

// Called when the cloud writes a managed metric; returns the value to keep.
using Handler = std::function<Value(const Value&)>;

struct Metric {
  std::string Name;
  std::uint32_t MType = Managed;
  std::string Type;  // metric type name ("int32", "boolean", ...)
  remoteagent::Value Value;
  metric::Handler Handler;  // none for a reported metric
};

// A text of hexadecimal digits (an odd length gets a leading "0") as bytes;
// empty for any other value or a text with a non-hex character.
std::string ToBytes(const remoteagent::Value& v);

}  // namespace remoteagent::metric
