// The payload of the cloud command "triggerUpdate" turned into the update
// route's body: any bytes give a body that parses, or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vyrclient/pkg/vyr/vyr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  auto body = vyr::updateRequestBody(payload);
  if (body && nlohmann::json::parse(*body, nullptr, false).is_discarded()) __builtin_trap();
  (void)vyr::toVyrTopic(payload, "device");
  return 0;
}
