#pragma once
// The tag hub's calls to the gateway platform's local REST services, with the
// platform core token, plus time helpers and a membership test.
//
//   auto [body, status] = helper::HttpGet("127.0.0.1:59000/api/v1/tags/list");
//
// The address is the production one ("host:port/base/route"); its origin goes
// through the test seam. A 401 answer renews the core token once and repeats
// the call once. Send or read failure: status 400 with an empty body (HttpGet,
// HttpPost) or the error's text (HttpPut). Each call bounded by 60 s, each
// answer by kAnswerLimit bytes: a larger one is cut off and fails (status
// 400, `error` "answer larger than 4194304 bytes").
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace taghub::helper {

inline constexpr std::size_t kAnswerLimit = std::size_t{4} << 20;

struct HttpReply {
  std::string body;
  int status = 0;
  std::string error;  // why no answer came (status 400)
};

// `withToken` false: no Authorization header (for services off the loopback address).
HttpReply HttpGet(std::string_view address, bool withToken = true);
HttpReply HttpPost(std::string_view address, std::string_view body, bool withToken = true);
HttpReply HttpPut(std::string_view address, std::string_view body, bool withToken = true);

// True when the address ("host:port/path") names a loopback host.
bool IsLoopbackAddress(std::string_view address);

std::chrono::system_clock::time_point GetUTCTime();
// "2026-01-02T03:04:05Z"
std::string GetTimeStamp();

// Index of the first element equal to `v` in a list, or (0, true) when `v` is
// a key of a map; (0, false) when not found.
template <class T, class C>
std::pair<size_t, bool> ContainOf(const T& v, const C& c) {
  if constexpr (requires { c.find(v); c.begin()->first; }) {
    return {0, c.find(v) != c.end()};
  } else {
    size_t i = 0;
    for (const auto& e : c) {
      if (e == v) return {i, true};
      ++i;
    }
    return {0, false};
  }
}

}  // namespace taghub::helper
