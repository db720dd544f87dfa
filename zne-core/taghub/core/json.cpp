/*
 * Turns Json trees into text by recursive descent and builds trees from text through a SAX
 * handler. Both directions share one form for numbers, a binary value with subtype 'N': NumberText
 * makes it, AsNumberText recognises it, the parser's number callbacks store it and the writer puts
 * its bytes out without quotes. The parser keeps a stack of pointers to the open containers, so
 * each new value goes straight to its final place in the tree.
 */
#include "zne-core/taghub/core/json.hpp"

#include <vector>

#include <openssl/evp.h>

namespace taghub::core {

namespace {

constexpr std::uint8_t kNumberSubtype = 'N';
constexpr size_t kMaxDepth = 256;

void writeString(std::string& out, const std::string& s) {
  std::string quoted = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

// Needs indent >= 0, which write checks before each call: a negative product would turn into a
// huge size_t. Indent 2 at level 3 gives a line break and 6 spaces.
void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent * level), ' ');
}

// The level is the depth of v itself: members go one level deeper, and the closing bracket returns
// to v's own level.
void write(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write(out, e, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // This test must come before the Base64 branch, because a kept number is a binary value too
      // and would otherwise be written as a quoted string.
      if (auto text = AsNumberText(v)) {
        out += *text;
        return;
      }
      // Other byte strings are written as standard Base64 text.
      const auto& bytes = v.get_binary();
      // Base64 gives 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a
      // NUL. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
      std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), static_cast<int>(bytes.size()));
      b64.resize(static_cast<size_t>(n));
      writeString(out, b64);
      return;
    }
    default:
      out += v.dump();
  }
}

// Builds the value, keeping every number as its text.
class KeepNumbers {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = std::string;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t v) { return put(NumberText(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) { return put(NumberText(std::to_string(v))); }
  // Integers too large for 64 bits arrive here as well, with their source text, so their digits
  // survive.
  bool number_float(number_float_t, const string_t& s) { return put(NumberText(s)); }
  bool string(string_t& s) { return put(Json(std::move(s))); }
  bool binary(binary_t& b) { return put(Json::binary(b)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  // The key waits here until its value arrives. Nested objects may overwrite it, since place has
  // used it by then.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  // Returns where the value now lives, for open to push on the stack. Those pointers stay valid
  // because only the innermost open container grows: when an array reallocates its elements, no
  // container inside it is still open. A repeated key replaces the earlier value.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // With 256 containers open the 257th is refused. Returning false ends the parse, and
    // ParseKeepNumbers reports error_.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

std::string Marshal(const Json& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

Json NumberText(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberSubtype);
}

std::optional<std::string> AsNumberText(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kNumberSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

bool IsNumber(const Json& v) { return v.is_number() || AsNumberText(v).has_value(); }

std::string NumberString(const Json& v) {
  if (auto t = AsNumberText(v)) return *t;
  if (v.is_number()) return v.dump();
  return {};
}

base::Result<Json> ParseKeepNumbers(std::string_view text, bool strict) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::fail("empty request body");
  KeepNumbers sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid json: ") + e.what());
  }
  // error_ is set by parse_error or by the depth check; the fixed text covers a refusal that left
  // no message.
  if (!ok) return base::fail("invalid json: " + (sax.error_.empty() ? std::string("parse error") : sax.error_));
  return std::move(sax.root);
}

}  // namespace taghub::core
