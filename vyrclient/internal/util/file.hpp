#pragma once
// Whole-file replacement that a reader never sees half written.
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

namespace util {

// Writes data as the whole content of path with exactly the permission bits
// perm (no process mask applies): a temporary "tmp-<base><random>" in the
// same folder is written, flushed to the device and renamed over path; no
// temporary file is ever left behind (but by a kill during the write, see
// RemoveTempFiles). When that fails (full device, no write right, ...) the
// old file stays as it was, the failure naming the file and the cause is
// written to the plain log and returned: a save that did not happen is
// never reported as done.
base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm);

// Makes the folder path and its missing parents; each folder this call
// makes gets exactly its mode (the leaf `mode`, the parents 0755), whatever
// the process mask. A folder that exists keeps its mode. Fails with the
// step's error ("mkdir /x: ...", or "/x is not a folder").
base::Status MakeDirs(const std::string& path, mode_t mode);

// True for the names of WriteFile's temporary files ("tmp-<base><digits>",
// so never a name ending in ".json").
bool IsTempFileName(std::string_view name);
// Removes the temporary files a save cut short by a kill left in dir
// (folders that WriteFile writes to are cleaned at start; their readers skip
// such names).
void RemoveTempFiles(const std::string& dir);

// A free name "<path>.bad-<UTC time>" (a number added when taken) for a file
// that could not be read; free for each of `companions` appended too (a
// database's "-wal", "-shm", ...). Empty when no name is free.
std::string BadName(const std::string& path, std::initializer_list<std::string_view> companions = {});

// Renames what stands at path (a file that could not be read, whatever its
// kind) to "<path>.bad-<UTC time>" so that no save writes over it; the new
// path, or the error naming path.
base::Result<std::string> SetAside(const std::string& path);

// The HTTP status for a failed save: 507 (Insufficient Storage) when the
// device or the file size limit is full, 500 otherwise.
int SaveErrorCode(const base::Error& e);

}  // namespace util
