/*
 * A Command pairs a name and a type with a Handler, which takes the call as an In and returns its
 * answer as an Out by value.
 */
#pragma once
// Node commands as the agent keeps them after registration.
#include <cstdint>
#include <functional>
#include <string>

#include "remoteagent/value/value.hpp"

namespace remoteagent::command {

enum Type : std::uint32_t { Basic = 0, Advanced = 1 };

struct In {
  std::string TaskID;
  remoteagent::Value Value;
  std::string Data;
};

struct Out {
  std::string TaskID;
  std::int32_t Code = 0;
  std::string Status;
  remoteagent::Value Value;
  std::string Data;
};

using Handler = std::function<Out(const In&)>;

struct Command {
  std::uint32_t Type = Basic;
  std::string Name;
  // The qualified type is needed because the member reuses the alias's own name.
  command::Handler Handler;
};

}  // namespace remoteagent::command
