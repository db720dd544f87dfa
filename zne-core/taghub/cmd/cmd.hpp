#pragma once
// The tag hub's command tree `taghub`: `sub` and `pub` on the data-exchange
// bus, and `daemon`, which serves the hub's API on /run/zne/taghub/taghub.sock.
//
//   auto tree = taghub::cmd::NewCommand();       // CLI11 app "taghub"
//   CLI11_PARSE(*tree, argc, argv);              // runs the chosen command
#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "taglib/value.hpp"

namespace taghub::cmd {

// Builds the tree; each command runs from its parse callback.
std::unique_ptr<CLI::App> NewCommand();

// The value of a notification as `sub` prints it ("<nil>" for an unknown code).
std::string FormatValue(const taglib::Value& v, int type);
// A float or double in the shortest form that reads back the same, in
// exponent form when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double v, bool single);

}  // namespace taghub::cmd
