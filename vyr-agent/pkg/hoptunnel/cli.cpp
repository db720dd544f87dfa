/*
 * Parses the command line and hands over to the chosen mode, whose result becomes the exit status.
 * The three subcommands store their -c value in one shared string, and dispatch goes by position
 * in `modes`, so reordering that table means changing the indexes below it.
 */
#include <CLI/CLI.hpp>

#include <iostream>

#include "vyr-agent/internal/proc.hpp"
#include "vyr-agent/pkg/hoptunnel/hoptunnel.hpp"

namespace hoptunnel {

int Main(int argc, char** argv) {
  // Before any task starts, so that only the main task takes the signals.
  internal::BlockStopSignals();

  CLI::App app{"secure tunneling over MQTT", "hoptunnel"};
  bool version = false;
  app.add_flag("-v,--version", version, "version for hoptunnel");
  std::string conf;
  struct Mode {
    const char* name;
    const char* description;
    CLI::App* cmd = nullptr;
  } modes[] = {
      {"device", "Run device Mode, forward source local port to MQTT"},
      {"client", "Run client Mode"},
      {"check", "Run check Mode"},
  };
  for (auto& m : modes) {
    m.cmd = app.add_subcommand(m.name, m.description);
    m.cmd->add_option("-c,--conf", conf, "configuration path");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a help request as a ParseError with exit code 0; app.exit then prints the help
    // text.
    if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cout);
    std::cout << "Error: " << e.what() << std::endl;
    return 1;
  }
  // The version flag wins over a subcommand given with it.
  if (version) {
    std::cout << "hoptunnel version " << kVersion << std::endl;
    return 0;
  }
  if (modes[0].cmd->parsed()) return SourceCmd(conf);
  if (modes[1].cmd->parsed()) return proxyfunc(conf, modes[1].cmd->help());
  if (modes[2].cmd->parsed()) return checkFunc(conf, modes[2].cmd->help());
  std::cout << app.help();
  return 0;
}

}  // namespace hoptunnel
