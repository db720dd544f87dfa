// Fuzzes the message group checks with a group body and a list body from outside (routes and commands).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/plugin/message/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)message::validateMessage("vyr-1", body);
  (void)message::validateMessages("vyr-1", body);
  return 0;
}
