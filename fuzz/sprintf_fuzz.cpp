// base::sprintf with outside format texts (log formats from settings and
// members) over every argument kind, "*" widths included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zne-core/internal/base/sprintf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  long long i = 0;
  unsigned long long u = 0;
  std::memcpy(&i, data, 8);
  std::memcpy(&u, data + 8, 8);
  double d = 0;
  std::memcpy(&d, data, 8);
  std::string_view fmt(reinterpret_cast<const char*>(data + 16), size - 16);
  std::string s(fmt.substr(0, 32));
  (void)base::sprintf(fmt, i, u, d, s, static_cast<int>(i), true, 'x');
  (void)base::sprintf(fmt, static_cast<int>(u), s, i);
  (void)base::sprintf(fmt);
  return 0;
}
