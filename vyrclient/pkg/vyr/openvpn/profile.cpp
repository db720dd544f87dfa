// Profiles: the directive check, the profile store and the firewall entry
// of the tunnel interface.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace openvpn {

namespace fs = std::filesystem;

namespace {

// The check reads a profile the way openvpn 2.6 reads its configuration
// file: every physical line on its own (a byte-order mark only before the
// first line), words split by openvpn's own rules (blanks, "..." and '...'
// quoting, backslash escapes; "#" or ";" at the start of a word ends the
// line), a leading "--" dropped from the directive, "<name>" ... "</name>"
// blocks carried inline (the end tag after any blanks at the start of a
// line; what follows it on that line is ignored) and the content of
// "<connection>" blocks read again as lines of options. Only the directives
// a client profile needs, none of which names a local file or folder, runs
// a program or loads code, are allowed; everything else is refused.

// openvpn's own limit is 256 bytes a line; inside "<connection>" blocks it
// cuts longer lines into pieces it reads as lines of their own.
constexpr std::size_t kMaxLineBytes = 250;
constexpr std::size_t kMaxWordBytes = 256;

// Directives allowed with whatever arguments they take (none of them a path).
constexpr std::string_view kAllowed[] = {
    "allow-compression", "allow-pull-fqdn", "allow-recursive-routing", "auth", "auth-nocache", "auth-retry",
    "auth-token", "auth-token-user", "bind", "bind-dev", "block-ipv6", "block-outside-dns", "cipher", "client",
    "client-nat", "comp-lzo", "comp-noadapt", "compat-mode", "compress", "connect-retry", "connect-retry-max",
    "connect-timeout", "data-ciphers", "data-ciphers-fallback", "dev-type", "dhcp-option", "disable-dco",
    "disable-occ", "dns", "down-pre", "ecdh-curve", "echo", "explicit-exit-notify", "fast-io", "float",
    "force-tls-key-material-export", "fragment", "group", "hand-window", "http-proxy-option", "ifconfig",
    "ifconfig-ipv6", "ifconfig-noexec", "ifconfig-nowarn", "ignore-unknown-option", "inactive", "keepalive",
    "key-direction", "keying-material-exporter", "link-mtu", "lladdr", "local", "lport", "machine-readable-output",
    "mark", "mlock", "mssfix", "mtu-disc", "mtu-test", "mute", "mute-replay-warnings", "ncp-disable", "nice",
    "nobind", "ns-cert-type", "passtos", "persist-key", "persist-local-ip", "persist-remote-ip", "persist-tun",
    "ping", "ping-exit", "ping-restart", "ping-timer-rem", "port", "proto", "pull", "pull-filter", "push-peer-info",
    "rcvbuf", "redirect-gateway", "redirect-private", "remap-usr1", "remote", "remote-cert-eku", "remote-cert-ku",
    "remote-cert-tls", "remote-random", "remote-random-hostname", "reneg-bytes", "reneg-pkts", "reneg-sec",
    "replay-window", "resolv-retry", "route", "route-delay", "route-gateway", "route-ipv6", "route-ipv6-gateway",
    "route-metric", "route-noexec", "route-nopull", "rport", "server-poll-timeout", "session-timeout", "setenv-safe",
    "shaper", "single-session", "sndbuf", "socket-flags", "static-challenge", "status-version", "suppress-timestamps",
    "tcp-nodelay", "tls-cert-profile", "tls-cipher", "tls-ciphersuites", "tls-client", "tls-exit", "tls-groups",
    "tls-timeout", "tls-version-max", "tls-version-min", "topology", "tran-window", "tun-max-mtu", "tun-mtu",
    "tun-mtu-extra", "txqueuelen", "up-delay", "up-restart", "use-prediction-resistance", "user", "verb",
    "verify-hash", "verify-x509-name", "x509-track"};

// Key material and credentials: only as inline blocks, never by path.
constexpr std::string_view kInline[] = {
    "ca",     "cert",        "key",          "extra-certs", "pkcs12",               "dh",             "tls-auth",
    "tls-crypt", "tls-crypt-v2", "secret",    "crl-verify",  "http-proxy-user-pass", "auth-user-pass", "peer-fingerprint"};

template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view w) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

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

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }
// openvpn's word separator (isspace, and the end of the text).
bool ovSpace(char c) { return c == '\0' || isBlank(c); }

// The words of one line as openvpn's option parser splits them; nothing
// when openvpn refuses the line itself (an unclosed quote, a backslash
// before anything but a backslash, a quote or a blank, a word too long).
std::optional<std::vector<std::string>> parseLine(std::string_view line) {
  enum State { Initial, Quoted, SQuoted, Unquoted, Done };
  State state = Initial;
  bool backslash = false;
  std::vector<std::string> words;
  std::string parm;
  for (std::size_t i = 0;; ++i) {
    char in = i < line.size() ? line[i] : '\0';
    char out = 0;
    if (!backslash && in == '\\' && state != SQuoted) {
      backslash = true;
    } else {
      if (state == Initial) {
        if (!ovSpace(in)) {
          if (in == ';' || in == '#') break;  // a comment to the end of the line
          if (!backslash && in == '"') state = Quoted;
          else if (!backslash && in == '\'') state = SQuoted;
          else out = in, state = Unquoted;
        }
      } else if (state == Unquoted) {
        if (!backslash && ovSpace(in)) state = Done;
        else out = in;
      } else if (state == Quoted) {
        if (!backslash && in == '"') state = Done;
        else out = in;
      } else if (state == SQuoted) {
        if (in == '\'') state = Done;
        else out = in;
      }
      if (state == Done) {
        words.push_back(std::move(parm));
        parm.clear();
        state = Initial;
      }
      if (backslash && out && !(out == '\\' || out == '"' || ovSpace(out))) return std::nullopt;
      backslash = false;
    }
    if (out) {
      if (parm.size() >= kMaxWordBytes) return std::nullopt;
      parm += out;
    }
    if (in == '\0') break;
  }
  if (state != Initial) return std::nullopt;
  return words;
}

// An interface name as the kernel takes it (the scripts check the same).
bool ifaceName(std::string_view s) {
  if (s.empty() || s.size() > 15 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// Environment names a profile may set for openvpn's scripts (and send to the
// server): never one a shell or the loader reads.
bool safeEnvName(std::string_view n) {
  if (n == "FORWARD_COMPATIBLE" || n == "CLIENT_CERT") return true;
  return n.size() > 3 && n.starts_with("UV_") && std::all_of(n.begin(), n.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

// One directive line (words after the leading "--" is dropped).
bool allowedDirective(std::span<const std::string> w, int depth = 0) {
  if (w.empty()) return true;
  const std::string& d = w[0];
  const std::size_t args = w.size() - 1;
  if (among(kAllowed, d)) return true;
  if (d == "dev") return args == 1 && ifaceName(w[1]);
  // Programs run only as the daemon's own up and down scripts.
  if (d == "script-security") return args == 1 && (w[1] == "0" || w[1] == "1");
  // Without a file openvpn asks for the credentials (management or console).
  if (d == "auth-user-pass" || d == "askpass") return args == 0;
  if (d == "dh") return args == 1 && w[1] == "none";
  if (d == "peer-fingerprint") return args >= 1;  // fingerprints, not a file
  // "http-proxy host port [authfile|auto|auto-nct] [method]": no file.
  if (d == "http-proxy") return (args >= 1 && args <= 2) || ((args == 3 || args == 4) && (w[3] == "auto" || w[3] == "auto-nct"));
  if (d == "socks-proxy") return args >= 1 && args <= 2;  // "host [port] [authfile]"
  if (d == "setenv") {
    // "setenv opt X ..." applies X as a directive.
    if (args >= 2 && w[1] == "opt") return depth < 8 && allowedDirective(w.subspan(2), depth + 1);
    return args >= 1 && args <= 2 && safeEnvName(w[1]);
  }
  return false;
}

std::string_view trimCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::unexpected<base::Error> forbidden(std::string_view line) {
  return base::fail(base::sprintf("forbidden directive detected at: %v", base::clipText(trimCR(line))));
}

// Checks lines [from, to) as openvpn reads a configuration (depth 0) or the
// content of a "<connection>" block (depth 1).
base::Status checkLines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to, int depth) {
  for (std::size_t i = from; i < to; ++i) {
    std::string_view line = lines[i];
    auto words = parseLine(line);
    if (!words) return forbidden(line);
    if (words->empty()) continue;
    std::string& first = words->front();
    if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);
    if (words->size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      std::string name = first.substr(1, first.size() - 2);
      bool connection = name == "connection" && depth == 0;
      if (!connection && !among(kInline, name)) return forbidden(line);
      const std::string close = "</" + name + ">";
      std::size_t end = i + 1;
      for (; end < to; ++end) {
        std::string_view l = lines[end];
        while (!l.empty() && isBlank(l.front())) l.remove_prefix(1);
        if (l.starts_with(close)) break;
      }
      if (end == to) return base::fail("inline block <" + name + "> has no end tag " + close);
      if (connection)
        if (auto ok = checkLines(lines, i + 1, end, depth + 1); !ok) return ok;
      i = end;
      continue;
    }
    if (!allowedDirective(*words)) return forbidden(line);
  }
  return {};
}

}  // namespace

base::Status ValidateProfile(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::fail("profile holds a NUL byte");
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kMaxLineBytes)
      return base::fail(base::sprintf("line %d is longer than %d bytes", lines.size() + 1, kMaxLineBytes));
    // Names of other folders, in comments too.
    if (line.find("..") != std::string_view::npos) return forbidden(line);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return checkLines(lines, 0, lines.size(), 0);
}

bool ProfileNameOk(std::string_view name) {
  return !name.empty() && std::isalnum(static_cast<unsigned char>(name.front())) && name.size() <= kMaxProfileName;
}

namespace {

bool ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s.front() != '.') return false;
    s.remove_prefix(1);
  }
}

}  // namespace

base::Status CheckStatusReport(std::string_view body) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded() || !j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (iequal(it.key(), "dev") && !it->is_null()) {
      if (!it->is_string() || (!it->get_ref<const std::string&>().empty() && !ifaceName(it->get_ref<const std::string&>())))
        return base::fail("invalid dev: not an interface name");
    }
    if (!iequal(it.key(), "network") || !it->is_object()) continue;
    for (const char* key : {"remoteip", "localip", "gateway", "netmask"}) {
      auto v = it->find(key);
      if (v == it->end() || v->is_null()) continue;
      if (!v->is_string() || (!v->get_ref<const std::string&>().empty() && !ipv4(v->get_ref<const std::string&>())))
        return base::fail(std::string("invalid network.") + key + ": not an IPv4 address");
    }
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
  if (!ProfileNameOk(name))
    return base::fail(name.size() > kMaxProfileName ? "invalid input: file name longer than " +
                                                           std::to_string(kMaxProfileName) + " bytes"
                                                     : std::string("invalid input: file name must start with a letter or digit"));
  if (auto ok = ValidateProfile(content); !ok) return base::fail("profile validation failed: " + ok.error().message());
  // Profiles carry keys: only the daemon may read them. A failure names the
  // file, not the folder it lives in.
  if (auto ok = util::WriteFile(configPath_ + "/" + name, content, 0600); !ok) {
    std::string text = ok.error().message();
    replaceAll(text, configPath_ + "/", "");
    return base::fail(text);
  }
  return {};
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
