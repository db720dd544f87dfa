#pragma once
// The tag hub's one JSON writer and its reader that keeps numbers as written.
//
// Writer: "<", ">" and "&" in strings become \u003c, \u003e, \u0026; bytes that
// are not valid UTF-8 are written as U+FFFD, so writing never fails; an indent
// gives one line per member with that many spaces per level ("key": value).
//
// Numbers as written: a JSON number read by ParseKeepNumbers is held as its
// decimal text (a binary value of subtype 'N'), so 20-digit integers and
// texts such as 1e+06 reach their consumer unchanged; the writer writes that
// text back as the number it was. Other byte strings are written as Base64 text.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace taghub::core {

using Json = nlohmann::json;

// Compact with indent < 0.
std::string Marshal(const Json& v, int indent = -1);

// A number kept as its written text.
Json NumberText(std::string_view text);
// The written text of a kept number; nullopt for every other value.
std::optional<std::string> AsNumberText(const Json& v);
// True for a number of either form.
bool IsNumber(const Json& v);
// The decimal text of a number of either form ("" for other values).
std::string NumberString(const Json& v);

// Strict: one JSON value and nothing after it but white space (with `strict`
// false, whatever follows the first value is ignored); nesting deeper than 256
// levels is refused. Errors: "empty request body", "invalid json: …".
base::Result<Json> ParseKeepNumbers(std::string_view text, bool strict = true);

}  // namespace taghub::core
