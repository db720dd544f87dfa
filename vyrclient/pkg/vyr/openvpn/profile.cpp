// Profiles: the directive check, the profile store and the firewall entry
// of the tunnel interface.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace openvpn {

namespace fs = std::filesystem;

namespace {

// Directives that run programs, write files or load code, or that move the
// process's files (chroot, cd).
constexpr std::array<std::string_view, 29> kForbidden = {
    "down",          "up",           "learn-address",  "tls-verify",       "tls-crypt-v2-verify",
    "client-connect", "client-disconnect", "route-up", "route-pre-down",   "auth-user-pass-verify",
    "ipchange",      "plugin",       "iproute",        "config",           "log",
    "log-append",    "status",       "writepid",       "ifconfig-pool-persist", "tmp-dir",
    "management",    "memstats",     "replay-persist", "genkey",           "providers",
    "pkcs11-providers", "engine",    "chroot",         "cd"};
// Directives that detach the process from its parent or send its output
// elsewhere; refused with or without arguments, since a stop could no
// longer end the process.
constexpr std::array<std::string_view, 3> kDetaching = {"daemon", "inetd", "syslog"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }
bool isDelim(char c) { return isBlank(c) || c == '"' || c == '\''; }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The next word as openvpn reads it: quotes, apostrophes and blanks before
// it are skipped, and so is a leading "--". Sets `delimited` when a quote,
// apostrophe or blank follows the word (a word at the very end of the line
// is no directive with arguments).
std::string_view nextWord(std::string_view& rest, bool& delimited) {
  std::size_t i = 0;
  while (i < rest.size() && isDelim(rest[i])) ++i;
  if (rest.substr(i, 2) == "--") i += 2;
  std::size_t start = i;
  while (i < rest.size() && !isDelim(rest[i])) ++i;
  delimited = i < rest.size();
  auto word = rest.substr(start, i - start);
  rest = rest.substr(i);
  return word;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool forbiddenLine(std::string_view line) {
  if (line.find("..") != std::string_view::npos) return true;
  std::string_view rest = line;
  // "setenv opt X ..." runs X as a directive.
  for (int depth = 0; depth < 64; ++depth) {
    bool delimited = false;
    auto word = nextWord(rest, delimited);
    if (iequal(word, "setenv") && delimited) {
      std::string_view probe = rest;
      bool d2 = false;
      if (iequal(nextWord(probe, d2), "opt") && d2) {
        rest = probe;
        continue;
      }
      return false;
    }
    if (std::any_of(kDetaching.begin(), kDetaching.end(), [&](std::string_view d) { return iequal(word, d); }))
      return true;
    if (!delimited) return false;
    return std::any_of(kForbidden.begin(), kForbidden.end(), [&](std::string_view d) { return iequal(word, d); });
  }
  return true;
}

}  // namespace

base::Status ValidateProfile(std::string_view text) {
  std::string s(text);
  replaceAll(s, "\xEF\xBB\xBF", "");
  replaceAll(s, "\r\n", "\n");
  std::replace(s.begin(), s.end(), ';', '\n');
  // Continued lines: a backslash, a line feed and the blanks after it.
  std::string joined;
  joined.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
      while (i < s.size() && isBlank(s[i])) ++i;
      joined += ' ';
      --i;
      continue;
    }
    joined += s[i];
  }
  std::string_view all = joined;
  for (;;) {
    auto nl = all.find('\n');
    auto line = all.substr(0, nl);
    if (forbiddenLine(line)) return base::fail(base::sprintf("forbidden directive detected at: %v", line));
    if (nl == std::string_view::npos) break;
    all = all.substr(nl + 1);
  }
  return {};
}

base::Result<std::string> getVpnIface(const std::string& profilePath) {
  std::ifstream in(profilePath, std::ios::binary);
  if (!in) return base::fail(base::errnoError("open", profilePath, errno).message());
  return vpnIfaceOf(in);
}

base::Result<std::string> getVpnIfaceText(std::string_view text) {
  std::istringstream in{std::string(text)};
  return vpnIfaceOf(in);
}

base::Result<std::string> vpnIfaceOf(std::istream& in) {
  std::string line;
  constexpr std::size_t kMaxLine = 64 * 1024;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    std::size_t b = 0, e = line.size();
    while (b < e && isBlank(line[b])) ++b;
    while (e > b && isBlank(line[e - 1])) --e;
    std::string_view t(line.data() + b, e - b);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.size() < 4 || !iequal(t.substr(0, 3), "dev") || !isBlank(t[3])) continue;
    auto rest = t.substr(3);
    std::size_t i = 0;
    while (i < rest.size() && isBlank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isBlank(rest[j])) ++j;
    std::string name(rest.substr(i, j - i));
    if (name.empty()) continue;
    if (name == "tun") return std::string("tun0");
    if (name == "tap") return std::string("tap0");
    return name;
  }
  return base::fail("no dev found in profile");
}

base::Status updateVPNIfaceToRoute(const std::string& profilePath, bool add) {
  auto iface = getVpnIface(profilePath);
  if (!iface) return base::fail(iface.error());
  zentrel::Result r;
  if (add) {
    nlohmann::ordered_json body = {{"name", "openvpnClient"}, {"wanifaces", {*iface}}};
    r = zentrel::HTTPRequest("POST", "/device/firewall/user/snat/interfaces", body.dump());
  } else {
    r = zentrel::HTTPRequest("DELETE", "/device/firewall/user/snat/interfaces/openvpnClient", "");
  }
  return r ? base::Status{} : base::fail(*r.err);
}

// ---------------------------------------------------------------------------

base::Status ImportExport::write(const std::string& name, std::string_view content, bool override) {
  if (auto ok = ValidateProfile(content); !ok) return base::fail("profile validation failed: " + ok.error().message());
  // Profiles carry keys: only the daemon may read them.
  return util::WriteFile(configPath_ + "/" + name, content, 0600);
}

base::Status ImportExport::Base64Upload(const std::string& name, std::string_view text, bool override) {
  if (name == SampleProfile) return base::fail("cannot overwrite sample.ovpn");
  std::error_code ec;
  if (fs::exists(configPath_ + "/" + name, ec) && !override) return base::fail("cannot overwrite existed *.ovpn");
  auto content = ipc::Base64Decode(text);
  if (!content) return base::fail(content.error());
  return write(name, *content, override);
}

base::Result<std::size_t> ImportExport::HttpUpload(const server::FormFile& file, const std::string& name,
                                                   bool override) {
  if (name == SampleProfile) return base::fail("cannot overwrite sample.ovpn");
  std::error_code ec;
  if (fs::exists(configPath_ + "/" + name, ec) && !override) return base::fail("cannot overwrite existed *.ovpn");
  if (auto ok = write(name, file.data, override); !ok) return base::fail(ok.error());
  return file.data.size();
}

base::Status ImportExport::HttpDownload(const std::string& name, std::string& out) {
  std::string path = configPath_ + "/" + name;
  std::error_code ec;
  if (name.empty() || !fs::is_regular_file(path, ec)) return base::fail("ovpn file not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot open ovpn file");
  char buf[4096];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return base::fail(base::errnoError("read", path, errno).message());
  return {};
}

}  // namespace openvpn
