#pragma once
// `debug listen`: prints the property changes of one interface until a
// termination signal arrives.
#include <string_view>

#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

[[noreturn]] void run_listen_command(const CLI::App* sub);
[[noreturn]] void listen_properties(std::string_view interface_name);

}  // namespace bv_connect_mgmt
