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

}  // namespace base
