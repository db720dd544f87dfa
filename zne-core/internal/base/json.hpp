#pragma once
// The one way JSON text from outside (HTTP bodies and headers, IPC messages,
// MQTT payloads, files) becomes a document. nlohmann's parser itself is
// iterative, but copying, dumping, comparing and walking a document recurse
// per level: a document nested 100,000 deep ends the process with a stack
// overflow long after it was parsed. These functions refuse such text first.
//
//   auto doc = base::parseJson<Json>(text);    // discarded when invalid or too deep
//   if (doc.is_discarded()) ...
//   auto r = base::tryParseJson(text);          // Result<nlohmann::json> with the reason
//   auto j = base::parseJsonOrThrow(text);      // throws nlohmann::json::exception
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace base {

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when no array or object in `text` nests deeper than `limit` levels.
// Looks at brackets outside strings only; says nothing about validity.
bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The error text of a refused document.
std::string jsonTooDeepText();

template <class J = nlohmann::json>
J parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return J(J::value_t::discarded);
  return J::parse(text.begin(), text.end(), nullptr, false);
}

template <class J = nlohmann::json>
Result<J> tryParseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return fail(jsonTooDeepText());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return fail(e.what());
  }
}

// Throws J::parse_error (id 101, syntax error) for too deep text, as the
// parser does for any other malformed text.
template <class J = nlohmann::json>
J parseJsonOrThrow(std::string_view text) {
  auto r = tryParseJson<J>(text);
  if (!r) throw J::parse_error::create(101, 0, r.error().message(), nullptr);
  return std::move(*r);
}

}  // namespace base
