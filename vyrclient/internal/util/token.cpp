/*
 * Gets the platform token from the environment or the token service and keeps it in one
 * process-wide string guarded by a mutex. The lock is held just while the string is read or
 * changed, not during requests or waits. A refresh empties the string and then takes the normal
 * fetch path.
 */
#include "vyrclient/internal/util/token.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace util {

namespace {

using namespace std::chrono_literals;

constexpr int kTries = 10;
// Each try is bounded (a guard, not a wait: not scaled), so a token service
// that accepts and never answers cannot hold process start forever.
constexpr std::chrono::milliseconds kTryLimit = 10s;
constexpr auto kRetryWait = 1s;

std::mutex cacheMu;
std::string cache;

std::string cached() {
  std::lock_guard lk(cacheMu);
  return cache;
}

}  // namespace

std::string getAPIToken(std::string_view name) {
  // Checked before the cache, so the override wins even when a token is already cached. A missing
  // key gives an empty string.
  if (const char* id = std::getenv("IOTEDGE_MODULEID"); id && *id) {
    const char* key = std::getenv("SECRET_ACCESS_KEY");
    return key ? key : "";
  }
  if (std::string c = cached(); !c.empty()) return c;

  api::Exchange x;
  bool answered = false;
  for (int i = 0; i < kTries; ++i) {
    x = api::PostAuth(name, kTryLimit);
    // A request that could not be built is not retried; the next try would fail the same way.
    if (x.stage == api::Exchange::Stage::Build) {
      base::plainlog::printf("get token error: %v", x.error);
      return cached();
    }
    if (x.stage == api::Exchange::Stage::Ok || x.stage == api::Exchange::Stage::Read) {
      answered = true;
      break;
    }
    // The wait also follows the last failure, so ten failed tries take at least ten waits.
    base::plainlog::printf("get token error: %v, retry: %d", x.error, i);
    std::this_thread::sleep_for(seam::scaled(kRetryWait));
  }
  if (!answered) {
    base::plainlog::printf("get token failed after retries: %v", x.error);
    return {};
  }
  if (x.stage == api::Exchange::Stage::Read) {
    base::plainlog::printf("get token error: %v", x.error);
    return {};
  }
  if (x.status < 200 || x.status > 299) {
    base::plainlog::printf("get token error, status code: %v", x.status);
    base::plainlog::printf("       response: %v", x.body);
    return {};
  }
  std::lock_guard lk(cacheMu);
  // Another 2xx status leaves the cache as it was and returns its content, which is empty if
  // nothing was stored before.
  if (x.status == 200) cache = base::jsonpath::get(x.body, "data.token").str();
  return cache;
}

void RefreshToken() {
  {
    // The inner block releases the lock before getAPIToken takes it again; the mutex is not
    // recursive, so holding it on would deadlock.
    std::lock_guard lk(cacheMu);
    cache.clear();
  }
  // Before the record exists only the cache is emptied: building it fetches anew.
  if (CloudSettingBuilt()) GetCloudSetting().APIToken.set(getAPIToken("vyrclient"));
}

}  // namespace util
