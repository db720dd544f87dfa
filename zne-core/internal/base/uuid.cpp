/*
 * Generates random UUID bytes with libuuid and turns them into text.
 */
#include "zne-core/internal/base/uuid.hpp"

#include <uuid/uuid.h>

namespace base {

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace base
