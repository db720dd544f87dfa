/*
 * Runs two one-shot commands, one that sends a status record to the cloud with retries and one
 * that shows or stores the settings; failures show up only as text on standard output.
 */
#include "vyrclient/pkg/remote/tools.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remote {

int ReportMode(const std::string& data) {
  constexpr int kTries = 4;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // The token is read anew for every try, so a retry can pick up a renewed one.
    auto& setting = util::GetCloudSetting();
    auto r = api::Request(std::nullopt, api::OriginApp, setting.APIToken.get(), "PUT", "openvpn/status", data);
    if (r) break;
    std::cout << "create http put error (" << r.errText() << ")\n" << std::flush;
    // After the fourth failure no try is left, so the wait and the refresh are skipped.
    if (attempt == kTries) break;
    std::this_thread::sleep_for(seam::scaled(std::chrono::seconds(1)));
    util::RefreshToken();
  }
  return 0;
}

int Conf(const std::string& update) {
  if (update.empty()) {
    std::cout << util::GetCloudSetting().String() << "\n" << std::flush;
    return 0;
  }
  if (auto r = util::SaveCloudSetting(update); !r)
    std::cout << r.error().message() << "\n";
  else
    std::cout << "configuration update success, need restart application\n";
  std::cout << std::flush;
  return 0;
}

}  // namespace remote
