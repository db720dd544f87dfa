/*
 * Builds and sends the tag hub's JSON requests over HTTP. The three public verbs pass through one
 * routine, which rewrites the address, adds the bearer token when asked, gathers the answer in
 * chunks and repeats once after a 401. The token is shared by the whole process behind a mutex, so
 * a renewal made for one call serves later ones.
 */
#include "zne-core/taghub/helper/helper.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace taghub::helper {

namespace {

using namespace std::chrono_literals;

// The cached core token; renewed after a 401.
std::mutex tokenMu;
std::string cachedToken;

// The lock is held across the fetch, so callers arriving meanwhile wait and then read the stored
// token.
std::string token(bool renew) {
  std::lock_guard lk(tokenMu);
  if (renew || cachedToken.empty()) cachedToken = api::GetCoreTokenV2();
  return cachedToken;
}

// "http://" + address, its origin relocated through the seam.
std::string urlOf(std::string_view address) {
  std::string url = "http://" + std::string(address);
  auto slash = url.find('/', 7);
  std::string origin = url.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : url.substr(slash);
  return seam::origin(origin) + rest;
}

HttpReply call(std::string_view method, std::string_view address, std::string_view body, bool errorText,
               bool withToken) {
  std::string url = urlOf(address);
  bool renewed = false;
  for (;;) {
    httpc::HeaderList headers{{"Content-Type", "application/json"}};
    if (withToken) headers.emplace_back("Authorization", "Bearer " + token(renewed));
    httpc::Options o;
    o.timeout = 60s;
    std::string answer;
    bool tooLarge = false;
    o.onChunk = [&](std::string_view chunk) {
      // Sets the flag and returns false in one expression; the flag later tells this stop from a
      // transport error.
      if (answer.size() + chunk.size() > kAnswerLimit) return !(tooLarge = true);
      answer.append(chunk);
      return true;
    };
    auto r = httpc::request(method, url, headers, body, o);
    if (!r) {
      std::string why = tooLarge ? "answer larger than " + std::to_string(kAnswerLimit) + " bytes" : r.error().text;
      return HttpReply{errorText ? why : std::string(), 400, why};
    }
    // `renewed` limits the loop to two requests. `answer` is declared inside the loop, so the
    // refused body is dropped before the repeat.
    if (r->status == 401 && !renewed && withToken) {
      renewed = true;
      continue;
    }
    return HttpReply{std::move(answer), r->status, {}};
  }
}

}  // namespace

HttpReply HttpGet(std::string_view address, bool withToken) { return call("GET", address, {}, false, withToken); }
HttpReply HttpPost(std::string_view address, std::string_view body, bool withToken) {
  return call("POST", address, body, false, withToken);
}
HttpReply HttpPut(std::string_view address, std::string_view body, bool withToken) {
  return call("PUT", address, body, true, withToken);
}

bool IsLoopbackAddress(std::string_view address) {
  std::string_view host = address.substr(0, address.find('/'));
  if (host.starts_with("[")) return host.starts_with("[::1]");
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::chrono::system_clock::time_point GetUTCTime() { return std::chrono::system_clock::now(); }

std::string GetTimeStamp() {
  auto t = std::chrono::system_clock::to_time_t(GetUTCTime());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace taghub::helper
