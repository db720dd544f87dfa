/*
 * Hands the monitor command to the remote package's console, using neither stream.
 */
#include "vyrclient/cmd/vyrclientd/commands.hpp"
#include "vyrclient/pkg/remote/console.hpp"

namespace vyrclientd {

int Monitor(std::ostream&, std::ostream&) { remote::TableMonitor(); }

}  // namespace vyrclientd
