#pragma once
// Wi-Fi: the access-point list, a new scan, and the Wi-Fi block of `nwk_info`.
#include <string_view>

#include <CLI/CLI.hpp>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

void run_wifi_ap_list(const CLI::App* sub);
void run_wifi_rescan(const CLI::App* sub);

// The Wi-Fi association of an interface, as text or as keys of `output`.
void show_wifi_info(std::string_view interface_name, bool advance, bool json, Json& output);

}  // namespace bv_connect_mgmt
