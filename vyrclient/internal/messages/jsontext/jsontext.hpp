#pragma once
// Compact JSON text in the form the message groups send to the cloud.
//
// - no blanks or line breaks;
// - object members in the order of the value (sorted for nlohmann::json,
//   insertion order for ordered_json);
// - in strings "<", ">" and "&" are written \u003c, \u003e, \u0026, as are
//   U+2028 and U+2029; other control characters as \n, \r, \t, \b, \f or \u00XX;
//   bytes that are not UTF-8 become U+FFFD;
// - numbers keep their JSON form: integers as such, a double without
//   fraction as an integer (11, not 11.0), others in their shortest form
//   (0.1; exponents as 1e-7 and 1e+21 outside 1e-6 .. 1e21);
// - NaN and infinities cannot be written: the call fails.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace jsontext {

// Appends the value's text to `out`. On failure `out` holds a partial text.
base::Status Append(std::string& out, const nlohmann::json& v);
base::Status Append(std::string& out, const nlohmann::ordered_json& v);
// The value's text.
base::Result<std::string> Marshal(const nlohmann::json& v);
base::Result<std::string> Marshal(const nlohmann::ordered_json& v);

void AppendString(std::string& out, std::string_view s);
base::Status AppendDouble(std::string& out, double d);
// A single-precision value in its shortest single-precision form (0.1f -> 0.1).
base::Status AppendFloat(std::string& out, float f);
// The double whose shortest text equals the float's shortest text, so that a
// single-precision value keeps its written form once held as a double.
double FloatAsDouble(float f);

}  // namespace jsontext
