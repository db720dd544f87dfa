/*
 * Reads the Ethernet link details of one interface and shows them in one of two forms. Both start
 * from the same values, converted once after the library call. The JSON form only adds keys to the
 * caller's object and prints nothing, so the caller can combine them with its own; the text form
 * is built as one string and printed here.
 */
#include "bv-connect-mgmt/src/ethernet.hpp"

#include <qorl.h>

namespace bv_connect_mgmt {

void show_ethernet_info(std::string_view interface_name, bool json, Json& output) {
  EthernetInfo info{};
  info.linkAutoneg = 1;  // the library leaves it untouched when it does not know
  {
    CText name(interface_name, "wrong interface name");
    int status = qorl_get_ethernet_info(name.c_str(), &info);
    fail_on(status);
  }
  // The library's flags are numbers; any value other than 0 counts as true.
  bool detected = info.linkDetected != 0;
  uint32_t speed = info.linkSpeed;
  bool autoneg = info.linkAutoneg != 0;
  bool dhcp = info.dhcpServer != 0;
  if (json) {
    output["linkDetected"] = detected;
    output["linkSpeed"] = speed;
    output["linkAutoneg"] = autoneg;
    output["duplex"] = field_text(info.duplex);
    output["dhcpServer"] = dhcp;
    return;
  }
  // The text form needs strings, so a speed of 1000 becomes "1000" here while the JSON form keeps
  // it a number.
  std::string text = detail_line("Link Detected", 2, bool_text(detected));
  text += detail_line("Link Speed", 2, std::to_string(speed));
  text += detail_line("Link AutoNeg", 2, bool_text(autoneg));
  text += detail_line("Duplex", 3, field_text(info.duplex));
  text += detail_line("DHCP Server", 2, bool_text(dhcp));
  out(text);
}

}  // namespace bv_connect_mgmt
