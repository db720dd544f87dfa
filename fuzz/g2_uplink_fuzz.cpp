// What the second-generation uplink reads out of an uploader message and a
// device-twin report (outside text: the platform's events and settings).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/connections/g2/uplink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static g2vyr::Counters counters;
  (void)g2vyr::ReadMessage(in, counters);
  (void)g2vyr::ReadReport(in);
  return 0;
}
