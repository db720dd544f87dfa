// libFuzzer harness: OpenVPN profile checks, the tunnel-interface reader and
// the scripts' state-report check on arbitrary text (links the `openvpn`
// library).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)openvpn::ValidateProfile(text);
  (void)openvpn::getVpnIfaceText(text);
  (void)openvpn::ProfileNameOk(text);
  (void)openvpn::CheckStatusReport(text);
  return 0;
}
