#pragma once
// A typed Sparkplug B metric from a name, a metric type name and a dynamic
// value. Values of a kind the type does not take become the type's zero.
//
//   "int8".."uint32" -> int_value (low 32 bits; -1 travels as 4294967295)
//   "int64","uint64" -> long_value (two's complement)
//   "float" (float or double), "double" (double only), "boolean", "string",
//   "bytearray" (hex text) -> their value fields; any other name -> UInt64 0.
#include <cstdint>
#include <string_view>

#include "remoteagent/proto/proto.hpp"
#include "remoteagent/value/value.hpp"

namespace remoteagent::metric::sparkplugb {

// Datatype code of a metric type name (8, UInt64, for an unknown name).
std::uint32_t DatatypeOf(std::string_view typeName);

// A metric with name, timestamp (0: now), datatype and one value; no flags.
proto::spb::Payload::Metric FormMetric(std::string_view name, std::string_view typeName, const Value& value,
                                       std::uint64_t timestamp);

}  // namespace remoteagent::metric::sparkplugb
