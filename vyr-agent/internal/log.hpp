#pragma once
// Loggers of the tunnel agent: standard output, the daemon's line format,
// debug level with time stamps when the built-in `debug` is set.
#include <string_view>

#include "zne-core/internal/base/log.hpp"

namespace internal {

// A logger whose entries carry the field "origin".
base::Logger NewLogger(std::string_view origin);

}  // namespace internal
