#pragma once
// ConfEntry: the settings of one message group, as the group files, the
// message-policy routes and commands and the running group see it.
//
// JSON keys are those noted beside each field; optional members are left
// out of the JSON when absent. Decoding is strict about value types (a wrong
// type is an error naming the field), ignores unknown members and null
// values, and matches keys without regard to letter case.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/messages/tagservice/record.hpp"
#include "zne-core/internal/base/error.hpp"

namespace group {

using TagEntry = tagservice::TagEntry;

// One property of every message a group sends.
struct MessageProperty {
  std::string Key;    // "key"
  std::string Value;  // "value"
  friend bool operator==(const MessageProperty&, const MessageProperty&) = default;
};

struct IdleTimer {
  bool Enable = false;    // "enable"
  std::int64_t Time = 0;  // "time", seconds
  friend bool operator==(const IdleTimer&, const IdleTimer&) = default;
};

// The largest message of a connection unless SetMaxSize stored another.
inline constexpr std::int64_t kDefaultMaxSize = 131072;

struct ThresholdEntry {
  std::string Mode;         // "mode": "byTime", "bySize", "immediately"
  std::int64_t Size = 0;    // "size", bytes
  std::int64_t Time = 0;    // "time", seconds
  IdleTimer SizeIdleTimer;  // "sizeIdleTimer"

  // The connection's largest message: 131072 for an id holding "aws", else
  // 261120 for one holding "azure", else 262144.
  void SetMaxSize(const std::string& connectionID);
  // The stored size, 131072 when none was stored.
  std::int64_t GetMaxSize() const { return maxSize == 0 ? kDefaultMaxSize : maxSize; }

  friend bool operator==(const ThresholdEntry&, const ThresholdEntry&) = default;

 private:
  std::int64_t maxSize = 0;  // not in the JSON
};

// The default item shape written as a jq format; a group treats this format
// as an empty one.
inline constexpr const char* kDefaultFormat =
    "{tags:{(.prvdName):{(.srcName):{(.tagName):{values:[{updateTimeStamp:(.ts/1000000|todateiso8601),value:."
    "dataValue}]}}}}}";

struct ConfEntry {
  std::int64_t ID = 0;                          // "id"
  std::string Description;                      // "description"
  std::string Topic;                            // "outputTopic"
  std::vector<MessageProperty> Properties;      // "properties"
  TagEntry Tags;                                // "tags"
  ThresholdEntry Threshold;                     // "sendOutThreshold"
  std::int64_t MinPublishInterval = 0;          // "minPublishInterval", seconds
  std::string SamplingMode;                     // "samplingMode"
  bool CustomSamplingRate = false;              // "customSamplingRate"
  std::int64_t Interval = 0;                    // "pollingInterval", seconds
  bool OnChange = false;                        // "onChange"
  bool Enable = false;                          // "enable"
  std::optional<bool> SendFirst;                // "sendFirstRecordImmediately"
  std::optional<std::string> FormatMode;        // "formatMode"
  std::string Format;                           // "format"
  std::optional<std::string> SendOutFormat;     // "sendOutFormat"

  friend bool operator==(const ConfEntry&, const ConfEntry&) = default;
};

// A ConfEntry of the legacy single file, with its connection.
struct V1ConfEntry {
  ConfEntry Conf;
  std::string ConnID;  // "connectionID"
};

enum class SamplingFlag { AllValues, LatestValues, AllChangedValues, LatestChangedValues };
enum class SendOutFlag { Immediately, ByTime, BySize };

// Exact texts; any other text is AllValues / Immediately.
SamplingFlag SamplingMode2Flag(const std::string& mode);
SendOutFlag SendOutMode2Flag(const std::string& mode);

// JSON forms (members in field order).
nlohmann::ordered_json ToJSON(const ConfEntry& c);
nlohmann::ordered_json ToJSON(const V1ConfEntry& c);
nlohmann::ordered_json ToJSON(const ThresholdEntry& t);

// Decoding of a parsed value; errors in the JSON decoder's words.
base::Status Decode(const nlohmann::json& j, ConfEntry& out);
base::Status Decode(const nlohmann::json& j, V1ConfEntry& out);

}  // namespace group
