#pragma once
// Time stamps in the system's text forms.
#include <chrono>
#include <string>

namespace base {

// RFC 3339 with seconds and a numeric zone offset, local time:
// "2024-12-05T09:03:07+01:00", "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point t);

// "Dec  5 09:03:07": abbreviated month, blank-padded day, local time.
std::string stamp(std::chrono::system_clock::time_point t);

// "Dec  5 09:03:07.045": abbreviated month, blank-padded day, local time
// with milliseconds.
std::string stampMilli(std::chrono::system_clock::time_point t);

}  // namespace base
