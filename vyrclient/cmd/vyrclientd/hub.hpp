#pragma once
// The daemon's runner: the hub with the daemon's members.
#include <memory>

#include "vyrclient/cmd/vyrclientd/daemon.hpp"

namespace vyrclientd {

// Creates the hub under the daemon's token and registers the members in
// their fixed order; Start serves the hub and writes the ready file, Stop
// stops everything under the hub's deadline.
std::unique_ptr<Runner> HubRunner(const base::Context& ctx, base::CancelFunc cancel);

}  // namespace vyrclientd
