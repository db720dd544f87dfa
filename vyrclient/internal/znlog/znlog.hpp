#pragma once
// The daemon's audit events: connection state changes (CI06 connected, CI08
// connect failure, CI07 anything else) and received cloud commands (CM01).
// A failed post is logged (origin "znlog") and otherwise ignored.
#include <optional>
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

namespace znlog {

// The source name of the daemon's own events.
inline constexpr std::string_view VYRSource = "Brenvo VYR Client";
// The REST pass-through command, whose payload and response can carry
// credentials: its CM01 detail keeps the name and masks both bodies.
inline constexpr std::string_view MaskedCommand = "zentrel-api-v1";
inline constexpr std::string_view Mask = "***";

// "CI06" for "connected", "CI08" for "connectFailure", else "CI07".
std::string ConnectionAuditID(std::string_view state);

void PostAppClientConnectionConnect(std::string_view source, std::string_view serverName, std::string_view state);

void PostCommandReceive(std::string_view name, std::string_view payload, std::string_view response,
                        const std::optional<base::Error>& err);

}  // namespace znlog
