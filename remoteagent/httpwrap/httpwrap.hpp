#pragma once
// The agent's small HTTPS routine: one request, a fresh connection, a 30 s
// limit on the whole exchange.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace remoteagent::httpwrap {

struct Result {
  int Status = 0;
  std::string Body;
  base::Status Err;  // set for a transport failure (status 400) or a status outside 200-299
};

// Sends method/url with the body, "Content-Type: application/json" and the
// extra headers (names in canonical form). With a CA text the server must
// chain to exactly those certificates, else to the system's roots; `verify`
// false skips the check. A status outside 200-299 gives the error
// "code:<status>, msg:<body>" (secret members of the body left out).
Result HTTPRequest(std::string_view method, std::string_view url, std::string_view body,
                   const std::map<std::string, std::string>& headers, bool verify, std::string_view ca);

// "authorization" -> "Authorization", "x-request-id" -> "X-Request-Id".
std::string CanonicalHeader(std::string_view name);

// Checks that a PEM certificate and private key load and belong together.
base::Status CheckKeyPair(std::string_view cert, std::string_view key);

// Member names whose values never reach a log line.
bool IsKeyMaterial(std::string_view key);
// The JSON value without key-material members, at every depth.
nlohmann::json StripSecrets(nlohmann::json v);
// A body text for a log line or an error text: JSON without key material;
// text that is not JSON with the values of secret-looking members masked.
std::string LoggableBody(std::string_view body);

}  // namespace remoteagent::httpwrap
