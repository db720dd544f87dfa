#pragma once
// Client of the gateway platform's local services: the REST API on the
// loopback address and the small HTTP services on unix sockets in /run/zne.
//
//   auto r = api::Request(std::nullopt, api::OriginApp, token, "GET", "device/general", "");
//   if (r.status == 401) ...;               // callers refresh the token themselves
//   if (!r) log(r.errText()); else use(r.body);
//
// Every call returns the triple (status, body, error); the body and status of
// an answer outside 2xx are returned beside the error. Each call opens its own
// connection and closes it; nothing is retried.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

namespace api {

// ---- origins ----

// The name of a base address of the platform's REST API.
using OriginType = std::string_view;
inline constexpr OriginType OriginCore = "originCore";
inline constexpr OriginType OriginApp = "originApp";
inline constexpr OriginType OriginInternal = "originInternal";
inline constexpr OriginType SioApp = "SioApp";

// The origins table: OriginType -> base URL ("http://127.0.0.1:59000/api/v1"
// for "originApp"). Production values; the hosts go through the test seam.
std::map<std::string, std::string, std::less<>> Origins();
// The base URL of one origin; "" when it is not in the table.
std::string OriginBase(std::string_view origin);

// ---- the triple ----

struct Reply {
  int status = 0;
  std::string body;
  std::optional<base::Error> err;  // absent on success

  explicit operator bool() const { return !err; }
  std::string errText() const { return err ? err->message() : std::string(); }
};

// ---- calls ----

// Most bytes of one answer's body read into memory (JSON of the platform's
// services): beyond, the call fails as a read failure ("answer larger than
// 4 MiB ...") and nothing more is read.
inline constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Every platform REST call: the connect and every pause of the answer (the
// wait for its first byte included) are bounded by this (scaled by the seam).
inline constexpr std::chrono::seconds kCallLimit{60};

// One call of the platform's REST API. Without a context the call has a
// deadline of 60 s; with one, the context's deadline and cancellation bound
// it. Either way the connect and every pause are bounded by kCallLimit and the
// answer by kMaxAnswerBytes. The path is joined
// to the origin's base with PathJoin and may carry a query. Sends
// "Content-Type: application/json" and "Authorization: Bearer <token>".
// Build or send failure: 400, ""; body read failure: 500, ""; status outside
// 2xx: status, body, GetErrorMessage(status, body) (or, when that is empty,
// "answer 302 with an empty body (redirects are not followed)" and the like).
Reply Request(const std::optional<base::Context>& ctx, std::string_view origin, std::string_view token,
              std::string_view method, std::string_view path, std::string_view body);

// One call to a service on a unix socket (path: absolute, with its query), with
// a time limit of 10 s; no header of its own. Build failure: 400; send or read
// failure: 500; status outside 2xx: status, body, GetErrorMessage.
Reply UnixHttp(const base::Context& ctx, std::string_view socketPath, std::string_view method, std::string_view path,
               std::string_view body);

// The platform error text of an answer: "error.message" of the body when the
// status is 400 and the body has it (a leading "invalid input, err: " cut
// off), else the whole body.
std::string GetErrorMessage(int status, std::string_view body);

// Joins URL parts: concatenated when the second part begins with "/", else
// joined with "/" between each pair. One part is returned unchanged.
std::string PathJoin(const std::vector<std::string_view>& parts);

// ---- the token service ----

// The token service's socket (production path; relocated by the seam).
inline constexpr std::string_view ServicesSock = "/run/zne/services.sock";
// {"name": "<name>","source":"preinstall"}
std::string AuthRequestBody(std::string_view name);

// One exchange with a platform service, telling where a failure happened:
// before any answer (Build: the request is not valid; Send: no answer came)
// or while reading the answer's body (Read). Used by the calls above and by
// the daemon's token fetch and HTTP helpers.
struct Exchange {
  enum class Stage { Ok, Build, Send, Read };
  Stage stage = Stage::Ok;
  int status = 0;      // the answer's status (also at Stage::Read)
  std::string body;    // the body, or the part of it read before a Read failure
  std::string error;   // text of the failure (Stage != Ok)
};
// With a context, its deadline and cancellation bound the exchange, and a
// failure it caused reads "context deadline exceeded" / "context canceled".
// The body read is bounded by options.maxBodyBytes (kMaxAnswerBytes when 0);
// an answer over it is a Read failure.
Exchange Send(std::string_view method, std::string_view url, const httpc::HeaderList& headers, std::string_view body,
              httpc::Options options, const base::Context* ctx = nullptr);

// POST /services/auth for `name` over the token service socket, bounded by
// `limit`.
Exchange PostAuth(std::string_view name, std::chrono::milliseconds limit);

// The platform's core token ("" on any failure; never logged, never cached).
std::string GetCoreTokenV2();

// PUT "system/fim?action=rebase" on the origin: rebases the platform's
// file-integrity monitor.
Reply FimRebase(const std::optional<base::Context>& ctx, std::string_view origin, std::string_view token);

// GET "device/general" on "originApp": the general device record.
Reply SystemGetinfo(const std::optional<base::Context>& ctx, std::string_view token);

}  // namespace api
