#pragma once
// Time stamps, environment lookup and strict JSON binding of the platform
// library.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/internal/util/bind.hpp"

namespace utils {

// The current time, expressed in UTC.
std::chrono::system_clock::time_point GetUTCTime();
// Whole microseconds since 1970-01-01 00:00:00 UTC.
std::int64_t GetTimeStampUs();
// The variable's value, or `def` when it is not set at all (a variable set
// to "" gives "").
std::string GetEnv(std::string_view name, std::string_view def);
// Strict decoding of one JSON value (see util::BindJSONBytes).
using util::BindJSONBytes;

}  // namespace utils
