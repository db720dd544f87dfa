#pragma once
// `debug diag`: a diagnosis run on a cellular interface.
#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

void run_diagnosis(const CLI::App* sub);

}  // namespace bv_connect_mgmt
