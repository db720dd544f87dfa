#pragma once
// Dotted JSON paths over raw JSON text.
//
//   base::jsonpath::get(body, "error.message").str()
//   base::jsonpath::get(body, "data.token").exists()
//   base::jsonpath::set(doc, "a.b.0.c", 5)       // creates missing objects
//   base::jsonpath::remove(doc, "a.b")
//
// A path is keys separated by "."; "\." stands for a dot inside a key. A
// numeric key selects an array element (and is an ordinary key in an
// object); "#" as the last key of a get gives an array's length. The key
// order of objects is kept on set and remove.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace base::jsonpath {

using Json = nlohmann::ordered_json;

enum class Type { Missing, Null, Bool, Number, String, Object, Array };

struct Value {
  Type type = Type::Missing;
  Json json;        // the parsed value (null when missing)
  std::string raw;  // its compact JSON text ("" when missing)

  bool exists() const { return type != Type::Missing; }
  // Text form: a string's content, "" for missing/null, else the raw JSON
  // text ("true", "12.5", "{...}").
  std::string str() const;
  // Number, or a string holding a number, else 0 (false gives 0, true 1).
  double num() const;
  std::int64_t integer() const;
  // true, a non-zero number or the string "true"/"1".
  bool boolean() const;
};

// The keys of a path ("a\.b.c" -> {"a.b", "c"}).
std::vector<std::string> splitPath(std::string_view path);

// Reads the value at path. Text that is not JSON, or a path that leads
// nowhere, gives a missing value. An empty path gives the whole document.
Value get(std::string_view json, std::string_view path);
Value getIn(const Json& doc, std::string_view path);

// Returns the document with the value at path set; missing intermediate
// keys become objects; an array index equal to the length (or "-1")
// appends, a larger one pads with nulls. Empty text counts as {}.
Result<std::string> set(std::string_view json, std::string_view path, const Json& value);
// The same with the value given as JSON text.
Result<std::string> setRaw(std::string_view json, std::string_view path, std::string_view rawValue);
// In-place forms on a parsed document.
Status setIn(Json& doc, std::string_view path, const Json& value);

// Returns the document without the value at path (unchanged when absent).
Result<std::string> remove(std::string_view json, std::string_view path);
bool removeIn(Json& doc, std::string_view path);

// Parses text into a document kept in key order.
Result<Json> parse(std::string_view json);

}  // namespace base::jsonpath
