// Fuzzes the tag hub's reading of cached Tag records (taghub.proto) into the API's JSON form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zne-core/taghub/core/json.hpp"
#include "zne-core/taghub/dx/dx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  taghub::pb::Tag rec;
  if (!rec.ParseFromArray(data, static_cast<int>(size))) return 0;
  taghub::dx::HubData h;
  (void)taghub::dx::BreakTopic(rec.tag());
  taghub::dx::GetValue(rec, h);
  (void)taghub::core::Marshal(taghub::dx::ToJson(h));
  return 0;
}
