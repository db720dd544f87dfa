#pragma once
// The interface list (`ls`) and the interface property reader.
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

// An interface property ("DeviceType"), or nothing when the library gives none.
std::optional<std::string> get_device_property(std::string_view interface_name, std::string_view property);

// `ls` with its flag `json`.
void run_ls(const CLI::App* sub);

}  // namespace bv_connect_mgmt
