#pragma once
// The manager's in-memory configuration: `dyn_conf` and its subcommands.
#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

void run_dyn_conf(const CLI::App* sub);

}  // namespace bv_connect_mgmt
