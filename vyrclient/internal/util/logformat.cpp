/*
 * Builds one log line from an entry as a single string, newline included, and keeps no state
 * between calls.
 */
#include <algorithm>
#include <cctype>

#include "vyrclient/internal/util/log.hpp"
#include "zne-core/internal/base/timefmt.hpp"

namespace util {

std::string LogFormat::Format(const base::Entry& e) const {
  std::string upper(base::levelName(e.level));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string out;
  out.reserve(64 + e.message.size());
  if (upper == "DEBUG")
    out += "[DBUG]";
  else if (upper == "ERROR")
    out += "[ERRO]";
  else if (upper == "WARNING")
    out += "[WARN]";
  else
    out += "[" + upper + "]";
  if (Debug) out += base::stampMilli(e.time);
  // Each field ends with its own " - ", so a=1 and b=2 give "[INFO] - [a:1] - [b:2] - text", while
  // no fields give "[INFO]text".
  if (!e.fields.empty()) out += " - ";
  for (const auto& f : e.fields) {
    out += '[';
    out += f.first;
    out += ':';
    out += f.second;
    out += "] - ";
  }
  out += e.message;
  out += '\n';
  return out;
}

}  // namespace util
