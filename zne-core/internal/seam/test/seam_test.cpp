/*
 * Checks the seam by setting environment variables and comparing what its functions return. The
 * environment belongs to the whole process, so a test unsets what it sets, while TempRoot clears
 * the root and the time scale when it goes out of scope. The checks use EXPECT, which carries on
 * after a failure, so the clean-up lines at the end are still reached.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"
#include "zne-core/internal/seam/testing.hpp"

TEST(Seam, ProductionDefaultsWithoutEnvironment) {
  unsetenv("VYR_ROOT");
  unsetenv("VYR_ORIGINS");
  unsetenv("VYR_TIME_SCALE");
  unsetenv("VYR_BIN_DIR");
  EXPECT_EQ(seam::path("/run/zne/services.sock"), "/run/zne/services.sock");
  EXPECT_EQ(seam::origin("http://127.0.0.1:8082"), "http://127.0.0.1:8082");
  EXPECT_EQ(seam::program("/usr/bin/hoptunnel"), "/usr/bin/hoptunnel");
  EXPECT_EQ(seam::scaled(std::chrono::seconds(5)), std::chrono::seconds(5));
}

TEST(Seam, RelocatesUnderRootOnce) {
  seam::testing::TempRoot root(0.01);
  std::string p = seam::path("/var/zentrel/data/vyrclient");
  EXPECT_EQ(p, root.dir().string() + "/var/zentrel/data/vyrclient");
  // Feeding a relocated path back in must not add the root a second time.
  EXPECT_EQ(seam::path(p), p);  // already relocated
  EXPECT_EQ(seam::path("relative/x"), "relative/x");
  // 5 s times 0.01 is 50 ms, which is above the 1 ms floor.
  EXPECT_EQ(seam::scaled(std::chrono::seconds(5)), std::chrono::milliseconds(50));
  // 1 µs times 0.01 would be 10 ns, so the floor raises it to 1 ms.
  EXPECT_EQ(seam::scaled(std::chrono::microseconds(1)), std::chrono::milliseconds(1));
}

TEST(Seam, OriginMapAndPrograms) {
  setenv("VYR_ORIGINS", "http://127.0.0.1:8082=http://127.0.0.1:4100,http://127.0.0.1:59000=http://127.0.0.1:4200", 1);
  EXPECT_EQ(seam::origin("http://127.0.0.1:8082"), "http://127.0.0.1:4100");
  EXPECT_EQ(seam::origin("http://127.0.0.1:59000"), "http://127.0.0.1:4200");
  EXPECT_EQ(seam::origin("http://127.0.0.1:1"), "http://127.0.0.1:1");
  unsetenv("VYR_ORIGINS");

  seam::testing::TempRoot root;
  auto bin = root.dir() / "bin";
  std::filesystem::create_directories(bin);
  { std::FILE* f = std::fopen((bin / "openssl").c_str(), "w"); std::fclose(f); }
  setenv("VYR_BIN_DIR", bin.c_str(), 1);
  EXPECT_EQ(seam::program("openssl"), (bin / "openssl").string());
  // There is no openvpn in the bin folder, so the full production path comes back, not just its
  // base name.
  EXPECT_EQ(seam::program("/usr/bin/openvpn"), "/usr/bin/openvpn");
  unsetenv("VYR_BIN_DIR");
}

TEST(Seam, NamedTimingsOverrideTheScale) {
  seam::testing::TempRoot root(0.01);
  // The list mixes two usable values with one that is not a number and one that is negative. The
  // name "vyr" looked up below is only the start of a key, which shows that keys match as a whole.
  setenv("VYR_TIMINGS", "vyr.busyHold=2000,bad=x,neg=-1,zero=0", 1);
  // The 2000 ms are taken as they stand; scaling the 3 s would have given 30 ms.
  EXPECT_EQ(seam::timing("vyr.busyHold", std::chrono::seconds(3)), std::chrono::seconds(2));
  // A named 0 really means no wait, as the 1 ms floor belongs to scaled and is not applied here.
  EXPECT_EQ(seam::timing("zero", std::chrono::seconds(3)), std::chrono::seconds(0));
  // Not given, or not a count of milliseconds: scaled like any long wait.
  for (const char* name : {"other", "bad", "neg", "vyr"})
    EXPECT_EQ(seam::timing(name, std::chrono::seconds(3)), std::chrono::milliseconds(30)) << name;
  unsetenv("VYR_TIMINGS");
  EXPECT_EQ(seam::timing("vyr.busyHold", std::chrono::seconds(3)), std::chrono::milliseconds(30));
}
