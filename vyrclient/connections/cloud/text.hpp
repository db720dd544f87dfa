#pragma once
// JSON texts from the cloud and the hub: bounded parsing, text forms, and
// masking for log lines.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cloud {

// Largest document taken in (AWS IoT Core allows 128 KiB per message).
inline constexpr std::size_t kMaxPayload = 256 * 1024;
// Deepest nesting of a JSON document taken in.
inline constexpr int kMaxDepth = 64;

// The document, when the text is JSON within the bounds above.
std::optional<nlohmann::json> ParseBounded(std::string_view text);
// An object or array as its JSON text, a string without quotes, null as "".
std::string TextForm(const nlohmann::json& v);
// The text for a log line: values of secret-named members (password, psk,
// key, secret, token, ...) of any type replaced by "***".
std::string MaskText(std::string_view text);

}  // namespace cloud
