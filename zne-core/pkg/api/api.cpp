/*
 * Carries out the HTTP calls to the platform's local services and turns their outcome into a
 * status, body and error. Every call ends in Send, which gathers the answer in an Exchange and
 * records the stage at which it failed. Request and UnixHttp choose address, headers and limits,
 * then let fromExchange pick the reported status. PostAuth hands out the raw Exchange, from which
 * GetCoreTokenV2 takes the token. No connection or token is kept here between calls.
 */
#include "zne-core/pkg/api/api.hpp"

#include <cctype>

#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidInput = "invalid input, err: ";

// "GET" -> "Get": the operation name in transport error texts.
std::string opName(std::string_view method) {
  std::string out(method);
  // The casts are needed because toupper and tolower are undefined for negative values other than
  // EOF, which a plain char may hold.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

bool hasHttpScheme(std::string_view url) {
  auto rest = url.starts_with("http://") ? url.substr(7) : url.starts_with("https://") ? url.substr(8) : std::string_view();
  return !rest.empty() && rest.front() != '/';
}

// The platform error text, never empty: an answer without one says what came.
std::string answerError(int status, std::string_view body) {
  std::string text = GetErrorMessage(status, body);
  if (!text.empty()) return text;
  if (status >= 300 && status <= 399)
    return base::sprintf("answer %d with an empty body (redirects are not followed)", status);
  return base::sprintf("answer %d with an empty body", status);
}

// An invalid request is 400 for all callers, while the status for a call that got no answer is the
// caller's choice: Request passes 400, UnixHttp 500. An answer outside 2xx keeps its own status
// and body beside the error.
Reply fromExchange(const Exchange& x, int sendFailStatus) {
  switch (x.stage) {
    case Exchange::Stage::Build:
      return {400, "", base::Error(x.error)};
    case Exchange::Stage::Send:
      return {sendFailStatus, "", base::Error(x.error)};
    case Exchange::Stage::Read:
      return {500, "", base::Error(x.error)};  // the part that was read is dropped
    case Exchange::Stage::Ok:
      break;
  }
  if (x.status >= 200 && x.status <= 299) return {x.status, x.body, std::nullopt};
  return {x.status, x.body, base::Error(answerError(x.status, x.body))};
}

}  // namespace

// The table is built anew on each call. Core and internal share one host and differ only in the
// path below it.
std::map<std::string, std::string, std::less<>> Origins() {
  std::string core = seam::origin("http://127.0.0.1:8082");
  std::string app = seam::origin("http://127.0.0.1:59000");
  return {
      {std::string(OriginCore), core + "/api/v1"},
      {std::string(OriginApp), app + "/api/v1"},
      {std::string(OriginInternal), core + "/api"},
      {std::string(SioApp), seam::origin("http://127.0.0.1:8890")},
  };
}

std::string OriginBase(std::string_view origin) {
  auto table = Origins();
  auto it = table.find(origin);
  return it == table.end() ? std::string() : it->second;
}

// With status 400, a message "invalid input, err: bad name" becomes "bad name"; the same body with
// status 500 comes back as the whole JSON text.
std::string GetErrorMessage(int status, std::string_view body) {
  auto v = base::jsonpath::get(body, "error.message");
  if (!v.exists() || status != 400) return std::string(body);
  std::string text = v.str();
  if (text.starts_with(kInvalidInput)) text.erase(0, kInvalidInput.size());
  return text;
}

std::string PathJoin(const std::vector<std::string_view>& parts) {
  std::string out;
  // Only the second part decides, for all pairs: {"a", "/b"} gives "a/b" and {"a", "b"} gives
  // "a/b" too, but {"a", "/b", "c"} gives "a/bc".
  bool concat = parts.size() >= 2 && parts[1].starts_with("/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !concat) out += '/';
    out += parts[i];
  }
  return out;
}

std::string AuthRequestBody(std::string_view name) {
  return base::sprintf("{\"name\": \"%s\",\"source\":\"preinstall\"}", name);
}

Exchange Send(std::string_view method, std::string_view url, const httpc::HeaderList& headers, std::string_view body,
              httpc::Options options, const base::Context* ctx) {
  Exchange x;
  std::string op = opName(method);
  // An unknown origin ends here: its base is "", PathJoin makes "/device/general" of it, and the
  // call fails as Build without touching the network.
  if (!hasHttpScheme(url)) {
    x.stage = Exchange::Stage::Build;
    x.error = base::sprintf("%s \"%s\": unsupported protocol scheme or missing host", op, url);
    return x;
  }
  // The context replaces any deadline and stop token already in the options; a timeout set there
  // stays in force beside them.
  if (ctx) {
    options.deadline = ctx->deadline();
    options.stop = ctx->token();
  }
  if (options.maxBodyBytes == 0) options.maxBodyBytes = kMaxAnswerBytes;
  // Whether a time-out is the deadline's doing (and not a shorter time limit).
  bool deadlineFirst = options.deadline && (options.timeout.count() == 0 ||
                                            *options.deadline <= std::chrono::steady_clock::now() + options.timeout);
  // The status and the body as far as it came, also when reading fails midway.
  bool answered = false;
  // Once headers have arrived, a later failure counts as Read instead of Send. The callbacks write
  // to locals of this function, so they must not outlive the request.
  options.onHeaders = [&](int status, const httpc::HeaderList&) {
    answered = true;
    x.status = status;
    return true;
  };
  options.onChunk = [&x](std::string_view chunk) {
    x.body += chunk;
    return true;
  };
  auto r = httpc::request(method, url, headers, body, options);
  if (r) {
    x.status = r->status;
    return x;
  }
  std::string reason = r.error().text;
  // A finished context comes first, so its own text replaces the client's. The 20 ms allow for a
  // time-out reported slightly before the deadline.
  if (ctx && ctx->done())
    reason = ctx->errText();
  else if (deadlineFirst && r.error().kind == httpc::Error::Kind::Timeout &&
           std::chrono::steady_clock::now() + 20ms >= *options.deadline)  // not a stall limit before it
    reason = base::contextErrText(base::ContextErr::DeadlineExceeded);
  x.error = base::sprintf("%s \"%s\": %s", op, url, reason);
  // An invalid request is Build even if nothing else is known, and an answer over the size limit
  // is Read whether or not onHeaders ran.
  x.stage = r.error().kind == httpc::Error::Kind::Invalid                            ? Exchange::Stage::Build
            : answered || r.error().kind == httpc::Error::Kind::TooLarge              ? Exchange::Stage::Read
                                                                                       : Exchange::Stage::Send;
  return x;
}

Reply Request(const std::optional<base::Context>& ctx, std::string_view origin, std::string_view token,
              std::string_view method, std::string_view path, std::string_view body) {
  std::string url = PathJoin({OriginBase(origin), path});
  httpc::HeaderList headers{{"Content-Type", "application/json"}, {"Authorization", base::sprintf("Bearer %s", token)}};
  httpc::Options o;
  o.closeConnection = true;
  // A platform that does not take the connection, or stops answering, ends
  // the call whatever the caller's context.
  o.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(kCallLimit));
  // This limits each pause, not the whole answer, so a slow but steady body is bounded by the
  // deadline instead.
  o.stallTimeout = o.connectTimeout;
  // Without a caller's context the call gets a deadline of its own.
  if (!ctx)
    o.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(seam::scaled(60s));
  return fromExchange(Send(method, url, headers, body, o, ctx ? &*ctx : nullptr), 400);
}

Reply UnixHttp(const base::Context& ctx, std::string_view socketPath, std::string_view method, std::string_view path,
               std::string_view body) {
  httpc::Options o;
  o.unixSocket = std::string(socketPath);
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(10s));
  o.closeConnection = true;
  // The host "unix" only makes the URL valid for Send; the connection goes to the socket in the
  // options. The path must begin with "/" because it is appended directly.
  return fromExchange(Send(method, "http://unix" + std::string(path), {}, body, o, &ctx), 500);
}

// The limit is used as given, not scaled by the seam. Callers must check both stage and status,
// since an answer such as 500 still has stage Ok.
Exchange PostAuth(std::string_view name, std::chrono::milliseconds limit) {
  httpc::Options o;
  o.unixSocket = seam::path(ServicesSock);
  o.timeout = limit;
  o.closeConnection = true;
  return Send("POST", "http://unix/services/auth", {{"Content-Type", "application/json"}}, AuthRequestBody(name), o);
}

std::string GetCoreTokenV2() {
  // A guard against a token service that never answers, not a wait.
  Exchange x = PostAuth("core", 30s);
  if (x.stage != Exchange::Stage::Ok || x.status != 200) return {};
  return base::jsonpath::get(x.body, "data.token").str();
}

Reply FimRebase(const std::optional<base::Context>& ctx, std::string_view origin, std::string_view token) {
  // The query travels as part of the path, and PathJoin puts the "/" before "system".
  return Request(ctx, origin, token, "PUT", std::string("system/fim") + "?action=rebase", "");
}

Reply SystemGetinfo(const std::optional<base::Context>& ctx, std::string_view token) {
  return Request(ctx, OriginApp, token, "GET", "device/general", "");
}

}  // namespace api
