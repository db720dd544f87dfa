#pragma once
// The command groups of the platform library: `af` (the Lua application
// framework: `list`, `exec`) and `core-db` (`show`). They are built here and
// attached to a command line by whoever wants them; the daemon attaches
// neither.
//
//   CLI::App app;
//   basics::AddAfCommand(app);
//   basics::AddCoreDbCommand(app);
#include <iostream>

#include <CLI/CLI.hpp>

namespace basics {

// Adds "af" with "list" and "exec" (flags -f/--func, -r/--req). Output goes
// to `out`. A failure ends the command with a CLI::RuntimeError holding the
// error's text.
CLI::App* AddAfCommand(CLI::App& parent, std::ostream& out = std::cout);

// Adds "core-db" with "show": GET <core>/api/v1/core-db, the body printed on
// 200, anything else logged.
CLI::App* AddCoreDbCommand(CLI::App& parent, std::ostream& out = std::cout);

}  // namespace basics
