// Tag values as they come from the data-exchange bus: every type code over
// outside bytes, then their text and numeric forms.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "taglib/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int type = data[0] % 32;
  // Numeric codes read their width from the buffer: hand at least 8 bytes.
  std::vector<uint8_t> buf(data + 1, data + size);
  if (buf.size() < 8) buf.resize(8, 0);
  auto v = taglib::DecodeDxValue(buf.data(), static_cast<uint32_t>(size - 1), type);
  if (v) {
    (void)taglib::GetStr(&*v);
    (void)taglib::GetInt(&*v);
    (void)taglib::GetDouble(&*v);
    (void)taglib::GetBytes(&*v);
    taglib::Encoded e;
    if (taglib::EncodeDxValue(*v, type, e) == 0) taglib::FreeDxValue(e, type);
  }
  return 0;
}
