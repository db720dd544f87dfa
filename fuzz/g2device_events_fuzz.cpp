// Platform events and twin keys from outside through the on-premise
// connection's name maps: any text yields one event (never a crash, time
// linear in its length), and any key a name or nothing.
// Build with the VYR_FUZZ harness list (deps: g2device).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/pkg/vyr/g2/g2device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // event \0 message \0 user: the parts as the uploader hands them over.
  auto cut = [&in]() {
    auto at = in.find('\0');
    std::string_view part = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
    return part;
  };
  std::string_view event = cut(), message = cut(), user = cut();
  auto e = g2device::GetEventMap(event, message, "Info", user);
  if (e.PrvdName != "events") __builtin_trap();
  (void)g2device::GetMap(event);
  (void)g2device::GetEthMap(event, message);
  (void)g2device::GetCellMap(event, message);
  (void)g2device::GetWifiMap(event, message);
  (void)g2device::GetMessageMap(event);
  return 0;
}
