/*
 * Turns a hexadecimal text value into raw bytes, two digits per byte, and gives an empty string
 * for input it cannot convert.
 */
#include "remoteagent/metric/metric.hpp"

namespace remoteagent::metric {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string ToBytes(const remoteagent::Value& v) {
  const auto* text = std::get_if<std::string>(&v);
  if (!text) return {};
  // The added zero completes the first pair: "abc" becomes "0abc" and yields 0x0a, 0xbc.
  std::string hex = text->size() % 2 ? "0" + *text : *text;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace remoteagent::metric
