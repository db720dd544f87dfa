// libFuzzer harness: OpenVPN profile checks and the tunnel-interface reader
// on arbitrary profile text (links the `openvpn` library).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <unistd.h>

#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)openvpn::ValidateProfile(text);
  char path[] = "/tmp/ovpn-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  (void)!::write(fd, data, size);
  ::close(fd);
  (void)openvpn::getVpnIface(path);
  ::unlink(path);
  return 0;
}
