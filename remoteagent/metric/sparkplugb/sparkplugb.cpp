/*
 * Builds one Sparkplug B metric from a type name and a dynamic value. FormMetric turns the name
 * into a datatype code, and the code picks the value field and its conversion: toInt for integers
 * up to 32 bits, toLong for the 64-bit ones, ToBytes for byte arrays. A value of the wrong kind is
 * not reported as an error; it becomes zero, false or empty.
 */
#include "remoteagent/metric/sparkplugb/sparkplugb.hpp"

#include <cmath>
#include <limits>

#include "remoteagent/metric/metric.hpp"

namespace remoteagent::metric::sparkplugb {

namespace {

// A float truncated toward zero, its magnitude as an unsigned 64-bit number,
// negated in two's complement when negative. NaN gives 0; magnitudes of 2^64
// and more saturate.
std::uint64_t floatTo64(double f) {
  if (std::isnan(f)) return 0;
  double t = std::trunc(f);
  double mag = std::fabs(t);
  // The cap comes before the cast because converting a double that does not fit the integer type
  // is undefined.
  std::uint64_t u = mag >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(mag);
  // Inverting and adding one negates: -3.7 truncates to magnitude 3 and gives 2^64 - 3.
  return t < 0 ? ~u + 1 : u;
}

// Rule for the 64-bit field.
std::uint64_t toLong(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        // bool needs its own test: it counts as an unsigned arithmetic type and would otherwise
        // come out as 1 for true.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::monostate> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, Bytes>)
          return 0;
        else if constexpr (std::is_floating_point_v<T>)
          return floatTo64(static_cast<double>(x));
        else if constexpr (std::is_signed_v<T>)
          return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
        else
          return static_cast<std::uint64_t>(x);
      },
      v);
}

// Rule for the 32-bit field.
std::uint32_t toInt(const Value& v) {
  // A float is clamped to the unsigned range, while a double goes through toLong and wraps: -1.5
  // as a float gives 0, as a double 4294967295.
  if (const auto* f = std::get_if<float>(&v)) {
    if (std::isnan(*f)) return 0;
    double t = std::trunc(static_cast<double>(*f));
    if (t <= 0) return 0;
    if (t >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(t);
  }
  // Only the low half is kept, so 4294967297 becomes 1.
  return static_cast<std::uint32_t>(toLong(v) & 0xffffffffu);
}

}  // namespace

std::uint32_t DatatypeOf(std::string_view t) {
  using namespace proto;
  if (t == "int8") return Int8;
  if (t == "int16") return Int16;
  if (t == "int32") return Int32;
  if (t == "int64") return Int64;
  if (t == "uint8") return UInt8;
  if (t == "uint16") return UInt16;
  if (t == "uint32") return UInt32;
  if (t == "uint64") return UInt64;
  if (t == "float") return Float;
  if (t == "double") return Double;
  if (t == "boolean") return Boolean;
  if (t == "string") return String;
  if (t == "bytearray") return proto::Bytes;
  return UInt64;
}

proto::spb::Payload::Metric FormMetric(std::string_view name, std::string_view typeName, const Value& value,
                                       std::uint64_t timestamp) {
  proto::spb::Payload::Metric m;
  m.set_name(std::string(name));
  m.set_timestamp(timestamp == 0 ? proto::CurrentTimestamp() : timestamp);
  auto dt = DatatypeOf(typeName);
  m.set_datatype(dt);
  switch (dt) {
    case proto::Int8: case proto::Int16: case proto::Int32:
    case proto::UInt8: case proto::UInt16: case proto::UInt32:
      m.set_int_value(toInt(value));
      break;
    case proto::Float:
      if (const auto* d = std::get_if<double>(&value)) m.set_float_value(static_cast<float>(*d));
      else if (const auto* f = std::get_if<float>(&value)) m.set_float_value(*f);
      else m.set_float_value(0.0f);
      break;
    case proto::Double: {
      const auto* d = std::get_if<double>(&value);
      m.set_double_value(d ? *d : 0.0);
      break;
    }
    case proto::Boolean: {
      const auto* b = std::get_if<bool>(&value);
      m.set_boolean_value(b ? *b : false);
      break;
    }
    case proto::String: {
      const auto* s = std::get_if<std::string>(&value);
      m.set_string_value(s ? *s : std::string());
      break;
    }
    case proto::Bytes:
      m.set_bytes_value(ToBytes(value));
      break;
    default:  // int64, uint64, and every unknown name (UInt64 0)
      // Unknown names share the UInt64 code, so the name is tested again: 7 under "uint64" is sent
      // as 7, under an unknown name as 0.
      m.set_long_value(typeName == "int64" || typeName == "uint64" ? toLong(value) : 0);
      break;
  }
  return m;
}

}  // namespace remoteagent::metric::sparkplugb
