// Names in the metric hierarchy for reported twin keys, uploaded system tags
// and platform events.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "vyrclient/pkg/vyr/g2/g2device.hpp"

namespace g2device {

namespace {

using NameType = std::pair<std::string, std::string>;

// One translation rule: the twin key, the path part after the interface name, and the type name.
// All three are views of literals, which lets the tables be constexpr.
struct Row {
  std::string_view key, suffix, type;
};

// Interface rows shared by the three maps, each map taking the ones it has.
constexpr std::array kCommonRows{Row{"status", "/status", "string"}, Row{"enabled", "/enabled", "boolean"}};
// Rows for interfaces with an address of their own in the twin; GetEthMap and GetCellMap use them,
// GetWifiMap does not.
constexpr std::array kWiredRows{Row{"mac", "/mac", "string"},         Row{"ip", "/ipv4/ip", "string"},
                                Row{"netMask", "/ipv4/subnetMask", "string"}, Row{"gateway", "/ipv4/gateway", "string"},
                                Row{"dns", "/ipv4/dns", "string"}};
constexpr std::array kCellRows{Row{"slot", "/slot", "string"}, Row{"imei", "/imei", "string"},
                               Row{"imsi", "/imsi", "string"}, Row{"pinRetryRemain", "/pinRetryRemain", "int"}};
constexpr std::array kWifiRows{Row{"ssid", "/ssid", "string"}, Row{"operationMode", "/operationMode", "string"},
                               Row{"secureMode", "/secureMode", "string"}, Row{"frequency", "/frequency", "string"}};

// Has to give the same text as interfacePrefix in metrics.cpp, otherwise twin updates and
// announced metrics would carry different names for one interface.
std::string prefix(std::string_view display) { return "network/interfaces/" + std::string(display); }

// Searches the tables in argument order and returns the first row whose key matches exactly. For
// "netMask" and "LAN1" the result is "network/interfaces/LAN1/ipv4/subnetMask" with "string".
template <class... Tables>
NameType interfaceMap(std::string_view key, std::string_view display, const Tables&... tables) {
  // The twin key that equals the display name stands for the interface itself. The test comes
  // before the tables, so it wins even if an interface were named like a row key.
  if (key == display) return {prefix(display) + "/interfaceName", "string"};
  // Shared by the lookups of all tables: once set, the remaining tables are skipped, which is what
  // makes the first match win.
  std::optional<NameType> found;
  auto look = [&](const auto& table) {
    if (found) return;
    for (const Row& r : table)
      if (r.key == key) {
        found = NameType{prefix(display) + std::string(r.suffix), std::string(r.type)};
        return;
      }
  };
  (look(tables), ...);
  // No match gives two empty strings, which callers have to test for before using the name.
  return found.value_or(NameType{});
}

// ---- event patterns ----
//
// The seven patterns are anchored at the start of the text; a capture "(.+)"
// takes at least one character and, like "." everywhere, no line break, so a
// whole match lies in the first line. They are matched by hand: linear in the
// length of the event, whatever the platform sends.

std::string_view firstLine(std::string_view text) {
  // Only '\n' ends the line. The result is a view into the caller's text and is valid no longer
  // than that text.
  auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// "^<head>(.+)<tail>": the greedy capture, or nothing.
std::optional<std::string_view> between(std::string_view text, std::string_view head, std::string_view tail) {
  std::string_view line = firstLine(text);
  if (!line.starts_with(head)) return std::nullopt;
  // Searching from the right makes the capture greedy. The tail need not end the line: text after
  // it is ignored.
  auto at = line.rfind(tail);
  // The tail must start at least one character after the head, so the capture is never empty and
  // the subtraction below can't wrap. For "Account bob login success" the head has 8 characters
  // and the tail starts at 11, giving "bob"; with no name between the two the tail starts at 8 and
  // nothing matches.
  if (at == std::string_view::npos || at < head.size() + 1) return std::nullopt;
  return line.substr(head.size(), at - head.size());
}

// "^<head>(.+)": the rest of the first line when not empty.
std::optional<std::string_view> rest(std::string_view text, std::string_view head) {
  std::string_view line = firstLine(text);
  // A line that is exactly the head has nothing left to capture and counts as no match.
  if (!line.starts_with(head) || line.size() == head.size()) return std::nullopt;
  return line.substr(head.size());
}

// Compares only the first head.size() characters, so the text may go on after them.
bool startsNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  // The casts are needed because std::tolower is undefined for negative char values, which bytes
  // above 127 can be.
  for (std::size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(head[i])))
      return false;
  return true;
}

// Works byte by byte and is used only to look for an English word, so multi-byte characters need
// no care here.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Names are matched by substring and the first hit decides: "LAN1" with "lost" gives "Ethernet
// connection lost". A name that fits none of the three appears in the title itself.
std::string interfaceTitle(std::string_view name, std::string_view what) {
  if (name.find("Cellular") != std::string_view::npos) return "Cellular connection " + std::string(what);
  if (name.find("LAN") != std::string_view::npos) return "Ethernet connection " + std::string(what);
  if (name.find("Wi-Fi") != std::string_view::npos) return "WiFi connection " + std::string(what);
  return std::string(name) + " connection " + std::string(what);
}

// Fixes the provider to "events", so every result of GetEventMap carries it.
remoteagent::Event event(std::string category, std::string title, std::string value, std::string severity) {
  return remoteagent::Event{"events", std::move(category), std::move(title), std::move(value), std::move(severity)};
}

}  // namespace

std::string GetMap(std::string_view key) {
  // The array size is part of the type, so adding a row means raising the 6 as well or the code
  // won't compile. Keys are compared exactly, including case.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> rows{{
      {"hostName", "properties/hostName"},
      {"firmwareVersion", "properties/firmwareVersion"},
      {"serialNumber", "properties/serialNumber"},
      {"modelName", "properties/modelName"},
      {"displayname", "network/interfaces/interfaceName"},
      {"status", "network/interfaces/status"},
  }};
  for (const auto& [k, name] : rows)
    if (k == key) return std::string(name);
  return {};
}

std::pair<std::string, std::string> GetEthMap(std::string_view key, std::string_view display) {
  // "ip" with "LAN1" gives "network/interfaces/LAN1/ipv4/ip"; "ssid" is outside both tables and
  // gives two empty strings.
  return interfaceMap(key, display, kCommonRows, kWiredRows);
}

std::pair<std::string, std::string> GetCellMap(std::string_view key, std::string_view display) {
  // Takes the wired rows as well, so a modem has the address keys of an Ethernet port plus its
  // own.
  return interfaceMap(key, display, kCommonRows, kWiredRows, kCellRows);
}

std::pair<std::string, std::string> GetWifiMap(std::string_view key, std::string_view display) {
  // Leaves out the wired rows: "mac" or "ip" gives two empty strings for a Wi-Fi interface.
  return interfaceMap(key, display, kCommonRows, kWifiRows);
}

std::string GetMessageMap(std::string_view tag) {
  // Covers the 13 tags requested by DashboardGroupJSON and "data" besides. The names have to match
  // those announced by the collectors, since a host links data to the announcement by name.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> rows{{
      {"lan1NetworkTx", "telemetry/trafficUsage/LAN1/tx"},
      {"lan1NetworkRx", "telemetry/trafficUsage/LAN1/rx"},
      {"lan2NetworkTx", "telemetry/trafficUsage/LAN2/tx"},
      {"lan2NetworkRx", "telemetry/trafficUsage/LAN2/rx"},
      {"cellular1NetworkTx", "telemetry/trafficUsage/Cellular1/tx"},
      {"cellular1NetworkRx", "telemetry/trafficUsage/Cellular1/rx"},
      {"wifi1NetworkTx", "telemetry/trafficUsage/WiFi1/tx"},
      {"wifi1NetworkRx", "telemetry/trafficUsage/WiFi1/rx"},
      {"cpuUsage", "telemetry/cpuUsage"},
      {"memoryUsage", "telemetry/memoryUsage"},
      {"systemDiskUsed", "telemetry/systemDiskUsed"},
      {"systemDiskFree", "telemetry/systemDiskFree"},
      {"systemDiskPercent", "telemetry/systemDiskPercent"},
      {"data", "telemetry/events"},
  }};
  for (const auto& [k, name] : rows)
    if (k == tag) return std::string(name);
  return {};
}

// Tries the patterns from top to bottom and the first hit decides the event, so a new pattern has
// to be placed with the earlier ones in mind.
remoteagent::Event GetEventMap(std::string_view text, std::string_view message, std::string_view severity,
                               std::string_view username) {
  // The full text is kept for the event, later lines included, although the captures look only at
  // the first line.
  std::string t(text);
  std::string detail = t + ". Detail: " + std::string(message);
  // Only the presence of a capture matters here; the account name reaches the event through the
  // full text.
  if (between(text, "Account ", " login success")) return event("Security", "Device login success", t + ".", "Info");
  // The one pattern that ignores case, so "login failed" and "Login Fail" both match.
  if (startsNoCase(text, "Login fail")) return event("Security", "Device login fail", detail, "Alert");
  // The leading space in the tail keeps "Interface LAN1 disconnected" out of this branch, because
  // there "connected" follows "dis" and not a space.
  if (auto name = between(text, "Interface ", " connected"))
    return event("Connectivity", interfaceTitle(*name, "established"), detail, "Info");
  if (auto name = between(text, "Interface ", " disconnected"))
    return event("Connectivity", interfaceTitle(*name, "lost"), detail, "Warning");
  // The value names the user as the source; the message is not carried over.
  if (text.starts_with("Device reboot"))
    return event("System health", "System reboot", "source: " + std::string(username) + ".", "Warning");
  if (auto what = rest(text, "Software package update ")) {
    // Whatever follows the head without the word "success", in any case, is reported as failed.
    // The severity is "Info" either way.
    bool ok = lower(*what).find("success") != std::string::npos;
    return event("Operation", ok ? "Firmware upgrade success" : "Firmware upgrade failed", detail, "Info");
  }
  if (between(text, "System detects ", " storage usage reach 95%"))
    return event("System health", "Storage usage alarm (95% used)", std::string(message), "Alert");
  // No pattern matched: the event text becomes the title, and only here does the severity given by
  // the caller count; the branches above set their own.
  return event(std::string(username), t, std::string(message), std::string(severity));
}

}  // namespace g2device
