#pragma once
// The monitor console: live tables of the connections and message groups of a
// running daemon, drawn from the hub's "/info" event stream.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyrclient/pkg/ipc/msg.pb.h"
#include "vyrclient/pkg/remote/table.hpp"

namespace remote {

// The zero time text of a monitor item that never happened.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Column headers of the two tables.
const std::vector<std::string>& ConnectionTableHeader();
const std::vector<std::string>& GroupTableHeader();

// Rows of the connection table. `connections` is kept across snapshots; when
// the set of connections changed (or a name came twice) it is emptied and
// nothing is returned, so that nothing is drawn for this snapshot.
std::optional<std::vector<table::Row>> BuildConnectionRows(
    const std::vector<ipc::MonitorResponse>& snapshot,
    std::map<std::string, ipc::MonitorResponse>& connections);

// Rows of the message-group table, in snapshot order.
std::vector<table::Row> BuildGroupRows(const std::vector<ipc::MonitorResponse>& snapshot);

// Both tables for one snapshot, or nothing when the connection set changed.
std::optional<std::string> RenderSnapshot(const std::vector<ipc::MonitorResponse>& snapshot,
                                          std::map<std::string, ipc::MonitorResponse>& connections,
                                          bool colours = true);

// The `monitor` command: follows the hub's event stream over its unix socket
// and redraws both tables for each snapshot, running `clear` first. Ends the
// process (non-zero status) when the request or the stream fails.
[[noreturn]] void TableMonitor();

}  // namespace remote
