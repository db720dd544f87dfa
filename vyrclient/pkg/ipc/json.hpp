#pragma once
// The JSON form of the ExportEngine messages.
//
// Written: every field under its own name ("Properties", "Topic", ...; "key"
// and "value" inside a property), in declaration order, empty fields left out
// (except MonitorItem's IntData and StringData, always written), enumerations
// and 64-bit integers as JSON numbers, Raw as standard Base64.
// Read: keys match their field whatever the letter case, unknown keys and
// null values are ignored, a value of the wrong JSON type is an error.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/pkg/ipc/msg.pb.h"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/json.hpp"

namespace ipc {

// Object values (keys in field order).
nlohmann::ordered_json ToJsonValue(const MessageProperty& m);
nlohmann::ordered_json ToJsonValue(const MessageData& m);
nlohmann::ordered_json ToJsonValue(const MonitorItem& m);
nlohmann::ordered_json ToJsonValue(const MonitorResponse& m);
nlohmann::ordered_json ToJsonValue(const MonitorRequest& m);
nlohmann::ordered_json ToJsonValue(const StateRequest& m);
nlohmann::ordered_json ToJsonValue(const StateReply& m);
nlohmann::ordered_json ToJsonValue(const CmdReqest& m);
nlohmann::ordered_json ToJsonValue(const CmdReply& m);
nlohmann::ordered_json ToJsonValue(const DesiredRequest& m);
nlohmann::ordered_json ToJsonValue(const ReportedReply& m);

// Compact JSON text of one message, or of a list of them ("[]" when empty).
template <class M>
std::string ToJson(const M& m) {
  return ToJsonValue(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
template <class M>
std::string ToJson(const std::vector<M>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& m : list) a.push_back(ToJsonValue(m));
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Fill `out` from a parsed JSON object; fields not named keep their value.
base::Status FromJsonValue(const nlohmann::json& j, MessageProperty* out);
base::Status FromJsonValue(const nlohmann::json& j, MessageData* out);
base::Status FromJsonValue(const nlohmann::json& j, MonitorItem* out);
base::Status FromJsonValue(const nlohmann::json& j, MonitorResponse* out);
base::Status FromJsonValue(const nlohmann::json& j, MonitorRequest* out);
base::Status FromJsonValue(const nlohmann::json& j, StateRequest* out);
base::Status FromJsonValue(const nlohmann::json& j, StateReply* out);
base::Status FromJsonValue(const nlohmann::json& j, CmdReqest* out);
base::Status FromJsonValue(const nlohmann::json& j, CmdReply* out);
base::Status FromJsonValue(const nlohmann::json& j, DesiredRequest* out);
base::Status FromJsonValue(const nlohmann::json& j, ReportedReply* out);

// Parse JSON text into a message; a syntax error or a wrong value type is an
// error and leaves `out` unspecified.
template <class M>
base::Status FromJson(std::string_view text, M* out) {
  auto j = base::parseJson<nlohmann::json>(text);
  if (j.is_discarded()) return base::fail("invalid JSON text");
  return FromJsonValue(j, out);
}
template <class M>
base::Status FromJson(std::string_view text, std::vector<M>* out) {
  auto j = base::parseJson<nlohmann::json>(text);
  if (j.is_discarded()) return base::fail("invalid JSON text");
  if (j.is_null()) return {};
  if (!j.is_array()) return base::fail("expected a JSON array");
  out->clear();
  for (const auto& e : j) {
    M m;
    if (auto s = FromJsonValue(e, &m); !s) return s;
    out->push_back(std::move(m));
  }
  return {};
}

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

// The text form of an enumeration value: its name, or the decimal number
// when the value has no name.
std::string EnumString(MonitorRequest_RequestType v);
std::string EnumString(StateReply_ReplyType v);
std::string EnumString(MessageData_StateType v);

}  // namespace ipc
