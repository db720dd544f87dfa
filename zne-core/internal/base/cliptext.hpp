#pragma once
// Outside text (a peer's message, a program's error) made fit for one log
// line or a bounded answer. Header only and free of the rest of the kit, so
// that processes linking nothing else (the jq worker) share it.
//
//   base::cutText(huge, 4096)    // the first 4096 bytes, then "... (1000000 bytes)"
//   base::clipText("a\n[ERRO] x") // "a\\n[ERRO] x": control characters escaped, cut at kClipBytes
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// How much of an outside text a log line carries.
inline constexpr std::size_t kClipBytes = 300;

namespace detail {

// The end of the character that holds byte `at` moved back to a character
// boundary (UTF-8 continuation bytes are not split from their lead).
inline std::size_t charBoundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

inline std::string lengthMark(std::size_t n) { return "... (" + std::to_string(n) + " bytes)"; }

}  // namespace detail

// The text as it is when it has at most `max` bytes; else its first `max`
// bytes (at a character boundary) and "... (<n> bytes)" with its whole length.
inline std::string cutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, detail::charBoundary(text, max)));
  out += detail::lengthMark(text.size());
  return out;
}

// The text on one line: control characters and DEL written as "\n", "\r",
// "\t" or "\xNN" (so no outside text can start a line of its own), cut as
// cutText does once the written form reaches `max` bytes.
inline std::string clipText(std::string_view text, std::size_t max = kClipBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max) + 24);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    char esc[5] = {'\\', 0, 0, 0, 0};
    std::size_t n = 1;
    if (c == '\n') esc[1] = 'n', n = 2;
    else if (c == '\r') esc[1] = 'r', n = 2;
    else if (c == '\t') esc[1] = 't', n = 2;
    else if (c < 0x20 || c == 0x7f) esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 0xf], n = 4;
    else esc[0] = static_cast<char>(c);
    if (out.size() + n > max) {
      // Cut before the character this byte belongs to.
      std::size_t keep = out.size();
      if ((c & 0xC0) == 0x80)
        while (keep > 0 && (static_cast<unsigned char>(out[keep - 1]) & 0xC0) == 0x80) --keep;
      if (keep > 0 && (c & 0xC0) == 0x80 && static_cast<unsigned char>(out[keep - 1]) >= 0xC0) --keep;
      out.resize(keep);
      out += detail::lengthMark(text.size());
      return out;
    }
    out.append(esc, n);
  }
  return out;
}

// The text with every byte sequence that is not well-formed UTF-8 (stray
// continuation bytes, overlong forms, surrogates, code points beyond
// U+10FFFF, a character cut short) replaced by U+FFFD, one per maximal
// ill-formed part; well-formed text comes back unchanged. For outside bytes
// that go where UTF-8 is required (a protobuf string, a JSON text).
inline std::string validUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < text.size() && at(k) >= lo && at(k) <= hi;
  };
  std::size_t clean = 0;  // start of the well-formed run not yet copied
  while (i < text.size()) {
    unsigned char c = at(i);
    std::size_t len = 0;  // length of a well-formed character at i, 0 when none
    std::size_t bad = 1;  // length of the ill-formed part at i otherwise
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi)) bad = 1;
      else if (!cont(i + 2)) bad = 2;
      else len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi)) bad = 1;
      else if (!cont(i + 2)) bad = 2;
      else if (!cont(i + 3)) bad = 3;
      else len = 4;
    }
    if (len > 0) {
      i += len;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(clean, i - clean));
    out.append(kReplacement);
    i += bad;
    clean = i;
  }
  if (clean == 0) return std::string(text);
  out.append(text.substr(clean));
  return out;
}

}  // namespace base
