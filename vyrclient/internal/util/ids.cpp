#include "vyrclient/internal/util/ids.hpp"

namespace util {

namespace {
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ValidConnectionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxConnectionIDLength) return false;
  bool allDigits = true;
  for (char c : id) allDigits = allDigits && digit(c);
  if (allDigits) return true;
  // A first word of letters, then "-" + letters or digits, any number of times.
  std::size_t i = 0;
  while (i < id.size() && lower(id[i])) ++i;
  if (i == 0) return false;
  while (i < id.size()) {
    if (id[i] != '-') return false;
    std::size_t start = ++i;
    while (i < id.size() && (lower(id[i]) || digit(id[i]))) ++i;
    if (i == start) return false;
  }
  return true;
}

}  // namespace util
