// The platform's token service: POST /services/auth on /run/zne/services.sock.
//
// The request body must be exactly {"name": "<application>","source":"preinstall"}
// (one blank after the first colon, none elsewhere); the answer is 200 with
// {"data":{"token":"..."}}, the application's current token. Anything else is
// refused with 400 in the platform's error form.
#include <string_view>

#include "sim/platform/platform.hpp"

namespace {

constexpr std::string_view kPrefix = "{\"name\": \"";
constexpr std::string_view kSuffix = "\",\"source\":\"preinstall\"}";

// The application name of a well-formed token request, or "".
std::string requestedName(std::string_view body) {
  if (body.size() <= kPrefix.size() + kSuffix.size()) return {};
  if (body.substr(0, kPrefix.size()) != kPrefix) return {};
  if (body.substr(body.size() - kSuffix.size()) != kSuffix) return {};
  std::string_view name = body.substr(kPrefix.size(), body.size() - kPrefix.size() - kSuffix.size());
  if (name.find_first_of("\"\\") != std::string_view::npos) return {};
  return std::string(name);
}

}  // namespace

SIM_MODULE(auth) {
  platform.unixService("auth", "/run/zne/services.sock");
  platform.route("auth", "POST", "/services/auth", [&platform](const sim::Exchange& e) {
    std::string name = requestedName(e.body);
    if (name.empty())
      return sim::Answer::error(
          400, "invalid input, err: expected {\"name\": \"<application>\",\"source\":\"preinstall\"}");
    return sim::Answer::data({{"token", platform.tokens().issue(name)}});
  });
}
