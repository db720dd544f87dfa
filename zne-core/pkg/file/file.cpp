/*
 * Checks a path with stat, which follows symbolic links, so a broken link gives false.
 */
#include "zne-core/pkg/file/file.hpp"

#include <sys/stat.h>

#include <string>

namespace file {

bool FileExists(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace file
