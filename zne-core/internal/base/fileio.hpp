#pragma once
// Reading a whole file.
#include <string>

#include "zne-core/internal/base/error.hpp"

namespace base {

// The whole content of the file, or "open <path>: <reason>".
Result<std::string> readFile(const std::string& path);

}  // namespace base
