#pragma once
// `datausage`: the byte counters of an interface and their reset.
#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

void run_datausage(const CLI::App* sub);

}  // namespace bv_connect_mgmt
