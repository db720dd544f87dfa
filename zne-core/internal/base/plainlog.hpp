#pragma once
// The process's plain log: unformatted lines without level or fields.
//
// Until plainlog::toStdout() is called, each line goes to standard error
// after a "2006/01/02 15:04:05 " local date-and-time prefix; afterwards to
// standard output as it is. A newline is added when the text lacks one.
#include <string>
#include <string_view>

#include "zne-core/internal/base/sprintf.hpp"

namespace base::plainlog {

void print(std::string_view text);

template <class... A>
void printf(std::string_view fmt, const A&... a) {
  print(base::sprintf(fmt, a...));
}

// Points the plain log at standard output with no prefix.
void toStdout();
// Back to standard error with the date-and-time prefix.
void toStderr();
// Sends the lines to a file descriptor (tests); prefix as given.
void toFd(int fd, bool prefix);

}  // namespace base::plainlog
