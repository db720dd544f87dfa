// One test root and one platform stand-in per test process; time scale 0.05
// (the reboot command's 5 s wait takes 250 ms).
#include "vyrclient/plugin/store/test/platform_env.hpp"

namespace {
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.05));
}
