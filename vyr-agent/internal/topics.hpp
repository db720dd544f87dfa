#pragma once
// Topic scheme and payloads of the tunnel under "hptV1.0".
//
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/NSTATE          device state
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/CSTATE          client state
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/<session>/C2D   client to device bytes
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/<session>/D2C   device to client bytes
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/<session>/CEXIT client ends a session
//   hptV1.0/<group>/NTUNNEL/<device>/<token>/<session>/NEXIT device ends a session
//
// A receiver tells the kinds apart by the number of elements (6 or 7).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"

namespace internal {

inline constexpr std::string_view kC2D = "C2D";
inline constexpr std::string_view kD2C = "D2C";
inline constexpr std::string_view kCEXIT = "CEXIT";
inline constexpr std::string_view kNEXIT = "NEXIT";
inline constexpr std::string_view kAnySession = "+";

std::string NStateTopic(const setting::CommonProfile& p);
std::string CStateTopic(const setting::CommonProfile& p);
// A session topic; `session` may be "+" for a subscription.
std::string SessionTopic(const setting::CommonProfile& p, std::string_view session, std::string_view kind);

std::vector<std::string_view> SplitTopic(std::string_view topic);

// The device-state JSON ("connected" or "disconnect"; every child device
// gets the same status).
std::string GetDeviceStatePayload(bool connected, const setting::DeviceProfile& p);
// The client-state JSON.
std::string ClientStatePayload(std::string_view token, bool online);

// The "online" member of a client-state payload: nothing when it is absent
// or the payload is not JSON; true for true, a non-zero number or a text
// that reads as a true boolean ("1", "t", "true" in any case).
std::optional<bool> ClientOnline(std::string_view payload);
// Whether a device-state payload says "connected"; a payload that does not
// decode counts as not connected.
bool DeviceConnected(std::string_view payload);

// JSON text of a string the way the device's peers write it: HTML-sensitive
// characters and the line separators escaped, invalid UTF-8 replaced.
std::string JsonString(std::string_view s);

}  // namespace internal
