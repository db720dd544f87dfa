// Used while the platform REST client is not part of the build.
#include "vyrclient/cmd/vyrclientd/commands.hpp"

namespace vyrclientd {

int Report(const std::string&, std::ostream& out) {
  out << "create http put error (platform client not built)\n";
  return 0;
}

}  // namespace vyrclientd
