#pragma once
#include <string_view>

namespace file {

// True when the path exists and is not a folder (false when it cannot be
// queried at all).
bool FileExists(std::string_view path);

}  // namespace file
