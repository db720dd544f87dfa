#pragma once
// The short-lived commands of vyrclientd.
#include <ostream>
#include <string>

namespace vyrclientd {

// conf: without text, prints the settings record (no token) as JSON with
// two-space indent; with text, stores it as ".configuration" in the
// configuration folder. Always 0.
int Conf(const std::string& update, std::ostream& out);

// report: PUT the text on "openvpn/status" of the platform's application
// origin with the API token; up to 4 tries, 1 s apart, refreshing the token
// between tries; each failure prints "create http put error (<error>)".
// Always 0.
int Report(const std::string& data, std::ostream& out);

// monitor: the live console of connections and message groups.
int Monitor(std::ostream& out, std::ostream& err);

}  // namespace vyrclientd
