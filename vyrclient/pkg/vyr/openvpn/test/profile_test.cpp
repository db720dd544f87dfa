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

// Profiles read as openvpn 2.6 reads them: "" passes, else the refused line.
TEST(ValidateProfile, ReadAsOpenvpnReadsIt) {
  const std::string inlineCa = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
  struct Case {
    std::string profile;
    std::string refusedLine;  // "" when the profile passes
  } cases[] = {
      {"client\ndev tun\nremote vpn.example 1194\n", ""},
      {openvpn::SampleProfileText(), ""},
      // No line continuation: the line after a backslash is a line of its own.
      {"# a comment \\\nplugin /x/lib.so\n", "plugin /x/lib.so"},
      {"# a comment \\\r\nplugin /x/lib.so\r\n", "plugin /x/lib.so"},
      {"remote 1.2.3.4 1194 \\\nup /x.sh\n", "up /x.sh"},
      {"remote 1.2.3.4 1194\n# x \\\n  up /x.sh\n", "  up /x.sh"},
      // Comments only where openvpn skips them: "#" or ";" at the start of a word.
      {"remote a 1194 ;up /x\n", ""},
      {"remote a 1194 # plugin x.so\n", ""},
      {"remote a;up /x\n", ""},  // one word "a;up"
      {"\xEF\xBB\xBFup /x\r\n", "up /x"},
      {"dev tun\n\xEF\xBB\xBFremote b\n", "\xEF\xBB\xBFremote b"},  // a mark after the first line is part of the word
      {"dev tun\rplugin x.so\n", "dev tun\\rplugin x.so"},      // CR alone is a blank, not a line end
      {"  \"  client-connect\" x\n", "  \"  client-connect\" x"},
      {"'up' /x\n", "'up' /x"},
      {"up\\ x\n", "up\\ x"},
      {"--route-up /x\n", "--route-up /x"},
      {"Route-Up /x\n", "Route-Up /x"},  // not a directive openvpn knows: refused too
      {"up\n", "up"},
      {"# see ../ca.crt\n", "# see ../ca.crt"},
      // Inline blocks, inside <connection> too.
      {"dev tun\n" + inlineCa + "<tls-auth>\nab\n  </tls-auth> trailing\nkey-direction 1\n", ""},
      {"dev tun\n<connection>\nremote a 1194\nup /x\n</connection>\n", "up /x"},
      {"dev tun\n<connection>\nremote a 1194\n<tls-crypt>\nx\n</tls-crypt>\n</connection>\n", ""},
      {"<ca>\nx\n</ca>up /x\nplugin y\n", "plugin y"},
      {"<plugin>\nx\n</plugin>\n", "<plugin>"},
      {"<ca> x\ny\n</ca>\n", "<ca> x"},
      {"<connection>\n<connection>\n</connection>\n</connection>\n", "<connection>"},
      // Programs and code.
      {"plugin /x/lib.so\n", "plugin /x/lib.so"},
      {"script-security 2\n", "script-security 2"},
      {"script-security 3\n", "script-security 3"},
      {"script-security 1\n", ""},
      {"route-up /x\n", "route-up /x"},
      {"tls-verify /x\n", "tls-verify /x"},
      {"learn-address /x\n", "learn-address /x"},
      {"ipchange /x\n", "ipchange /x"},
      {"auth-user-pass-verify /x via-env\n", "auth-user-pass-verify /x via-env"},
      {"iproute /x\n", "iproute /x"},
      {"engine dynamic\n", "engine dynamic"},
      {"providers legacy default\n", "providers legacy default"},
      {"pkcs11-providers /lib/p.so\n", "pkcs11-providers /lib/p.so"},
      {"setenv opt plugin x.so\n", "setenv opt plugin x.so"},
      {"setenv LD_PRELOAD /x.so\n", "setenv LD_PRELOAD /x.so"},
      {"setenv BASH_ENV /x.sh\n", "setenv BASH_ENV /x.sh"},
      {"setenv opt block-outside-dns\nsetenv UV_SITE a\nsetenv FORWARD_COMPATIBLE 1\n", ""},
      // Local files and folders, read or written.
      {"http-proxy 127.0.0.1 3128 /etc/shadow basic\n", "http-proxy 127.0.0.1 3128 /etc/shadow basic"},
      {"http-proxy 127.0.0.1 3128 auto basic\nhttp-proxy-option AGENT x\n", ""},
      {"socks-proxy 127.0.0.1 1080 /etc/shadow\n", "socks-proxy 127.0.0.1 1080 /etc/shadow"},
      {"auth-user-pass /etc/shadow\n", "auth-user-pass /etc/shadow"},
      {"auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", ""},
      {"askpass /etc/shadow\n", "askpass /etc/shadow"},
      {"tls-export-cert /tmp\n", "tls-export-cert /tmp"},
      {"dev-node /dev/sda\n", "dev-node /dev/sda"},
      {"dev /dev/sda\n", "dev /dev/sda"},
      {"ca /etc/ssl/ca.pem\n", "ca /etc/ssl/ca.pem"},
      {"tls-auth ta.key 1\n", "tls-auth ta.key 1"},
      {"crl-verify /etc/crl dir\n", "crl-verify /etc/crl dir"},
      {"config other.ovpn\n", "config other.ovpn"},
      {"status /tmp/s 10\n", "status /tmp/s 10"},
      {"log /tmp/l\n", "log /tmp/l"},
      {"writepid /tmp/p\n", "writepid /tmp/p"},
      {"management 0.0.0.0 7505\n", "management 0.0.0.0 7505"},
      {"replay-persist /tmp/r\n", "replay-persist /tmp/r"},
      {"tmp-dir /tmp\n", "tmp-dir /tmp"},
      {"cd /etc\n", "cd /etc"},
      {"chroot /var/empty\n", "chroot /var/empty"},
      {"daemon\n", "daemon"},
      {"syslog vpn\n", "syslog vpn"},
      {"bogus\tx\x07y\n", "bogus\\tx\\x07y"},  // shown on one line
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
  // What openvpn would cut into pieces or not read at all.
  auto longLine = openvpn::ValidateProfile("dev tun\n<connection>\n# " + std::string(260, 'a') + "\n</connection>\n");
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().message(), "line 3 is longer than 250 bytes");
  EXPECT_EQ(openvpn::ValidateProfile(std::string("dev tun\nup /x\0\n", 14)).error().message(), "profile holds a NUL byte");
  EXPECT_EQ(openvpn::ValidateProfile("<ca>\nx\n").error().message(), "inline block <ca> has no end tag </ca>");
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
