// Token source used while the platform token client is not part of the
// build: the environment override alone.
#include <cstdlib>
#include <string>
#include <string_view>

namespace util {

std::string getAPIToken(std::string_view) {
  const char* id = std::getenv("IOTEDGE_MODULEID");
  const char* key = std::getenv("SECRET_ACCESS_KEY");
  return id && *id && key ? key : "";
}

void RefreshToken() {}

}  // namespace util
