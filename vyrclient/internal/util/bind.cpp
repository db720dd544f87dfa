/*
 * Finds where the first JSON value of a text ends by tracking only brackets, strings and escapes,
 * without checking the grammar. BindJSONBytes hands the bytes up to that length to the parser,
 * which judges them, and passes the rest to trailing once decoding has succeeded.
 */
#include "vyrclient/internal/util/bind.hpp"

namespace util::detail {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

base::Result<std::size_t> firstJSONValue(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && blank(b[i])) ++i;
  if (i == b.size()) return base::fail("EOF");
  char c = b[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < b.size(); ++i) {
      char ch = b[i];
      if (inString) {
        if (ch == '\\') ++i;
        else if (ch == '"') inString = false;
        continue;
      }
      if (ch == '"') inString = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if (ch == '}' || ch == ']') {
        // Both bracket kinds share one count, so "[}" ends here with length 2 and is left for the
        // parser to judge. Brackets inside strings are not counted: {"a":"}"} x gives 9.
        if (--depth == 0) return i + 1;
      }
    }
    return b.size();  // unterminated: the parser reports it
  }
  if (c == '"') {
    for (++i; i < b.size(); ++i) {
      if (b[i] == '\\') ++i;
      else if (b[i] == '"') return i + 1;
    }
    return b.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < b.size() && !blank(b[i]) && std::string_view(",:]}[{\"").find(b[i]) == std::string_view::npos) ++i;
  return i;
}

base::Status trailing(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && blank(rest[i])) ++i;
  if (i == rest.size() || rest[i] == ']' || rest[i] == '}') return {};
  return base::fail("extra data after JSON object");
}

}  // namespace util::detail
