// The pass-through's path check ("zentrel-api-v1") with outside paths, and
// the UTF-8 repair of platform bytes put into a command's reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyrclient/plugin/apiv1/apiv1.hpp"
#include "zne-core/internal/base/cliptext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The repaired text is UTF-8 (a JSON string of it can be written) and stays as it is.
  std::string text = base::validUtf8(in);
  (void)nlohmann::json(text).dump();
  if (base::validUtf8(text) != text) std::abort();

  static const auto conf = apiv1::ParseConf(apiv1::kDefaultConf);
  auto norm = apiv1::NormalizePath(in);
  if (norm) {
    // What is sent holds nothing the HTTP client would cut.
    for (unsigned char c : *norm)
      if (c < 0x20 || c == 0x7f || c == '#') std::abort();
    (void)apiv1::checkBlackList(conf->blackList, *norm, "POST", {});
  }
  return 0;
}
