#pragma once
// Connection ids taken from outside (headers, bodies, file names): lower-case
// words joined by "-" ("line-2", "test") or digits only ("4711"). Checked by
// a plain scan, never a regular expression, and bounded in length, because
// the id also names files and database keys.
#include <cstddef>
#include <string_view>

namespace util {

// Longest connection id accepted.
inline constexpr std::size_t kMaxConnectionIDLength = 128;

bool ValidConnectionID(std::string_view id);

}  // namespace util
