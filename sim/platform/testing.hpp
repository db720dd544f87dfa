#pragma once
// Test support for the platform stand-in: starts `zne-sim` for one test under
// the test's root, points VYR_ORIGINS at it and drives its control API.
//
//   seam::testing::TempRoot root;          // first: the stand-in serves under it
//   sim::testing::Platform platform;       // started and ready; VYR_ORIGINS set
//   platform.script({{"service", "app"}, {"status", 401}, {"times", 1}});
//   ... code under test ...
//   auto seen = platform.requests("app");
//   EXPECT_EQ(seen[0].header("authorization"), "Bearer app-token");
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace sim::testing {

using Json = nlohmann::json;

// One request the stand-in received.
struct Recorded {
  std::string service;  // "auth", "core", "app", ...
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int status = 0;  // what the stand-in answered
  std::int64_t atMs = 0;  // when it arrived (the stand-in's monotonic clock, ms)

  std::string header(std::string_view name) const;
};

// Puts the stand-in's audit event profiles in the platform's
// /etc/zentrel/audit/audit.d under the current root, over any there.
void installAuditProfiles();

class Platform {
 public:
  // Starts <bin>/zne-sim under the current VYR_ROOT (a TempRoot must be alive)
  // and waits until it serves; then sets VYR_ORIGINS. Throws when it fails.
  Platform();
  ~Platform();  // stop()
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // SIGTERM, wait, unset VYR_ORIGINS. Idempotent.
  void stop();
  pid_t pid() const { return pid_; }

  // The VYR_ORIGINS value, and the base URL of one REST service ("core", "app").
  const std::string& origins() const { return origins_; }
  std::string origin(std::string_view service);

  // A raw control call: the "data" member of the answer; throws on an error answer.
  Json control(std::string_view method, std::string_view path, const Json& body = nullptr);

  // Scripted answers (one rule or an array). Members: service, method, path
  // (exact, or prefix with a trailing "*"), status (0: pass through after the
  // delay), body (text sent as is, anything else as JSON), repeat (the body
  // sent this many times over), contentType,
  // headers, delayMs, times (0: without end), query (the raw query: exact, or
  // prefix with a trailing "*"). Returns the first rule's id.
  int script(const Json& rules);
  void clearScripts();
  // Ends the scripted delays in progress: the held requests are answered now.
  void releaseHeld();

  // What the stand-in received, in arrival order, filtered by service and
  // path prefix ("" for any).
  std::vector<Recorded> requests(std::string_view service = {}, std::string_view pathPrefix = {});
  void clearRequests();

  // The property store behind the REST services.
  void put(std::string_view service, std::string_view path, const Json& value);
  std::optional<Json> get(std::string_view service, std::string_view path);

  // The token service's current token for an application ("" when none
  // issued yet), a new one that replaces it, or a given one.
  std::string token(std::string_view name = "vyrclient");
  std::string rotateToken(std::string_view name = "vyrclient");
  void setToken(std::string_view name, std::string_view token);

  // Whether a service refuses requests without a current bearer token
  // (default: "app" yes, "core" no).
  void requireToken(std::string_view service, bool on);

  // Passes requests of `service` whose path starts with `prefix` on to `to`
  // ("http://127.0.0.1:port/base"; the rest of the path follows), recorded
  // like the others. reset() removes them.
  void forward(std::string_view service, std::string_view prefix, std::string_view to);

  // Back to the state right after start.
  void reset();

 private:
  pid_t pid_ = -1;
  std::string origins_;
  std::string socket_;
};

}  // namespace sim::testing
