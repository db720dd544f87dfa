// vyrclientd: the daemon that ties the gateway to the VYR cloud service, and
// its short-lived tools (monitor, report, conf).
#include <sys/stat.h>

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "vyrclient/cmd/vyrclientd/commands.hpp"
#include "vyrclient/cmd/vyrclientd/daemon.hpp"
#include "vyrclient/cmd/vyrclientd/hub.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/taghub/cmd/cmd.hpp"
#include "zne-core/taghub/dx/dx.hpp"

int main(int argc, char** argv) {
  // Whatever mask the daemon was started with (an init system or a shell
  // may hand it 000), nothing it makes is writable by others: root runs
  // programs and loads profiles from these folders.
  ::umask(022);
  // The platform library's process start: its folders and the Lua search path.
  basics::ProcessStart();
  // Several packages read the settings while they initialise, so every
  // command starts with the record (and its token) in place.
  util::GetCloudSetting();
  // The tag hub is carried but attached to no command: only its
  // initialisation runs (its command tree is built, its record types are
  // registered, its Redis settings read); no process context, bus client,
  // Redis client, runner, state file or signal handling of it starts here.
  auto taghubTree = taghub::cmd::NewCommand();
  (void)taghub::dx::ProcessInit();

  CLI::App app("\nBrenvo Cloud Service\n", "remoted");
  app.require_subcommand(0, 1);
  CLI::App* monitor = app.add_subcommand("monitor", "monitor services");
  CLI::App* daemon = app.add_subcommand("daemon", "Run daemon");
  CLI::App* conf = app.add_subcommand("conf", "configure application");
  CLI::App* report = app.add_subcommand("report", "report openvpn status");
  std::string data;
  std::string update;
  report->add_option("-d,--data", data, "api data");
  conf->add_option("-u,--update", update, "property update json obj");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);  // help, or the parser's error report
    if (code == 0) return 0;
    std::cout << e.what() << std::endl;
    return 1;
  }

  if (monitor->parsed()) return vyrclientd::Monitor(std::cout, std::cerr);
  if (report->parsed()) return vyrclientd::Report(data, std::cout);
  if (conf->parsed()) return vyrclientd::Conf(update, std::cout);
  (void)daemon;  // "daemon" and no command both run the daemon
  return vyrclientd::DaemonRoutine(std::cout, vyrclientd::HubRunner);
}
