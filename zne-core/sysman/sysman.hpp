#pragma once
// Records of the platform's system-management services, as the platform's
// REST answers carry them (only the members the system reads). Missing
// members keep their zero value; unknown ones are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace sysman {

// ---- device: the record "device/general" ----
namespace device {

struct DiskTags {
  std::string Used;     // "used"
  std::string Free;     // "free"
  std::string Percent;  // "percent"
  friend bool operator==(const DiskTags&, const DiskTags&) = default;
};

struct Disk {
  std::string Name;          // "name"
  std::string Mount;         // "mount"
  std::string Device;        // "device"
  std::uint64_t Total = 0;   // "total"
  std::uint64_t Free = 0;    // "free"
  std::uint64_t Used = 0;    // "used"
  double Percent = 0;        // "percent"
  DiskTags Tags;             // "tags"
  friend bool operator==(const Disk&, const Disk&) = default;
};

struct Profile {
  std::vector<device::Disk> Disk;  // "disk"
};

void to_json(nlohmann::json& j, const DiskTags& t);
void from_json(const nlohmann::json& j, DiskTags& t);
void to_json(nlohmann::json& j, const Disk& d);
void from_json(const nlohmann::json& j, Disk& d);
void to_json(nlohmann::json& j, const Profile& p);
void from_json(const nlohmann::json& j, Profile& p);

}  // namespace device

// ---- modules: one platform module (service) ----
namespace modules {

struct ModuleProfile {
  std::string Name;         // "name"
  std::string DisplayName;  // "displayName"
  std::string Version;      // "version"
  std::string Service;      // "service"
  std::string DebName;      // "debName"
};

struct Module : ModuleProfile {
  std::string Status;        // "status"
  std::string ErrorMessage;  // "errorMessage"
  nlohmann::json StartAt;    // "startAt" (as the platform writes it)
  nlohmann::json StopAt;     // "stopAt"

  // Runs "systemctl is-active <service>"; its failure (a unit that is not
  // active makes it fail) as the error.
  base::Status IsActive() const;
};

void from_json(const nlohmann::json& j, Module& m);
void to_json(nlohmann::json& j, const Module& m);

}  // namespace modules

// ---- wifi: the Wi-Fi settings entry ----
namespace wifi {

struct NetworkSecurity {
  std::string Mode;  // "mode"
};
struct Network {
  std::string UUID;   // "uuid"
  std::string SSID;   // "ssid"
  NetworkSecurity Security;  // "security"
  std::string Band;   // "band"
};
struct IPSettings {
  std::string IP, Netmask, Gateway;  // "ip", "netmask", "gateway"
  std::vector<std::string> DNS;      // "dns"
};
struct WiFiClient {
  std::string ConnectState;       // "connectState"
  std::string CurrentAp;          // "currentAp"
  std::vector<Network> Networks;  // "networks"
  IPSettings IPSetting;           // "ipSetting"
};
struct WiFiEntry {
  bool Enable = false;      // "enable"
  std::string Mode;         // "mode"
  std::string Name;         // "name"
  std::string DisplayName;  // "displayName"
  WiFiClient Client;        // "client"

  // The network whose uuid equals client.currentAp, if any.
  const Network* CurrentNetwork() const;
};

void from_json(const nlohmann::json& j, WiFiEntry& w);

}  // namespace wifi

}  // namespace sysman
