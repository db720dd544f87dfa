// The stand-in's call log takes any bytes the caller passes: arguments that
// are not UTF-8 are logged with replacement characters, never abort.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorl.h"
#include "zne-core/internal/seam/testing.hpp"

TEST(QorlSim, CallLogTakesArgumentsThatAreNotUtf8) {
  seam::testing::TempRoot root;
  const std::string log = (root.dir() / "qorl.log").string();
  setenv("QORL_SIM_LOG", log.c_str(), 1);  // read by the first call
  const std::vector<std::string> names = {"eth0", "\xff\xfe", "wl\xc3", "ok\xe2\x82", std::string("a\0b", 3)};
  for (const auto& n : names) (void)qorl_wifi_rescan(n.c_str());
  (void)qorl_sim_unlock_puk("wwan0", "\x80\x81", "12\xf0\x9f");
  (void)qorl_fwr_upgrade("\xc0\xaf", "/tmp/\xfe.bin", 1);

  std::ifstream in(log);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), names.size() + 2);
  EXPECT_EQ(lines[0]["args"][0], "eth0");
  EXPECT_EQ(lines[1]["args"][0], "\xef\xbf\xbd\xef\xbf\xbd");  // two U+FFFD
  EXPECT_EQ(lines[5]["fn"], "qorl_sim_unlock_puk");
  EXPECT_EQ(lines[6]["fn"], "qorl_fwr_upgrade");
  EXPECT_NE(lines[6]["args"].dump().find("\xef\xbf\xbd"), std::string::npos);
}
