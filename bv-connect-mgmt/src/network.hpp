#pragma once
// `nwk_info`: network settings, wireless details and connection status of
// one interface.
#include <string_view>

#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

// Shows the blocks that the flags of `sub` select, as text or one JSON object.
void show_network_info(std::string_view interface_name, const CLI::App* sub);

}  // namespace bv_connect_mgmt
