#pragma once
// The small pieces the platform library stands on: the shared platform
// logger with its debug switch, the platform profile "profile.yaml", the
// folders and the Lua search path set at process start, and a tagged log
// formatter.
//
//   basics::Logger().WithField("origin", "auditcli").Info("...");
//   if (basics::GetProfile().Security.Fim.Enable) ...;
//   basics::ProcessStart();   // once, from main, before any command runs
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/internal/base/log.hpp"

namespace basics {

// ---- logging ----

// The debug marker: its existence switches the shared logger to debug.
inline constexpr std::string_view DebugMarker = "/var/zentrel/tmp/.debug";

// True when the debug marker's status can be read.
bool DebugMode();

// The shared platform logger: standard error, key=value text form. Debug
// mode at its creation: level debug and full timestamps; else level info
// without timestamps. Created on first use, never replaced.
base::Logger Logger();

// The key=value text form: [time="..." ]level=info msg="..." key=value...
// (fields in sorted key order; values quoted when they need it).
class TextFormatter : public base::Formatter {
 public:
  explicit TextFormatter(bool timestamps) : timestamps_(timestamps) {}
  std::string Format(const base::Entry& e) const override;

 private:
  bool timestamps_;
};

// "[<tag>] <message>\n"; level, time and fields are not written.
class LogFormatter : public base::Formatter {
 public:
  explicit LogFormatter(std::string tag) : Tag(std::move(tag)) {}
  std::string Format(const base::Entry& e) const override;
  std::string Tag;
};

// A new logger writing to standard error at info level through LogFormatter.
base::Logger NewLogger(std::string_view tag);

// ---- the platform profile ----

inline constexpr std::string_view ProfileFolder = "/etc/zentrel/product";
inline constexpr std::string_view ProfileName = "profile.yaml";

struct Enable {
  bool Enable = false;
};
struct HTTPServer {
  std::optional<bool> RedirectToHttps, HttpsEnable, Ipv6Enable;
  std::optional<std::int64_t> HttpPort, HttpsPort;
};
struct SystemsSection {
  HTTPServer HttpServer;
};
struct MaintenanceSection {
  Enable BiosMenu, SSHServer;
};
struct SecuritySection {
  Enable OpenVPN, Fim, Zoning, EncryptStorage;
};
struct SerialConsoleSection {
  bool Enable = false;
  bool DefaultDisable = false;
};
struct PeripheralsSection {
  SerialConsoleSection SerialConsole;
};
struct HidePkg {
  std::string Name;
};
struct UpdaterSection {
  std::vector<HidePkg> HidePkgs;
};
struct Profile {
  SystemsSection Systems;
  MaintenanceSection Maintenance;
  SecuritySection Security;
  PeripheralsSection Peripherals;
  UpdaterSection Updater;
};

// The profile file's path (through the seam).
std::string ProfilePath();
// Decodes profile YAML text; an error when it is not a valid profile.
base::Result<Profile> ParseProfile(std::string_view yaml);
// The profile, loaded on first success and kept; while the file cannot be
// read or decoded, the all-false profile (and the file is tried again on the
// next call).
Profile GetProfile();

// ---- process start ----

// The folders created at process start (production paths).
const std::vector<std::string_view>& PlatformFolders();
// The Lua application folder: AF_PATH when set and not empty, else
// "/etc/zentrel/platform" (through the seam).
std::string LuaAppFolder();
// "<app>/internal/?.lua;<app>/lib/?.lua;<app>/brenvo/?.lua;<app>/?.lua".
std::string LuaSearchPath();

// Once per process, before any command: creates the platform folders (mode
// 0644, failures ignored), sets LUA_PATH and gives the platform library's
// packages their logger entries. Later calls do nothing.
void ProcessStart();

// ---- the Lua function runner ----

// Runs "lib/index.lua" of the Lua application folder, then calls its global
// function `name` with the request text. Returns the result's text, or "{}"
// and the error. One interpreter per process; calls are serialised.
struct LuaResult {
  std::string response;
  std::optional<base::Error> err;
};
LuaResult Do(std::string_view name, std::string_view request);

}  // namespace basics
