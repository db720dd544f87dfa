// The command tree: help, version, parse errors, usage texts and the
// missing-value rule.
#include <gtest/gtest.h>

#include "process.hpp"

namespace bvcm_test {
namespace {

// One run of the program and what it must give. An empty text switches its check off, so a case
// cannot demand that a stream is empty; texts left out at the end of an initializer are empty as
// well.
struct ParseCase {
  std::vector<std::string> args;
  int status;
  std::string out;  // expected standard output (exact), or "" when not checked
  std::string outHas;  // text standard output must hold
  std::string errHas;  // text standard error must hold
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a case in its messages.
// It has to stay in the namespace of ParseCase to be found.
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Each case gets a Bench of its own, so nothing recorded by one run reaches the next. The status
// is compared first and a mismatch prints both streams, which usually tells why the run ended
// differently.
TEST_P(ParseTest, StatusAndOutput) {
  const ParseCase& c = GetParam();
  Bench bench;
  Result r = bench.run(c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // The three text checks are independent: the -V case compares standard output as a whole, while
  // the bare timesync case only looks for "method" on standard error.
  if (!c.out.empty()) {
    EXPECT_EQ(r.out, c.out);
  }
  if (!c.outHas.empty()) {
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
  }
  if (!c.errHas.empty()) {
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

// Serves two kinds of check: a part of the --help output, and the exact end of standard output
// when GPS lacks a value or gets an unknown action. The tabs and the final newline therefore
// count.
const std::string kGpsUsage =
    "USAGE:\n"
    "    Turn On GPS\n"
    "\t$bv-connect-mgmt GPS <Interface> on\n"
    "    Turn off GPS\n"
    "\t$bv-connect-mgmt GPS <Interface> off\n"
    "    get gps state\n"
    "\t$bv-connect-mgmt GPS <interface> get_state [-j]\n"
    "    get gps capability\n"
    "\t$bv-connect-mgmt GPS <interface> get_capability [-j]\n";

// Two kinds of failure share status 1 but not the stream. A parse error, such as an unknown
// command, a stray option or a missing required argument, is looked for on standard error; a
// missing value under the program's own rule is expected on standard output. The version option
// belongs to the top level, so "start -V" is a parse error. Unlike the missing interface name, a
// missing SIM PIN prints its line without a usage text. The last function builds the test name
// from the index and the arguments.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseTest,
    ::testing::Values(
        // no argument: the help, as an error
        ParseCase{{}, 1, "", "", "BRENVO Connection Management Command-line Utility"},
        ParseCase{{"-V"}, 0, "bv_connect_mgmt 1.7.19\n"},
        ParseCase{{"--version"}, 0, "bv_connect_mgmt 1.7.19\n"},
        ParseCase{{"start", "-V"}, 1, "", "", "-V"},
        ParseCase{{"frobnicate"}, 1, "", "", "frobnicate"},
        ParseCase{{"ls", "--bogus"}, 1, "", "", "--bogus"},
        ParseCase{{"--help"}, 0, "", "nwk_info", ""},
        ParseCase{{"help"}, 0, "", "timesync", ""},
        ParseCase{{"wifi", "rescan", "--help"}, 0, "this command only works for WiFi type interface\n"},
        ParseCase{{"help", "wifi", "rescan"}, 0, "this command only works for WiFi type interface\n"},
        ParseCase{{"wifi", "help", "rescan"}, 0, "this command only works for WiFi type interface\n"},
        ParseCase{{"help", "nope"}, 1, "", "", "nope"},
        ParseCase{{"nwk_info", "-h"}, 0, "", "Show network and modem\u2019s information and connection status", ""},
        ParseCase{{"datausage", "-h"}, 0, "",
                  "Sets the begin date of data usage cumulative period,\n",
                  ""},
        ParseCase{{"timesync", "gps"}, 1, "", "", "gps"},
        ParseCase{{"timesync"}, 1, "", "", "method"},
        ParseCase{{"dyn_conf", "modify", "LAN1", "Interface"}, 1, "", "", "key"},
        ParseCase{{"dyn_conf", "profile", "--help"}, 0, "",
                  "USAGE:\n    bv-connect-mgmt dyn_conf profile <iface> <add|del> <prof_id>\n", ""},
        ParseCase{{"dyn_conf", "list", "-h"}, 0, "",
                  "EXAMPLES:\n    bv-connect-mgmt dyn_conf list LAN1 -J\n    bv-connect-mgmt dyn_conf list WiFi1 -J\n",
                  ""},
        ParseCase{{"timesync", "-h"}, 0, "",
                  "EXAMPLES:\n    bv-connect-mgmt timesync Disabled\n    bv-connect-mgmt timesync Chrony\n"
                  "    bv-connect-mgmt timesync GPS Cellular1\n    bv-connect-mgmt timesync Cellular Cellular1\n",
                  ""},
        ParseCase{{"dyn_conf", "-h"}, 0, "",
                  "    3. Save configuration to disk (optional):\n        bv-connect-mgmt dyn_conf save\n\nNOTES:\n", ""},
        ParseCase{{"GPS", "--help"}, 0, "", kGpsUsage, ""},
        // subcommand levels without their subcommand: the usage text only
        ParseCase{{"debug"}, 1, "USAGE:\n    bv-connect-mgmt debug [OPTIONS] [SUBCOMMAND]\n"},
        ParseCase{{"wifi"}, 1, "USAGE:\n    bv-connect-mgmt wifi [OPTIONS] [SUBCOMMAND]\n"},
        ParseCase{{"modem"}, 1, "USAGE:\n    bv-connect-mgmt modem [OPTIONS] [SUBCOMMAND]\n"},
        ParseCase{{"dyn_conf"}, 1, "USAGE:\n    bv-connect-mgmt dyn_conf [OPTIONS] [SUBCOMMAND]\n"},
        // the missing-value rule
        ParseCase{{"nwk_info"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt nwk_info [OPTIONS] [interface]\n"},
        ParseCase{{"debug", "listen"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt debug listen [OPTIONS] [interface]\n"},
        ParseCase{{"debug", "diag"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt debug diag [OPTIONS] [interface]\n"},
        ParseCase{{"modem", "upgrade"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt modem upgrade [OPTIONS] [interface]\n"},
        ParseCase{{"wifi", "ap_list"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt wifi ap_list [OPTIONS] [interface]\n"},
        ParseCase{{"datausage"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt datausage [OPTIONS] [interface]\n"},
        ParseCase{{"unlock_puk"}, 1,
                  "Please type in an interface name\n"
                  "USAGE:\n    bv-connect-mgmt unlock_puk [OPTIONS] [interface] [puk] [pin]\n"},
        ParseCase{{"unlock_pin"}, 1,
                  "Please type in an interface name\nUSAGE:\n    bv-connect-mgmt unlock_pin [OPTIONS] [interface] [pin]\n"},
        ParseCase{{"unlock_pin", "Cellular1"}, 1, "Please type in SIM PIN\n"},
        ParseCase{{"GPS"}, 1,
                  "Please enter an interface name and specify an action: on, off, or get_state\n" + kGpsUsage},
        ParseCase{{"GPS", "Cellular1"}, 1,
                  "Please enter an interface name and specify an action: on, off, or get_state\n" + kGpsUsage},
        ParseCase{{"GPS", "Cellular1", "toggle"}, 1, kGpsUsage}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return caseName(info.index, info.param.args); });

// Each command here stops for a different missing value: the PIN, the GPS action and the interface
// name. The check has to come before any library call, even the lookup of the device type.
TEST(Cli, ChecksBeforeTheLibraryMakeNoCall) {
  Bench bench;
  for (auto args : std::vector<std::vector<std::string>>{{"unlock_pin", "Cellular1"}, {"GPS", "Cellular1"}, {"nwk_info"}}) {
    Result r = bench.run(args);
    // The status matters for the check after the loop: a program that failed to start would leave
    // the call list empty too.
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(bench.calls().empty());
}

}  // namespace
}  // namespace bvcm_test
