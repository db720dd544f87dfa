// The platform's device records behind the on-premise connection's device
// metrics, on the app manager: a gateway with two Ethernet ports (LAN1,
// LAN2), one Wi-Fi client (WiFi1) and one cellular modem (Cellular1,
// configuration id 1, two SIM profiles, signal figures).
//
//   GET /api/v1/device/ethernets      -> {"data": [Ethernet, ...]}
//   GET /api/v1/device/wifi           -> {"data": [WiFi entry, ...]}
//   GET /api/v1/device/cellulars      -> {"data": [modem, configuration and status merged, ...]}
//   GET /api/v1/device/network/wan    -> {"data": {"name": ...}}
//   GET /api/v1/device/route          -> {"data": {"defaultRoute": ...}}
//   GET /api/v1/system/httpserver     -> {"data": {"httpEnable","httpPort","httpsEnable","httpsPort"}}
//   GET /api/v1/system/sshserver      -> {"data": {"enable","port"}}
//   GET /api/v1/device/gps            -> {"data": {"location": {"lat","lng"}, ...}}
//
// A value put into the property store under the same path (control API)
// is answered instead of the default record.
#include "sim/platform/platform.hpp"

namespace {

using sim::Json;

Json ethernet(const char* name, const char* display, const char* status, const char* mac, const char* ip) {
  return Json{{"name", name},       {"displayName", display}, {"status", status},
              {"mac", mac},         {"enable", true},         {"mode", "static"},
              {"ip", ip},           {"netmask", "255.255.255.0"},
              {"gateway", ""},      {"dns", Json::array()}};
}

Json ethernets() {
  Json lan1 = ethernet("eth0", "LAN1", "connected", "00:60:e9:2a:10:01", "192.168.3.127");
  lan1["gateway"] = "192.168.3.254";
  lan1["dns"] = {"192.168.3.254", "8.8.8.8"};
  return Json::array({lan1, ethernet("eth1", "LAN2", "disconnected", "00:60:e9:2a:10:02", "192.168.4.127")});
}

Json wifi() {
  Json network{{"uuid", "5b3c2f1e-0d2a-4c67-9f1e-7d5b8a9c0e11"},
               {"ssid", "plant-floor"},
               {"security", {{"mode", "wpa2-personal"}}},
               {"band", "2.4GHz"}};
  return Json::array({Json{
      {"name", "wlp1s0"},
      {"displayName", "WiFi1"},
      {"enable", true},
      {"mode", "client"},
      {"client",
       {{"connectState", "connected"},
        {"currentAp", "5b3c2f1e-0d2a-4c67-9f1e-7d5b8a9c0e11"},
        {"networks", Json::array({network})},
        {"ipSetting",
         {{"ip", "10.20.0.57"}, {"netmask", "255.255.255.0"}, {"gateway", "10.20.0.1"}, {"dns", {"10.20.0.1"}}}}}}}});
}

Json cellulars() {
  return Json::array({Json{
      {"name", "wwan0"},
      {"displayName", "Cellular1"},
      {"id", 1},
      {"enable", true},
      {"profiles",
       Json::array({{{"id", 1}, {"simSlot", 1}, {"apn", "internet"}}, {{"id", 2}, {"simSlot", 2}, {"apn", "backup"}}})},
      {"status", "connected"},
      {"ip", "10.64.12.9"},
      {"netmask", "255.255.255.252"},
      {"gateway", "10.64.12.10"},
      {"dns", {"10.64.0.1", "10.64.0.2"}},
      {"mac", ""},
      {"signalStrength", 72},
      {"signal", {{"rssi", -67}, {"rsrp", -95}, {"rsrq", -11}, {"sinr", 13}}},
      {"imsi", "001010123456789"},
      {"imei", "356938035643809"},
      {"pinRetryRemain", 3},
  }});
}

}  // namespace

SIM_MODULE(device_network) {
  const std::vector<std::pair<const char*, Json>> records{
      {"/api/v1/device/ethernets", ethernets()},
      {"/api/v1/device/wifi", wifi()},
      {"/api/v1/device/cellulars", cellulars()},
      {"/api/v1/device/network/wan", Json{{"name", "LAN1"}}},
      {"/api/v1/device/route", Json{{"defaultRoute", "192.168.3.254"}}},
      {"/api/v1/system/httpserver", Json{{"httpEnable", true}, {"httpPort", 80}, {"httpsEnable", true}, {"httpsPort", 443}}},
      {"/api/v1/system/sshserver", Json{{"enable", true}, {"port", 22}}},
      {"/api/v1/device/gps", Json{{"location", {{"lat", 25.0478}, {"lng", 121.5319}}}, {"status", "fixed"}}},
  };
  for (const auto& [path, record] : records)
    platform.route("app", "GET", path, [&platform, record](const sim::Exchange& e) {
      if (auto v = platform.store().get("app", e.path)) return sim::Answer::data(*v);
      return sim::Answer::data(record);
    });
}
