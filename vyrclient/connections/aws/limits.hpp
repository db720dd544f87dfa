#pragma once
// Bounds on what the AWS connection accepts from the broker and the hub.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace aws {

// Largest payload a handler looks at (AWS IoT Core allows 128 KiB).
inline constexpr std::size_t kMaxPayload = 256 * 1024;
// Deepest nesting of a JSON document taken in.
inline constexpr int kMaxDepth = 64;

// The document, when the text is JSON within the bounds above.
std::optional<nlohmann::json> ParseBounded(std::string_view text);
// An object or array as its JSON text, a string without quotes, null as "".
std::string TextForm(const nlohmann::json& v);

}  // namespace aws
