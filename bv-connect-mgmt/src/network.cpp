/*
 * Queries the qorl library about one interface and shows the answer in up to three blocks:
 * settings, device-specific details and connection status. show_network_info reads the device type
 * once and hands it down, because the type decides whether Ethernet, WiFi or modem details are
 * added. In text mode each block prints as it goes, so earlier blocks stay visible when a later
 * query fails. In JSON mode the blocks fill one shared object, which is written once at the end.
 */
#include "bv-connect-mgmt/src/network.hpp"

#include <qorl.h>

#include <optional>
#include <string>

#include "bv-connect-mgmt/src/ethernet.hpp"
#include "bv-connect-mgmt/src/interface.hpp"
#include "bv-connect-mgmt/src/modem.hpp"
#include "bv-connect-mgmt/src/util.hpp"
#include "bv-connect-mgmt/src/wifi.hpp"

namespace bv_connect_mgmt {

namespace {

// An empty colour means that the word is printed without escape codes.
struct StatusWord {
  std::string_view word;
  std::string_view colour;
};

// Has an answer for any input: a code outside 0 to 9, such as 12, becomes an uncoloured "Error",
// so callers need no fallback of their own.
StatusWord connection_status(int32_t code) {
  switch (code) {
    case 0: return {"Initializing", ""};
    case 1: return {"Device Unavailable", kRed};
    case 2: return {"Device Ready", kYellow};
    case 3: return {"Disabling", kYellow};
    case 4: return {"Disabled", kYellow};
    case 5: return {"Connecting", kYellow};
    case 6: return {"Configuration Error", kRed};
    case 7: return {"Unable to connect", kYellow};
    case 8: return {"Reconnecting", kYellow};
    case 9: return {"Connected", kGreen};
    default: return {"Error", ""};
  }
}

// An unknown device type is accepted here and merely leaves out the Ethernet part;
// wireless_details is stricter.
void network_settings(std::string_view iface, const std::optional<std::string>& type, bool json, Json& output) {
  NetworkInfo info{};
  {
    CText name(iface, "wrong interface name");
    // fail_on ends the process on a nonzero status, so the fields below are read only after a
    // successful query.
    fail_on(qorl_get_network_info(name.c_str(), &info));
  }
  bool managed = info.enabledManaged != 0;
  uint32_t priority = info.wanPriority;
  bool ethernet = type && *type == "Ethernet";
  if (json) {
    output["interfaceName"] = field_text(info.interfaceName);
    output["enabledManaged"] = managed;
    output["wanPriority"] = priority;
    output["deviceName"] = field_text(info.deviceName);
    output["deviceType"] = field_text(info.deviceType);
    output["networkIfname"] = field_text(info.networkIfname);
    output["networkType"] = field_text(info.networkType);
    output["macAddress"] = field_text(info.macAddress);
    output["ipMethod"] = field_text(info.ipMethod);
    output["ipv4Method"] = field_text(info.ipv4Method);
    output["ipv6Method"] = field_text(info.ipv6Method);
    if (ethernet) show_ethernet_info(iface, true, output);
    return;
  }
  std::string text = separator();
  text += settings_line("Interface Name", field_text(info.interfaceName));
  text += settings_line("Enabled/Managed", bool_text(managed));
  text += settings_line("WAN Priority", std::to_string(priority));
  text += settings_line("Device Name", field_text(info.deviceName));
  text += settings_line("Device Type", field_text(info.deviceType));
  text += settings_line("Network Ifname", field_text(info.networkIfname));
  text += settings_line("Network Type", field_text(info.networkType));
  text += settings_line("Mac Address", field_text(info.macAddress));
  // The lines so far go out first, so that whatever show_ethernet_info prints lands between the
  // MAC address and the IP methods.
  out(text);
  if (ethernet) show_ethernet_info(iface, false, output);
  text = settings_line("IP Method", field_text(info.ipMethod));
  text += settings_line("IPv4 Method", field_text(info.ipv4Method));
  text += settings_line("IPv6 Method", field_text(info.ipv6Method));
  out(text);
}

// Dispatches on the device type. Ethernet, WiFi-P2P and Lan add nothing and return quietly,
// whereas an absent or unrecognised type ends the process with 1. In that case the connection
// block does not run, and JSON gathered so far is not written.
void wireless_details(std::string_view iface, const std::optional<std::string>& type, bool advance, bool json,
                      Json& output) {
  if (!type) {
    out("Unknown Device Type\n");
    finish(1);
  }
  if (*type == "Ethernet" || *type == "WiFi-P2P" || *type == "Lan") return;
  if (*type == "WiFi") {
    show_wifi_info(iface, advance, json, output);
    return;
  }
  if (*type == "Modem") {
    // Starts from the prepared value, not a zeroed one, because the display code recognises
    // missing measurements by their marker.
    ModemInfo info = prepared_modem_info();
    {
      CText name(iface, "wrong interface name");
      fail_on(qorl_get_modem_info(name.c_str(), &info));
    }
    show_modem_info(info, advance, json, output);
    return;
  }
  out("Unknown Device Type\n");
  finish(1);
}

void connection(std::string_view iface, bool json, Json& output) {
  NetworkStatus st{};
  {
    CText name(iface, "wrong interface name");
    fail_on(qorl_get_network_status(name.c_str(), &st));
  }
  bool default_route = st.defaultRoute != 0;
  // Translated once for both formats; JSON uses only the word, text also the colour.
  StatusWord status = connection_status(st.connectionStatus);
  if (json) {
    output["profile"] = field_text(st.profile);
    output["defaultRoute"] = default_route;
    output["ipv4Address"] = field_text(st.ipv4Address);
    output["ipv4Netmask"] = field_text(st.ipv4Netmask);
    output["ipv4Gateway"] = field_text(st.ipv4Gateway);
    output["ipv4PrimaryDNS"] = field_text(st.ipv4PrimaryDNS);
    output["ipv4SecondaryDNS"] = field_text(st.ipv4SecondaryDNS);
    output["ipv6Address"] = field_text(st.ipv6Address);
    output["ipv6Netmask"] = field_text(st.ipv6Netmask);
    output["ipv6Gateway"] = field_text(st.ipv6Gateway);
    output["ipv6PrimaryDNS"] = field_text(st.ipv6PrimaryDNS);
    output["ipv6SecondaryDNS"] = field_text(st.ipv6SecondaryDNS);
    output["connectionStatus"] = status.word;
    return;
  }
  std::string text = separator();
  // The label is 17 characters wide, so one tab takes it to column 24 with 8-column tab stops, the
  // same column where settings_line puts its colon.
  text += detail_line("Connection Status", 1, coloured(status.colour, status.word));
  text += settings_line("Profile", field_text(st.profile));
  text += settings_line("Default Route", bool_text(default_route));
  text += separator();
  text += settings_line("IPv4 | Address", field_text(st.ipv4Address));
  // The five leading spaces put the bar under the one in "IPv4 | Address", so the rows read as one
  // group.
  text += settings_line("     | Netmask", field_text(st.ipv4Netmask));
  text += settings_line("     | Gateway", field_text(st.ipv4Gateway));
  text += settings_line("     | Primary DNS", field_text(st.ipv4PrimaryDNS));
  text += settings_line("     | Secondary DNS", field_text(st.ipv4SecondaryDNS));
  text += separator();
  text += settings_line("IPv6 | Address", field_text(st.ipv6Address));
  text += settings_line("     | Netmask", field_text(st.ipv6Netmask));
  text += settings_line("     | Gateway", field_text(st.ipv6Gateway));
  text += settings_line("     | Primary DNS", field_text(st.ipv6PrimaryDNS));
  text += settings_line("     | Secondary DNS", field_text(st.ipv6SecondaryDNS));
  out(text);
}

}  // namespace

// Without --modem and --network all three blocks run. With --modem alone only the wireless details
// remain, and with --network alone only the connection status. --adv reaches just the wireless
// details.
void show_network_info(std::string_view interface_name, const CLI::App* sub) {
  bool modem_only = has_flag(sub, "--modem");
  bool network_only = has_flag(sub, "--network");
  bool advance = has_flag(sub, "--adv");
  bool json = has_flag(sub, "--json");

  std::optional<std::string> type = get_device_property(interface_name, "DeviceType");
  Json output = Json::object();
  if (!modem_only && !network_only) network_settings(interface_name, type, json, output);
  if (!network_only) wireless_details(interface_name, type, advance, json, output);
  if (!modem_only) connection(interface_name, json, output);
  // Written last and in one piece, so a query that fails earlier ends the process with its error
  // line and no partial JSON.
  if (json) write_json(output);
}

}  // namespace bv_connect_mgmt
