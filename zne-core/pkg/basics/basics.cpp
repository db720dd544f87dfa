/*
 * Supplies the platform's loggers, its profile and the set-up done at process start. Paths inside
 * the system go through the seam, so a different root can stand in for the real one. The shared
 * logger, the loaded profile and the start-up steps are kept in function-local statics, so each is
 * set up on first use and then stays for the life of the process. Profile parsing reports problems
 * as a result, while the getter on top of it falls back to defaults.
 */
#include "zne-core/pkg/basics/basics.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <spdlog/sinks/stdout_sinks.h>
#include <yaml-cpp/yaml.h>

#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace basics {

// ---- logging ----

bool DebugMode() {
  struct stat st {};
  return ::stat(seam::path(DebugMarker).c_str(), &st) == 0;
}

namespace {

// An empty value is quoted as well, so that "key=" followed by the next field cannot be misread.
// One byte outside the plain set is enough to quote the whole value.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // Taken as unsigned because isalnum is undefined for negative values, which a plain char holds
  // for UTF-8 bytes where it is signed.
  for (unsigned char c : v) {
    bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Writes the value bare or quoted: a"b becomes "a\"b", and a line break becomes \n, which keeps an
// entry on one line.
void appendValue(std::string& out, std::string_view v) {
  if (!needsQuoting(v)) {
    out.append(v);
    return;
  }
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

std::string_view shortLevel(base::Level l) {
  return l == base::Level::Warning ? std::string_view("warning") : base::levelName(l);
}

}  // namespace

std::string TextFormatter::Format(const base::Entry& e) const {
  std::string out;
  if (timestamps_) {
    out += "time=";
    appendValue(out, base::rfc3339(e.time));
    out += ' ';
  }
  out += "level=";
  out += shortLevel(e.level);
  out += " msg=";
  appendValue(out, e.message);
  // Sorts a copy, as the entry is const. Message "disk full" with the fields b=2 and a=1 gives:
  // level=info msg="disk full" a=1 b=2.
  std::vector<base::Field> fields = e.fields;
  std::sort(fields.begin(), fields.end());
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    appendValue(out, v);
  }
  out += '\n';
  return out;
}

std::string LogFormatter::Format(const base::Entry& e) const { return "[" + Tag + "] " + e.message + "\n"; }

namespace {
// The shared logger and the tagged ones all write through this sink; its _mt type takes a lock for
// each message, so threads do not mix their lines.
spdlog::sink_ptr stderrSink() {
  // Shared and never destroyed: tasks may log while the process ends.
  static auto* sink = new spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return *sink;
}
}  // namespace

base::Logger Logger() {
  // The static is initialised once, even when threads race for it. The debug marker is read at
  // that moment only: creating or removing it later changes nothing until the process restarts.
  static const base::Logger* shared = [] {
    bool debug = DebugMode();
    return new base::Logger(std::make_shared<TextFormatter>(debug), debug ? base::Level::Debug : base::Level::Info,
                            {stderrSink()});
  }();
  return *shared;
}

base::Logger NewLogger(std::string_view tag) {
  return base::Logger(std::make_shared<LogFormatter>(std::string(tag)), base::Level::Info, {stderrSink()});
}

// ---- the platform profile ----

namespace {

template <class T>
void readOpt(const YAML::Node& n, const char* key, std::optional<T>& out) {
  // A missing key leaves the optional unset, which differs from an explicit false. A value of the
  // wrong type, such as "httpPort: abc", throws, and ParseProfile turns that into an error.
  if (n && n.IsMap() && n[key]) out = n[key].as<T>();
}
void readBool(const YAML::Node& n, const char* key, bool& out) {
  if (n && n.IsMap() && n[key]) out = n[key].as<bool>();
}
// Steps into a section so that calls can be nested. The node is const, so looking up a missing key
// adds nothing; it gives an invalid node, which the next call turns into an empty one.
// child(child(root, "systems"), "httpserver") therefore works without "systems", but throws for
// "systems: 5".
YAML::Node child(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) return YAML::Node();
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), std::string("expected a mapping for ") + key);
  return n[key];
}
void readEnable(const YAML::Node& parent, const char* key, Enable& out) { readBool(child(parent, key), "enable", out.Enable); }

}  // namespace

std::string ProfilePath() { return seam::path(std::string(ProfileFolder) + "/" + std::string(ProfileName)); }

base::Result<Profile> ParseProfile(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Profile p;
    // An empty file is a valid profile with every default in place.
    if (!root || root.IsNull()) return p;
    if (!root.IsMap()) return base::fail("profile is not a mapping");
    YAML::Node hs = child(child(root, "systems"), "httpserver");
    readOpt(hs, "redirectToHttps", p.Systems.HttpServer.RedirectToHttps);
    readOpt(hs, "httpsEnable", p.Systems.HttpServer.HttpsEnable);
    readOpt(hs, "ipv6Enable", p.Systems.HttpServer.Ipv6Enable);
    readOpt(hs, "httpPort", p.Systems.HttpServer.HttpPort);
    readOpt(hs, "httpsPort", p.Systems.HttpServer.HttpsPort);
    YAML::Node m = child(root, "maintenance");
    readEnable(m, "biosMenu", p.Maintenance.BiosMenu);
    readEnable(m, "sshserver", p.Maintenance.SSHServer);
    YAML::Node s = child(root, "security");
    readEnable(s, "openvpn", p.Security.OpenVPN);
    readEnable(s, "fim", p.Security.Fim);
    readEnable(s, "zoning", p.Security.Zoning);
    readEnable(s, "encryptstorage", p.Security.EncryptStorage);
    YAML::Node sc = child(child(root, "peripherals"), "serialconsole");
    readBool(sc, "enable", p.Peripherals.SerialConsole.Enable);
    readBool(sc, "defaultDisable", p.Peripherals.SerialConsole.DefaultDisable);
    YAML::Node hide = child(child(root, "updater"), "hidepkgs");
    if (hide && !hide.IsNull()) {
      if (!hide.IsSequence()) return base::fail("updater.hidepkgs is not a list");
      for (const auto& item : hide) {
        HidePkg h;
        // An item without a name still adds an entry, with an empty name, so the list keeps its
        // length and order.
        if (item.IsMap() && item["name"]) h.Name = item["name"].as<std::string>();
        p.Updater.HidePkgs.push_back(std::move(h));
      }
    }
    return p;
  } catch (const YAML::Exception& e) {
    // Collects what child and the typed reads throw, so callers need not handle YAML exceptions.
    return base::fail(e.what());
  }
}

Profile GetProfile() {
  static std::mutex mu;
  static std::optional<Profile> loaded;
  // Held while the file is read, so threads arriving together load it once. Only a successful
  // parse is stored; after that, edits to the file are not seen.
  std::lock_guard lk(mu);
  if (loaded) return *loaded;
  std::ifstream f(ProfilePath(), std::ios::binary);
  if (!f) return Profile{};
  std::stringstream ss;
  ss << f.rdbuf();
  auto p = ParseProfile(ss.str());
  if (!p) return Profile{};
  loaded = *p;
  return *loaded;
}

// ---- process start ----

const std::vector<std::string_view>& PlatformFolders() {
  static const std::vector<std::string_view> folders = {
      "/var/zentrel",         "/var/zentrel/apps",    "/var/zentrel/data/networks", "/var/zentrel/data/systems",
      "/var/zentrel/data/firewall", "/var/zentrel/data/users", "/var/zentrel/tmp",  "/var/zentrel/default",
      "/boot_device/p4/zentrel", "/run/zne"};
  return folders;
}

std::string LuaAppFolder() {
  const char* v = std::getenv("AF_PATH");
  // AF_PATH is used exactly as given, while the default goes through the seam.
  if (v && *v) return v;
  return seam::path("/etc/zentrel/platform");
}

namespace {
// Joins two file-path parts with one "/" and cleans the result.
std::string joinPath(const std::string& a, const std::string& b) {
  // Works on the text alone and touches no file. "/app/" and "lib/?.lua" give "/app/lib/?.lua".
  // The second part must be relative, as an absolute one would replace the first.
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

// Creates a folder and its missing parents with the given permission bits.
void mkdirAll(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    // Grows by one part at a time: "/", "/run", "/run/zne".
    cur /= part;
    if (cur.empty() || cur == "/") continue;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) continue;
    // Stops at the first failure, because the deeper folders would have no parent. The mode is
    // further reduced by the process's umask.
    if (::mkdir(cur.c_str(), mode) != 0) return;
  }
}
}  // namespace

std::string LuaSearchPath() {
  std::string app = LuaAppFolder();
  std::string out;
  // Lua tries the patterns from left to right, so a module in "internal" wins over one of the same
  // name in "lib".
  for (const char* pattern : {"internal/?.lua", "lib/?.lua", "brenvo/?.lua", "?.lua"}) {
    if (!out.empty()) out += ';';
    out += joinPath(app, pattern);
  }
  return out;
}

void ProcessStart() {
  static std::once_flag once;
  // Threads that call at the same time wait here until the first has finished, so none goes on
  // before the folders and LUA_PATH are in place.
  std::call_once(once, [] {
    for (auto folder : PlatformFolders()) {
      std::string p = seam::path(folder);
      struct stat st {};
      // Folders that already exist are left alone, along with their permissions.
      if (::stat(p.c_str(), &st) != 0) mkdirAll(p, 0644);
    }
    ::setenv("LUA_PATH", LuaSearchPath().c_str(), 1);
    NewLogger("cmd");
    // The packages' logger entries: created here so the shared logger's mode
    // is fixed at process start.
    Logger();
  });
}

}  // namespace basics
