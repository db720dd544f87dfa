/*
 * Sends the status text in a bounded retry loop that ends at the first success.
 */
#include <chrono>
#include <thread>

#include "vyrclient/cmd/vyrclientd/commands.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/api/api.hpp"

namespace vyrclientd {

int Report(const std::string& data, std::ostream& out) {
  constexpr int kTries = 4;
  for (int i = 0; i < kTries; ++i) {
    // Read anew on each pass, so a retry picks up what RefreshToken has stored.
    auto token = util::GetCloudSetting().APIToken.get();
    auto r = api::Request(std::nullopt, api::OriginApp, token, "PUT", "openvpn/status", data);
    if (r) break;
    out << base::sprintf("create http put error (%s)\n", r.errText());
    out.flush();
    // No wait or refresh after the last try: four failures sleep three times.
    if (i + 1 == kTries) break;
    std::this_thread::sleep_for(seam::scaled(std::chrono::seconds(1)));
    util::RefreshToken();
  }
  return 0;
}

}  // namespace vyrclientd
