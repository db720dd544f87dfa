// Fuzzes the tag hub's reader of route bodies (numbers kept as written), its JSON writer and the publish translation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zne-core/taghub/core/json.hpp"
#include "zne-core/taghub/dx/dx.hpp"
#include "zne-core/taghub/hubd/hubd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = taghub::core::ParseKeepNumbers(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  (void)taghub::core::Marshal(*v, 1);
  if (v->is_object()) {
    auto h = taghub::dx::HubDataFromJson(*v);
    (void)taghub::hubd::Translate(h.Value, taghub::dx::GetDataTypeIdByName(h.DataType), h.DataType);
  }
  return 0;
}
