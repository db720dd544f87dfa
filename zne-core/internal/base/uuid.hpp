#pragma once

#include <string>

namespace base {

// A random (version 4) UUID in lower-case text form.
std::string newUUID();

}  // namespace base
