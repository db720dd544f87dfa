/*
 * Runs the two Wi-Fi commands and fills the Wi-Fi part of an interface display. Both commands
 * first pass their argument through one check, which ends the process unless the interface's
 * DeviceType reads "WiFi", so the list and rescan calls are reached only by such an interface.
 * show_wifi_info has no check of its own and asks the library about the name it is given. A
 * non-zero library status goes to fail_on before the results are read.
 */
#include "bv-connect-mgmt/src/wifi.hpp"

#include <qorl.h>

#include <cstdlib>

#include "bv-connect-mgmt/src/interface.hpp"

namespace bv_connect_mgmt {

namespace {

// Takes the interface argument and checks that it names a Wi-Fi interface.
std::string wifi_interface(const CLI::App* sub) {
  std::optional<std::string> iface = arg(sub, "interface");
  // missing_value does not return, so the later uses of *iface cannot meet an empty optional.
  if (!iface) missing_value("Please type in an interface name", sub);
  std::optional<std::string> type = get_device_property(*iface, "DeviceType");
  // An interface without a readable type gets the same answer as one of another type. The match is
  // exact: "WiFi-P2P" is refused.
  if (!type || *type != "WiFi") {
    out("Err(Not a WiFi interface)\n");
    finish(1);
  }
  return *iface;
}

// The widths are minimums and nothing is cut: a signal of 4000000000 takes ten characters in the
// eight-wide column and pushes the rest of its row to the right.
std::string ap_row(std::string_view bssid, std::string_view signal, std::string_view encrypt, std::string_view ssid,
                   std::string_view band, std::string_view rssi) {
  return fmt::format("{:<18} | {:<8} | {:<15} | {:<20} | {:<10} | {:<10}\n", bssid, signal, encrypt, ssid, band, rssi);
}

}  // namespace

void run_wifi_ap_list(const CLI::App* sub) {
  std::string iface = wifi_interface(sub);
  int32_t count = 0;
  AccessPointEntry* list = nullptr;
  {
    CText name(iface, "wrong interface name");
    int status = qorl_get_wifi_aplist(name.c_str(), &count, &list);
    fail_on(status);
  }
  // Without this check a negative count would skip both loops below and pass for an empty list
  // with status 0.
  if (count < 0) internal_failure(fmt::format("access point count {} out of range", count));

  if (has_flag(sub, "--json")) {
    Json array = Json::array();
    for (int32_t i = 0; i < count; ++i) {
      const AccessPointEntry& e = list[i];
      uint32_t signal = e.signal;
      int32_t rssi = e.rssi;
      array.push_back(Json{{"bssid", field_text(e.bssid)},
                           {"frequencyBand", field_text(e.frequencyBand)},
                           {"rssi", rssi},
                           {"secureMode", field_text(e.secureMode)},
                           {"signal", signal},
                           {"ssid", field_text(e.ssid)}});
    }
    // The views from field_text point into the list, so it is freed only after the loop; the array
    // holds its own copies by then.
    std::free(list);
    write_json(array);
    return;
  }

  out(ap_row("BSSID", "Signal", "Encrypt", "SSID", "Frequency band", "RSSI"));
  for (int32_t i = 0; i < count; ++i) {
    const AccessPointEntry& e = list[i];
    uint32_t signal = e.signal;
    int32_t rssi = e.rssi;
    out(ap_row(field_text(e.bssid), std::to_string(signal), field_text(e.secureMode), field_text(e.ssid),
               field_text(e.frequencyBand), std::to_string(rssi)));
  }
  std::free(list);
}

void run_wifi_rescan(const CLI::App* sub) {
  std::string iface = wifi_interface(sub);
  CText name(iface, "wrong interface name");
  int status = qorl_wifi_rescan(name.c_str());
  fail_on(status);
  outf("bv-connect-mgmt wifi rescan {} successfully\n", iface);
}

void show_wifi_info(std::string_view interface_name, bool advance, bool json, Json& output) {
  // Zeroed first, so a field the library leaves untouched reads as zero or empty text.
  WifiInfo info{};
  {
    CText name(interface_name, "wrong interface name");
    int status = qorl_get_wifi_info(name.c_str(), &info);
    fail_on(status);
  }
  uint32_t channel = info.channel;
  // Only adds keys to the caller's object; writing the document is left to the caller. The signal
  // stays a text without the percent sign that the text form appends.
  if (json) {
    output["ssid"] = field_text(info.ssid);
    output["operationMode"] = field_text(info.operationMode);
    output["secureMode"] = field_text(info.secureMode);
    output["frequencyBand"] = field_text(info.frequencyBand);
    output["channel"] = channel;
    output["signal"] = field_text(info.signal);
    if (advance) output["bssid"] = field_text(info.bssid);
    return;
  }
  std::string text = separator();
  text += detail_line("SSID", 3, field_text(info.ssid));
  text += detail_line("Operation mode", 2, field_text(info.operationMode));
  text += detail_line("Secure mode", 2, field_text(info.secureMode));
  text += detail_line("Frequency band", 2, field_text(info.frequencyBand));
  text += detail_line("Channel", 3, std::to_string(channel));
  text += detail_line("Signal", 3, fmt::format("{}%", field_text(info.signal)));
  if (advance) text += detail_line("BSSID", 3, field_text(info.bssid));
  out(text);
}

}  // namespace bv_connect_mgmt
