// bv-connect-mgmt: command-line utility for the gateway's connection manager.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bv-connect-mgmt/src/control.hpp"
#include "bv-connect-mgmt/src/datausage.hpp"
#include "bv-connect-mgmt/src/diagnosis.hpp"
#include "bv-connect-mgmt/src/dyn_conf.hpp"
#include "bv-connect-mgmt/src/interface.hpp"
#include "bv-connect-mgmt/src/listen.hpp"
#include "bv-connect-mgmt/src/modem.hpp"
#include "bv-connect-mgmt/src/network.hpp"
#include "bv-connect-mgmt/src/util.hpp"
#include "bv-connect-mgmt/src/wifi.hpp"

namespace bv_connect_mgmt {

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Starts with a space because it is appended to "Enable" or "Disable" in build_tree.
const char* const kGpsFeature =
    " GPS functionality. When the system reboots or the QORL restarts, it will reset to the default GPS setting "
    "specified by the 'gps.default.enabled' field in the "
    "'/etc/brenvo/BrenvoConnectionManager/interfaces/CellularX.conf' file. Adjustments to the GPS default setting "
    "can also be made through the GUI configurator by using the 'bv-connect-mgmt configure' command.";

// Used for both --since and --to; the line break and the spaces put the date format on a line of
// its own under the description.
const char* const kSinceEnd = "\n                     expected date format YYYY-MM-DD HH:MM or YYYY-MM-DD";

const char* const kDynConfAfter =
    "TYPICAL USAGE:\n"
    "    1. Modify dynamic configuration in memory:\n"
    "        bv-connect-mgmt dyn_conf modify BrenvoConnectionManager Main auto-timesync.interval 70\n"
    "        bv-connect-mgmt dyn_conf modify LAN1 Interface profile.wait-connected-timeout 20\n"
    "\n"
    "    2. Apply changes from memory:\n"
    "        bv-connect-mgmt reload -d\n"
    "\n"
    "    3. Save configuration to disk (optional):\n"
    "        bv-connect-mgmt dyn_conf save\n"
    "\n"
    "NOTES:\n"
    "    - Changes made with `dyn_conf modify` are stored in memory only, and will not take effect until `reload "
    "-d`.\n"
    "    - To make changes persistent after system or service restarts, run:\n"
    "        bv-connect-mgmt dyn_conf save\n";

const char* const kModifyAfter =
    "EXAMPLES:\n"
    "    bv-connect-mgmt dyn_conf modify BrenvoConnectionManager WAN failover.interface.priority LAN1\n"
    "    bv-connect-mgmt dyn_conf modify BrenvoConnectionManager Main manual.interface.list \"\"\n"
    "    bv-connect-mgmt dyn_conf modify BrenvoConnectionManager Main auto-timesync.interval 70\n"
    "    bv-connect-mgmt dyn_conf modify LAN1 Interface profile.wait-connected-timeout 20\n"
    "    bv-connect-mgmt dyn_conf modify WiFi1 Interface profile.wait-connected-timeout 20\n"
    "    bv-connect-mgmt dyn_conf modify Cellular1 Interface profile.wait-connected-timeout 20\n"
    "\n"
    "NOTES:\n"
    "    - To clear a key, set its value to an empty string (\"\").\n"
    "      For example:\n"
    "        bv-connect-mgmt dyn_conf modify BrenvoConnectionManager Main manual.interface.list \"\"\n";

const char* const kProfileAfter =
    "EXAMPLES:\n"
    "    bv-connect-mgmt dyn_conf profile LAN1 add 13        # Add Profile-13 to LAN1\n"
    "    bv-connect-mgmt dyn_conf profile WiFi1 del 11       # Remove Profile-11 from WiFi1\n"
    "    bv-connect-mgmt dyn_conf profile Cellular1 add 7    # Add Profile-7 to Cellular1\n";

const char* const kListAfter =
    "EXAMPLES:\n"
    "    bv-connect-mgmt dyn_conf list LAN1 -J\n"
    "    bv-connect-mgmt dyn_conf list WiFi1 -J\n"
    "    bv-connect-mgmt dyn_conf list Cellular1 -J\n"
    "    bv-connect-mgmt dyn_conf list BrenvoConnectionManager -J\n";

const char* const kSaveAfter =
    "EXAMPLES:\n"
    "    bv-connect-mgmt dyn_conf save\n";

const char* const kTimesyncAfter =
    "EXAMPLES:\n"
    "    bv-connect-mgmt timesync Disabled\n"
    "    bv-connect-mgmt timesync Chrony\n"
    "    bv-connect-mgmt timesync GPS Cellular1\n"
    "    bv-connect-mgmt timesync Cellular Cellular1\n";

const char* const kGpsUsage =
    "Turn On GPS\n"
    "\t$bv-connect-mgmt GPS <Interface> on\n"
    "    Turn off GPS\n"
    "\t$bv-connect-mgmt GPS <Interface> off\n"
    "    get gps state\n"
    "\t$bv-connect-mgmt GPS <interface> get_state [-j]\n"
    "    get gps capability\n"
    "\t$bv-connect-mgmt GPS <interface> get_capability [-j]";

// The parser's own `help` subcommand, listed at every level that has
// subcommands; it is answered before parsing (run_help).
void add_help_command(CLI::App* parent) { parent->add_subcommand("help", kHelpAbout); }

// The argument is not marked as required, so the parser lets it be missing. The commands look for
// it themselves and can then give their own message.
void add_interface(CLI::App* sub) { sub->add_option("interface"); }

void add_json(CLI::App* sub, const char* text = "Output Json format") { sub->add_flag("-J,--json")->description(text); }

// Builds the command tree on `app`.
void build_tree(CLI::App& app) {
  // The formatter and the help flag must be set before the first add_subcommand: CLI11 copies them
  // from the parent when a subcommand is created, so later changes here would not reach the ones
  // already made.
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kAppName, kVersion), "Print version information");
  // Exactly one command is needed at the top level, otherwise parsing fails. The groups below,
  // such as wifi or modem, make no such demand, so dispatch has to check for a missing inner
  // subcommand.
  app.require_subcommand(1, 1);

  CLI::App* debug = app.add_subcommand("debug", "Debug and diagnose cellular connection");
  add_interface(debug->add_subcommand("listen", "Listen to properties changed"));
  add_interface(debug->add_subcommand("diag", "Perform diagnosis on the cellular interface"));
  add_help_command(debug);

  app.add_subcommand("start", "Start to control interfaces");
  app.add_subcommand("stop", "Stop to control interfaces");

  CLI::App* reload = app.add_subcommand("reload",
                                        "Reload configuration files from disk and restart interfaces\n"
                                        "Use `-d` to reload dynamic configuration from memory instead");
  reload->add_flag("-d,--dyn-conf")->description("Reload dynamic configuration from memory (applies changes made via `dyn_conf` but not yet saved "
                   "to disk)");

  add_json(app.add_subcommand("ls", "List available network interfaces"));

  CLI::App* nwk = app.add_subcommand("nwk_info", "Show network and modem\u2019s information and connection status");
  add_interface(nwk);
  nwk->add_flag("-m,--modem")->description("Display only modem connection status for wireless interface");
  nwk->add_flag("-c,--network")->description("Display only network connection status");
  nwk->add_flag("-a,--adv")->description("Display additional advance information");
  add_json(nwk);

  CLI::App* wifi = app.add_subcommand("wifi", "Search Wi-Fi AP");
  CLI::App* ap_list = wifi->add_subcommand("ap_list", "Show WiFi Access Point list");
  add_interface(ap_list);
  add_json(ap_list);
  CLI::App* rescan = wifi->add_subcommand("rescan", "Rescan WiFi Access Point list");
  add_interface(rescan);
  set_replaced_help(rescan, "this command only works for WiFi type interface");
  add_help_command(wifi);

  CLI::App* modem = app.add_subcommand("modem", "Upgrade cellular modem firmware");
  CLI::App* upgrade = modem->add_subcommand("upgrade", "Upgrade modem FWR");
  add_interface(upgrade);
  upgrade->add_option("-F,--filepath")->description("Sets the FWR file path")->type_name("filename");
  // Option names are case-sensitive here: -f is a flag that forces the upgrade, -F takes the file
  // path.
  upgrade->add_flag("-f")->description("force upgrade FWR");
  add_help_command(modem);

  CLI::App* usage = app.add_subcommand("datausage", "Show interface data usage information and related functions");
  add_interface(usage);
  usage->add_flag("-r,--reset")->description("Reset data usage database");
  // The parser does not check the form of the date; the text reaches the library as typed.
  usage->add_option("-s,--since")->description(std::string("Sets the begin date of data usage cumulative period,") + kSinceEnd)
      ->type_name("date");
  usage->add_option("-t,--to")->description(std::string("Sets the end date of data usage cumulative period,") + kSinceEnd)
      ->type_name("date");

  CLI::App* puk = app.add_subcommand("unlock_puk", "Unlock PUK and reset SIM PIN for the specified interface");
  // Positional arguments are filled in the order they are added, so the words after unlock_puk are
  // the interface, the PUK and then the new PIN.
  add_interface(puk);
  puk->add_option("puk");
  puk->add_option("pin");

  CLI::App* pin = app.add_subcommand("unlock_pin", "Unlock SIM PIN for the specified interface");
  add_interface(pin);
  pin->add_option("pin");

  app.add_subcommand("configure", "Configure BRENVO Connection Management via GUI dialog");

  CLI::App* dflt = app.add_subcommand("default", "Reset to default configuration");
  // Despite its name the option takes an interface name, not a path; run_default passes it to the
  // library's interface reset.
  dflt->add_option("-F,--factory-file")->description("Reset interface configuration file to factory settings")
      ->type_name("interface");
  dflt->add_flag("-r")->description("reload and using default configuration");

  CLI::App* gps = app.add_subcommand("GPS", "Control GPS interface");
  gps->add_option("Interface")->description("The name of the cellular interface (e.g., Cellular1) obtained by using the \"bv-connect-mgmt ls\" "
                  "command.\n    ");
  // These are positional slots, not keywords. In "GPS Cellular1 off" the word "off" is the second
  // argument and therefore lands in the slot named "on", so the value tells what was asked and the
  // slot name does not.
  gps->add_option("on")->description(std::string("Enable") + kGpsFeature + "\n     ");
  gps->add_option("off")->description(std::string("Disable") + kGpsFeature + "\n       ");
  gps->add_option("get_state")->description("Retrieve the current GPS status.\n    ");
  gps->add_option("get_capability")->description("Get the GPS capability.\n    ");
  add_json(gps);
  set_custom_usage(gps, kGpsUsage);

  CLI::App* dyn = app.add_subcommand("dyn_conf",
                                     "Manage interface and QORL settings via dynamic (in-memory) configuration\n"
                                     "Note: Changes to memory (via 'modify' or 'profile') take effect only after "
                                     "'reload -d' or after 'dyn_conf save' followed by 'reload'.");
  // A subcommand inherits the footer its parent has at the time it is created. The four working
  // subcommands below each set their own, which replaces this one.
  dyn->footer(kDynConfAfter);
  CLI::App* modify = dyn->add_subcommand("modify", "Modify a configuration parameter in memory");
  modify->footer(kModifyAfter);
  // With the four arguments marked as required, a missing one is reported by the parser and the
  // modify handler is never reached.
  modify
      ->add_option("conf")->description("Configuration file name, e.g., LAN1, WiFi1, Cellular1, BrenvoConnectionManager")
      ->required();
  modify->add_option("group")->description("Group name inside the configuration")->required();
  modify->add_option("key")->description("Key name inside the group")->required();
  modify->add_option("value")->description("New value to set for the key")->required();
  set_custom_usage(modify, "bv-connect-mgmt dyn_conf modify <conf> <group> <key> <value>");
  CLI::App* profile = dyn->add_subcommand("profile", "Add or delete a configuration profile in memory");
  profile->footer(kProfileAfter);
  profile->add_option("iface")->description("Target interface name (e.g., LAN1, WiFi1, Cellular1)")->required();
  profile->add_option("action")->description("Action to perform: add or del")->required();
  profile->add_option("prof_id")->description("Profile ID to add or remove")->required();
  set_custom_usage(profile, "bv-connect-mgmt dyn_conf profile <iface> <add|del> <prof_id>");
  CLI::App* list = dyn->add_subcommand("list", "Show current in-memory configuration values");
  list->footer(kListAfter);
  list->add_option("conf")->description("Configuration file name to display, e.g., LAN1, WiFi1, Cellular1, BrenvoConnectionManager")
      ->required();
  add_json(list, "Output in JSON format");
  set_custom_usage(list, "bv-connect-mgmt dyn_conf list <conf> [--json]");
  CLI::App* save = dyn->add_subcommand("save", "Persist in-memory configuration to storage");
  save->footer(kSaveAfter);
  set_custom_usage(save, "bv-connect-mgmt dyn_conf save");
  add_help_command(dyn);

  CLI::App* timesync = app.add_subcommand("timesync", "Configure time synchronization method");
  timesync->footer(kTimesyncAfter);
  // The comparison is exact, so "gps" is refused. run_timesync relies on this spelling when it
  // decides whether an interface is needed.
  timesync->add_option("method")->description("Time synchronization method: Disabled, Chrony, GPS, or Cellular")
      ->required()
      ->check(CLI::IsMember({"Disabled", "Chrony", "GPS", "Cellular"}));
  // Stays optional because only two of the four methods use it; run_timesync enforces it for
  // those.
  timesync->add_option("interface")->description("The interface used for GPS or Cellular time sync (e.g., Cellular1)");

  add_help_command(&app);
}

// With a filter, get_subcommands searches the declared children, not those found on the command
// line, so this works before anything has been parsed. The result is null when no child has
// exactly this name.
const CLI::App* find_subcommand(const CLI::App* node, const std::string& name) {
  auto found = node->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// Answers `[path...] help [subcommand...]`: prints the help of the named
// subcommand and ends. Returns when the words ask for something else.
void run_help(const CLI::App& app, int argc, char** argv) {
  // For "wifi help rescan" the first loop steps into wifi and stops at "help", the second steps on
  // to rescan, and the help of rescan is printed. A plain "help" leaves the node at the top and
  // prints the general help.
  const CLI::App* node = &app;
  int i = 1;
  for (; i < argc; ++i) {
    std::string w = argv[i];
    // An empty filter lists all declared children. A command without any, such as ls, has no help
    // subcommand, so there the word is left to the parser as an ordinary argument.
    if (w == "help" && !node->get_subcommands({}).empty()) break;
    // An option, an empty word or an unknown name means this is not a plain path to "help", and
    // the parser takes over.
    const CLI::App* next = w.empty() || w[0] == '-' ? nullptr : find_subcommand(node, w);
    if (next == nullptr) return;
    node = next;
  }
  // The words ran out without "help", as in "wifi ap_list", so the normal parse follows.
  if (i >= argc) return;
  for (++i; i < argc; ++i) {
    std::string w = argv[i];
    // A second "help" is not followed as a subcommand: "help help" ends with the message below and
    // status 1.
    const CLI::App* next = w == "help" ? nullptr : find_subcommand(node, w);
    if (next == nullptr) {
      err(fmt::format("The subcommand '{}' wasn't recognized\n", w));
      finish(1);
    }
    node = next;
  }
  out(help_text(node));
  finish(0);
}

// Without a filter, get_subcommands returns the subcommands actually given, unlike in
// find_subcommand. Null means that none was given at this level.
const CLI::App* chosen(const CLI::App* app) {
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// Must run after a successful parse: only then is it certain that one top-level command was chosen
// and that sub is not null.
void dispatch(const CLI::App& app) {
  const CLI::App* sub = chosen(&app);
  const std::string& name = sub->get_name();
  if (name == "start") {
    run_start();
  } else if (name == "stop") {
    run_stop();
  } else if (name == "reload") {
    run_reload(sub);
  } else if (name == "debug") {
    const CLI::App* s = chosen(sub);
    // Relies on usage_failure not returning, since the next line uses s.
    if (!s) usage_failure(sub);
    if (s->get_name() == "listen") run_listen_command(s);
    // Reached for diag only, because run_listen_command never returns.
    run_diagnosis(s);
  } else if (name == "wifi") {
    const CLI::App* s = chosen(sub);
    if (!s) usage_failure(sub);
    if (s->get_name() == "ap_list") {
      run_wifi_ap_list(s);
    } else {
      run_wifi_rescan(s);
    }
  } else if (name == "ls") {
    run_ls(sub);
  } else if (name == "datausage") {
    run_datausage(sub);
  } else if (name == "unlock_puk") {
    run_unlock_puk(sub);
  } else if (name == "unlock_pin") {
    std::optional<std::string> iface = arg(sub, "interface");
    if (!iface) missing_value("Please type in an interface name", sub);
    std::string pin = arg(sub, "pin").value_or("");
    // A missing PIN and an empty one are treated alike. The check sits here because run_unlock_pin
    // takes plain values and not the parsed subcommand.
    if (pin.empty()) {
      out("Please type in SIM PIN\n");
      finish(1);
    }
    run_unlock_pin(*iface, pin);
  } else if (name == "modem") {
    const CLI::App* s = chosen(sub);
    // The test for null has to come first, as get_name is called on the same pointer. From here on
    // the arguments are read from the inner subcommand s, where they were declared.
    if (!s || s->get_name() != "upgrade") usage_failure(sub);
    std::optional<std::string> iface = arg(s, "interface");
    if (!iface) missing_value("Please type in an interface name", s);
    run_modem_upgrade(*iface, arg(s, "--filepath").value_or(""), has_flag(s, "-f"));
  } else if (name == "configure") {
    run_configure();
  } else if (name == "default") {
    run_default(sub);
  } else if (name == "GPS") {
    run_gps(sub);
  } else if (name == "dyn_conf") {
    run_dyn_conf(sub);
  } else if (name == "timesync") {
    run_timesync(sub);
  } else {
    // nwk_info has no branch of its own and ends up here. A new top-level command added without a
    // branch would be run as nwk_info too.
    std::optional<std::string> iface = arg(sub, "interface");
    if (!iface) missing_value("Please type in an interface name", sub);
    show_network_info(*iface, sub);
    finish(0);
  }
}

}  // namespace

// The order matters: the tree is built first, the help words are answered next, and only then does
// the parser run and dispatch act on its result. There is no return statement, since every path
// ends in finish, which ends the process.
int run_cli(int argc, char** argv) {
  // A reader that went away must not kill the program: writes then fail and
  // are ignored like any other failed write.
  ::signal(SIGPIPE, SIG_IGN);

  // Only the last part of the path is used as the program name, so "/usr/bin/tool" becomes "tool".
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(kAppName);
  CLI::App app{"BRENVO Connection Management Command-line Utility", program};
  build_tree(app);

  // Called without arguments, the program prints the help on standard error and fails. Past this
  // point argv[1] exists, which the error handling below depends on.
  if (argc <= 1) {
    err(help_text(&app));
    finish(1);
  }
  // Has to come before the parse: to the parser "help" is just a subcommand with no action
  // attached.
  run_help(app, argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::fflush(stdout);
    // A first word that names no subcommand.
    if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty() && argv[1][0] != '-') {
      // All three conditions count. A word such as "foo" leaves the required subcommand missing
      // and is quoted here, while an unknown option such as "--foo" begins with a dash and gets
      // the parser's own message.
      err(fmt::format("The subcommand '{}' wasn't recognized\nRun with --help for more information.\n", argv[1]));
      finish(1);
    }
    // CLI11 also reports --help and --version by throwing. For those exit prints the text and
    // returns 0; real errors have various non-zero codes, which are all reduced to 1.
    int rc = app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    finish(rc == 0 ? 0 : 1);
  }
  dispatch(app);
  // Commands that simply return end here with status 0; those that call finish themselves do not
  // get this far.
  finish(0);
}

}  // namespace bv_connect_mgmt

int main(int argc, char** argv) { return bv_connect_mgmt::run_cli(argc, argv); }
