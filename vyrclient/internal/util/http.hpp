#pragma once
// The daemon's JSON call over HTTP or HTTPS with the uniform result
// (status, body, error):
//   request not valid or not sent   -> 400, "", the transport error
//   status 200..299                  -> status, body, no error
//   other status                     -> status, body, "code:%d, msg:%s"
//                                       (status, "", "code: %d" when its body could not be read)
// HTTPS servers are verified against the system's trusted roots.
#include <map>
#include <string>
#include <string_view>

#include "zne-core/pkg/api/api.hpp"

namespace util {

using HTTPResult = api::Reply;

// One request with "Content-Type: application/json".
HTTPResult HTTPRequest(std::string_view method, std::string_view url, std::string_view body);

// The same with extra headers, added under their canonical names
// ("x-trace-id" -> "X-Trace-Id") beside any header of the same name.
HTTPResult HTTPRequestV2(std::string_view method, std::string_view url, std::string_view body,
                         const std::map<std::string, std::string>& headers = {});

// Success for an "https://" URL (scheme in any case); else "only https URLs
// are accepted". Addresses the cloud hands out for transfers must be https:
// another scheme would carry the gateway's data in the clear, reach local
// files (file://) or speak raw bytes to a local port (gopher://, dict://).
base::Status HttpsOnly(std::string_view url);

// "content-type" -> "Content-Type"; a name with characters outside the
// header token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace util
