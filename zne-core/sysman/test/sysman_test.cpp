/*
 * Checks that system-management records are filled from JSON by member name, and that a module's
 * active state follows the exit code of systemctl. The first test works in memory. The second
 * writes a fake systemctl script into a temporary directory and directs the lookup there through
 * VYR_BIN_DIR, so the result does not depend on the host's services.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/sysman/sysman.hpp"

namespace {

TEST(Records, DiskListRoundTripsAndMissingMembersStayZero) {
  auto j = nlohmann::json::parse(R"({"disk":[{"name":"sd","mount":"/media/sd","device":"/dev/mmcblk1p1",
    "total":1000,"free":600,"used":400,"percent":40.5,"tags":{"used":"400 B","free":"600 B","percent":"40.5%"},
    "extra":1},{"name":"root"}]})");
  auto p = j.get<sysman::device::Profile>();
  ASSERT_EQ(p.Disk.size(), 2u);
  EXPECT_EQ(p.Disk[0].Mount, "/media/sd");
  EXPECT_EQ(p.Disk[0].Free, 600u);
  EXPECT_DOUBLE_EQ(p.Disk[0].Percent, 40.5);
  EXPECT_EQ(p.Disk[0].Tags.Percent, "40.5%");
  EXPECT_EQ(p.Disk[1].Total, 0u);
  // This disk sets all its members to non-zero values, so the defaulted equality would show a
  // member lost in either direction.
  EXPECT_EQ(nlohmann::json(p.Disk[0]).get<sysman::device::Disk>(), p.Disk[0]);

  auto w = nlohmann::json::parse(R"({"enable":true,"mode":"client","name":"wifi0","client":{"connectState":"connected",
    "currentAp":"u2","networks":[{"uuid":"u1","ssid":"a"},{"uuid":"u2","ssid":"b","security":{"mode":"wpa2"},"band":"5G"}],
    "ipSetting":{"ip":"10.0.0.2","dns":["1.1.1.1"]}}})").get<sysman::wifi::WiFiEntry>();
  // The current id is "u2", the second entry, so simply returning the first network would fail
  // here.
  ASSERT_NE(w.CurrentNetwork(), nullptr);
  EXPECT_EQ(w.CurrentNetwork()->SSID, "b");
  EXPECT_EQ(w.CurrentNetwork()->Security.Mode, "wpa2");
  EXPECT_EQ(w.Client.IPSetting.DNS, std::vector<std::string>{"1.1.1.1"});
}

TEST(Records, ModuleIsActiveRunsSystemctlThroughTheSeam) {
  seam::testing::TempRoot root;
  auto bin = root.dir() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin / "systemctl");
    // Exits 0 just for "is-active good.service"; other arguments give 3, the code expected in the
    // message below.
    f << "#!/bin/sh\n[ \"$1\" = is-active ] && [ \"$2\" = good.service ] && exit 0\nexit 3\n";
  }
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms(0755));
  setenv("VYR_BIN_DIR", bin.c_str(), 1);
  sysman::modules::Module m = nlohmann::json{{"name", "x"}, {"service", "good.service"}}.get<sysman::modules::Module>();
  EXPECT_TRUE(m.IsActive());
  m.Service = "bad.service";
  auto r = m.IsActive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  unsetenv("VYR_BIN_DIR");
}

}  // namespace
