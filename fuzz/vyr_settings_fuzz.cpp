// The service's settings record as read from vyr.json / vyrv2.json: any bytes
// give a record or an error, never an exception, and a record read back from
// its own text is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/pkg/vyr/conf/conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  conf::Setting s;
  if (!conf::Decode(text, s)) return 0;
  conf::Setting again;
  if (!conf::Decode(conf::Text(s), again) || conf::Text(again) != conf::Text(s)) __builtin_trap();
  return 0;
}
