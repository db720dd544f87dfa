/*
 * Reads, sets and removes parts of a JSON document by a dotted path such as "a.b.0". splitPath
 * cuts the path into keys; walk follows them for reading and removal, while setIn has its own loop
 * because it creates what is missing. The functions taking text parse it, call their counterpart
 * on the document and, when editing, write the result back as text. Value then converts what was
 * found to a string, number or boolean, falling back to an empty, zero or false result instead of
 * failing.
 */
#include "zne-core/internal/base/jsonpath.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "zne-core/internal/base/json.hpp"

namespace base::jsonpath {

namespace {

// A key that reads as an array index: digits only (no sign, no blanks).
bool index(const std::string& key, std::size_t& out) {
  // 18 digits fit in 64 bits, so stoull cannot throw. Leading zeros pass: "007" is index 7.
  if (key.empty() || key.size() > 18) return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  out = static_cast<std::size_t>(std::stoull(key));
  return true;
}

Type typeOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Type::Null;
    case Json::value_t::boolean: return Type::Bool;
    case Json::value_t::string: return Type::String;
    case Json::value_t::object: return Type::Object;
    case Json::value_t::array: return Type::Array;
    case Json::value_t::discarded: return Type::Missing;
    // Signed, unsigned and floating-point numbers are separate kinds in the library and become one
    // here.
    default: return Type::Number;
  }
}

Value valueOf(const Json& j) {
  Value v;
  v.type = typeOf(j);
  if (v.type == Type::Missing) return v;
  v.json = j;
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw.
  v.raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return v;
}

// Follows only the first count keys, so a caller can stop at the parent of the last one; count 0
// gives the document itself. Null means a missing key, an index that is malformed or past the end,
// or a scalar with keys still to follow.
const Json* walk(const Json& doc, const std::vector<std::string>& keys, std::size_t count) {
  const Json* cur = &doc;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string& key = keys[k];
    if (cur->is_object()) {
      auto it = cur->find(key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::size_t i = 0;
      if (!index(key, i) || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

}  // namespace

std::string Value::str() const {
  switch (type) {
    case Type::Missing:
    case Type::Null: return "";
    case Type::String: return json.get<std::string>();
    // Numbers, booleans, arrays and objects come back as their JSON text.
    default: return raw;
  }
}

double Value::num() const {
  switch (type) {
    case Type::Number: return json.get<double>();
    case Type::Bool: return json.get<bool>() ? 1 : 0;
    case Type::String: {
      const std::string s = json.get<std::string>();
      double d = 0;
      // Reads a leading number and ignores the rest: "12abc" gives 12. A leading blank or plus
      // sign, or a value out of range, gives 0.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      return ec == std::errc() ? d : 0;
    }
    default: return 0;
  }
}

std::int64_t Value::integer() const {
  if (type == Type::Number) {
    if (json.is_number_integer()) return json.get<std::int64_t>();
    if (json.is_number_unsigned()) {
      auto u = json.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
  }
  // A string that is wholly an integer is read without going through double, so "9007199254740993"
  // keeps its last digit. Others fall through to num(): "12.7" gives 12.
  if (type == Type::String) {
    const std::string s = json.get<std::string>();
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && p == s.data() + s.size()) return i;
  }
  double d = num();
  // Strings such as "inf" and "nan" parse as doubles, and casting those to an integer is
  // undefined.
  if (!std::isfinite(d)) return 0;
  // The bound lies a little below 2^63, about 9.223e18, so the cast below stays in range.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool Value::boolean() const {
  switch (type) {
    case Type::Bool: return json.get<bool>();
    case Type::Number: return json.get<double>() != 0;
    case Type::String: {
      const std::string s = json.get<std::string>();
      // The match is exact: "TRUE" and "2" are false.
      return s == "true" || s == "1";
    }
    default: return false;
  }
}

// A backslash takes the next character literally, so a\.b.c gives "a.b" and "c". An empty path
// gives no keys, but "a." gives "a" and an empty key. A backslash at the very end is kept.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> keys;
  if (path.empty()) return keys;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      cur += path[++i];
    } else if (c == '.') {
      keys.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  keys.push_back(std::move(cur));
  return keys;
}

Result<Json> parse(std::string_view json) {
  // Checked before parsing, so that a deep document is never built and later walked recursively.
  if (!jsonDepthWithin(json)) return fail(jsonTooDeepText());
  Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return fail("invalid json");
  return doc;
}

namespace {

// A document's text; keys or strings that are not valid UTF-8 are an error.
Result<std::string> dumpDoc(const Json& doc) {
  try {
    return doc.dump();
  } catch (const Json::exception& e) {
    return fail(std::string("cannot write json: ") + e.what());
  }
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF): the only keys a document can be written with.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; a stray continuation byte matches none and gives
    // 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Masks off the length bits. For C3 A9, 0xC3 & 0x1F is 3, and the loop makes (3 << 6) | 0x29 =
    // 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin holds the smallest code point needing n bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

Value getIn(const Json& doc, std::string_view path) {
  auto keys = splitPath(path);
  // A final "#" asks for an array's length: "a.#" on {"a":[5,6]} gives 2, and "#" alone counts a
  // root array.
  if (!keys.empty() && keys.back() == "#") {
    const Json* arr = walk(doc, keys, keys.size() - 1);
    if (arr && arr->is_array()) return valueOf(Json(arr->size()));
    // "#" as an ordinary key of an object
  }
  const Json* v = walk(doc, keys, keys.size());
  return v ? valueOf(*v) : Value{};
}

Value get(std::string_view json, std::string_view path) {
  Json doc = parseJson<Json>(json);
  if (doc.is_discarded()) return Value{};
  return getIn(doc, path);
}

// Creates what the path lacks, always as objects: "a.0" set on {} gives {"a":{"0":value}}, not an
// array. Errors return before the document changes, because everything below a newly made node
// starts as null and cannot be refused.
Status setIn(Json& doc, std::string_view path, const Json& value) {
  // A key that is not UTF-8 would make the document impossible to write.
  if (!validUtf8(path)) return fail("path is not valid UTF-8");
  auto keys = splitPath(path);
  if (keys.empty()) return fail("empty path");
  Json* cur = &doc;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string& key = keys[k];
    bool last = k + 1 == keys.size();
    Json* next = nullptr;
    if (cur->is_array()) {
      std::size_t i = 0;
      // Appends; this key works only for setting, since index() accepts digits alone.
      if (key == "-1") {
        cur->push_back(nullptr);
        next = &cur->back();
      } else if (index(key, i)) {
        // Limits the null padding one call can add: with 3 elements, index 100003 is accepted and
        // 100004 refused.
        if (i > 100000 + cur->size()) return fail("array index out of range: " + key);
        while (cur->size() <= i) cur->push_back(nullptr);
        next = &(*cur)[i];
      } else {
        return fail("not an array index: " + key);
      }
    } else {
      if (!cur->is_object()) {
        if (!cur->is_null()) return fail("path crosses a value that is not an object: " + key);
        *cur = Json::object();
      }
      // A missing key is inserted as null, which the next turn makes an object or the last key
      // overwrites.
      next = &(*cur)[key];
    }
    if (last) {
      *next = value;
      return {};
    }
    cur = next;
  }
  return {};
}

Result<std::string> set(std::string_view json, std::string_view path, const Json& value) {
  Json doc = Json::object();
  // Blank text counts as an empty object, so a document can be started from nothing.
  bool blank = json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!blank) {
    auto parsed = parse(json);
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
  }
  if (auto s = setIn(doc, path, value); !s) return std::unexpected(s.error());
  return dumpDoc(doc);
}

// The value must be JSON itself: a bare word fails, while the same word in double quotes is a
// string.
Result<std::string> setRaw(std::string_view json, std::string_view path, std::string_view rawValue) {
  auto v = parse(rawValue);
  if (!v) return fail("invalid json value");
  return set(json, path, *v);
}

// Returns whether something was removed. An empty path is refused, as the root has no parent to
// erase it from.
bool removeIn(Json& doc, std::string_view path) {
  auto keys = splitPath(path);
  if (keys.empty()) return false;
  // The cast is sound because doc itself is not const here.
  Json* parent = const_cast<Json*>(walk(doc, keys, keys.size() - 1));
  if (!parent) return false;
  const std::string& key = keys.back();
  if (parent->is_object()) return parent->erase(key) > 0;
  if (parent->is_array()) {
    std::size_t i = 0;
    if (!index(key, i) || i >= parent->size()) return false;
    // Later elements move down by one, so removing several indexes must go from the highest to the
    // lowest.
    parent->erase(i);
    return true;
  }
  return false;
}

Result<std::string> remove(std::string_view json, std::string_view path) {
  auto parsed = parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  // The result is ignored on purpose: an absent path is no error, and the document is still
  // written back in compact form.
  removeIn(*parsed, path);
  return dumpDoc(*parsed);
}

}  // namespace base::jsonpath
