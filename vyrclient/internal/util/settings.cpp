#include "vyrclient/internal/util/settings.hpp"

#include <sys/stat.h>

#include <atomic>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace util {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::atomic<CloudSetting*> shared{nullptr};
std::once_flag built;

}  // namespace

nlohmann::ordered_json CloudSetting::ToJSON() const {
  nlohmann::ordered_json j;
  j["app"] = {{"name", APP.Name}};
  j["storeAndForward"] = {{"bufferSizeBytes", Store.BufferSizeBytes},
                          {"drainFreq", Store.DrainFreq},
                          {"rootDiskProtectMB", Store.RootDiskProtectMB}};
  j["vyr"] = {{"clientName", VYR.ClientName}, {"edition", VYR.Edition}};
  j["unixSock"] = UnixSock;
  j["remoteCtrlunixSock"] = RemoteCtrlUnixSock;
  j["debug"] = Debug;
  j["tcpAddr"] = TCPAddr;
  j["configFolderPath"] = ConfigFolderPath;
  j["debugFilePath"] = DebugFilePath;
  j["apiPrefix"] = APIPrefix;
  j["remoteAPIPrefix"] = RemoteAPIPrefix;
  j["pluginAPIPrefix"] = PluginAPIPrefix;
  j["appmanIP"] = AppmanIP;
  j["zentrelGatewayMode"] = ZentrelGatewayMode;
  j["rsyslogAddr"] = RsyslogAddr;
  j["keepAllTwinConf"] = KeepAllTwinConf;
  j["commands"] = Commands.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Commands);
  j["Services"] = Services.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Services);
  return j;
}

std::string CloudSetting::String() const { return ToJSON().dump(2); }

CloudSetting DefaultCloudSetting() {
  CloudSetting s;
  s.APP.Name = "vyrclient";
  s.VYR.ClientName = "zne-inside";
  s.VYR.Edition = "1.2";
  s.VYR.Targets = {{"prod", {"https://api.vyr.brenvo.com", "https://qov.vyr.brenvo.com"}},
                   {"stage", {"https://api.stage.vyr.brenvo.com", "https://qov.stage.vyr.brenvo.com"}},
                   {"develop", {"https://api.dev.vyr.brenvo.com", "https://qov.dev.vyr.brenvo.com"}}};
  s.UnixSock = seam::path("/run/zne/vyrclient/connMgmt.sock");
  s.RemoteCtrlUnixSock = seam::path("/run/zne/vyrclient/remotectrl.sock");
  s.Debug = exists(seam::path("/var/zentrel/tmp/.debug"));
  s.ConfigFolderPath = seam::path("/var/zentrel/data/vyrclient");
  s.APIPrefix = "/api/v1";
  s.RemoteAPIPrefix = "/api/v1/remotectl";
  s.PluginAPIPrefix = "/api/v1/remotectl/plugins";
  s.AppmanIP = "127.0.0.1:59000";
  s.Commands = {"vyr-export", "vyr-import"};
  return s;
}

CloudSetting& GetCloudSetting() {
  std::call_once(built, [] {
    auto* s = new CloudSetting(DefaultCloudSetting());  // lives until the process ends
    s->APIToken.set(getAPIToken(s->APP.Name));
    shared.store(s);
  });
  return *shared.load();
}

bool CloudSettingBuilt() { return shared.load() != nullptr; }

bool IsSupportCommnad(std::string_view name) {
  for (const auto& c : GetCloudSetting().Commands)
    if (c == name) return true;
  return false;
}

bool IsSupportService(std::string_view) { return true; }

base::Status SaveCloudSetting(std::string_view text) {
  return WriteFile(GetCloudSetting().ConfigFolderPath + "/.configuration", text, 0644);
}

}  // namespace util
