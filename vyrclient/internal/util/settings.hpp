#pragma once
// The daemon's settings record, one per process, built from built-in values
// on first use (no settings file is read). Only APIToken changes afterwards.
//
// Every absolute path goes through the seam, so under VYR_ROOT the record
// holds the relocated paths.
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace util {

struct APPMetadata {
  std::string Name;  // "name"
};

struct StoreInternalSetting {
  std::int32_t BufferSizeBytes = 0;    // "bufferSizeBytes"
  std::int32_t DrainFreq = 0;          // "drainFreq"
  std::int64_t RootDiskProtectMB = 0;  // "rootDiskProtectMB"
};

struct VYRInternalSetting {
  std::string ClientName;  // "clientName"
  std::string Edition;     // "edition"
  // Hosted service origins per registration target ("stage", "develop",
  // "prod"): the API (login, projects, enrolment) and registration hosts.
  struct Hosts {
    std::string API, Register;
  };
  std::map<std::string, Hosts, std::less<>> Targets;  // "targets"
  // Extra CA bundles (PEM files) for registration; empty: the system trust alone.
  std::string StageCAFile, ProdCAFile;  // "stageCAFile", "prodCAFile"
  // Limit of each cloud call made while the service lock is held.
  int CloudCallTimeoutSec = 30;  // "cloudCallTimeoutSec"
};

// A text that one task may replace while others read it whole.
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText& o) : value_(o.get()) {}
  SharedText& operator=(const SharedText& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(std::string v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

struct CloudSetting {
  APPMetadata APP;                  // "app"
  StoreInternalSetting Store;       // "storeAndForward"
  VYRInternalSetting VYR;           // "vyr"
  std::string UnixSock;             // "unixSock"
  std::string RemoteCtrlUnixSock;   // "remoteCtrlunixSock"
  bool Debug = false;               // "debug"
  std::string TCPAddr;              // "tcpAddr"
  std::string ConfigFolderPath;     // "configFolderPath"
  std::string DebugFilePath;        // "debugFilePath"
  std::string APIPrefix;            // "apiPrefix"
  std::string RemoteAPIPrefix;      // "remoteAPIPrefix"
  std::string PluginAPIPrefix;      // "pluginAPIPrefix"
  std::string AppmanIP;             // "appmanIP"
  bool ZentrelGatewayMode = false;  // "zentrelGatewayMode"
  std::string RsyslogAddr;          // "rsyslogAddr"
  bool KeepAllTwinConf = false;     // "keepAllTwinConf"
  std::vector<std::string> Commands;  // "commands"
  SharedText APIToken;                // never written into the JSON form
  std::vector<std::string> Services;  // "Services" (null when empty)
  // Largest configuration archive that the command "vyr-import" downloads
  // (0: no limit); not part of the JSON form.
  std::int64_t ImportMaxBytes = 64LL << 20;

  // The JSON form, in field order, without the token.
  nlohmann::ordered_json ToJSON() const;
  // The JSON form indented with two spaces, as the conf command prints it.
  std::string String() const;
};

// The built-in values (paths through the seam); Debug from the platform's
// debug flag file; no token.
CloudSetting DefaultCloudSetting();

// The shared record; the first call builds it (and fetches the token).
CloudSetting& GetCloudSetting();
// True once the shared record exists.
bool CloudSettingBuilt();

// True when name equals, byte for byte, an entry of Commands.
bool IsSupportCommnad(std::string_view name);
// True for every name.
bool IsSupportService(std::string_view name);

// Writes the text unchanged as ConfigFolderPath + "/.configuration" (mode
// 0644) with WriteFile. Nothing reads the file back.
base::Status SaveCloudSetting(std::string_view text);

}  // namespace util
