/*
 * Turns an errno value into an Error text, lowercasing the first letter of the system's message
 * and leaving out an empty path with its blank.
 */
#include "zne-core/internal/base/error.hpp"

#include <cctype>
#include <cstring>

namespace base {

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += text;
  return Error(std::move(out));
}

}  // namespace base
