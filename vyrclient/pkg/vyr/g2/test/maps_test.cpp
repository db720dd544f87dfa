// Name maps and value helpers: pure functions, as tables.
#include <gtest/gtest.h>

#include "vyrclient/pkg/vyr/g2/g2device.hpp"

namespace {

using g2device::GetCellMap;
using g2device::GetEthMap;
using g2device::GetWifiMap;

// Keys match exactly, including case: "displayname" is known while "displayName" is not. An
// unknown or empty key gives an empty name, not an error.
TEST(G2Maps, GeneralKeys) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"hostName", "properties/hostName"},
      {"firmwareVersion", "properties/firmwareVersion"},
      {"serialNumber", "properties/serialNumber"},
      {"modelName", "properties/modelName"},
      {"displayname", "network/interfaces/interfaceName"},
      {"status", "network/interfaces/status"},
      {"displayName", ""},
      {"hostname", ""},
      {"", ""},
  };
  for (const auto& [key, name] : rows) EXPECT_EQ(g2device::GetMap(key), name) << key;
}

// The three maps share one signature, key and display name in, metric name and type out, so a
// single table drives them. An unknown key gives two empty strings.
TEST(G2Maps, InterfaceKeys) {
  using Map = std::pair<std::string, std::string> (*)(std::string_view, std::string_view);
  struct Row {
    // A label for failure messages, since the function pointer beside it would not tell the reader
    // which map failed.
    const char* map;
    Map f;
    std::string key, display, name, type;
  };
  const std::string lan = "network/interfaces/LAN1", cell = "network/interfaces/Cellular1",
                    wifi = "network/interfaces/WiFi1";
  // The display name becomes a path segment: "ip" on "LAN1" gives network/interfaces/LAN1/ipv4/ip.
  // Key sets differ by map, so imei is refused for eth, ssid for eth and cell, and mac and ip for
  // wifi. The "int" of pinRetryRemain is the map's own type; it becomes "string" when the metric
  // is reported.
  const std::vector<Row> rows{
      {"eth", GetEthMap, "LAN1", "LAN1", lan + "/interfaceName", "string"},
      {"eth", GetEthMap, "status", "LAN1", lan + "/status", "string"},
      {"eth", GetEthMap, "enabled", "LAN1", lan + "/enabled", "boolean"},
      {"eth", GetEthMap, "mac", "LAN1", lan + "/mac", "string"},
      {"eth", GetEthMap, "ip", "LAN1", lan + "/ipv4/ip", "string"},
      {"eth", GetEthMap, "netMask", "LAN1", lan + "/ipv4/subnetMask", "string"},
      {"eth", GetEthMap, "netmask", "LAN1", "", ""},
      {"eth", GetEthMap, "gateway", "LAN1", lan + "/ipv4/gateway", "string"},
      {"eth", GetEthMap, "dns", "LAN1", lan + "/ipv4/dns", "string"},
      {"eth", GetEthMap, "imei", "LAN1", "", ""},
      {"eth", GetEthMap, "ssid", "LAN1", "", ""},
      {"eth", GetEthMap, "displayName", "LAN1", "", ""},
      // A key equal to the display name wins over every other row.
      {"eth", GetEthMap, "status", "status", "network/interfaces/status/interfaceName", "string"},
      {"cell", GetCellMap, "Cellular1", "Cellular1", cell + "/interfaceName", "string"},
      {"cell", GetCellMap, "ip", "Cellular1", cell + "/ipv4/ip", "string"},
      {"cell", GetCellMap, "slot", "Cellular1", cell + "/slot", "string"},
      {"cell", GetCellMap, "imei", "Cellular1", cell + "/imei", "string"},
      {"cell", GetCellMap, "imsi", "Cellular1", cell + "/imsi", "string"},
      {"cell", GetCellMap, "pinRetryRemain", "Cellular1", cell + "/pinRetryRemain", "int"},
      {"cell", GetCellMap, "ssid", "Cellular1", "", ""},
      {"wifi", GetWifiMap, "WiFi1", "WiFi1", wifi + "/interfaceName", "string"},
      {"wifi", GetWifiMap, "enabled", "WiFi1", wifi + "/enabled", "boolean"},
      {"wifi", GetWifiMap, "ssid", "WiFi1", wifi + "/ssid", "string"},
      {"wifi", GetWifiMap, "operationMode", "WiFi1", wifi + "/operationMode", "string"},
      {"wifi", GetWifiMap, "secureMode", "WiFi1", wifi + "/secureMode", "string"},
      {"wifi", GetWifiMap, "frequency", "WiFi1", wifi + "/frequency", "string"},
      {"wifi", GetWifiMap, "mac", "WiFi1", "", ""},
      {"wifi", GetWifiMap, "ip", "WiFi1", "", ""},
  };
  for (const auto& r : rows) {
    auto [name, type] = r.f(r.key, r.display);
    EXPECT_EQ(name, r.name) << r.map << " " << r.key;
    EXPECT_EQ(type, r.type) << r.map << " " << r.key;
  }
}

// Tags match whole and by case, so "Wifi1NetworkRx" and "cpuusage" give an empty name. Interface
// numbers are not worked out from the text either: wifi1 is known, wifi2 is not. The interface
// part is respelled on the way, as lan1 to LAN1 and wifi1 to WiFi1.
TEST(G2Maps, UploadedTags) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"lan1NetworkTx", "telemetry/trafficUsage/LAN1/tx"},
      {"lan2NetworkRx", "telemetry/trafficUsage/LAN2/rx"},
      {"cellular1NetworkTx", "telemetry/trafficUsage/Cellular1/tx"},
      {"wifi1NetworkRx", "telemetry/trafficUsage/WiFi1/rx"},
      {"wifi1NetworkTx", "telemetry/trafficUsage/WiFi1/tx"},
      {"cpuUsage", "telemetry/cpuUsage"},
      {"memoryUsage", "telemetry/memoryUsage"},
      {"systemDiskUsed", "telemetry/systemDiskUsed"},
      {"systemDiskFree", "telemetry/systemDiskFree"},
      {"systemDiskPercent", "telemetry/systemDiskPercent"},
      {"data", "telemetry/events"},
      {"Wifi1NetworkRx", ""},
      {"cpuusage", ""},
      {"wifi2NetworkRx", ""},
  };
  for (const auto& [tag, name] : rows) EXPECT_EQ(g2device::GetMessageMap(tag), name) << tag;
}

// A matching rule sets its own category, title and severity, returned in SrcName, TagName and
// Severity. An event that fits no rule passes through: the user becomes the category, the event
// the title, the message the value, and the severity is kept.
TEST(G2Maps, EventRules) {
  struct Row {
    // The four arguments in call order; the next line holds the four expected results.
    std::string event, message, severity, user;
    std::string category, title, value, outSeverity;
  };
  // Case handling differs by rule: "LOGIN FAILED" matches in capitals, but "account admin login
  // success" with a small a passes through. Cellular1, LAN2 and "Wi-Fi 1" are titled Cellular,
  // Ethernet and WiFi, while the unrecognised "wifi1" keeps its own text. An empty message still
  // leaves ". Detail: " at the end. The storage rule lifts 95% into the title and uses the message
  // alone as value. A severity passed in is overridden, as when the admin reboot turns High into
  // Warning.
  const std::vector<Row> rows{
      {"Account admin login success", "m", "Info", "admin", "Security", "Device login success",
       "Account admin login success.", "Info"},
      {"LOGIN FAILED for admin", "bad password", "Low", "", "Security", "Device login fail",
       "LOGIN FAILED for admin. Detail: bad password", "Alert"},
      {"login fail", "x", "", "", "Security", "Device login fail", "login fail. Detail: x", "Alert"},
      {"Interface Cellular1 connected", "up", "Low", "", "Connectivity", "Cellular connection established",
       "Interface Cellular1 connected. Detail: up", "Info"},
      {"Interface Cellular1 disconnected", "down", "Low", "", "Connectivity", "Cellular connection lost",
       "Interface Cellular1 disconnected. Detail: down", "Warning"},
      {"Interface LAN2 connected", "", "", "", "Connectivity", "Ethernet connection established",
       "Interface LAN2 connected. Detail: ", "Info"},
      {"Interface Wi-Fi 1 disconnected", "", "", "", "Connectivity", "WiFi connection lost",
       "Interface Wi-Fi 1 disconnected. Detail: ", "Warning"},
      {"Interface wifi1 connected", "", "", "", "Connectivity", "wifi1 connection established",
       "Interface wifi1 connected. Detail: ", "Info"},
      // The capture needs a character and stays on the first line.
      {"Interface  connected", "", "S", "u", "u", "Interface  connected", "", "S"},
      {"Interface \nLAN1 connected", "", "S", "u", "u", "Interface \nLAN1 connected", "", "S"},
      {"Device reboot by admin", "m", "High", "admin", "System health", "System reboot", "source: admin.", "Warning"},
      {"Software package update SUCCESSFUL", "pkg", "", "", "Operation", "Firmware upgrade success",
       "Software package update SUCCESSFUL. Detail: pkg", "Info"},
      {"Software package update aborted", "pkg", "", "", "Operation", "Firmware upgrade failed",
       "Software package update aborted. Detail: pkg", "Info"},
      {"System detects /dev/mmcblk0p4 storage usage reach 95%", "disk full", "", "", "System health",
       "Storage usage alarm (95% used)", "disk full", "Alert"},
      {"Tag alarm high", "value 9", "High", "", "", "Tag alarm high", "value 9", "High"},
      {"account admin login success", "m", "Low", "root", "root", "account admin login success", "m", "Low"},
  };
  for (const auto& r : rows) {
    auto e = g2device::GetEventMap(r.event, r.message, r.severity, r.user);
    // The provider name is "events" for matched and unmatched rows alike.
    EXPECT_EQ(e.PrvdName, "events") << r.event;
    EXPECT_EQ(e.SrcName, r.category) << r.event;
    EXPECT_EQ(e.TagName, r.title) << r.event;
    // std::get throws if the value is not text, so this checks the stored type as well as the
    // content.
    EXPECT_EQ(std::get<std::string>(e.Value), r.value) << r.event;
    EXPECT_EQ(e.Severity, r.outSeverity) << r.event;
  }
}

// Four million characters make a matcher that backtracks over the name far too slow, and one that
// recurses per character could run out of stack. The test would then fail by hanging or crashing,
// not at its assertion.
TEST(G2Maps, EventTextOfAnyLengthIsMatchedInLinearTime) {
  std::string name(4'000'000, 'x');
  auto e = g2device::GetEventMap("Interface " + name + " connected", "", "", "");
  // A run of x is no recognised interface, so the title carries the whole captured name; a
  // shortened capture would show up here.
  EXPECT_EQ(e.TagName, name + " connection established");
}

// Four type names are kept: float, int32, boolean and uint64. The others tried, including "int",
// "double" and the empty name, fall back to "string".
TEST(G2Values, TypeRuleAndAgentForm) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"float", "float"}, {"int32", "int32"}, {"boolean", "boolean"}, {"uint64", "uint64"},
           {"int", "string"}, {"string", "string"}, {"double", "string"}, {"", "string"}})
    EXPECT_EQ(g2device::MetricType(in), out) << in;

  // A list of texts is folded into one string holding a JSON array, with order kept. The numbers
  // below keep their own type: std::get would throw if the int32 had been widened or the double
  // turned into text.
  EXPECT_EQ(std::get<std::string>(g2device::AgentValue(g2device::Texts{"10.0.0.1", "8.8.8.8"})),
            R"(["10.0.0.1","8.8.8.8"])");
  EXPECT_EQ(std::get<std::int32_t>(g2device::AgentValue(std::int32_t{7})), 7);
  EXPECT_EQ(std::get<double>(g2device::AgentValue(25.5)), 25.5);
  // Reported applies the same type rule, so the "int" given by the cellular map leaves as
  // "string", while the name goes through unchanged.
  auto r = g2device::Reported({"network/interfaces/LAN1/pinRetryRemain", "int", std::int32_t{3}});
  EXPECT_EQ(r.Type, "string");
  EXPECT_EQ(r.Name, "network/interfaces/LAN1/pinRetryRemain");
}

}  // namespace
