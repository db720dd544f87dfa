#pragma once
// The daemon's private working folder for files moved to and from the
// cloud ("/tmp/.cloud", relocated through the seam): the twin's URL mode and
// the export and import commands keep their downloads and uploads there.
//
// The folder lies in a world-writable parent, so it is used only when it is
// a real folder (not a link) owned by this process's user; it is kept 0700.
// Files in it are created exclusively (O_EXCL | O_NOFOLLOW, 0600), so a name
// that another request or another user made beforehand is never followed
// or shared.
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

namespace util {

// seam::path("/tmp/.cloud").
std::string CloudFolder();

// Creates the folder with its parents when missing and checks that it is
// ours; "<folder> is not a private folder of this process" otherwise.
base::Result<std::string> PrivateCloudFolder();

// A file name made safe for the folder: every byte outside [A-Za-z0-9._-]
// becomes "_".
std::string SafeFileName(std::string_view name);

// Creates a new, empty file in the private folder. `stem` + `suffix` is
// tried first; when that name exists, `stem` + "." + n + `suffix` (n = 1,
// 2, ...) is used, so two requests of the same second never share a file.
// Returns the path; the file is closed again.
base::Result<std::string> CreateCloudFile(std::string_view stem, std::string_view suffix = {});

// Opens (exclusively creates) `path` for writing: an open descriptor or the
// errno error. An existing file is removed first, never followed.
base::Result<int> ReplaceExclusive(const std::string& path);

}  // namespace util
