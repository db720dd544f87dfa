/*
 * Measures bracket nesting in one pass without recursion, so the check itself cannot exhaust the
 * stack on deep text.
 */
#include "zne-core/internal/base/json.hpp"

namespace base {

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With limit 1, "[[" is refused at the second bracket.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::string jsonTooDeepText() { return "json nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

}  // namespace base
