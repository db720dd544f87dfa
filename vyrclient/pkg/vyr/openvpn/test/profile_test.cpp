// Profile checks, the tunnel interface of a profile, management replies and
// the settings file with its backup and factory copies.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(ValidateProfile, DirectiveTable) {
  struct Case {
    std::string profile;
    std::string refusedLine;  // "" when the profile passes
  } cases[] = {
      {"client\ndev tun\nremote vpn.example 1194\n", ""},
      {"up /bin/sh\n", "up /bin/sh"},
      {"'Route-Up' /tmp/x\n", "'Route-Up' /tmp/x"},
      {"up\n", ""},                              // a directive with nothing after it
      {"remote a 1194\nupdown x\n", ""},         // only whole names count
      {"# see ../ca.crt\n", "# see ../ca.crt"},  // ".." anywhere, comments too
      {"remote a 1194; up /x\n", " up /x"},
      {"\xEF\xBB\xBFup /x\r\n", "up /x"},
      {"remote a\r\nrem\xEF\xBB\xBFote b\r\n", ""},
      {"route-up \\\n    /bin/evil\n", "route-up  /bin/evil"},
      {"  \"  client-connect\" x\n", "  \"  client-connect\" x"},
      {"client-disconnect\tx\n", "client-disconnect\tx"},
      {"tls-crypt-v2-verify x\n", "tls-crypt-v2-verify x"},
      {"log-append /etc/passwd\n", "log-append /etc/passwd"},
      {"dev tun\nmanagement 0.0.0.0 7505\n", "management 0.0.0.0 7505"},
      // openvpn drops a leading "--" and runs "setenv opt X" as X
      {"--log /x\n", "--log /x"},
      {"\"--log\" /x\n", "\"--log\" /x"},
      {"setenv opt up /bin/sh\n", "setenv opt up /bin/sh"},
      {"SETENV OPT setenv opt plugin x.so\n", "SETENV OPT setenv opt plugin x.so"},
      {"setenv FOO up\n", ""},
      {"setenv opt up\n", ""},
      // directives that write files or load code
      {"memstats /tmp/m\n", "memstats /tmp/m"},
      {"replay-persist /tmp/r\n", "replay-persist /tmp/r"},
      {"genkey secret /tmp/k\n", "genkey secret /tmp/k"},
      {"providers legacy default\n", "providers legacy default"},
      {"pkcs11-providers /lib/p.so\n", "pkcs11-providers /lib/p.so"},
      {"engine dynamic\n", "engine dynamic"},
      {"status /tmp/s 10\n", "status /tmp/s 10"},
      {"tmp-dir /tmp\n", "tmp-dir /tmp"},
      // directives that detach the process or move its files, with or without arguments
      {"client\ndaemon\n", "daemon"},
      {"daemon ovpn\n", "daemon ovpn"},
      {"--DAEMON\r\n", "--DAEMON"},
      {"setenv opt daemon\n", "setenv opt daemon"},
      {"remote a; daemon\n", " daemon"},
      {"inetd\n", "inetd"},
      {"syslog vpn\n", "syslog vpn"},
      {"chroot /var/empty\n", "chroot /var/empty"},
      {"cd /etc/openvpn\n", "cd /etc/openvpn"},
      {"remote daemon.example 1194\n", ""},
  };
  for (const auto& c : cases) {
    auto r = openvpn::ValidateProfile(c.profile);
    if (c.refusedLine.empty()) {
      EXPECT_TRUE(r) << c.profile << " -> " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.profile;
      EXPECT_EQ(r.error().message(), "forbidden directive detected at: " + c.refusedLine) << c.profile;
    }
  }
}

TEST(ProfileInterface, FirstDevLine) {
  seam::testing::TempRoot root;
  struct Case {
    std::string profile, iface, err;
  } cases[] = {
      {"client\ndev tun\n", "tun0", ""},
      {"  DEV   tap  \n", "tap0", ""},
      {"# dev tun\n; dev tap\ndev-type tun\ndev vpn7\ndev tun\n", "vpn7", ""},
      {"dev null\n", "null", ""},
      {"client\nremote x\n", "", "no dev found in profile"},
      {std::string(70000, 'a') + "\ndev tun\n", "", "no dev found in profile"},
  };
  auto path = root.dir() / "p.ovpn";
  for (const auto& c : cases) {
    writeText(path, c.profile);
    auto r = openvpn::getVpnIface(path.string());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.iface);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_FALSE(openvpn::getVpnIface((root.dir() / "missing.ovpn").string()));
}

TEST(ManagementReply, StateLineAndEnd) {
  const std::string greeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
  const std::string state = "1797480429,CONNECTED,SUCCESS,,127.0.0.1,41994,127.0.0.1,53004";
  EXPECT_FALSE(openvpn::ReplyComplete(greeting));
  EXPECT_EQ(openvpn::ParseStateReply(greeting), "");
  EXPECT_FALSE(openvpn::ReplyComplete(greeting + state + "\r\nEN"));
  EXPECT_TRUE(openvpn::ReplyComplete(greeting + state + "\r\nEND\r\n"));
  EXPECT_TRUE(openvpn::ReplyComplete("ERROR: unknown command\r\n"));
  EXPECT_EQ(openvpn::ParseStateReply(greeting + ">LOG:a,b,c,d,e,f,g,h\r\n" + state + "\r\nEND\r\n"), state);
  EXPECT_EQ(openvpn::ParseStateReply("1,CONNECTING,,,\r\nEND\r\n"), "");
}

TEST(SettingsFile, MainBackupFactoryAndDefaults) {
  seam::testing::TempRoot root;
  auto path = (root.dir() / "openvpn" / "configuration.json").string();
  fs::create_directories(root.dir() / "openvpn");
  openvpn::OvpnConfig defaults;

  // Nothing usable: the defaults become the factory copy and the main file.
  auto [bytes, source] = openvpn::LoadPkgConfig("openvpn", path, defaults);
  EXPECT_EQ(source, "");
  EXPECT_EQ(*base::readFile(path + ".factory"), openvpn::configText(defaults));
  EXPECT_EQ(*base::readFile(path), bytes);
  EXPECT_NE(bytes.find("\n\t\"type\": \"openvpn\""), std::string::npos) << bytes;

  // A broken main file: the backup is copied over it.
  writeText(path, "{broken");
  writeText(path + ".backup", R"({"profile":"b.ovpn"})");
  std::tie(bytes, source) = openvpn::LoadPkgConfig("openvpn", path, defaults);
  EXPECT_EQ(source, "backup config");
  EXPECT_EQ(*base::readFile(path), R"({"profile":"b.ovpn"})");
  // The broken file is kept aside, not lost.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root.dir() / "openvpn"))
    if (e.path().filename().string().starts_with("configuration.json.bad-")) kept.push_back(*base::readFile(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{"{broken"});

  // Broken main and backup: the factory copy.
  writeText(path, "[1]");
  writeText(path + ".backup", "");
  std::tie(bytes, source) = openvpn::LoadPkgConfig("openvpn", path, defaults);
  EXPECT_EQ(source, "factory config");

  // An array of objects is usable and stays in place.
  writeText(path, R"([{"profile":"x"},null])");
  std::tie(bytes, source) = openvpn::LoadPkgConfig("openvpn", path, defaults);
  EXPECT_EQ(source, "main config");

  // A save writes the main file and copies it to the backup; folders with
  // blanks in their names are one argument to cp.
  auto spaced = root.dir() / "with space" / "configuration.json";
  fs::create_directories(spaced.parent_path());
  ASSERT_TRUE(openvpn::SavePkgConfig("openvpn", spaced.string(), "{\"a\":1}"));
  EXPECT_EQ(*base::readFile(spaced.string() + ".backup"), "{\"a\":1}");
}

TEST(SettingsFile, DecodeKeepsDefaultsAndReportsWrongTypes) {
  openvpn::OvpnConfig c;
  EXPECT_TRUE(openvpn::decodeConfig(nlohmann::json::parse(R"({"enable":true,"network":{"netmask":"255.0.0.0"}})"), c));
  EXPECT_TRUE(c.enable);
  EXPECT_EQ(c.network.netmask, "255.0.0.0");
  EXPECT_EQ(c.type, "openvpn");
  openvpn::OvpnConfig d;
  EXPECT_FALSE(openvpn::decodeConfig(nlohmann::json::parse(R"({"enable":"yes","profile":"p"})"), d));
  EXPECT_EQ(d.profile, "p");
  EXPECT_FALSE(openvpn::decodeConfig(nlohmann::json::parse(R"([{"enable":true}])"), d));
}
