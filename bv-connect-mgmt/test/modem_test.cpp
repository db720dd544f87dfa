// The modem block of `nwk_info`, SIM unlocking, firmware upgrade, GPS and
// data usage.
#include <gtest/gtest.h>

#include "process.hpp"

namespace bvcm_test {
namespace {

// Builds a fixture with one modem whose info fields can be overridden. The patch names fields of
// the modem info directly, so {"modemState":99} changes that one value and keeps the other
// defaults. To change other parts of the fixture, such as "status" or "state", use operator| on
// the result.
Json modem(std::string_view patch = "{}") {
  Json fields = Json::parse(patch);
  Json m = {{"rat", "LTE"},       {"signalStrength", 3},         {"modemState", 9},       {"operatorName", "Op"},
            {"unlockRetries", 3}, {"simSlot", 1},                {"imsi", "001010123456789"}, {"apn", "internet"},
            {"cellId", "1A2B"},   {"tac", "00FE"},               {"iccid", "8901"},       {"imei", "3569"},
            {"modemName", "RM520N"}, {"modemVersion", "R01A02"}};
  // update() overwrites whole top-level fields and throws on a non-object, hence the check; a
  // patch of another JSON type leaves the defaults as they are.
  if (fields.is_object()) m.update(fields);
  return Json{{"properties", {{"Cellular1", {{"DeviceType", "Modem"}}}}}, {"modemInfo", {{"Cellular1", m}}}};
}

// The fixture with the patch merged in.
Json operator|(Json f, const char* patch) {
  // Merging is recursive, so adding "status" or "networkStatus" leaves "modemInfo" intact. f is a
  // copy, and the caller's fixture does not change.
  f.merge_patch(Json::parse(patch));
  return f;
}

// Adds the texts for the two failure codes used below. A case that sets a function's status to 7
// then expects "Err(Manager busy)", and 8 gives "Err(Wrong PIN)". The assignment replaces any
// "errors" already present.
Json errors(Json f) {
  f["errors"] = {{"7", "Manager busy"}, {"8", "Wrong PIN"}};
  return f;
}

// Expected start of the -m text output. signal is passed as complete lines with their newlines,
// because its shape varies: one line for LTE, three for 5G(NSA), and no colour codes for NA or an
// error.
std::string head(const std::string& state, const std::string& rat, const std::string& signal) {
  return kSep + "Modem State\t\t: " + state + "\n" + kSep + "Radio Access Tech\t: " + rat + "\n" + signal;
}

// Follows head() in the -m text cases. The values are the defaults of modem(), so a case that
// patches one of these fields cannot use this constant.
const std::string kSimLines =
    "Operator Name\t\t: Op\n"
    "Unlock Retries\t\t: SIM PIN(3)\n"
    "SIM Slot\t\t: 1\n"
    "IMSI\t\t\t: 001010123456789\n"
    "APN\t\t\t: internet\n";

// Expected line for the default signalStrength of 3. The cases below cover the rest of the scale:
// 4 is a green Excellent, 2 a yellow Fair, 1 a yellow Poor and 0 a red None/Very Poor.
const std::string kGood = "Signal Strength\t\t: " + kGreen + "Good" + kReset + "\n";
// Expected text for the default modemState of 9; the connectionStatus of 9 in nwk_info_all_blocks
// is shown the same way.
const std::string kConnected = kGreen + "Connected" + kReset;
const std::string kTail = "Modem Version\t\t: R01A02\nModem Name\t\t: RM520N\nIMEI\t\t\t: 3569\n";
// Text output for a 5G modem whose fixture holds no NR values: each line shows -32768 with its
// unit instead of being dropped.
const std::string kNrNa =
    "NR RSRP\t\t\t: -32768 dBm\nNR SINR\t\t\t: -32768 db\nNR RSSI\t\t\t: -32768 dBm\nNR RSRQ\t\t\t: -32768 db\n";

// Runs the program once in a bench of its own and returns one string field of its JSON output. A
// missing key, a non-string value or output that is not JSON makes the JSON library throw, which
// gtest reports as a failure of the calling test.
std::string jsonField(const Json& f, const std::vector<std::string>& args, const std::string& key) {
  Bench bench(f);
  Result r = bench.run(args);
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return Json::parse(r.out)[key].get<std::string>();
}

// Each Case gives a name, a fixture, the arguments, the exit status, then standard output and
// standard error. Suites further down add a seventh value, the library calls expected in order.
class ModemDisplay : public ::testing::TestWithParam<Case> {};
TEST_P(ModemDisplay, Shows) { check(GetParam()); }

// Values outside a table are shown, not rejected: state 12 prints "error 12" as text and "Error"
// in JSON, while signal 255 means NA in both. The two ForNsa levels count only when rat is
// "5G(NSA)"; lte_json sets both to 4 under LTE and still expects NA. In JSON a measurement group
// is NA as a whole only if all its values are absent. In advance_nsa_json, nrRsrp alone is
// present, so the other three NR fields become -32768, while the UMTS fields stay NA. A simSlot of
// 4000000000 does not fit a signed 32-bit integer, and unlockRetries must keep its sign.
INSTANTIATE_TEST_SUITE_P(
    Modem, ModemDisplay,
    ::testing::Values(
        Case{"lte", modem(), {"nwk_info", "Cellular1", "-m"}, 0, head(kConnected, "LTE", kGood) + kSimLines, ""},
        Case{"no_sim_red", modem(R"J({"modemState":99})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head(kRed + "No SIM" + kReset, "LTE", kGood) + kSimLines, ""},
        Case{"state_out_of_table", modem(R"J({"modemState":12})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head("error 12", "LTE", kGood) + kSimLines, ""},
        Case{"state_plain", modem(R"J({"modemState":1})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head("Initializing", "LTE", kGood) + kSimLines, ""},
        Case{"signal_na", modem(R"J({"signalStrength":255})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head(kConnected, "LTE", "Signal Strength\t\t: NA\n") + kSimLines, ""},
        Case{"signal_out_of_table", modem(R"J({"signalStrength":7})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head(kConnected, "LTE", "Signal Strength\t\t: error 7\n") + kSimLines, ""},
        Case{"signal_red", modem(R"J({"signalStrength":0})J"), {"nwk_info", "Cellular1", "-m"}, 0,
             head(kConnected, "LTE", "Signal Strength\t\t: " + kRed + "None/Very Poor" + kReset + "\n") + kSimLines,
             ""},
        Case{"nsa_levels", modem(R"J({"rat":"5G(NSA)","lteSignalStrengthForNsa":4,"nrSignalStrengthForNsa":1})J"),
             {"nwk_info", "Cellular1", "-m"}, 0,
             head(kConnected, "5G(NSA)",
                  kGood + " 4G Signal Strength\t: " + kGreen + "Excellent" + kReset + "\n" +
                      " 5G Signal Strength\t: " + kYellow + "Poor" + kReset + "\n") +
                 kSimLines,
             ""},
        Case{"nsa_level_na_and_error", modem(R"J({"rat":"5G(NSA)","lteSignalStrengthForNsa":255,"nrSignalStrengthForNsa":9})J"),
             {"nwk_info", "Cellular1", "-m"}, 0,
             head(kConnected, "5G(NSA)", kGood + " 4G Signal Strength\t: NA\nSignal Strength\t\t: error 9\n") +
                 kSimLines,
             ""},
        // UMTS missing, LTE present
        Case{"advance_lte", modem(R"J({"lteRsrp":-90,"lteSinr":12,"lteRssi":-61,"lteRsrq":-9})J"),
             {"nwk_info", "Cellular1", "-m", "-a"}, 0,
             head(kConnected, "LTE", kGood) + kSimLines + "ICCID\t\t\t: 8901\n" +
                 "Cell ID/TAC\t\t: 1A2B/00FE\nLTE RSRP\t\t: -90 dBm\nLTE SINR\t\t: 12 db\nLTE RSSI\t\t: -61 dBm\n"
                 "LTE RSRQ\t\t: -9 db\n" +
                 kTail,
             ""},
        Case{"advance_umts", modem(R"J({"rat":"UMTS","umtsRssi":-70,"umtsEcIo":-6})J"),
             {"nwk_info", "Cellular1", "-m", "-a"}, 0,
             head(kConnected, "UMTS", kGood) + kSimLines + "ICCID\t\t\t: 8901\n" +
                 "Cell ID/LAC\t\t: 1A2B/00FE\nUMTS RSSI\t\t: -70 dBm\nUMTS Ec/Io\t\t: -6 db\n" + kTail,
             ""},
        // 5G: the NR lines show even when not available
        Case{"advance_5g_na", modem(R"J({"rat":"5G"})J"), {"nwk_info", "Cellular1", "-m", "-a"}, 0,
             head(kConnected, "5G", kGood) + kSimLines + "ICCID\t\t\t: 8901\n" + "Cell ID/TAC\t\t: 1A2B/00FE\n" +
                 kNrNa + kTail,
             ""},
        Case{"advance_nsa", modem(R"J({"rat":"5G(NSA)","lteSignalStrengthForNsa":2,"nrSignalStrengthForNsa":3,"lteRsrp":-95,"lteSinr":3,"lteRssi":-65,"lteRsrq":-12,"nrRsrp":-88,"nrSinr":20,"nrRssi":-58,"nrRsrq":-10})J"),
             {"nwk_info", "Cellular1", "-m", "-a"}, 0,
             head(kConnected, "5G(NSA)",
                  kGood + " 4G Signal Strength\t: " + kYellow + "Fair" + kReset + "\n" + " 5G Signal Strength\t: " +
                      kGreen + "Good" + kReset + "\n") +
                 kSimLines + "ICCID\t\t\t: 8901\n" +
                 "Cell ID/TAC\t\t: 1A2B/00FE\nLTE RSRP\t\t: -95 dBm\nLTE SINR\t\t: 3 db\nLTE RSSI\t\t: -65 dBm\n"
                 "LTE RSRQ\t\t: -12 db\n"
                 "NR RSRP\t\t\t: -88 dBm\nNR SINR\t\t\t: 20 db\nNR RSSI\t\t\t: -58 dBm\nNR RSRQ\t\t\t: -10 db\n" +
                 kTail,
             ""},
        Case{"advance_nsa_json", modem(R"J({"rat":"5G(NSA)","lteSignalStrengthForNsa":4,"nrSignalStrengthForNsa":7,"signalStrength":255,"modemState":12,"unlockRetries":-1,"simSlot":4000000000,"lteRsrp":-95,"lteSinr":3,"nrRsrp":-88})J"),
             {"nwk_info", "Cellular1", "-m", "-a", "-J"}, 0,
             R"J({
  "apn": "internet",
  "cellId": "1A2B",
  "iccid": "8901",
  "imei": "3569",
  "imsi": "001010123456789",
  "lteRsrp": "-95",
  "lteRsrq": "-32768",
  "lteRssi": "-32768",
  "lteSignalStrengthForNsa": "Excellent",
  "lteSinr": "3",
  "modemName": "RM520N",
  "modemState": "Error",
  "modemVersion": "R01A02",
  "nrRsrp": "-88",
  "nrRsrq": "-32768",
  "nrRssi": "-32768",
  "nrSignalStrengthForNsa": "Error",
  "nrSinr": "-32768",
  "operatorName": "Op",
  "rat": "5G(NSA)",
  "signalStrength": "NA",
  "simSlot": 4000000000,
  "tac": "00FE",
  "umtsEcIo": "NA",
  "umtsRssi": "NA",
  "unlockRetries": -1
}
)J",
             ""},
        Case{"lte_json", modem(R"J({"lteSignalStrengthForNsa":4,"nrSignalStrengthForNsa":4,"modemState":99})J"),
             {"nwk_info", "Cellular1", "-m", "-J"}, 0,
             R"J({
  "apn": "internet",
  "imsi": "001010123456789",
  "lteSignalStrengthForNsa": "NA",
  "modemState": "No SIM",
  "nrSignalStrengthForNsa": "NA",
  "operatorName": "Op",
  "rat": "LTE",
  "signalStrength": "Good",
  "simSlot": 1,
  "unlockRetries": 3
}
)J",
             ""},
        Case{"nwk_info_all_blocks", modem() | R"J({"networkStatus":{"Cellular1":{"connectionStatus":9}}})J",
             {"nwk_info", "Cellular1", "-c"}, 0,
             kSep + "Connection Status\t: " + kConnected + "\n" + "Profile                 : \n" +
                 "Default Route           : false\n" + kSep + "IPv4 | Address          : \n" +
                 "     | Netmask          : \n     | Gateway          : \n     | Primary DNS      : \n" +
                 "     | Secondary DNS    : \n" + kSep + "IPv6 | Address          : \n" +
                 "     | Netmask          : \n     | Gateway          : \n     | Primary DNS      : \n" +
                 "     | Secondary DNS    : \n",
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A failed read of the modem info ends the command with status 1. The error is a plain line even
// though -J was given, so callers cannot parse the output as JSON in that case.
TEST(Modem, InfoFailureEndsNwkInfo) {
  Json f = errors(modem());
  f["status"]["qorl_get_modem_info"] = 7;
  Bench bench(f);
  Result r = bench.run({"nwk_info", "Cellular1", "-m", "-J"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Err(Manager busy)\n");
}

// Counterpart of advance_5g_na: with the same fixture the text output prints -32768 for the NR
// values, but JSON gives NA when a group has no value at all.
TEST(Modem, AllAdvanceGroupsAbsentShowNa) {
  Json f = modem(R"J({"rat":"5G"})J");
  // Each key costs a full run of the program through jsonField().
  for (auto key : {"umtsRssi", "umtsEcIo", "lteRsrp", "lteRsrq", "nrRsrp", "nrSinr", "nrRssi", "nrRsrq"})
    EXPECT_EQ(jsonField(f, {"nwk_info", "Cellular1", "-m", "-a", "-J"}, key), "NA") << key;
}

// The first call expected from both unlock commands. Where it is the only one listed, the command
// must have stopped before touching the SIM.
const std::string kGetState = "qorl_control_get_state []";

class SimTest : public ::testing::TestWithParam<Case> {};
TEST_P(SimTest, Runs) { check(GetParam()); }

// Unlocking goes ahead only while the connection manager is stopped, so the cases that should
// reach the library start from this fixture. Plain modem() has no "state", which the commands
// report as "Get QORL state failed".
Json stopped(Json f) {
  f["state"] = "Stopped";
  return errors(std::move(f));
}

// unlock_pin reads the remaining retries after a good and a bad PIN alike: pin_wrong prints the
// error, then the 2 from its fixture. If that read fails, the status is 1 even though the PIN was
// accepted. unlock_puk does not read the retries. Its arguments are checked before the state, so
// puk_without_pin expects no library call. In pin_state_not_utf8 the byte c3 opens a two-byte
// sequence that 28 cannot continue, and the run ends with status 101 and a message on standard
// error.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimTest,
    ::testing::Values(
        Case{"pin_ok", stopped(modem()), {"unlock_pin", "Cellular1", "1234"}, 0,
             "Unlock PIN success\nRemaining Unlock Retries: 3\n", "",
             V{kGetState, R"(qorl_sim_unlock_pin ["Cellular1","1234"])", R"(qorl_get_modem_info ["Cellular1"])"}},
        Case{"pin_wrong", stopped(modem(R"J({"unlockRetries":2})J")) | R"J({"status":{"qorl_sim_unlock_pin":8}})J",
             {"unlock_pin", "Cellular1", "0000"}, 1, "Err(Wrong PIN)\nRemaining Unlock Retries: 2\n", ""},
        Case{"pin_retries_unreadable", stopped(modem()) | R"J({"status":{"qorl_get_modem_info":7}})J",
             {"unlock_pin", "Cellular1", "1234"}, 1, "Unlock PIN success\nRead Unlock Retries Fail\n", ""},
        Case{"pin_running", modem() | R"J({"state":"Running"})J", {"unlock_pin", "Cellular1", "1234"}, 1,
             "Please use 'bv-connect-mgmt stop' command to stop QORL before unlock pin\n", "", V{kGetState}},
        Case{"pin_no_state", modem(), {"unlock_pin", "Cellular1", "1234"}, 1, "Get QORL state failed\n", "",
             V{kGetState}},
        Case{"pin_state_not_utf8", modem() | R"J({"state":{"hex":"c328"}})J",
             {"unlock_pin", "Cellular1", "1234"}, 101, "", "connection manager state is not valid UTF-8\n"},
        Case{"puk_ok", stopped(modem()), {"unlock_puk", "Cellular1", "12345678", "4321"}, 0, "Unlock PUK success\n", "",
             V{kGetState, R"(qorl_sim_unlock_puk ["Cellular1","12345678","4321"])"}},
        Case{"puk_fails", stopped(modem()) | R"J({"status":{"qorl_sim_unlock_puk":8}})J",
             {"unlock_puk", "Cellular1", "12345678", "4321"}, 1, "Err(Wrong PIN)\n", ""},
        Case{"puk_running", modem() | R"J({"state":"Running"})J",
             {"unlock_puk", "Cellular1", "12345678", "4321"}, 1,
             "Please use 'bv-connect-mgmt stop' command to stop QORL before unlock puk\n", "", V{kGetState}},
        Case{"puk_without_pin", stopped(modem()), {"unlock_puk", "Cellular1", "12345678"}, 1,
             "Please type in both PUK and the new SIM PIN\n", "", V{}},
        Case{"puk_no_state", modem(), {"unlock_puk", "Cellular1", "1", "2"}, 1, "Get QORL state failed\n", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// steps is an array with one entry for each expected progress query, used in order. An entry holds
// a "status", optionally with a "text", or an "rc" that makes that query fail.
Json upgrade(Json steps) {
  Json f = errors(Json::object());
  f["upgrade"]["Cellular1"] = std::move(steps);
  return f;
}

// Listed once per expected poll, so the number of repeats in a case checks when polling stops.
const std::string kQuery = R"(qorl_query_upgrade_info ["Cellular1",512])";

class UpgradeTest : public ::testing::TestWithParam<Case> {};
TEST_P(UpgradeTest, Runs) { check(GetParam()); }

// Polling goes on after status 0 or 5 and ends at 1 or 2. A failed query prints its error and
// fails the run but does not stop it: the steps 0, rc 7, 0, 2 give four queries and exit status 1.
// If the upgrade call itself fails, no query follows. -F and --filepath supply the second argument
// of qorl_fwr_upgrade, and -f turns the third from 0 into 1.
INSTANTIATE_TEST_SUITE_P(
    Upgrade, UpgradeTest,
    ::testing::Values(
        Case{"first_query_finished", upgrade({{{"status", 2}}}), {"modem", "upgrade", "Cellular1"}, 0, "", "",
             V{R"(qorl_fwr_upgrade ["Cellular1","",0])", kQuery}},
        Case{"runs_then_finishes", upgrade({{{"status", 0}}, {{"status", 5}, {"text", "writing"}}, {{"status", 1}}}),
             {"modem", "upgrade", "Cellular1", "-F", "/data/fw.bin", "-f"}, 0, "", "",
             V{R"(qorl_fwr_upgrade ["Cellular1","/data/fw.bin",1])", kQuery, kQuery, kQuery}},
        Case{"failed_query_fails_the_run", upgrade({{{"status", 0}}, {{"rc", 7}}, {{"status", 0}}, {{"status", 2}}}),
             {"modem", "upgrade", "Cellular1", "--filepath", "fw.bin"}, 1, "Err(Manager busy)\n", "",
             V{R"(qorl_fwr_upgrade ["Cellular1","fw.bin",0])", kQuery, kQuery, kQuery, kQuery}},
        Case{"start_fails", upgrade(Json::parse(R"J([{"status":1}])J")) | R"J({"status":{"qorl_fwr_upgrade":7}})J",
             {"modem", "upgrade", "Cellular1"}, 1, "Err(Manager busy)\n", "",
             V{R"(qorl_fwr_upgrade ["Cellular1","",0])"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Both values are what the library reports for Cellular1. The cases treat 1 and 0 as the valid
// answers; others, such as -5 or 3 for the state and 2 for the capability, must show up as failed.
Json gps(int state, int capability) {
  return errors(Json{{"gps", {{"Cellular1", {{"state", state}, {"capability", capability}}}}}});
}

class GpsTest : public ::testing::TestWithParam<Case> {};
TEST_P(GpsTest, Runs) { check(GetParam()); }

// Only the first word after the device counts, so "off on" turns GPS off. A word that merely
// contains "on" also switches it on, as get_state_button shows, which means get_state has to be
// matched in full. A failed control call gives status 1, but a state or capability that cannot be
// determined is only reported and leaves the status at 0. -J changes the output of the two
// queries, not the line printed by on.
INSTANTIATE_TEST_SUITE_P(
    Gps, GpsTest,
    ::testing::Values(
        Case{"on", gps(1, 1), {"GPS", "Cellular1", "on"}, 0, "Turn GPS on success\n", "",
             V{R"(qorl_gps_control ["Cellular1",1])"}},
        Case{"off", gps(1, 1), {"GPS", "Cellular1", "off"}, 0, "Turn GPS off success\n", "",
             V{R"(qorl_gps_control ["Cellular1",0])"}},
        Case{"second_word_only", gps(1, 1), {"GPS", "Cellular1", "off", "on"}, 0, "Turn GPS off success\n", "",
             V{R"(qorl_gps_control ["Cellular1",0])"}},
        Case{"contains_on", gps(1, 1), {"GPS", "Cellular1", "get_state_button"}, 0, "Turn GPS on success\n", ""},
        Case{"on_json_plain_line", gps(1, 1), {"GPS", "Cellular1", "on", "-J"}, 0, "Turn GPS on success\n", ""},
        Case{"control_fails", gps(1, 1) | R"J({"status":{"qorl_gps_control":7}})J",
             {"GPS", "Cellular1", "on"}, 1, "Err(Manager busy)\n", ""},
        Case{"state_enabled", gps(1, 1), {"GPS", "Cellular1", "get_state"}, 0, "GPS State : Enabled\n", "",
             V{R"(qorl_gps_get_state ["Cellular1"])"}},
        Case{"state_disabled", gps(0, 1), {"GPS", "Cellular1", "get_state"}, 0, "GPS State : Disabled\n", ""},
        Case{"state_failed", gps(-5, 1), {"GPS", "Cellular1", "get_state"}, 0, "Get GPS state failed\n", ""},
        Case{"state_json_failed", gps(3, 1), {"GPS", "Cellular1", "get_state", "--json"}, 0,
             "{\n  \"gpsState\": \"Failed\"\n}\n", ""},
        Case{"capability", gps(1, 1), {"GPS", "Cellular1", "get_capability"}, 0, "GPS Capability : Support\n", "",
             V{R"(qorl_gps_get_capability ["Cellular1"])"}},
        Case{"capability_none", gps(1, 0), {"GPS", "Cellular1", "get_capability"}, 0,
             "GPS Capability : No Support\n", ""},
        Case{"capability_failed", gps(1, 2), {"GPS", "Cellular1", "get_capability"}, 0,
             "Get GPS Capability failed\n", ""},
        Case{"capability_json", gps(1, 1), {"GPS", "Cellular1", "get_capability", "-J"}, 0,
             "{\n  \"gpsCapability\": \"Support\"\n}\n", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

Json usage() {
  // rx is the largest unsigned 64-bit value, so a counter passed through a signed or
  // floating-point type would print differently from kCounts.
  return errors(Json{{"dataUsage", {{"Cellular1", {{"tx", 100}, {"rx", 18446744073709551615u}}}}}});
}

class DataUsageTest : public ::testing::TestWithParam<Case> {};
TEST_P(DataUsageTest, Runs) { check(GetParam()); }

const std::string kCounts = "rx: 18446744073709551615 bytes\ntx: 100 bytes\n";

// The dates select the library call: none uses the total, since alone uses from, and since with to
// uses period. An end date without a start prints a hint, makes no call and still exits with 0.
// Reset takes priority over the dates. The exit status also differs on failure: a failed reset
// prints its error and returns 0, whereas a failed counter read returns 1.
INSTANTIATE_TEST_SUITE_P(
    DataUsage, DataUsageTest,
    ::testing::Values(
        Case{"total", usage(), {"datausage", "Cellular1"}, 0, kCounts, "",
             V{R"(qorl_datausage_get_iface_total ["Cellular1"])"}},
        Case{"since", usage(), {"datausage", "Cellular1", "-s", "2024-01-01"}, 0, kCounts, "",
             V{R"(qorl_datausage_get_iface_from ["Cellular1","2024-01-01"])"}},
        Case{"period", usage(), {"datausage", "Cellular1", "--since", "2024-01-01 08:00", "--to", "2024-02-01"}, 0,
             kCounts, "", V{R"(qorl_datausage_get_iface_period ["Cellular1","2024-01-01 08:00","2024-02-01"])"}},
        Case{"only_to", usage(), {"datausage", "Cellular1", "-t", "2024-02-01"}, 0, "Please type in since date\n", "",
             V{}},
        Case{"empty_since", usage(), {"datausage", "Cellular1", "-s", "", "-t", "2024-02-01"}, 0,
             "Please type in since date\n", "", V{}},
        Case{"reset_ignores_dates", usage(), {"datausage", "Cellular1", "-r", "-s", "2024-01-01"}, 0,
             "Reset datausage success\n", "", V{R"(qorl_datausage_reset ["Cellular1"])"}},
        Case{"reset_fails_still_0", usage() | R"J({"status":{"qorl_datausage_reset":7}})J",
             {"datausage", "Cellular1", "--reset"}, 0, "Err(Manager busy)\n", ""},
        Case{"counter_fails", usage() | R"J({"status":{"qorl_datausage_get_iface_total":7}})J",
             {"datausage", "Cellular1"}, 1, "Err(Manager busy)\n", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace bvcm_test
