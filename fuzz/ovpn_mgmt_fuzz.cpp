// libFuzzer harness: replies of openvpn's management socket (the "state"
// reply parser and its end-of-reply test; links the `openvpn` library).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)openvpn::ReplyComplete(reply);
  auto line = openvpn::ParseStateReply(reply);
  if (line.size() > reply.size()) __builtin_trap();
  return 0;
}
