#pragma once
// Reading a whole file.
#include <cstddef>
#include <string>

#include "zne-core/internal/base/error.hpp"

namespace base {

// The most a settings or certificate file may hold.
inline constexpr std::size_t kReadFileLimit = std::size_t{4} << 20;

// The whole content of the regular file at path (a symbolic link to one is
// followed), or an error naming the file: "open <path>: <reason>",
// "read <path>: <reason>", "read <path>: not a regular file" (a device, a
// FIFO, a folder: never waited on) or "read <path>: larger than <n> bytes".
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kReadFileLimit);

}  // namespace base
