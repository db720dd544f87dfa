/*
 * Turns an audit id and the caller's values into one JSON event and delivers it over a Unix
 * socket. post looks up the profile, fills its message and serialises the detail, then passes both
 * to postRaw, which runs the hooks of the id in sequence before sending. A failed hook is only
 * logged, so the returned status tells of the profile lookup and the delivery, not of the hooks.
 * The header readers supply source and address when the event stems from a web request.
 */
#include "zne-core/audit/client/client.hpp"

#include <charconv>
#include <chrono>

#include "vyrclient/internal/server/server.hpp"
#include "zne-core/audit/models/models.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/account/account.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/pkg/basics/basics.hpp"

namespace client {

namespace {
base::Logger log() { return basics::Logger().WithField("origin", "auditcli"); }
}  // namespace

base::Status FimRebaseHook(const base::Context& ctx) {
  if (!basics::GetProfile().Security.Fim.Enable) return {};
  std::string token = api::GetCoreTokenV2();
  api::Reply r = api::FimRebase(ctx, api::OriginApp, token);
  if (r.err) return base::fail(*r.err);
  return {};
}

const std::vector<AuditHook>& HooksOf(std::string_view auditID) {
  // std::less<> lets find take the string_view without building a std::string. Both tables are
  // static because callers receive a reference that must outlive this call.
  static const std::map<std::string, std::vector<AuditHook>, std::less<>> hooks = {
      {"CU01", {FimRebaseHook}},
      {"MA04", {FimRebaseHook}},
  };
  static const std::vector<AuditHook> none;
  auto it = hooks.find(auditID);
  return it == hooks.end() ? none : it->second;
}

std::string GetUserName(const server::Request& req) {
  if (std::string v = req.header("X-Auth-Servicename"); !v.empty()) return v;
  if (std::string v = req.header("X-Auth-Username"); !v.empty()) return v;
  std::string uid = req.header("X-Auth-Uid");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
  // The number must span the whole header: "5x" parses as 5 but stops at the x, so it ends up as
  // "System" without an account lookup.
  if (!uid.empty() && ec == std::errc() && end == uid.data() + uid.size()) {
    account::User u;
    u.ID = id;
    if (u.Get()) return u.Name;
  }
  return "System";
}

std::string GetUserOrigin(const server::Request& req) { return req.header("X-Real-IP"); }

std::string FillMessage(std::string_view pattern, const base::detail::Arg* args, std::size_t n) {
  if (pattern.empty() || n == 0) return std::string(pattern);
  return base::detail::format(pattern, args, n);
}

std::string DetailText(const Detail& detail) {
  if (detail.empty()) return {};
  nlohmann::json j = nlohmann::json::object();  // std::map: keys in sorted order
  for (const auto& [k, v] : detail) j[k] = v;
  // The replace handler substitutes invalid UTF-8, where the default one would make dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status post(std::string_view auditID, std::string_view source, std::string_view sourceIP, const Detail& detail,
                  const base::detail::Arg* args, std::size_t n) {
  auto profile = models::Lookup(auditID);
  // An unknown id returns here, before a hook runs or a request is sent.
  if (!profile) return base::fail("audit id is not found");
  return postRaw(auditID, source, sourceIP, FillMessage(profile->MessageF, args, n), DetailText(detail));
}

base::Status postRaw(std::string_view auditID, std::string_view source, std::string_view sourceIP,
                     std::string_view message, std::string_view detailText) {
  for (const auto& hook : HooksOf(auditID)) {
    log().Infof("audit:(%s)%s hook start", auditID, message);
    // The deadline is created inside the loop, so a slow hook doesn't use up the time of the next
    // one.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seam::scaled(std::chrono::seconds(60)));
    base::Status r = hook(ctx);
    cancel();
    if (!r)
      log().Errorf("audit:%s hook failed. (error: %s)", auditID, r.error().message());
    else
      log().Infof("audit:(%s)%s hook success", auditID, message);
  }

  // ordered_json keeps the keys in the order written here. The detail goes in as a string, so its
  // own JSON arrives with escaped quotes.
  nlohmann::ordered_json entry = {{"auditId", auditID},
                                  {"source", source},
                                  {"sourceIp", sourceIP},
                                  {"message", message},
                                  {"detail", detailText}};
  httpc::Options o;
  o.unixSocket = seam::path(AuditSock);
  o.timeout = std::chrono::seconds(10);
  o.closeConnection = true;
  auto r = httpc::request("POST", "http://unix/audits", {{"Content-Type", "application/json"}}, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), o);
  if (!r) return base::failf("client do request failed.(error:%s)", r.error().text);
  // Other 2xx codes count as failures too: a 201 yields "(return code:201)".
  if (r->status != 200) return base::failf("client do request failed.(return code:%d)", r->status);
  return {};
}

}  // namespace client
