#pragma once
// The text of OpenSSL's error queue for a failed call. Header only: the
// users link OpenSSL, the kit does not.
#include <openssl/err.h>

#include <string>
#include <string_view>

namespace base {

// "what: <OpenSSL's text of the earliest queued error>", or just `what`
// when nothing is queued. Empties the queue either way, so the next call's
// errors are its own.
inline std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace base
