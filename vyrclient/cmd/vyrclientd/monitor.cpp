#include "vyrclient/cmd/vyrclientd/commands.hpp"

namespace vyrclientd {

int Monitor(std::ostream&, std::ostream& err) {
  err << "monitor: the monitor console is not available in this build\n";
  return 0;
}

}  // namespace vyrclientd
