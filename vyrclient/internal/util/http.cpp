/*
 * Sends one JSON request through api::Send and folds the outcome into status, body and error.
 * HTTPRequest is HTTPRequestV2 without extra headers, and such headers pass through
 * canonicalHeaderKey on the way. HttpsOnly stands apart: neither request function calls it, so a
 * caller that must refuse other schemes calls it first.
 */
#include "vyrclient/internal/util/http.hpp"

#include <cctype>
#include <chrono>

#include "zne-core/internal/base/sprintf.hpp"

namespace util {

namespace {

using namespace std::chrono_literals;

bool tokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Checked in full before the first change, so a refused name comes back whole rather than half
  // converted.
  for (unsigned char c : out)
    if (!tokenChar(c)) return out;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // Only a letter at the start or right after "-" is raised, the rest are lowered: "ETag"
    // becomes "Etag".
    upper = c == '-';
  }
  return out;
}

HTTPResult HTTPRequestV2(std::string_view method, std::string_view url, std::string_view body,
                         const std::map<std::string, std::string>& headers) {
  httpc::HeaderList list{{"Content-Type", "application/json"}};
  for (const auto& [k, v] : headers) list.emplace_back(canonicalHeaderKey(k), v);
  httpc::Options o;
  o.closeConnection = true;
  // No limit on the whole call (uploads and downloads may be large), but a
  // peer that never accepts or stops sending does not hold the caller forever.
  o.connectTimeout = 30s;
  o.stallTimeout = 60s;
  api::Exchange x = api::Send(method, url, list, body, o);
  bool ok = x.status >= 200 && x.status <= 299;
  switch (x.stage) {
    case api::Exchange::Stage::Build:
    case api::Exchange::Stage::Send:
      // The 400 here stands in for a server status, so a caller tells it from a server's own 400
      // by the error text.
      return {400, "", base::Error(x.error)};
    case api::Exchange::Stage::Read:
      if (ok) return {x.status, x.body, std::nullopt};  // the part that was read is the body
      return {x.status, "", base::errorf("code: %d", x.status)};
    case api::Exchange::Stage::Ok:
      break;
  }
  if (ok) return {x.status, x.body, std::nullopt};
  return {x.status, x.body, base::errorf("code:%d, msg:%s", x.status, x.body)};
}

base::Status HttpsOnly(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  bool ok = url.size() >= kScheme.size();
  for (std::size_t i = 0; ok && i < kScheme.size(); ++i)
    ok = std::tolower(static_cast<unsigned char>(url[i])) == kScheme[i];
  if (!ok) return base::fail("only https URLs are accepted");
  return {};
}

HTTPResult HTTPRequest(std::string_view method, std::string_view url, std::string_view body) {
  return HTTPRequestV2(method, url, body, {});
}

}  // namespace util
