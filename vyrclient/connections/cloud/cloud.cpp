/*
 * Turns a numeric cloud error code into a status, using the code itself as the index into a fixed
 * text table.
 */
#include "vyrclient/connections/cloud/cloud.hpp"

#include <array>
#include <string_view>

namespace cloud {

namespace {

// Entries must stay in the order of ErrorCode's values; slot 0 only keeps the indexes aligned,
// since GetError returns before reading it.
constexpr std::array<std::string_view, 20> kErrorTexts = {
    "",
    "failed",
    "locked",
    "no auth",
    "auth failed",
    "register failed",
    "register bad response",
    "register renew cert success",
    "register renew cert failed",
    "register not supported",
    "register cannot open file",
    "register cannot write file",
    "connect cannot create session",
    "connect cannot set TLS version",
    "connect cannot set TLS cert",
    "connect cannot init aws",
    "connect cannot init azure",
    "connect not enough space",
    "connect cannot read cert",
    "request reinit",
};

}  // namespace

base::Status GetError(int code) {
  if (code == ErrNone) return {};
  // The size check keeps the index in range: 19 gives "request reinit", while 20 or -1 falls
  // through.
  if (code > 0 && code < static_cast<int>(kErrorTexts.size())) return base::fail(std::string(kErrorTexts[code]));
  return base::fail("unknown error code");
}

}  // namespace cloud
