#pragma once
// The transport of the stand-in: one HTTP server per listener.
#include <memory>
#include <string>

#include "sim/platform/platform.hpp"

namespace sim {

class Servers {
 public:
  explicit Servers(Platform& platform);
  ~Servers();
  // Opens every listener of the platform; TCP listeners on port 0 get a free
  // port, written back into the listener. An error text when one fails.
  std::string start();
  void stop();

 private:
  std::string startOne(Listener& l);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
