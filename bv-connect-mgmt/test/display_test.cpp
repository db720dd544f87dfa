// `nwk_info` and the Wi-Fi commands: text and JSON displays.
#include <gtest/gtest.h>

#include "process.hpp"

namespace bvcm_test {
namespace {

// One interface of each kind; the records carry every field.
Json world() {
  Json f;
  // LAN1 and Lan1 differ only in case and have different types, Ethernet and Lan, so a lookup that
  // ignores case would confuse them. Odd1 has a type for which the display has no form, which
  // leads to "Unknown Device Type".
  f["properties"] = {{"WiFi1", {{"DeviceType", "WiFi"}}},   {"LAN1", {{"DeviceType", "Ethernet"}}},
                     {"P2P1", {{"DeviceType", "WiFi-P2P"}}}, {"Lan1", {{"DeviceType", "Lan"}}},
                     {"Odd1", {{"DeviceType", "Bluetooth"}}}, {"Cellular1", {{"DeviceType", "Modem"}}}};
  // One record serves all six interfaces, so its deviceType says "WiFi" even for LAN1. The
  // expected outputs rely on this: LAN1 shows the Ethernet lines next to "Device Type: WiFi",
  // which proves that the display is chosen by the DeviceType property and not by this record.
  Json info = {{"enabledManaged", true},      {"wanPriority", 2},        {"interfaceName", "WiFi1"},
               {"deviceType", "WiFi"},        {"deviceName", "wlan0"},   {"networkIfname", "wlan0"},
               {"networkType", "WAN"},        {"ipMethod", "dhcp"},      {"ipv4Method", "auto"},
               {"ipv6Method", "disabled"},    {"macAddress", "02:00:00:00:00:01"}};
  // Connection status 5 is the one shown as a yellow "Connecting". The empty secondary IPv6 DNS
  // checks that an empty value keeps its line in the text and its key in the JSON. The addresses
  // come from the ranges reserved for documentation.
  Json status = {{"defaultRoute", false},          {"ipv4Address", "192.0.2.7"},  {"ipv4Netmask", "255.255.255.0"},
                 {"ipv4Gateway", "192.0.2.1"},     {"ipv4PrimaryDNS", "192.0.2.53"}, {"ipv4SecondaryDNS", "192.0.2.54"},
                 {"ipv6Address", "2001:db8::7"},   {"ipv6Netmask", "64"},         {"ipv6Gateway", "2001:db8::1"},
                 {"ipv6PrimaryDNS", "2001:db8::53"}, {"ipv6SecondaryDNS", ""},     {"connectionStatus", 5},
                 {"profile", "Profile-2"}};
  // Each interface gets its own copy of the record, and only the interface name is then changed to
  // match.
  for (const char* i : {"WiFi1", "LAN1", "P2P1", "Lan1", "Odd1", "Cellular1"}) {
    f["networkInfo"][i] = info;
    f["networkInfo"][i]["interfaceName"] = i;
    f["networkStatus"][i] = status;
  }
  // The signal is a text here, whereas the access points below carry it as a number. The JSON
  // outputs keep that difference: "70" in one, 70 in the other.
  f["wifiInfo"]["WiFi1"] = {{"bssid", "aa:bb:cc:dd:ee:ff"}, {"frequencyBand", "5GHz"}, {"operationMode", "Station"},
                            {"ssid", "plant-floor"},       {"secureMode", "WPA2"},    {"signal", "70"},
                            {"channel", 36}};
  // linkAutoneg is missing here although the expected outputs show it as true: the value comes
  // from what the program puts in the record before the call. The number 1 for dhcpServer must
  // come out as a boolean.
  f["ethernetInfo"]["LAN1"] = {{"linkDetected", true}, {"linkSpeed", 1000}, {"duplex", "full"}, {"dhcpServer", 1}};
  f["modemInfo"]["Cellular1"] = {{"rat", "LTE"},     {"signalStrength", 3}, {"modemState", 9},
                                 {"operatorName", "Op"}, {"unlockRetries", 3}, {"simSlot", 1},
                                 {"imsi", "001010123456789"}, {"apn", "internet"}};
  // The second entry tests the limits of a row. Its name has 29 characters for a column of 20, and
  // its signal is above 2147483647, the largest signed 32-bit value, so reading it as signed would
  // show -294967296.
  f["accessPoints"]["WiFi1"] = {
      {{"ssid", "plant-floor"}, {"bssid", "aa:bb:cc:dd:ee:ff"}, {"secureMode", "WPA2"}, {"signal", 70},
       {"frequencyBand", "5GHz"}, {"rssi", -51}},
      {{"ssid", "a-very-long-network-name-here"}, {"bssid", "11:22:33:44:55:66"}, {"secureMode", "Open"},
       {"signal", 4000000000u}, {"frequencyBand", "2.4GHz"}, {"rssi", -90}}};
  return f;
}

// Works on a copy, so calls can be nested to change several places, as ethernet_fails does. The
// path is a JSON pointer; a missing object on the way is created, which is why "/status/..." works
// although world() has no "status".
Json with(Json f, const std::string& path, const Json& value) {
  f[Json::json_pointer(path)] = value;
  return f;
}

// Kept apart from kMethods because the Ethernet display puts its link lines between the two. The
// labels are padded with spaces to 24 characters, unlike the link and Wi-Fi lines, which are
// aligned with tabs.
const std::string kSettings =
    "Interface Name          : WiFi1\n"
    "Enabled/Managed         : true\n"
    "WAN Priority            : 2\n"
    "Device Name             : wlan0\n"
    "Device Type             : WiFi\n"
    "Network Ifname          : wlan0\n"
    "Network Type            : WAN\n"
    "Mac Address             : 02:00:00:00:00:01\n";
const std::string kMethods =
    "IP Method               : dhcp\n"
    "IPv4 Method             : auto\n"
    "IPv6 Method             : disabled\n";

// The word is passed with its colour codes already around it, so the same block serves the
// coloured and the plain states. It begins with its own separator; callers must not add another.
// The last line ends with a space after the colon, because the fixture's secondary IPv6 DNS is
// empty.
std::string statusBlock(const std::string& word) {
  return kSep + "Connection Status\t: " + word + "\n" +
         "Profile                 : Profile-2\n"
         "Default Route           : false\n" +
         kSep +
         "IPv4 | Address          : 192.0.2.7\n"
         "     | Netmask          : 255.255.255.0\n"
         "     | Gateway          : 192.0.2.1\n"
         "     | Primary DNS      : 192.0.2.53\n"
         "     | Secondary DNS    : 192.0.2.54\n" +
         kSep +
         "IPv6 | Address          : 2001:db8::7\n"
         "     | Netmask          : 64\n"
         "     | Gateway          : 2001:db8::1\n"
         "     | Primary DNS      : 2001:db8::53\n"
         "     | Secondary DNS    : \n";
}

const std::string kConnecting = statusBlock(kYellow + "Connecting" + kReset);

// The percent sign is added by the program: the fixture holds only "70". The BSSID line is not
// part of this block, since it appears only with the advanced option; wifi_advance appends it.
const std::string kWifiBlock = kSep +
                               "SSID\t\t\t: plant-floor\n"
                               "Operation mode\t\t: Station\n"
                               "Secure mode\t\t: WPA2\n"
                               "Frequency band\t\t: 5GHz\n"
                               "Channel\t\t\t: 36\n"
                               "Signal\t\t\t: 70%\n";

// Replaces the first "WiFi1", which is the interface name on the first line; the device type line
// reads "WiFi" without the digit and stays. The other lines hold for each interface because
// world() shares one record. If the name in kSettings changed, find would return npos and replace
// would throw.
std::string settingsFor(const std::string& iface) {
  std::string s = kSettings;
  s.replace(s.find("WiFi1"), 5, iface);
  return s;
}

// Settings, link data and connection status come from separate records but form one flat object,
// with the keys in byte order across all of them. The colour codes of the text form must not
// appear in connectionStatus.
const std::string kEthernetJson = R"({
  "connectionStatus": "Connecting",
  "defaultRoute": false,
  "deviceName": "wlan0",
  "deviceType": "WiFi",
  "dhcpServer": true,
  "duplex": "full",
  "enabledManaged": true,
  "interfaceName": "LAN1",
  "ipMethod": "dhcp",
  "ipv4Address": "192.0.2.7",
  "ipv4Gateway": "192.0.2.1",
  "ipv4Method": "auto",
  "ipv4Netmask": "255.255.255.0",
  "ipv4PrimaryDNS": "192.0.2.53",
  "ipv4SecondaryDNS": "192.0.2.54",
  "ipv6Address": "2001:db8::7",
  "ipv6Gateway": "2001:db8::1",
  "ipv6Method": "disabled",
  "ipv6Netmask": "64",
  "ipv6PrimaryDNS": "2001:db8::53",
  "ipv6SecondaryDNS": "",
  "linkAutoneg": true,
  "linkDetected": true,
  "linkSpeed": 1000,
  "macAddress": "02:00:00:00:00:01",
  "networkIfname": "wlan0",
  "networkType": "WAN",
  "profile": "Profile-2",
  "wanPriority": 2
}
)";

class DisplayTest : public ::testing::TestWithParam<Case> {};
TEST_P(DisplayTest, Shows) { check(GetParam()); }

// The options -m and -c select one part each, and together they select none: the text is empty and
// the JSON is {}. With -c alone the display works even without a device type. In text form, parts
// already printed stay when a later call fails, as status_fails_after_text shows; the Ethernet
// failure comes before the method lines, so those are missing there. For the status codes used
// here, 0 is plain, 5 yellow, 6 red and 9 green, while 10 and -1 lie outside the known range and
// read "Error".
INSTANTIATE_TEST_SUITE_P(
    NwkInfo, DisplayTest,
    ::testing::Values(
        Case{"wifi_text", world(), {"nwk_info", "WiFi1"}, 0, kSep + kSettings + kMethods + kWifiBlock + kConnecting, ""},
        Case{"wifi_advance", world(), {"nwk_info", "WiFi1", "-a", "-m"}, 0,
             kWifiBlock + "BSSID\t\t\t: aa:bb:cc:dd:ee:ff\n", ""},
        Case{"wifi_json_advance", world(), {"nwk_info", "WiFi1", "-m", "--adv", "-J"}, 0,
             "{\n  \"bssid\": \"aa:bb:cc:dd:ee:ff\",\n  \"channel\": 36,\n  \"frequencyBand\": \"5GHz\",\n"
             "  \"operationMode\": \"Station\",\n  \"secureMode\": \"WPA2\",\n  \"signal\": \"70\",\n"
             "  \"ssid\": \"plant-floor\"\n}\n",
             ""},
        Case{"ethernet_text", world(), {"nwk_info", "LAN1"}, 0,
             kSep + settingsFor("LAN1") +
                 "Link Detected\t\t: true\nLink Speed\t\t: 1000\nLink AutoNeg\t\t: true\nDuplex\t\t\t: full\n"
                 "DHCP Server\t\t: true\n" +
                 kMethods + kConnecting,
             ""},
        Case{"ethernet_json", world(), {"nwk_info", "LAN1", "--json"}, 0, kEthernetJson, ""},
        // the library leaves linkAutoneg untouched above: the preset shows
        Case{"modem_flag_on_ethernet_prints_nothing", world(), {"nwk_info", "LAN1", "-m"}, 0, "", ""},
        Case{"ethernet_fails", with(with(world(), "/status/qorl_get_ethernet_info", 4), "/errors", {{"4", "Link down"}}),
             {"nwk_info", "LAN1"}, 1, kSep + settingsFor("LAN1") + "Err(Link down)\n", ""},
        Case{"modem_and_network_json", world(), {"nwk_info", "WiFi1", "-m", "-c", "-J"}, 0, "{}\n", "",
             V{R"(qorl_network_get_property ["WiFi1","DeviceType"])"}},
        Case{"modem_and_network_text", world(), {"nwk_info", "WiFi1", "-m", "-c"}, 0, "", ""},
        Case{"network_only_without_type", with(world(), "/properties/WiFi1", Json::object()),
             {"nwk_info", "WiFi1", "-c"}, 0, kConnecting, ""},
        Case{"p2p_has_no_block2", world(), {"nwk_info", "P2P1"}, 0,
             kSep + settingsFor("P2P1") + kMethods + kConnecting, ""},
        Case{"lan_has_no_block2", world(), {"nwk_info", "Lan1", "-m"}, 0, "", ""},
        Case{"unknown_type", world(), {"nwk_info", "Odd1"}, 1,
             kSep + settingsFor("Odd1") + kMethods + "Unknown Device Type\n", ""},
        Case{"no_type", with(world(), "/properties/WiFi1", Json::object()), {"nwk_info", "WiFi1", "-J"}, 1,
             "Unknown Device Type\n", ""},
        Case{"network_info_fails", with(world(), "/status/qorl_get_network_info", 2), {"nwk_info", "WiFi1", "-J"}, 1,
             "Err(No such interface)\n", ""},
        Case{"wifi_info_fails", with(world(), "/status/qorl_get_wifi_info", 2), {"nwk_info", "WiFi1", "-m"}, 1,
             "Err(No such interface)\n", ""},
        Case{"status_fails_after_text", with(world(), "/status/qorl_get_network_status", 2), {"nwk_info", "P2P1"}, 1,
             kSep + settingsFor("P2P1") + kMethods + "Err(No such interface)\n", ""},
        Case{"status_red", with(world(), "/networkStatus/WiFi1/connectionStatus", 6), {"nwk_info", "WiFi1", "-c"}, 0,
             statusBlock(kRed + "Configuration Error" + kReset), ""},
        Case{"status_green", with(world(), "/networkStatus/WiFi1/connectionStatus", 9), {"nwk_info", "WiFi1", "-c"}, 0,
             statusBlock(kGreen + "Connected" + kReset), ""},
        Case{"status_plain", with(world(), "/networkStatus/WiFi1/connectionStatus", 0), {"nwk_info", "WiFi1", "-c"}, 0,
             statusBlock("Initializing"), ""},
        Case{"status_10", with(world(), "/networkStatus/WiFi1/connectionStatus", 10), {"nwk_info", "WiFi1", "-c"}, 0,
             statusBlock("Error"), ""},
        Case{"status_negative", with(world(), "/networkStatus/WiFi1/connectionStatus", -1),
             {"nwk_info", "WiFi1", "-c"}, 0, statusBlock("Error"), ""},
        Case{"status_json", with(world(), "/networkStatus/WiFi1/connectionStatus", -1),
             {"nwk_info", "WiFi1", "-c", "-J"}, 0,
             R"({
  "connectionStatus": "Error",
  "defaultRoute": false,
  "ipv4Address": "192.0.2.7",
  "ipv4Gateway": "192.0.2.1",
  "ipv4Netmask": "255.255.255.0",
  "ipv4PrimaryDNS": "192.0.2.53",
  "ipv4SecondaryDNS": "192.0.2.54",
  "ipv6Address": "2001:db8::7",
  "ipv6Gateway": "2001:db8::1",
  "ipv6Netmask": "64",
  "ipv6PrimaryDNS": "2001:db8::53",
  "ipv6SecondaryDNS": "",
  "profile": "Profile-2"
}
)",
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Raw record bytes: integers at odd offsets, a text that is not UTF-8, a
// boolean byte other than 1, and bytes after a text's NUL.
TEST(Display, ReadsPackedRecordsByteForByte) {
  Json f = world();
  Json& info = f["networkInfo"]["WiFi1"];
  // Empties the record first, so that the bytes given below are its only content. `info` refers
  // into `f`, so these changes are part of the fixture handed to Bench.
  info = Json::object();
  // The offsets follow from a layout without padding: the boolean takes byte 0, the four-byte
  // priority bytes 1 to 4, and the interface name starts at 5. With normal alignment the priority
  // would start at 4, and the values below would not be found.
  info["raw"] = {
      {{"offset", 0}, {"hex", "02"}},                    // enabledManaged: any non-zero byte
      {{"offset", 1}, {"hex", "78563412"}},              // wanPriority, little-endian at offset 1
      {{"offset", 5}, {"hex", "5769466931"}},            // interfaceName "WiFi1"
      {{"offset", 69}, {"hex", "ff fe"}},                // deviceType: not UTF-8
      {{"offset", 181}, {"hex", "41420043"}},            // macAddress "AB", then bytes after the NUL
      {{"offset", 444}, {"hex", "5a"}}};                 // last byte, never read
  // hex with a space is not valid: use the compact form
  info["raw"][3]["hex"] = "fffe";
  Bench bench(f);
  Result r = bench.run({"nwk_info", "WiFi1", "-J"});
  // Stops the test here on failure, with both streams shown, because parsing an error line as JSON
  // would throw and hide the cause.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["enabledManaged"], true);
  // The bytes 78 56 34 12 read from the lowest to the highest give 0x12345678; a read in the
  // opposite order would give 0x78563412.
  EXPECT_EQ(j["wanPriority"], 0x12345678u);
  EXPECT_EQ(j["interfaceName"], "WiFi1");
  // Bytes ff and fe cannot occur in UTF-8, so the whole text is replaced by an empty one. Passing
  // them on would make the JSON writer fail.
  EXPECT_EQ(j["deviceType"], "");
  // The bytes are "A", "B", NUL and "C"; the reading stops at the NUL, so the "C" must not show.
  EXPECT_EQ(j["macAddress"], "AB");

  Json s = world();
  // Replaces the whole status record. The four bytes fe ff ff ff are -2 as a signed little-endian
  // number, and the profile follows directly at 401 + 4 = 405 with the bytes of "P-1". A negative
  // status has to be caught before it is used to pick a word.
  s["networkStatus"]["WiFi1"] = {{"raw", {{{"offset", 401}, {"hex", "feffffff"}}, {{"offset", 405}, {"hex", "502d31"}}}}};
  Bench b2(s);
  r = b2.run({"nwk_info", "WiFi1", "-c", "-J"});
  j = Json::parse(r.out);
  EXPECT_EQ(j["connectionStatus"], "Error");  // -2
  EXPECT_EQ(j["profile"], "P-1");
}

class WifiTest : public ::testing::TestWithParam<Case> {};
TEST_P(WifiTest, Runs) { check(GetParam()); }

// "Frequency band" has 14 characters in a column of 10, so the header's last column starts further
// right than in the rows below it. The spaces after "RSSI" are padding to ten characters and part
// of the exact comparison.
const std::string kApHeader = "BSSID              | Signal   | Encrypt         | SSID                 | Frequency band | RSSI      \n";

// The type check comes first: P2P1 has the type "WiFi-P2P" and ends after the property lookup,
// with no list call, and wlan7, which has no type, gets the same message. An empty list is a
// success and prints the header alone, or [] as JSON. A library failure prints its line on
// standard output with status 1, while an impossible count is an internal failure with status 101
// and its message on standard error. The overlong values of the second access point must appear in
// full, with its row shifted.
INSTANTIATE_TEST_SUITE_P(
    Wifi, WifiTest,
    ::testing::Values(
        Case{"ap_list_text", world(), {"wifi", "ap_list", "WiFi1"}, 0,
             kApHeader +
                 "aa:bb:cc:dd:ee:ff  | 70       | WPA2            | plant-floor          | 5GHz       | -51       \n"
                 "11:22:33:44:55:66  | 4000000000 | Open            | a-very-long-network-name-here | 2.4GHz     | -90       \n",
             "", V{R"(qorl_network_get_property ["WiFi1","DeviceType"])", R"(qorl_get_wifi_aplist ["WiFi1"])"}},
        Case{"ap_list_json", world(), {"wifi", "ap_list", "WiFi1", "-J"}, 0,
             R"([
  {
    "bssid": "aa:bb:cc:dd:ee:ff",
    "frequencyBand": "5GHz",
    "rssi": -51,
    "secureMode": "WPA2",
    "signal": 70,
    "ssid": "plant-floor"
  },
  {
    "bssid": "11:22:33:44:55:66",
    "frequencyBand": "2.4GHz",
    "rssi": -90,
    "secureMode": "Open",
    "signal": 4000000000,
    "ssid": "a-very-long-network-name-here"
  }
]
)",
             ""},
        Case{"ap_list_empty_text", with(world(), "/accessPoints/WiFi1", Json::array()), {"wifi", "ap_list", "WiFi1"}, 0,
             kApHeader, ""},
        Case{"ap_list_empty_json", with(world(), "/accessPoints/WiFi1", Json::array()),
             {"wifi", "ap_list", "WiFi1", "--json"}, 0, "[]\n", ""},
        Case{"ap_list_not_wifi", world(), {"wifi", "ap_list", "P2P1"}, 1, "Err(Not a WiFi interface)\n", "",
             V{R"(qorl_network_get_property ["P2P1","DeviceType"])"}},
        Case{"ap_list_no_type", world(), {"wifi", "ap_list", "wlan7"}, 1, "Err(Not a WiFi interface)\n", ""},
        Case{"ap_list_fails", with(world(), "/status/qorl_get_wifi_aplist", 5), {"wifi", "ap_list", "WiFi1"}, 1,
             "Err(Operation timed out)\n", ""},
        Case{"ap_list_negative_count", with(world(), "/counts/qorl_get_wifi_aplist", -3), {"wifi", "ap_list", "WiFi1"},
             101, "", "access point count -3 out of range\n"},
        Case{"rescan", world(), {"wifi", "rescan", "WiFi1"}, 0, "bv-connect-mgmt wifi rescan WiFi1 successfully\n", "",
             V{R"(qorl_network_get_property ["WiFi1","DeviceType"])", R"(qorl_wifi_rescan ["WiFi1"])"}},
        Case{"rescan_not_wifi", world(), {"wifi", "rescan", "LAN1"}, 1, "Err(Not a WiFi interface)\n", ""},
        Case{"rescan_fails", with(world(), "/status/qorl_wifi_rescan", 5), {"wifi", "rescan", "WiFi1"}, 1,
             "Err(Operation timed out)\n", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace bvcm_test
