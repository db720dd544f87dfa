#pragma once
// The Ethernet block of `nwk_info`.
#include <string_view>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

// The Ethernet link details, as text lines or as keys of `output`.
void show_ethernet_info(std::string_view interface_name, bool json, Json& output);

}  // namespace bv_connect_mgmt
