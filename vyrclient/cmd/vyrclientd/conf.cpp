#include "vyrclient/cmd/vyrclientd/commands.hpp"
#include "vyrclient/internal/util/settings.hpp"

namespace vyrclientd {

int Conf(const std::string& update, std::ostream& out) {
  if (update.empty()) {
    out << util::GetCloudSetting().String() << "\n";
    return 0;
  }
  // Stored as given; the daemon itself never reads it back.
  if (auto r = util::SaveCloudSetting(update); !r)
    out << r.error().message() << "\n";
  else
    out << "configuration update success, need restart application\n";
  return 0;
}

}  // namespace vyrclientd
