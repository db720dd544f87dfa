#pragma once
// One test root and one platform stand-in per test process (the settings
// record is built once per process), with the API token taken from the
// environment and accepted by the stand-in.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace plugintest {

class PlatformEnv : public ::testing::Environment {
 public:
  explicit PlatformEnv(double timeScale = 0.01) : scale_(timeScale) {}
  void SetUp() override {
    setenv("IOTEDGE_MODULEID", "plugin-test", 1);
    setenv("SECRET_ACCESS_KEY", "test-token", 1);
    root = std::make_unique<seam::testing::TempRoot>(scale_);
    root->mkdirs("/tmp/x");
    platform = std::make_unique<sim::testing::Platform>();
    (void)util::GetCloudSetting();
  }
  void TearDown() override {
    platform.reset();
    root.reset();
  }
  // Back to a fresh stand-in that accepts the token.
  static sim::testing::Platform& fresh() {
    platform->reset();
    platform->setToken("vyrclient", "test-token");
    return *platform;
  }
  static inline std::unique_ptr<seam::testing::TempRoot> root;
  static inline std::unique_ptr<sim::testing::Platform> platform;

 private:
  double scale_;
};

}  // namespace plugintest
