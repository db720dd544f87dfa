#pragma once
// The short-lived commands of vyrclientd that talk to the platform or print
// the settings: `report` and `conf`.
#include <string>

namespace remote {

// `report`: PUT the status record to the platform's "openvpn/status" route,
// up to four tries 1 s apart, refreshing the API token before each retry.
// Prints "create http put error (...)" for every failed try. Always 0.
int ReportMode(const std::string& data);

// `conf`: without `update` prints the settings (no token); with it stores the
// text as the ".configuration" file. Always 0.
int Conf(const std::string& update);

}  // namespace remote
