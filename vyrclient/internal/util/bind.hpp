#pragma once
// Strict decoding of one JSON request body into a record or map.
//
// Errors: "empty request body"; "invalid json: <decoder text>"; "extra data
// after JSON object" when more than blanks follow the first value (text that
// begins with "]" or "}" after it is accepted). Members the target does not
// know are ignored (as its from_json allows). The target may be partly
// filled when decoding fails.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/json.hpp"

namespace util {

namespace detail {
// Splits off the first JSON value: its length, or an error text.
base::Result<std::size_t> firstJSONValue(std::string_view bytes);
base::Status trailing(std::string_view rest);
}  // namespace detail

template <class T>
base::Status BindJSONBytes(std::string_view bytes, T& target) {
  if (bytes.empty()) return base::fail("empty request body");
  auto len = detail::firstJSONValue(bytes);
  if (!len) return base::fail("invalid json: " + len.error().message());
  try {
    auto j = base::parseJsonOrThrow<nlohmann::json>(bytes.substr(0, *len));
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      target = std::move(j);
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      target = base::parseJsonOrThrow<nlohmann::ordered_json>(bytes.substr(0, *len));
    } else {
      if (!j.is_null()) j.get_to(target);  // null leaves the target as it is
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("invalid json: ") + e.what());
  }
  return detail::trailing(bytes.substr(*len));
}

}  // namespace util
