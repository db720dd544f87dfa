// Service control, configuration, diagnosis, interface list and time sync.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "process.hpp"

namespace bvcm_test {
namespace {

// A fixture in which `fn` fails with code 7, "Manager busy".
Json failing(const std::string& fn, Json base = Json::object()) {
  // The message table is keyed by the code as text, because JSON object keys are strings, while
  // the status table holds the number itself. Both entries are needed for the expected
  // "Err(Manager busy)". `base` is a copy, so a shared fixture such as kModem can be passed and
  // stays as it was.
  base["errors"]["7"] = "Manager busy";
  base["status"][fn] = 7;
  return base;
}

// LAN2 appears twice, with eth1 before eth9, so that the order of equal names can be seen. The
// text listing runs from the last entry to the first and shows eth9 first; the JSON listing sorts
// by name and must still show eth9 before eth1. Changing the order here changes both expected
// outputs.
const Json kInterfaces = {
    {"interfaces",
     {{{"interfaceName", "WiFi1"}, {"deviceName", "wlan0"}, {"deviceType", "WiFi"}, {"networkType", "WAN"}},
      {{"interfaceName", "LAN2"}, {"deviceName", "eth1"}, {"deviceType", "Ethernet"}, {"networkType", "LAN"}},
      {{"interfaceName", "Cellular1"}, {"deviceName", "wwan0"}, {"deviceType", "Modem"}, {"networkType", "WAN"}},
      {{"interfaceName", "LAN2"}, {"deviceName", "eth9"}, {"deviceType", "Ethernet"}, {"networkType", "LAN"}}}}};

// Holds just the device types, which is what `debug diag` asks for first. With Cellular1 the
// command goes on to the diagnosis; with WiFi1 it stops at the message about the unsupported type
// and still ends with status 0.
const Json kModem = {{"properties", {{"Cellular1", {{"DeviceType", "Modem"}}}, {"WiFi1", {{"DeviceType", "WiFi"}}}}}};

// Each step answers one status query, in order: diag_progress gives the four steps 0, 1, 2 and -1
// and expects four query calls. A step with "rc" instead of "status" makes the query itself fail
// with that code. Another base can be passed to add an error table to the device types.
Json diagnosis(Json steps, Json base = kModem) {
  base["diagnosis"]["Cellular1"] = std::move(steps);
  return base;
}

// Expected once the diagnosis has been initialised, even if the first query already ends it. When
// the initialisation fails, the error line stands alone without this header.
const std::string kDiagHeader =
    "----------------------------------------------------------------\n"
    "--------------------Start Diagnostic Process--------------------\n"
    "----------------------------------------------------------------\n";

// The whole output of a successful timesync without a warning, including the blank line at its
// end. A failed library call prints a different line and none of this note, so the note must not
// be written before the call has succeeded.
const std::string kTimesyncNote =
    "Note: Time synchronization is not active.\n\n"
    "The Chrony service will be disabled once you run:\n    bv-connect-mgmt reload\n\n"
    "To enable time sync, please make sure to run:\n    bv-connect-mgmt reload\n\n";

// A case gives its name, the fixture, the arguments, the status, standard output, standard error
// and, in some cases, the library calls with their arguments. An explicit empty V{} expects no
// call at all; leaving the list out is not the same, since start_fails leaves it out although its
// library call has to be made to fail.
class ControlTest : public ::testing::TestWithParam<Case> {};
TEST_P(ControlTest, Runs) { check(GetParam()); }

// Several cases fix an order of steps. The reload mode line is printed before the library call, so
// it stays on screen when the reload fails. "default -r" reloads only after a successful reset:
// default_reset_fails expects the reset call and no reload. dyn_profile_unchecked hands "swap" and
// "x" to the library as they are, so judging them is the library's part. timesync drops the extra
// interface for Disabled and passes an empty text, but refuses Cellular without an interface
// before any call. A failed dyn_conf list still ends with status 0 and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlTest,
    ::testing::Values(
        Case{"start", {}, {"start"}, 0, "bv-connect-mgmt start successfully\n", "", V{"qorl_control_start []"}},
        Case{"start_fails", failing("qorl_control_start"), {"start"}, 1, "Err(Manager busy)\n", ""},
        Case{"stop", {}, {"stop"}, 0, "bv-connect-mgmt stop successfully\n", "", V{"qorl_control_stop []"}},
        Case{"stop_fails", failing("qorl_control_stop"), {"stop"}, 1, "Err(Manager busy)\n", ""},
        Case{"reload_files", {}, {"reload"}, 0,
             "Reloaded configuration from files.\nConfiguration reload completed successfully.\n", "",
             V{"qorl_control_reload [0]"}},
        Case{"reload_memory", {}, {"reload", "-d"}, 0,
             "Reloaded settings modified via dynamic configuration.\nConfiguration reload completed successfully.\n",
             "", V{"qorl_control_reload [1]"}},
        Case{"reload_memory_fails", failing("qorl_control_reload"), {"reload", "--dyn-conf"}, 1,
             "Reloaded settings modified via dynamic configuration.\nErr(Manager busy)\n", ""},
        Case{"default_interface", {}, {"default", "-F", "LAN1"}, 0,
             "bv-connect-mgmt reset factory successfully.\nPlease execute 'bv-connect-mgmt reload' to enable it.\n",
             "", V{"qorl_control_reset_interface_factory [\"LAN1\"]"}},
        Case{"default_reload", {}, {"default", "-r"}, 0,
             "bv-connect-mgmt reset factory successfully.\nwe will execute reload to enable it.\n"
             "Configuration reload completed successfully.\n",
             "", V{"qorl_control_reset_factory []", "qorl_control_reload [0]"}},
        Case{"default_reload_fails", failing("qorl_control_reload"), {"default", "-r"}, 1,
             "bv-connect-mgmt reset factory successfully.\nwe will execute reload to enable it.\nErr(Manager busy)\n",
             ""},
        Case{"default_reset_fails", failing("qorl_control_reset_interface_factory"),
             {"default", "--factory-file", "LAN1", "-r"}, 1, "Err(Manager busy)\n", "",
             V{"qorl_control_reset_interface_factory [\"LAN1\"]"}},
        // dyn_conf: failures go to standard error
        Case{"dyn_modify", {}, {"dyn_conf", "modify", "BrenvoConnectionManager", "Main", "manual.interface.list", ""}, 0,
             "Configuration updated (not yet applied).\nYou can continue modifying other settings.\n"
             "Run `bv-connect-mgmt reload -d` once you're done to apply all changes.\n",
             "",
             V{R"(qorl_dyn_conf_mod ["BrenvoConnectionManager","Main","manual.interface.list",""])"}},
        Case{"dyn_modify_fails", failing("qorl_dyn_conf_mod"), {"dyn_conf", "modify", "LAN1", "Interface", "k", "v"}, 1,
             "", "Err(Manager busy)\n"},
        Case{"dyn_profile", {}, {"dyn_conf", "profile", "LAN1", "add", "13"}, 0, "Profile list updated.\n", "",
             V{R"(qorl_dyn_conf_update_profile_list ["LAN1","add","13"])"}},
        Case{"dyn_profile_unchecked", failing("qorl_dyn_conf_update_profile_list"),
             {"dyn_conf", "profile", "LAN1", "swap", "x"}, 1, "", "Err(Manager busy)\n",
             V{R"(qorl_dyn_conf_update_profile_list ["LAN1","swap","x"])"}},
        Case{"dyn_save", {}, {"dyn_conf", "save"}, 0, "Configuration saved successfully.\n", ""},
        Case{"dyn_save_fails", failing("qorl_dyn_conf_save"), {"dyn_conf", "save"}, 1, "", "Err(Manager busy)\n"},
        Case{"dyn_list_text", {{"dynConf", {{"LAN1", {{"Interface", {{"profile.wait-connected-timeout", "20"}}}}}}}},
             {"dyn_conf", "list", "LAN1"}, 0, "[Interface]\nprofile.wait-connected-timeout=20\n", "",
             V{R"(qorl_dyn_conf_list ["LAN1",0])"}},
        Case{"dyn_list_json", {{"dynConf", {{"LAN1", {{"Interface", {{"k", "v"}}}}}}}}, {"dyn_conf", "list", "LAN1", "-J"},
             0, "{\n  \"Interface\": {\n    \"k\": \"v\"\n  }\n}\n", "", V{R"(qorl_dyn_conf_list ["LAN1",1])"}},
        Case{"dyn_list_error_still_0", failing("qorl_dyn_conf_list"), {"dyn_conf", "list", "WiFi9"}, 0, "", ""},
        // debug diag
        Case{"diag_no_type", {}, {"debug", "diag", "Cellular1"}, 1, "Failed to get interface device type\n", "",
             V{R"(qorl_network_get_property ["Cellular1","DeviceType"])"}},
        Case{"diag_wifi", kModem, {"debug", "diag", "WiFi1"}, 0, "Unsupport 'WiFi' type for diagnosis\n", "",
             V{R"(qorl_network_get_property ["WiFi1","DeviceType"])"}},
        Case{"diag_init_fails", failing("qorl_diagnosis_init", kModem), {"debug", "diag", "Cellular1"}, 1,
             "Err(Manager busy)\n", ""},
        // odd statuses wait, a negative one ends; even ones poll again
        Case{"diag_progress", diagnosis({{{"status", 0}}, {{"status", 1}}, {{"status", 2}}, {{"status", -1}}}),
             {"debug", "diag", "Cellular1"}, 0, kDiagHeader, "",
             V{R"(qorl_network_get_property ["Cellular1","DeviceType"])", R"(qorl_diagnosis_init ["Cellular1"])",
               R"(qorl_query_diagnosis_info ["Cellular1",512])", R"(qorl_query_diagnosis_info ["Cellular1",512])",
               R"(qorl_query_diagnosis_info ["Cellular1",512])", R"(qorl_query_diagnosis_info ["Cellular1",512])"}},
        Case{"diag_even_negative_ends", diagnosis({{{"status", -2}}}), {"debug", "diag", "Cellular1"}, 0, kDiagHeader,
             ""},
        Case{"diag_query_fails_ends_0",
             diagnosis({{{"status", 1}}, {{"rc", 7}}}, failing("qorl_none", kModem)),
             {"debug", "diag", "Cellular1"}, 0, kDiagHeader + "Err(Manager busy)\n", ""},
        // ls
        Case{"ls_text_reversed", kInterfaces, {"ls"}, 0,
             "---------------------------\nInterfaceName: LAN2\n   DeviceName: eth9\n   DeviceType: Ethernet\n"
             "  NetworkType: LAN\n"
             "---------------------------\nInterfaceName: Cellular1\n   DeviceName: wwan0\n   DeviceType: Modem\n"
             "  NetworkType: WAN\n"
             "---------------------------\nInterfaceName: LAN2\n   DeviceName: eth1\n   DeviceType: Ethernet\n"
             "  NetworkType: LAN\n"
             "---------------------------\nInterfaceName: WiFi1\n   DeviceName: wlan0\n   DeviceType: WiFi\n"
             "  NetworkType: WAN\n"
             "---------------------------\n",
             ""},
        // sorted by name; the two LAN2 keep their order after the reversal
        Case{"ls_json_sorted_stable", kInterfaces, {"ls", "-J"}, 0,
             R"([
  {
    "deviceName": "wwan0",
    "deviceType": "Modem",
    "interfaceName": "Cellular1",
    "networkType": "WAN"
  },
  {
    "deviceName": "eth9",
    "deviceType": "Ethernet",
    "interfaceName": "LAN2",
    "networkType": "LAN"
  },
  {
    "deviceName": "eth1",
    "deviceType": "Ethernet",
    "interfaceName": "LAN2",
    "networkType": "LAN"
  },
  {
    "deviceName": "wlan0",
    "deviceType": "WiFi",
    "interfaceName": "WiFi1",
    "networkType": "WAN"
  }
]
)",
             ""},
        Case{"ls_empty_text", {}, {"ls"}, 0, "---------------------------\n", ""},
        Case{"ls_empty_json", {}, {"ls", "--json"}, 0, "[]\n", ""},
        Case{"ls_fails", failing("qorl_interface_get_all_list"), {"ls"}, 1, "Err(Manager busy)\n", ""},
        Case{"ls_negative_count", {{"counts", {{"qorl_interface_get_all_list", -1}}}}, {"ls"}, 101, "",
             "interface count -1 out of range\n"},
        // timesync
        Case{"timesync_chrony", {}, {"timesync", "Chrony"}, 0, kTimesyncNote, "",
             V{R"(qorl_timesync ["Chrony",""])"}},
        Case{"timesync_disabled_extra", {}, {"timesync", "Disabled", "Cellular1"}, 0,
             "Warning: 'Disabled' method does not require an interface. Ignoring extra argument.\n" + kTimesyncNote, "",
             V{R"(qorl_timesync ["Disabled",""])"}},
        Case{"timesync_gps", {}, {"timesync", "GPS", "Cellular1"}, 0, kTimesyncNote, "",
             V{R"(qorl_timesync ["GPS","Cellular1"])"}},
        Case{"timesync_cellular_no_iface", {}, {"timesync", "Cellular"}, 1,
             "Error: 'Cellular' method requires a cellular interface name.\nUsage:\n"
             "  bv-connect-mgmt timesync Cellular <interface>\n",
             "", V{}},
        Case{"timesync_fails", failing("qorl_timesync"), {"timesync", "GPS", "Cellular1"}, 1,
             "Set time sync unsuccessfully\n", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Internal failures: a JSON document or the time-sync note that cannot be written.
TEST(Control, FailedWritesOfDocumentsAreInternalFailures) {
  // The fixture has interfaces, so the same data serve the JSON run and the plain-text run below,
  // and only the kind of output differs between them.
  Bench bench(kInterfaces);
  // Writing to /dev/full fails with "no space left on device". With buffered output the failure
  // may show only when the buffer is flushed, so the program has to flush and check before it can
  // report success.
  Result r = bench.runTo("/dev/full", {"ls", "-J"});
  EXPECT_EQ(r.status, 101);
  // Standard output is the broken stream here, so the message has to arrive on standard error,
  // which is still captured.
  EXPECT_NE(r.err.find("failed to write"), std::string::npos) << r.err;
  r = bench.runTo("/dev/full", {"timesync", "Chrony"});
  EXPECT_EQ(r.status, 101);
  // plain text lines ignore a failed write
  r = bench.runTo("/dev/full", {"ls"});
  // The same fixture and the same full device as in the first run, without -J: status 0 here
  // against 101 there shows that the JSON form makes the difference, not the listing.
  EXPECT_EQ(r.status, 0) << r.err;
}

// The dialog script runs through the shell with its output collected and
// dropped; its exit status does not matter.
TEST(Control, ConfigureRunsTheDialogScript) {
  Bench bench;
  // The script is placed below the bench folder, so the command reaches it only when its absolute
  // path is relocated there. The comparison at the end of the test confirms that this copy ran.
  auto script = bench.dir() / "lib/brenvo/BrenvoConnectionManager/script/configure_dialog.sh";
  std::filesystem::create_directories(script.parent_path());
  // The script's output is dropped, so this file is the trace that shows it ran.
  auto marker = bench.dir() / "ran";
  // Each part of the script tests one rule: the two echo lines must not reach the program's own
  // streams, and the exit status 3 must not become the program's status. The read has to return
  // before the marker is written, so input that stays open without data would hold the test here.
  // The temporary stream closes at the end of the statement, which completes the file before it is
  // run.
  std::ofstream(script) << "#!/bin/sh\necho dialog output\necho dialog error >&2\nread x && echo got-input\n"
                        << "echo $0 > " << marker.string() << "\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  Result r = bench.run({"configure"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::ifstream in(marker);
  std::string ran;
  std::getline(in, ran);
  // $0 is the path by which the script was started, so this also requires the command to start it
  // by its full path.
  EXPECT_EQ(ran, script.string());
  // Running the dialog needs nothing from the library, not even a successful connection to it.
  EXPECT_TRUE(bench.calls().empty());
}

TEST(Control, ConfigureReportsAShellThatCannotStart) {
  Bench bench;
  auto bin = bench.dir() / "bin";
  // This folder is given below as VYR_BIN_DIR, which is searched first for outside programs, so
  // the file named bash in it takes the place of the real shell for this run.
  std::filesystem::create_directories(bin);
  // A file made by ofstream gets no execute permission, so even root cannot start it. It has to
  // exist all the same: with an empty folder the search could go on to the production shell, and
  // the failure under test would not happen.
  std::ofstream(bin / "bash") << "not a program\n";  // present but not executable
  Result r = bench.run({"configure"}, {{"VYR_BIN_DIR", bin.string()}});
  // Only a non-zero status is demanded, while the message below is compared exactly; the precise
  // status can change without breaking this test.
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "Could not run the command\n");
}

}  // namespace
}  // namespace bvcm_test
