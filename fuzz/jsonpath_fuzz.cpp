// Dotted JSON paths over outside JSON text: get, set, setRaw and remove.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zne-core/internal/base/jsonpath.hpp"

namespace jp = base::jsonpath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // document \0 path \0 raw value
  auto a = in.find('\0');
  // For example, {"a":1} NUL a NUL 2 gives that document, the path "a" and the raw value "2". With
  // one NUL raw is empty, and with none path is empty too.
  std::string_view doc = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  auto b = rest.find('\0');
  std::string_view path = rest.substr(0, b);
  std::string_view raw = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  // The conversions run whatever the lookup found, so missing values and mismatched types are
  // exercised as well.
  auto v = jp::get(doc, path);
  (void)v.str();
  (void)v.num();
  (void)v.integer();
  (void)v.boolean();
  (void)jp::set(doc, path, jp::Json(std::string(raw)));
  (void)jp::setRaw(doc, path, raw);
  (void)jp::remove(doc, path);
  return 0;
}
