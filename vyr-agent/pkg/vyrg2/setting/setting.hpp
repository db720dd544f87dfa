#pragma once
// Settings of the tunnel agent: its built-in record and the session settings
// file that the daemon writes for every remote-access session.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace setting {

// Built-in settings, built once from defaults; only `debug` is read.
struct Applicaion {
  bool debug = true;
};
const Applicaion& GetApplication();

// The "certificate" object of the settings file.
struct TLSCertificate {
  std::string rootCaCertFile;
  std::string caCertFile;
  std::string caPkFile;
  std::string pkPassword;
};

// The MQTT part of the settings, handed to the connection wrapper.
struct MqttConfiguration {
  std::string protocolVersion;
  std::string server;
  std::string clientID;
  std::int64_t keepAliveSec = 0;
  bool certificateOverTLS = false;
  std::string userName;
  std::string password;
  std::string tlsVersion;
  bool insecureSkipVerify = false;
  TLSCertificate certificate;
  std::int64_t retryInterval = 0;
  bool mqttDebugEnable = false;
  std::int64_t limitConnectionTimeMins = 0;
  std::int64_t limitConnectionIdleTimeMins = 0;
};

struct DeviceService {
  std::string name;
  std::string source;
};

struct ChildDevice {
  std::string name;
  std::string status;
  std::string model;
  bool isVirtual = false;  // key "virtual"
  std::optional<std::vector<DeviceService>> services;
};

// What identifies one remote-access session on the broker.
struct CommonProfile {
  std::string group;
  std::string device;
  std::string token;
  std::int64_t maxPacketSize = 0;
};

struct DeviceProfile {
  CommonProfile common;
  std::string status;
  std::string model;
  std::optional<std::vector<DeviceService>> services;         // null when absent
  std::optional<std::vector<ChildDevice>> childDevices;       // null when absent
};

// The whole settings file (`RemoteSessionConfig`).
struct Configuration {
  MqttConfiguration mqtt;
  DeviceProfile profile;
  std::string forwardAddr;
  std::string localAddr;
  // Device mode: sessions open at one time ("maxSessions"; 0 for the default).
  std::int64_t maxSessions = 0;
};

// Ranges of the numeric settings; a value outside is a settings error, but
// for "retryInterval" and "maxPacketSize" below 1, which take their defaults.
inline constexpr std::int64_t kMaxKeepAliveSec = 65535;       // MQTT keep-alive is 16 bits
inline constexpr std::int64_t kMaxRetryIntervalSec = 86400;   // one day
inline constexpr std::int64_t kMaxPacketSize = 1024 * 1024;   // per read of a tunnelled connection
inline constexpr std::int64_t kDefaultMaxSessions = 64;
inline constexpr std::int64_t kMaxMaxSessions = 4096;

// Sessions the device opens at one time: the setting, or kDefaultMaxSessions
// when it is 0.
std::int64_t MaxSessions(const Configuration& c);

// MQTT 3.1 (protocol level 3, "MQIsdp") takes client identifiers of 1 to 23
// bytes; brokers that hold to it refuse longer ones ("identifier rejected").
inline constexpr std::size_t kMqtt31MaxClientIDLength = 23;

// Whether the settings ask for MQTT 3.1.1 ("protocolVersion" "3.1.1"); any
// other value means MQTT 3.1.
bool IsMqtt311(const MqttConfiguration& m);

// Refuses a "clientID" that the protocol level cannot carry: longer than 23
// bytes under MQTT 3.1.
std::expected<void, std::string> CheckClientID(const MqttConfiguration& m);

// Packet size used for each tunnelled connection: the setting, or 32768
// when it is below 1.
std::int64_t PacketSize(const CommonProfile& p);

// Decodes the settings file's JSON text. Keys match exactly or, failing
// that, without regard to letter case; unknown keys are ignored; a value of
// the wrong JSON type, a number the JSON reader cannot hold (1e400), a
// number outside its range above and a "clientID" CheckClientID refuses are
// errors.
std::expected<Configuration, std::string> ParseConf(std::string_view json);

// Warnings for the numbers given below 1 that take their default instead
// ("retryInterval" 60 s, "maxPacketSize" 32768); a missing key (0) is not
// worth one.
std::vector<std::string> Defaulted(const Configuration& c);

// Reads and decodes the settings file.
std::expected<Configuration, std::string> LoadConf(const std::string& path);

// Refuses group, device and token texts that cannot stand as one topic
// element ("/", "+", "#" or control characters).
std::expected<void, std::string> CheckTopicNames(const CommonProfile& p);

// The record in field-name form for the log ("{Field:value ...}"), with the
// password and the key pass phrase masked.
std::string Describe(const Configuration& c);

}  // namespace setting
