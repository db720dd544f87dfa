#pragma once
// Whole-file replacement that a reader never sees half written.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

namespace util {

// Writes data as the whole content of path with exactly the permission bits
// perm (no process mask applies): a temporary "tmp-<base><random>" in the
// same folder is written, flushed to the device and renamed over path; no
// temporary file is ever left behind. When that fails, the failure is
// written to the plain log and the file is written plainly (created with
// perm less the process mask, or truncated); only that write's error is
// returned.
base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm);

}  // namespace util
