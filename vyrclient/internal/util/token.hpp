#pragma once
// The daemon's platform API token.
//
// getAPIToken asks the platform's token service (POST /services/auth on
// /run/zne/services.sock) for an application's token and caches it for the
// process; RefreshToken forgets the cached token and stores a new one in the
// settings record's APIToken. A caller whose platform call was refused
// (HTTP 401) calls RefreshToken, reads APIToken again and repeats its call
// once.
//
// With IOTEDGE_MODULEID set (not empty) the token is SECRET_ACCESS_KEY
// instead; the token service is not asked and nothing is cached.
//
// The token is never written to any log or output.
#include <string>
#include <string_view>

namespace util {

// The token for `name` ("vyrclient" in the daemon), or "" when none could be
// had. Up to 10 tries, 1 s apart, when the token service cannot be reached;
// only a 200 answer is cached.
std::string getAPIToken(std::string_view name);

// Empties the cache and, once the settings record is built, fetches a new
// token for "vyrclient" into its APIToken.
void RefreshToken();

}  // namespace util
