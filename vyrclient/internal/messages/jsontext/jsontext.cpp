/*
 * Writes nlohmann values as compact JSON text by appending to a caller's string. appendValue walks
 * the value recursively and hands strings to AppendString and floating-point numbers to
 * appendFloating, which also serves the public single-precision call. Non-finite numbers and
 * binary values are the two cases that fail; the error travels up at once and leaves what was
 * already appended. Marshal starts from an empty string and drops the partial text on failure.
 */
#include "vyrclient/internal/messages/jsontext/jsontext.hpp"

#include <charconv>
#include <cmath>

namespace jsontext {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, unsigned& cp) {
  // Going through unsigned char keeps bytes from 0x80 up positive, which the mask and range tests
  // below rely on.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n;
  unsigned min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // `min` is the smallest code point that needs this many bytes, used below to refuse overlong
    // forms: c0 80 decodes to 0, less than 0x80.
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text must be refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for c3 a9, cp starts at 3 and becomes 3 * 64 + 0x29 =
    // 0xe9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Surrogates and values past 0x10ffff fit the bit pattern but are not valid UTF-8.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// One template serves both json types, which differ in how they order members; iteration order
// becomes text order. The recursion is as deep as the value is nested.
template <class J>
base::Status appendValue(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return {};
    case T::number_float:
      return AppendDouble(out, v.template get<double>());
    case T::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return {};
    case T::binary:
      return base::fail("json: unsupported type: binary");
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto s = appendValue(out, e); !s) return s;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (auto s = appendValue(out, it.value()); !s) return s;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// F stays float or double down to to_chars, because the shortest digits depend on the precision:
// 0.1f as a float gives 0.1, as a double many more.
template <class F>
base::Status appendFloating(std::string& out, F f, F low, F high) {
  if (std::isnan(f) || std::isinf(f)) return base::fail("json: unsupported value: " + std::string(std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
  char buf[64];
  F a = std::fabs(f);
  // Zero is excluded because it lies below `low` and would otherwise be written with an exponent.
  bool sci = a != 0 && (a < low || a >= high);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 by dropping the zero.
  // 1e-10 has no leading zero and stays; positive exponents start at 21 here and need no such
  // step.
  if (sci && t.size() >= 4 && t[t.size() - 4] == 'e' && t[t.size() - 3] == '-' && t[t.size() - 2] == '0') {
    out.append(t.substr(0, t.size() - 2));
    out += t.back();
  } else {
    out.append(t);
  }
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // Bytes before `start` are already written; those from `start` to `i` are plain and wait to be
  // copied in one piece. Wherever an escape is written, the waiting run must go out first and
  // `start` must move past the escaped bytes.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Takes the remaining control characters as well as <, > and &.
        default: appendU(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      // Skips a single byte, so a broken sequence of several bytes may give several replacement
      // characters, and a valid character after it is still read.
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      appendU(out, cp);
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

base::Status AppendDouble(std::string& out, double d) { return appendFloating<double>(out, d, 1e-6, 1e21); }

base::Status AppendFloat(std::string& out, float f) { return appendFloating<float>(out, f, 1e-6f, 1e21f); }

// Prints the float's shortest digits and reads them back as a double, so 0.1f becomes the double
// 0.1; a plain cast would give 0.10000000149011612. Non-finite values have no digits to keep and
// are simply cast.
double FloatAsDouble(float f) {
  if (std::isnan(f) || std::isinf(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

base::Status Append(std::string& out, const nlohmann::json& v) { return appendValue(out, v); }
base::Status Append(std::string& out, const nlohmann::ordered_json& v) { return appendValue(out, v); }

base::Result<std::string> Marshal(const nlohmann::json& v) {
  std::string out;
  if (auto s = Append(out, v); !s) return std::unexpected(s.error());
  return out;
}

base::Result<std::string> Marshal(const nlohmann::ordered_json& v) {
  std::string out;
  if (auto s = Append(out, v); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace jsontext
