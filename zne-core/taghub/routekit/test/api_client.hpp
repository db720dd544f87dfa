#pragma once
// Test support: one call of the tag hub's API over its unix socket; the status
// and the parsed body (null when empty, the text when it is no JSON).
#include <chrono>
#include <string>
#include <utility>

#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/taghub/core/json.hpp"

namespace taghub::testing {

inline std::pair<int, core::Json> CallApi(const std::string& sock, const std::string& method, const std::string& target,
                                          const std::string& body = "", std::string* raw = nullptr) {
  httpc::Options o;
  o.unixSocket = sock;
  o.timeout = std::chrono::seconds(30);
  auto r = httpc::request(method, "http://unix/api/v1/" + target, {}, body, o);
  if (!r) return {0, nullptr};
  if (raw) *raw = r->body;
  try {
    return {r->status, r->body.empty() ? core::Json(nullptr) : core::Json::parse(r->body)};
  } catch (...) {
    return {r->status, r->body};
  }
}

}  // namespace taghub::testing
