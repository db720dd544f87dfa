#pragma once
// The audit client: builds an event from its audit profile and the caller's
// values, runs the hooks of its audit id and posts it to the platform's audit
// service (POST /audits on /run/zne/audit.sock).
//
//   client::PostByService("Brenvo VYR Client", "CI06", {{"serverName", "x"}}, "Brenvo VYR Client");
//   client::PostByUser(&req, "CU01", detail, "vyr settings");   // req: the web request being handled
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace server {
class Request;
}

namespace client {

inline constexpr std::string_view AuditSock = "/run/zne/audit.sock";

// The caller's detail values (written with their keys in sorted order).
using Detail = std::map<std::string, nlohmann::json>;
// An operation run before an event of its audit id is posted.
using AuditHook = std::function<base::Status(const base::Context&)>;

// The hooks of an audit id, in table order ("CU01" and "MA04": the
// file-integrity rebase).
const std::vector<AuditHook>& HooksOf(std::string_view auditID);

// Rebases the platform's file-integrity monitor when the product profile
// enables it; succeeds doing nothing otherwise.
base::Status FimRebaseHook(const base::Context& ctx);

// Who made a web request: "X-Auth-Servicename", "X-Auth-Username", the user
// of "X-Auth-Uid" in the account store, else "System".
std::string GetUserName(const server::Request& req);
// The "X-Real-IP" header ("" when missing).
std::string GetUserOrigin(const server::Request& req);

// The message: the pattern filled printf-style when it is not empty and at
// least one argument was given, else the pattern unchanged.
std::string FillMessage(std::string_view pattern, const base::detail::Arg* args, std::size_t n);
// "" for an empty detail, else its compact JSON with sorted keys.
std::string DetailText(const Detail& detail);

base::Status post(std::string_view auditID, std::string_view source, std::string_view sourceIP, const Detail& detail,
                  const base::detail::Arg* args, std::size_t n);
base::Status postRaw(std::string_view auditID, std::string_view source, std::string_view sourceIP,
                     std::string_view message, std::string_view detailText);

template <class... A>
base::Status PostByService(std::string_view source, std::string_view auditID, const Detail& detail, const A&... args) {
  const std::array<base::detail::Arg, sizeof...(A)> a{base::detail::makeArg(args)...};
  return post(auditID, source, "", detail, a.data(), a.size());
}

// `req` is the web request being handled, or nullptr for none (the source is
// then "System").
template <class... A>
base::Status PostByUser(const server::Request* req, std::string_view auditID, const Detail& detail, const A&... args) {
  const std::array<base::detail::Arg, sizeof...(A)> a{base::detail::makeArg(args)...};
  if (!req) return post(auditID, "System", "", detail, a.data(), a.size());
  return post(auditID, GetUserName(*req), GetUserOrigin(*req), detail, a.data(), a.size());
}

}  // namespace client
