#pragma once
// TagfResponse: one value delivered by a message group's sources (tags,
// events, delivery figures), and TagEntry, a group's tag selection.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"

namespace tagservice {

// Provider -> source -> tag names.
using TagEntry = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// A value that keeps its kind: signed, unsigned, single or double precision,
// text, bool (or any other JSON value a platform answer carries).
// Single-precision values are held as the exact double of the float, with
// `single` set; they are written in their single-precision form.
struct DataValue {
  nlohmann::json v;
  bool single = false;

  DataValue() = default;
  DataValue(bool b) : v(b) {}
  DataValue(std::int64_t i) : v(i) {}
  DataValue(int i) : v(static_cast<std::int64_t>(i)) {}
  DataValue(std::uint64_t u) : v(u) {}
  DataValue(float f) : v(static_cast<double>(f)), single(true) {}
  DataValue(double d) : v(d) {}
  DataValue(std::string s) : v(std::move(s)) {}
  DataValue(const char* s) : v(std::string(s)) {}
  static DataValue FromJSON(nlohmann::json j) {
    DataValue x;
    x.v = std::move(j);
    return x;
  }

  bool isFloat() const { return v.is_number_float(); }
  // NaN or an infinity: a value JSON cannot hold.
  bool nonFinite() const;
  // The value as it goes into a batch (a single-precision float becomes the
  // double of its shortest text).
  nlohmann::json toBatch() const;

  // Same kind and same content.
  friend bool operator==(const DataValue& a, const DataValue& b);
};

struct TagfResponse {
  std::string PrvdName;       // "prvdName"
  std::string SrcName;        // "srcName"
  std::string TagName;        // "tagName"
  DataValue Value;                // "dataValue"
  std::uint64_t Ts = 0;       // "ts", microseconds since 1970
  std::string Type;           // "dataType"
  std::string EventSeverity;  // "eventSeverity", left out when empty
  std::string EventUser;      // "eventUser", left out when empty

  // "prvdName,srcName,tagName".
  std::string key() const;
};

// The JSON text of a record (fields in declaration order) and of a list.
base::Status AppendJSON(std::string& out, const TagfResponse& r);
base::Result<std::string> ToJSON(const std::vector<TagfResponse>& list);

// A record from its JSON object (as the platform's tag monitor route answers):
// numbers become doubles, the kind JSON decoding gives them.
base::Result<TagfResponse> FromJSON(const nlohmann::json& j);

}  // namespace tagservice
