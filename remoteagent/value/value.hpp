#pragma once
// The one dynamically typed value of the remote agent: what a metric, a
// command argument or an event carries.
//
//   remoteagent::Value v = int32_t{-1};
//   remoteagent::Value b = remoteagent::Bytes{"\x0a\xbc"};
#include <cstdint>
#include <string>
#include <variant>

namespace remoteagent {

// A byte sequence, kept apart from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using Value = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                           std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, Bytes>;

// The value's natural text form ("<nil>" when absent).
std::string ValueText(const Value& v);

}  // namespace remoteagent
