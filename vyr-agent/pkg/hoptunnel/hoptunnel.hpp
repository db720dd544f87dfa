#pragma once
// The tunnel agent `hoptunnel`: TCP byte streams over MQTT.
//
//   hoptunnel device --conf <file>   on the gateway: dials "forwardAddr" per session
//   hoptunnel client --conf <file>   far side: listens on "localAddr"
//   hoptunnel check  --conf <file>   exit status tells whether the device is online
#include <string>
#include <string_view>

#include "vyr-agent/internal/connection.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "zne-core/internal/base/context.hpp"

namespace hoptunnel {

inline constexpr std::string_view kVersion = "0.0.2-1749395611";

// Exit statuses.
inline constexpr int kExitBrokerLost = 1;
inline constexpr int kExitBadSettings = 2;
inline constexpr int kExitDeviceNotFound = 21;
inline constexpr int kExitDeviceOffline = 22;
inline constexpr int kExitTimeLimit = 23;
inline constexpr int kExitIdleLimit = 24;
inline constexpr int kExitListen = 41;
inline constexpr int kExitAccept = 42;

// The command line; returns the exit status (modes may end the process
// themselves).
int Main(int argc, char** argv);

// The start-up banner, ending with a newline.
std::string Banner();

// Reads the settings file; on error logs "invalid configuration, err:" at
// the panic level, which ends the process with status 2. Group, device and
// token texts that cannot stand in a topic are refused the same way.
setting::Configuration ArgsInit(const std::string& path);

// Builds and starts the wrapper and waits until it is ready or `stop` ends;
// nothing on failure (logged).
std::unique_ptr<internal::MqttConnection> connect(const base::Context& stop, const setting::Configuration& conf,
                                                  internal::MqttConnection::Hook onConnect,
                                                  internal::MqttConnection::Hook onDisconnect,
                                                  std::vector<std::string> topics, const std::string& willTopic,
                                                  const std::string& willPayload, const base::Logger& log);

// Waits for the next device state: whether it says "connected", or the
// context's error text when it ends first.
base::Result<bool> getDeviceState(const base::Context& ctx, internal::MessageQueue& states);

// The modes; each ends the process and returns its exit status.
int SourceCmd(const std::string& confPath);
int proxyfunc(const std::string& confPath, const std::string& help);
int checkFunc(const std::string& confPath, const std::string& help);

}  // namespace hoptunnel
