#pragma once
// Control of the connection manager as a whole: start, stop, reload, reset
// to defaults, the configuration dialog and the time-sync method.
#include <CLI/CLI.hpp>

namespace bv_connect_mgmt {

void run_start();
void run_stop();
void run_reload(const CLI::App* sub);
void run_default(const CLI::App* sub);
void run_configure();
void run_timesync(const CLI::App* sub);

}  // namespace bv_connect_mgmt
