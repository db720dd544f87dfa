// Device metrics against the platform stand-in's device records.
#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"

#include "vyrclient/pkg/vyr/g2/g2device.hpp"

namespace {

using g2device::Metric;
using g2device::Texts;
using Json = nlohmann::json;


// Tests script faults and replace records in the shared platform, so fresh() runs before each test
// body and the tests restore nothing themselves.
class G2Metrics : public ::testing::Test {
 protected:
  void SetUp() override { plugintest::PlatformEnv::fresh(); }
  static sim::testing::Platform& p() { return *plugintest::PlatformEnv::platform; }

  // Returns the first match, so a name that occurs twice yields its earlier metric. The reference
  // points into `list`, which must outlive it. A missing name is a non-fatal failure: the caller
  // goes on with a placeholder that holds an empty string, and a std::get of another type on it
  // throws.
  static const Metric& at(const std::vector<Metric>& list, std::string_view name) {
    for (const auto& m : list)
      if (m.Name == name) return m;
    static const Metric none{"<missing>", "", std::string()};
    ADD_FAILURE() << "no metric " << name;
    return none;
  }
  // The prefix has no end mark: "telemetry/cellular1" would also count a name that starts with
  // "telemetry/cellular10".
  static std::size_t count(const std::vector<Metric>& list, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : list) n += m.Name.starts_with(prefix);
    return n;
  }
  // Profile i sits in SIM slot i + 1, so an id and its slot cannot be mixed up unnoticed: id 2 of
  // two profiles has slot 3. The signal record holds rsrp alone, which leaves the other readings
  // to their defaults.
  static Json modem(int id, std::string display, int profiles) {
    Json pr = Json::array();
    for (int i = 1; i <= profiles; ++i) pr.push_back({{"id", i}, {"simSlot", i + 1}});
    return {{"displayName", display}, {"id", id},           {"enable", true},  {"profiles", pr},
            {"signalStrength", 55},   {"signal", {{"rsrp", -101}}}, {"status", "up"}};
  }
};

TEST_F(G2Metrics, DefaultGatewayInPlatformOrder) {
  auto all = g2device::GetMetrics();
  // 22 device, 2 WAN/route, 18 Wi-Fi, 23 + 4 cellular (id 1), 2 x 15 Ethernet.
  ASSERT_EQ(all.size(), 99u);
  EXPECT_EQ(all[0].Name, "properties/hostName");
  EXPECT_EQ(std::get<std::string>(all[0].Value), "zne-sim");
  EXPECT_EQ(std::get<std::string>(at(all, "properties/modelname").Value), "ZNE-SIM");
  EXPECT_EQ(std::get<std::string>(at(all, "properties/serialnumber").Value), "SIM0000001");
  // The indexes add up the group sizes: Wi-Fi starts at 22 + 2 = 24, cellular at 24 + 18 = 42,
  // LAN1 at 42 + 27 = 69 and LAN2 at 69 + 15 = 84.
  EXPECT_EQ(all[22].Name, "network/wanInterface");
  EXPECT_EQ(std::get<std::string>(all[22].Value), R"(["LAN1"])");
  EXPECT_EQ(std::get<std::string>(all[23].Value), R"(["192.168.3.254"])");
  EXPECT_TRUE(all[24].Name.starts_with("network/interfaces/WiFi1/"));
  EXPECT_TRUE(all[42].Name.starts_with("network/interfaces/Cellular1/"));
  EXPECT_EQ(all[69].Name, "network/interfaces/LAN1/type");
  EXPECT_EQ(all[84].Name, "network/interfaces/LAN2/type");

  EXPECT_EQ(std::get<std::int32_t>(at(all, "services/httpserver/httpsPort").Value), 443);
  EXPECT_EQ(std::get<bool>(at(all, "remoteConnect/services/ssh/enable").Value), true);
  EXPECT_EQ(std::get<double>(at(all, "location/lat").Value), 25.0478);

  // Ethernet DNS servers are a JSON array written as text, while the Wi-Fi ones further down are a
  // Texts list; std::get throws when the value holds another alternative than the one asked for.
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/LAN1/ipv4/dns").Value), R"(["192.168.3.254","8.8.8.8"])");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/LAN2/ipv4/dns").Value), "[]");
  // Announced with the type the uplink's deltas carry.
  EXPECT_EQ(at(all, "telemetry/trafficUsage/LAN1/tx").Types, "uint64");
  EXPECT_EQ(at(all, "telemetry/trafficUsage/Cellular1/rx").Types, "uint64");
  EXPECT_EQ(at(all, "telemetry/trafficUsage/WiFi1/tx").Types, "uint64");
  EXPECT_EQ(at(all, "telemetryGroup/trafficUsage/LAN2/rx").Types, "uint64");

  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/WiFi1/interfaceName").Value), "wlp1s0");
  EXPECT_EQ(std::get<Texts>(at(all, "network/interfaces/WiFi1/ipv4/dns").Value), Texts{"10.20.0.1"});
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/WiFi1/ssid").Value), "plant-floor");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/WiFi1/secureMode").Value), "wpa2-personal");

  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/Cellular1/slot").Value), "1");
  EXPECT_EQ(std::get<std::int32_t>(at(all, "network/interfaces/Cellular1/pinRetryRemain").Value), 3);
  EXPECT_EQ(std::get<float>(at(all, "telemetry/cellular1Rsrp").Value), -95.0f);
  EXPECT_EQ(std::get<std::int32_t>(at(all, "telemetry/cellular1Sinr").Value), -1);

  // Every read carried the daemon's token.
  for (const auto& r : p().requests("app", "/api/v1/"))
    EXPECT_EQ(r.header("authorization"), "Bearer test-token") << r.path;
}

TEST_F(G2Metrics, NoPlatformAnswerGivesTheTwentyTwoDeviceMetrics) {
  p().script({{"service", "app"}, {"path", "*"}, {"status", 500}, {"body", "down"}});
  auto all = g2device::GetMetrics();
  ASSERT_EQ(all.size(), 22u);
  for (int i : {0, 1, 2, 3, 6}) EXPECT_EQ(std::get<std::string>(all[i].Value), "") << all[i].Name;
  for (int i : {4, 5, 7, 8, 9, 10}) {
    // The announced type and the held alternative differ here: Types says float while the value is
    // an int32 zero.
    EXPECT_EQ(all[i].Types, "float");
    EXPECT_EQ(std::get<std::int32_t>(all[i].Value), 0) << all[i].Name;
  }
  // Two metrics share one name, so at() would reach just the one at index 5; this test goes by
  // index instead.
  EXPECT_EQ(all[5].Name, all[7].Name);
  const std::vector<std::pair<std::string, g2device::Value>> services{
      {"remoteConnect/services/https/enable", false}, {"services/httpserver/httpPort", std::int32_t{0}},
      {"services/httpserver/httpEnable", false},      {"services/httpserver/httpsPort", std::int32_t{0}},
      {"services/httpserver/httpsEnable", false},     {"services/sshserver/port", std::int32_t{0}},
      {"services/sshserver/enable", false},           {"remoteConnect/services/ssh/enable", false},
      {"location/source", std::string("gps")},        {"location/lat", 0.0},
      {"location/lng", 0.0}};
  // The eleven entries fill indexes 11 to 21, the end of the 22. Comparing variants checks the
  // alternative as well as the value, so an int32 0 does not equal a double 0.0.
  for (std::size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(all[11 + i].Name, services[i].first);
    EXPECT_EQ(all[11 + i].Value, services[i].second) << services[i].first;
  }
  // A failure without 401 is not repeated.
  EXPECT_EQ(p().requests("app", "/api/v1/device/ethernets").size(), 1u);
}

TEST_F(G2Metrics, RefusedListReadIsRepeatedOnceWithAFreshToken) {
  // The first read uses up the one refusal, and the repeat gets the two Ethernet records: 2 x 15 =
  // 30 metrics from two requests.
  p().script({{"service", "app"}, {"path", "/api/v1/device/ethernets"}, {"status", 401}, {"body", "no"}, {"times", 1}});
  EXPECT_EQ(g2device::GetEthMetric().size(), 30u);
  EXPECT_EQ(p().requests("app", "/api/v1/device/ethernets").size(), 2u);

  p().clearRequests();
  // Two refusals also use up the repeat: the list comes back empty and no third request is made.
  p().script({{"service", "app"}, {"path", "/api/v1/device/ethernets"}, {"status", 401}, {"body", "no"}, {"times", 2}});
  EXPECT_TRUE(g2device::GetEthMetric().empty());
  EXPECT_EQ(p().requests("app", "/api/v1/device/ethernets").size(), 2u);
}

TEST_F(G2Metrics, WanAndRouteStandApart) {
  p().script({{"service", "app"}, {"path", "/api/v1/device/network/wan"}, {"status", 503}, {"body", "busy"}});
  auto m = g2device::GetWanRouterMetric();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Name, "network/route");
}

TEST_F(G2Metrics, ModemsBySlotAndConfigurationId) {
  // With the ids 2, 1, 1, 3 the checks below show that the output follows the record order and
  // that modems sharing an id are not merged.
  p().put("app", "/api/v1/device/cellulars",
          Json::array({modem(2, "Cellular2", 2), modem(1, "Cellular1", 1), modem(1, "CellularB", 2),
                       modem(3, "Cellular3", 2)}));
  auto all = g2device::GetCellularMetric();
  // Four modems give 23 metrics each, and the two with id 1 add 4 telemetry metrics each: 92 + 8 =
  // 100.
  ASSERT_EQ(all.size(), 4 * 23u + 2 * 4u);
  EXPECT_EQ(count(all, "telemetry/cellular1"), 8u);
  EXPECT_EQ(all[0].Name, "network/interfaces/Cellular2/status");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/Cellular2/slot").Value), "3");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/Cellular1/slot").Value), "2");
  // Configuration id 3 names no profile of two.
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/Cellular3/slot").Value), "");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/Cellular3/ipv4/dns").Value), "null");

  auto signal = g2device::GetCellularSignalMetrics();
  ASSERT_EQ(signal.size(), 4 * 4u + 2 * 4u);
  EXPECT_EQ(std::get<std::int32_t>(signal[0].Value), 2);  // eci: the configuration id
  EXPECT_EQ(std::get<std::int32_t>(signal[1].Value), 55);
  // Indexes 0 to 3 belong to the first modem, 4 to 7 to Cellular1 and 8 to 11 to its extra
  // telemetry. The level of 55 is a float here, though an int32 at index 1.
  EXPECT_EQ(signal[8].Name, "telemetry/cellular1SignalLevel");
  EXPECT_EQ(std::get<float>(signal[8].Value), 55.0f);
  EXPECT_EQ(std::get<float>(signal[9].Value), -101.0f);
  // The record has no reading for these two, and -1 takes its place.
  EXPECT_EQ(std::get<float>(signal[10].Value), -1.0f);
  EXPECT_EQ(std::get<float>(signal[11].Value), -1.0f);
}

TEST_F(G2Metrics, WifiWithoutItsCurrentNetworkAndOddRecords) {
  Json w{{"name", "wlan0"},
         {"displayName", "WiFi1"},
         {"enable", true},
         {"mode", "client"},
         {"client",
          {{"connectState", "connecting"},
           {"currentAp", "gone"},
           {"networks", {{{"uuid", "other"}, {"ssid", "x"}, {"band", "5GHz"}}}},
           {"ipSetting", {{"ip", "10.1.1.2"}, {"dns", {"1.1.1.1", "9.9.9.9"}}}}}}};
  // The string in the array is passed over, so the 18 metrics come from the one Wi-Fi record.
  p().put("app", "/api/v1/device/wifi", Json::array({w, "not a record"}));
  auto all = g2device::GetWifiMetric();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/WiFi1/status").Value), "connecting");
  EXPECT_EQ(std::get<std::string>(at(all, "network/interfaces/WiFi1/ipv4/ip").Value), "10.1.1.2");
  EXPECT_EQ(std::get<Texts>(at(all, "network/interfaces/WiFi1/ipv4/dns").Value), (Texts{"1.1.1.1", "9.9.9.9"}));
  // No entry in networks has the uuid "gone", so the fields of the current network are empty,
  // while status and address come from the client record itself.
  for (const char* n : {"ssid", "secureMode", "frequency"})
    EXPECT_EQ(std::get<std::string>(at(all, std::string("network/interfaces/WiFi1/") + n).Value), "") << n;

  // A body whose data is no list contributes nothing.
  p().put("app", "/api/v1/device/ethernets", Json{{"displayName", "LAN1"}});
  EXPECT_TRUE(g2device::GetEthMetric().empty());
}

}  // namespace
