/*
 * Turns the "/info" event stream of a running daemon into two text tables. `TableMonitor` reads
 * the stream line by line and parses each data line into a snapshot. `RenderSnapshot` then builds
 * the rows of both tables from it, looking monitor items up by their name. The map of connections
 * lives in `TableMonitor` across snapshots, which is how a vanished connection is noticed. Such a
 * snapshot draws nothing and leaves the previous tables on the screen.
 */
#include "vyrclient/pkg/remote/console.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

// POSIX leaves the declaration of this variable to the program. It passes our environment on to
// `clear`.
extern char** environ;

namespace remote {

namespace {

using table::Cell;
using table::Row;

// A missing item comes back as a default one with empty texts and zero numbers, so the row
// builders need no check for it. With duplicate names the first one counts.
ipc::MonitorItem item(const ipc::MonitorResponse& r, std::string_view name) {
  for (const auto& i : r.items())
    if (i.name() == name) return i;
  return ipc::MonitorItem();
}

// An item whose time is the zero time never happened: its cells stay empty.
std::optional<ipc::MonitorItem> happened(const ipc::MonitorResponse& r, std::string_view name) {
  // Only the zero time counts as "never happened". A missing item has an empty description and is
  // still returned.
  auto i = item(r, name);
  if (i.description() == kZeroTime) return std::nullopt;
  return i;
}

// Reads a queue's capacity from its description. Text that isn't a number as a whole gives 0, so
// "50" is 50 but "50 msgs" is 0.
long long decimal(const std::string& text) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

table::Colour when(bool ok) { return ok ? table::Green : table::Red; }

// Runs `clear` on the terminal; a missing or failing program changes nothing.
void clearScreen() {
  std::string prog = seam::program("clear");
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, so any non-zero value
  // means that no child exists to wait for.
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // Waiting reaps the child and makes sure that the screen is cleared before the new tables are
  // printed. A signal may interrupt the wait, which is then resumed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

const std::vector<std::string>& ConnectionTableHeader() {
  // The order and number of these columns must match the cells of both rows that
  // `BuildConnectionRows` adds for each connection.
  static const std::vector<std::string> h{"Type",    "Name",         "State",  "Desired",
                                          "Reported", "Command", "Output Queue", "D2C Msg"};
  return h;
}

const std::vector<std::string>& GroupTableHeader() {
  static const std::vector<std::string> h{"Type",        "ID",       "Target",       "State",
                                          "Input Queue", "Buf Size", "Latest Upload"};
  return h;
}

std::optional<std::vector<Row>> BuildConnectionRows(const std::vector<ipc::MonitorResponse>& snapshot,
                                                    std::map<std::string, ipc::MonitorResponse>& connections) {
  std::size_t count = 0;
  for (const auto& r : snapshot) {
    if (r.type() != "connection") continue;
    connections[r.name()] = r;
    ++count;
  }
  // The map still holds the names of earlier snapshots. If it knew A and B and now only A comes,
  // the count is 1 but the size is 2, so the map is cleared and the next snapshot starts afresh. A
  // new connection raises both numbers alike and is drawn at once. A name that comes twice raises
  // only the count.
  if (count != connections.size()) {
    connections.clear();
    return std::nullopt;
  }

  std::vector<Row> rows;
  // Walks the map, not the snapshot, so the rows are sorted by name and keep their places between
  // redraws.
  for (const auto& [name, r] : connections) {
    auto state = item(r, "connection state");
    auto desired = happened(r, "last desired time");
    auto reported = happened(r, "last reported state");
    auto command = happened(r, "last command state");
    auto queue = item(r, "D2C message queue");
    auto d2c = happened(r, "last D2C message state");

    std::string commandText = command ? std::to_string(command->intdata()) : std::string();
    std::string d2cText = d2c ? d2c->stringdata() : std::string();
    long long capacity = decimal(queue.description());

    rows.push_back(Row{
        Cell{"CONNECTION", table::BrightBlue},
        Cell{name, table::White},
        Cell{state.stringdata(), when(state.stringdata().find("connected") != std::string::npos)},
        Cell{desired ? desired->stringdata() : std::string(), table::White},
        Cell{reported ? reported->stringdata() : std::string(), table::White},
        Cell{commandText, when(commandText.find("200") != std::string::npos)},
        Cell{std::to_string(queue.intdata()) + " / " + queue.description(),
             table::QueueColour(queue.intdata(), capacity)},
        Cell{d2cText, when(d2cText.find("success") != std::string::npos)},
    });
    // Each connection takes two rows: the first shows the values, this one the descriptions of the
    // same items below them.
    rows.push_back(Row{
        Cell{},
        Cell{name},
        Cell{state.description()},
        Cell{desired ? desired->description() : std::string()},
        Cell{reported ? reported->description() : std::string()},
        Cell{command ? command->description() : std::string()},
        Cell{},
        Cell{d2c ? d2c->description() : std::string()},
    });
  }
  return rows;
}

std::vector<Row> BuildGroupRows(const std::vector<ipc::MonitorResponse>& snapshot) {
  std::vector<Row> rows;
  for (const auto& r : snapshot) {
    if (r.type() != "plugin" || r.name() != "message uploader") continue;
    auto input = item(r, "tags input queue");
    auto buffer = item(r, "buffer message size");
    auto upload = item(r, "last upload size");
    rows.push_back(Row{
        Cell{"MESSAGE GROUP", table::BrightBlue},
        Cell{std::to_string(item(r, "group id").intdata())},
        Cell{item(r, "connection id").stringdata()},
        Cell{item(r, "connection state").stringdata()},
        Cell{std::to_string(input.intdata()) + " / " + input.description(),
             table::QueueColour(input.intdata(), decimal(input.description()))},
        Cell{std::to_string(buffer.intdata()) + " / " + buffer.description()},
        Cell{"size: " + std::to_string(upload.intdata())},
    });
    // The second row of a group has text only in the last column, with the time below the size of
    // the latest upload.
    rows.push_back(Row{Cell{}, Cell{}, Cell{}, Cell{}, Cell{}, Cell{}, Cell{"time: " + upload.description()}});
  }
  return rows;
}

std::optional<std::string> RenderSnapshot(const std::vector<ipc::MonitorResponse>& snapshot,
                                          std::map<std::string, ipc::MonitorResponse>& connections,
                                          bool colours) {
  // The connection rows come first because they decide whether this snapshot is drawn at all.
  auto conn = BuildConnectionRows(snapshot, connections);
  if (!conn) return std::nullopt;
  return table::Render(ConnectionTableHeader(), *conn, colours) +
         table::Render(GroupTableHeader(), BuildGroupRows(snapshot), colours);
}

void TableMonitor() {
  auto log = util::LogNew();
  const auto& setting = util::GetCloudSetting();
  std::map<std::string, ipc::MonitorResponse> connections;

  int status = 0;
  // Tells a request that never got a response from one that was refused or broke off later. The
  // messages after the request depend on it.
  bool answered = false;
  httpc::Options o;
  o.unixSocket = seam::path(setting.UnixSock);
  o.closeConnection = true;
  o.onHeaders = [&](int code, const httpc::HeaderList&) {
    answered = true;
    status = code;
    return code == 200;
  };
  o.onLine = [&](std::string_view line) {
    // An event also has id and event lines, which are passed over. Returning true keeps the stream
    // going, even after data that can't be parsed.
    if (line.rfind("data:", 0) != 0) return true;
    std::string data(line.substr(5));
    std::vector<ipc::MonitorResponse> snapshot;
    if (auto r = ipc::FromJson(data, &snapshot); !r) {
      log.Errorf("get incorrect data:%s, json ummarshal failed", std::string(line));
      return true;
    }
    auto text = RenderSnapshot(snapshot, connections);
    if (!text) return true;
    // `clear` writes to the terminal by itself, so our buffered output has to go out first or it
    // would appear after the clearing.
    std::cout << std::flush;
    clearScreen();
    std::cout << *text << std::flush;
    return true;
  };
  auto r = httpc::request("GET", "http://unix" + setting.RemoteAPIPrefix + "/info", {}, {}, o);
  // The stream has no regular end, so each way out of the request is fatal. The order matters:
  // without an answer `status` is still 0 and would be reported as a response code.
  if (!answered) log.Panicf("event service get failed, error:%s", r ? std::string("no answer") : r.error().text);
  if (status != 200) log.Panicf("monitor service got response status code %d", status);
  log.Panicf("reader read bytes failed, error:%s", r ? std::string("EOF") : r.error().text);
}

}  // namespace remote
