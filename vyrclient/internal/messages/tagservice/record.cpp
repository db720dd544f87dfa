/*
 * Turns tag records into JSON text and back. Writing appends piece by piece to one string and
 * stops at the first value that cannot be written, while reading checks each field's kind and
 * returns an error on a mismatch. The two directions are not symmetric: a value keeps its number
 * kind when written, but comes back as a double.
 */
#include "vyrclient/internal/messages/tagservice/record.hpp"

#include <cmath>

#include "vyrclient/internal/messages/jsontext/jsontext.hpp"

namespace tagservice {

bool DataValue::nonFinite() const {
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isnan(d) || std::isinf(d);
}

nlohmann::json DataValue::toBatch() const {
  if (single) return jsontext::FloatAsDouble(static_cast<float>(v.get<double>()));
  return v;
}

bool operator==(const DataValue& a, const DataValue& b) {
  // The JSON library's own equality treats 1 and 1.0 as equal, so the stored type and the single
  // flag are compared as well.
  return a.v.type() == b.v.type() && a.single == b.single && a.v == b.v;
}

std::string TagfResponse::key() const { return PrvdName + "," + SrcName + "," + TagName; }

// On failure the text appended so far stays in out, so the caller has to discard it, as ToJSON
// does.
base::Status AppendJSON(std::string& out, const TagfResponse& r) {
  out += "{\"prvdName\":";
  jsontext::AppendString(out, r.PrvdName);
  out += ",\"srcName\":";
  jsontext::AppendString(out, r.SrcName);
  out += ",\"tagName\":";
  jsontext::AppendString(out, r.TagName);
  out += ",\"dataValue\":";
  // Narrowing back to float recovers the original exactly: 0.1f is held as 0.10000000149011612 and
  // still comes out as 0.1.
  if (r.Value.single) {
    if (auto s = jsontext::AppendFloat(out, static_cast<float>(r.Value.v.get<double>())); !s) return s;
  } else if (auto s = jsontext::Append(out, r.Value.v); !s) {
    return s;
  }
  out += ",\"ts\":";
  out += std::to_string(r.Ts);
  out += ",\"dataType\":";
  jsontext::AppendString(out, r.Type);
  if (!r.EventSeverity.empty()) {
    out += ",\"eventSeverity\":";
    jsontext::AppendString(out, r.EventSeverity);
  }
  if (!r.EventUser.empty()) {
    out += ",\"eventUser\":";
    jsontext::AppendString(out, r.EventUser);
  }
  out += '}';
  return {};
}

base::Result<std::string> ToJSON(const std::vector<TagfResponse>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    if (auto s = AppendJSON(out, list[i]); !s) return std::unexpected(s.error());
  }
  out += ']';
  return out;
}

namespace {

nlohmann::json numbersAsDoubles(const nlohmann::json& j) {
  // Integers beyond 2^53 get rounded here: 9007199254740993 becomes 9007199254740992.
  if (j.is_number_integer() || j.is_number_unsigned()) return j.get<double>();
  if (j.is_array()) {
    auto a = nlohmann::json::array();
    for (const auto& e : j) a.push_back(numbersAsDoubles(e));
    return a;
  }
  if (j.is_object()) {
    auto o = nlohmann::json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = numbersAsDoubles(it.value());
    return o;
  }
  return j;
}

// A missing or null field is no error and leaves out untouched, which for a fresh record means
// empty.
base::Status text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::fail(std::string("json: cannot unmarshal ") + it->type_name() + " into Go struct field TagfResponse." +
                      key + " of type string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

base::Result<TagfResponse> FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into TagfResponse");
  TagfResponse r;
  for (auto [key, field] : {std::pair{"prvdName", &r.PrvdName}, {"srcName", &r.SrcName}, {"tagName", &r.TagName},
                            {"dataType", &r.Type}, {"eventSeverity", &r.EventSeverity}, {"eventUser", &r.EventUser}})
    if (auto s = text(j, key, *field); !s) return std::unexpected(s.error());
  if (auto it = j.find("dataValue"); it != j.end()) r.Value = DataValue::FromJSON(numbersAsDoubles(*it));
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
    // Read from the original object, not through numbersAsDoubles, so large timestamps stay exact.
    // A negative number, a fraction and even 7.0 are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return base::fail("json: cannot unmarshal " + it->dump() + " into Go struct field TagfResponse.ts of type uint64");
    r.Ts = it->get<std::uint64_t>();
  }
  return r;
}

}  // namespace tagservice
