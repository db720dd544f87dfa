#pragma once
// Cellular modems: the modem block of `nwk_info`, SIM unlocking, GPS and
// the firmware upgrade.
#include <qorl.h>

#include <string_view>

#include <CLI/CLI.hpp>

#include "bv-connect-mgmt/src/util.hpp"

namespace bv_connect_mgmt {

// A ModemInfo ready for the library: zero-filled, measurements "not available".
ModemInfo prepared_modem_info();

// The modem block, as coloured text or as keys of `output`.
void show_modem_info(const ModemInfo& info, bool advance, bool json, Json& output);

// One signal line: prefix, "Signal Strength", a TAB, the separator, ": ", word.
void show_signal_strength(std::string_view prefix, std::string_view sep, uint32_t level);

[[noreturn]] void run_unlock_pin(std::string_view interface_name, std::string_view pin);
[[noreturn]] void run_modem_upgrade(std::string_view interface_name, std::string_view path, bool force);
void run_unlock_puk(const CLI::App* sub);
void run_gps(const CLI::App* sub);

}  // namespace bv_connect_mgmt
