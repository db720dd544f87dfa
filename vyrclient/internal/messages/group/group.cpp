/*
 * Converts message group settings to and from JSON, and maps connection ids and mode texts to
 * sizes and flags. Writing goes through putConf, which both ToJSON overloads for settings share,
 * so the two record kinds give the same members in the same order. Reading starts in Decode, which
 * checks the outer value and passes a Decoder down through the decode helpers; the Decoder carries
 * the path used in error texts. Errors come back as a status and the first one stops the decoding,
 * leaving fields already read in place.
 */
#include "vyrclient/internal/messages/group/group.hpp"

#include <cctype>
#include <functional>
#include <utility>

namespace group {

// The search is for a case-sensitive substring and "aws" is tried first, so "aws-azure-1" gets
// 131072 and "AWS-1" gets 262144. The stored size counts in operator== but is neither written by
// ToJSON nor set by Decode, so two entries with equal JSON can still compare unequal.
void ThresholdEntry::SetMaxSize(const std::string& connectionID) {
  if (connectionID.find("aws") != std::string::npos) maxSize = 131072;
  else if (connectionID.find("azure") != std::string::npos) maxSize = 261120;
  else maxSize = 262144;
}

// Unknown text is not reported: "LatestValues" with a capital L quietly gives AllValues.
SamplingFlag SamplingMode2Flag(const std::string& mode) {
  if (mode == "latestValues") return SamplingFlag::LatestValues;
  if (mode == "allChangedValues") return SamplingFlag::AllChangedValues;
  if (mode == "latestChangedValues") return SamplingFlag::LatestChangedValues;
  return SamplingFlag::AllValues;
}

SendOutFlag SendOutMode2Flag(const std::string& mode) {
  if (mode == "byTime") return SendOutFlag::ByTime;
  if (mode == "bySize") return SendOutFlag::BySize;
  return SendOutFlag::Immediately;
}

nlohmann::ordered_json ToJSON(const ThresholdEntry& t) {
  nlohmann::ordered_json j;
  j["mode"] = t.Mode;
  j["size"] = t.Size;
  j["time"] = t.Time;
  j["sizeIdleTimer"] = {{"enable", t.SizeIdleTimer.Enable}, {"time", t.SizeIdleTimer.Time}};
  return j;
}

namespace {

// The order of the assignments is the order of the members in the text, because ordered_json keeps
// insertion order; moving a line changes the output.
void putConf(nlohmann::ordered_json& j, const ConfEntry& c) {
  j["id"] = c.ID;
  j["description"] = c.Description;
  j["outputTopic"] = c.Topic;
  // Starting from an explicit array, and an explicit object for the tags, makes empty settings
  // come out as [] and {} rather than null.
  auto props = nlohmann::ordered_json::array();
  for (const auto& p : c.Properties) props.push_back({{"key", p.Key}, {"value", p.Value}});
  j["properties"] = std::move(props);
  auto tags = nlohmann::ordered_json::object();
  for (const auto& [prvd, sources] : c.Tags) {
    auto s = nlohmann::ordered_json::object();
    for (const auto& [src, names] : sources) s[src] = names;
    tags[prvd] = std::move(s);
  }
  j["tags"] = std::move(tags);
  j["sendOutThreshold"] = ToJSON(c.Threshold);
  j["minPublishInterval"] = c.MinPublishInterval;
  j["samplingMode"] = c.SamplingMode;
  j["customSamplingRate"] = c.CustomSamplingRate;
  j["pollingInterval"] = c.Interval;
  j["onChange"] = c.OnChange;
  j["enable"] = c.Enable;
  // Absent optionals leave no key behind, so a decoded record can tell "not given" from false or
  // empty text. Format is not optional and is written even when empty.
  if (c.SendFirst) j["sendFirstRecordImmediately"] = *c.SendFirst;
  if (c.FormatMode) j["formatMode"] = *c.FormatMode;
  j["format"] = c.Format;
  if (c.SendOutFormat) j["sendOutFormat"] = *c.SendOutFormat;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must pass
  // through unsigned char first.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Booleans need their own case because type_name() would say "boolean", while the error texts use
// "bool".
const char* kindOf(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return j.type_name();  // "string", "array", "object"
}

// Decodes members of one JSON object into the fields of a record; `path` is
// the record's name and the keys of the enclosing members ("ConfEntry.sendOutThreshold").
class Decoder {
 public:
  explicit Decoder(std::string path) : path_(std::move(path)) {}

  // Joins the path, the key and the wanted type: for {"id":1.5} in a ConfEntry it gives "number
  // 1.5" and "ConfEntry.id of type int". The number itself appears only when withNumber is set,
  // which integer() does; str() and boolean() name just the kind.
  base::Status mismatch(const nlohmann::json& v, const std::string& key, const char* type,
                        bool withNumber = false) const {
    std::string what = kindOf(v);
    if (withNumber && v.is_number()) what += " " + v.dump();
    return base::fail("json: cannot unmarshal " + what + " into Go struct field " + path_ + "." + key + " of type " +
                      type);
  }

  // The type is checked before get(), which would throw on a mismatch; on failure `out` keeps its
  // old value.
  base::Status str(const nlohmann::json& v, const std::string& key, std::string& out) const {
    if (!v.is_string()) return mismatch(v, key, "string");
    out = v.get<std::string>();
    return {};
  }
  base::Status boolean(const nlohmann::json& v, const std::string& key, bool& out) const {
    if (!v.is_boolean()) return mismatch(v, key, "bool");
    out = v.get<bool>();
    return {};
  }
  // Accepts numbers parsed as integers. A number written with a fraction or exponent, such as 5.0,
  // is held as floating point and refused even when its value is whole.
  base::Status integer(const nlohmann::json& v, const std::string& key, std::int64_t& out) const {
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = v.get<std::int64_t>();
      return {};
    }
    return mismatch(v, key, "int", true);
  }

  // Gives the path for a nested Decoder: "ConfEntry" and "sendOutThreshold" become
  // "ConfEntry.sendOutThreshold".
  std::string sub(const std::string& key) const { return path_ + "." + key; }

  // Calls `fn(key, value)` for each member whose key matches one of `keys`
  // regardless of case (the key passed is the field's own); null values are skipped.
  template <class F>
  base::Status members(const nlohmann::json& obj, std::initializer_list<const char*> keys, F&& fn) const {
    // Spellings differing only in case are separate members here, so both reach `fn` and the later
    // one wins. nlohmann::json sorts its keys, so with "ID" and "id" both present the value of
    // "id" stays.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.value().is_null()) continue;
      std::string k = lower(it.key());
      for (const char* want : keys) {
        if (k == lower(want)) {
          // The field's own spelling is passed on, which lets callbacks compare `k` with plain ==.
          if (auto s = fn(std::string(want), it.value()); !s) return s;
          break;
        }
      }
    }
    return {};
  }

 private:
  std::string path_;
};

// Replaces the old list instead of adding to it. A null element still yields a property with empty
// key and value, so the count of elements is kept.
base::Status decodeProps(const Decoder& d, const nlohmann::json& v, std::vector<MessageProperty>& out) {
  if (!v.is_array()) return d.mismatch(v, "properties", "[]ipc.MessageProperty");
  out.clear();
  for (const auto& e : v) {
    MessageProperty p;
    if (!e.is_null()) {
      if (!e.is_object()) return d.mismatch(e, "properties", "ipc.MessageProperty");
      Decoder pd(d.sub("properties"));
      auto s = pd.members(e, {"key", "value"}, [&](const std::string& k, const nlohmann::json& x) {
        return pd.str(x, k, k == "key" ? p.Key : p.Value);
      });
      if (!s) return s;
    }
    out.push_back(std::move(p));
  }
  return {};
}

// Provider and source names are data, not field names, so they are taken exactly as written and do
// not go through members(), which would fold their case.
base::Status decodeTags(const Decoder& d, const nlohmann::json& v, TagEntry& out) {
  if (!v.is_object()) return d.mismatch(v, "tags", "tagservice.TagEntry");
  out.clear();
  for (auto p = v.begin(); p != v.end(); ++p) {
    // The entry is created before the null check, so {"p":null} keeps provider "p" with no
    // sources; a null source below likewise keeps an empty name list.
    auto& sources = out[p.key()];
    if (p.value().is_null()) continue;
    if (!p.value().is_object()) return d.mismatch(p.value(), "tags", "map[string][]string");
    for (auto s = p.value().begin(); s != p.value().end(); ++s) {
      auto& names = sources[s.key()];
      if (s.value().is_null()) continue;
      if (!s.value().is_array()) return d.mismatch(s.value(), "tags", "[]string");
      for (const auto& n : s.value()) {
        if (!n.is_string()) return d.mismatch(n, "tags", "string");
        names.push_back(n.get<std::string>());
      }
    }
  }
  return {};
}

// Nothing is cleared first: members missing from the JSON keep the values `t` already had.
base::Status decodeThreshold(const Decoder& outer, const nlohmann::json& v, ThresholdEntry& t) {
  if (!v.is_object()) return outer.mismatch(v, "sendOutThreshold", "group.ThresholdEntry");
  Decoder d(outer.sub("sendOutThreshold"));
  return d.members(v, {"mode", "size", "time", "sizeIdleTimer"}, [&](const std::string& k, const nlohmann::json& x) {
    if (k == "mode") return d.str(x, k, t.Mode);
    if (k == "size") return d.integer(x, k, t.Size);
    if (k == "time") return d.integer(x, k, t.Time);
    // Only "sizeIdleTimer" is left at this point. Its own Decoder extends the path once more,
    // giving errors such as "ConfEntry.sendOutThreshold.sizeIdleTimer.time".
    if (!x.is_object()) return d.mismatch(x, k, "group.IdleTimer");
    Decoder id(d.sub(k));
    return id.members(x, {"enable", "time"}, [&](const std::string& ik, const nlohmann::json& y) {
      return ik == "enable" ? id.boolean(y, ik, t.SizeIdleTimer.Enable) : id.integer(y, ik, t.SizeIdleTimer.Time);
    });
  });
}

// The key list and the branches must stay in step. A non-text key added to the list without a
// branch would fall through to the text handling at the end, and its text would land in
// SendOutFormat.
base::Status decodeConf(const Decoder& d, const nlohmann::json& j, ConfEntry& c) {
  return d.members(
      j,
      {"id", "description", "outputTopic", "properties", "tags", "sendOutThreshold", "minPublishInterval",
       "samplingMode", "customSamplingRate", "pollingInterval", "onChange", "enable", "sendFirstRecordImmediately",
       "formatMode", "format", "sendOutFormat"},
      [&](const std::string& k, const nlohmann::json& v) -> base::Status {
        if (k == "id") return d.integer(v, k, c.ID);
        if (k == "description") return d.str(v, k, c.Description);
        if (k == "outputTopic") return d.str(v, k, c.Topic);
        if (k == "properties") return decodeProps(d, v, c.Properties);
        if (k == "tags") return decodeTags(d, v, c.Tags);
        if (k == "sendOutThreshold") return decodeThreshold(d, v, c.Threshold);
        if (k == "minPublishInterval") return d.integer(v, k, c.MinPublishInterval);
        if (k == "samplingMode") return d.str(v, k, c.SamplingMode);
        if (k == "customSamplingRate") return d.boolean(v, k, c.CustomSamplingRate);
        if (k == "pollingInterval") return d.integer(v, k, c.Interval);
        if (k == "onChange") return d.boolean(v, k, c.OnChange);
        if (k == "enable") return d.boolean(v, k, c.Enable);
        if (k == "sendFirstRecordImmediately") {
          // Read into a local first, so a wrong type leaves SendFirst as it was instead of marking
          // it present.
          bool b = false;
          if (auto s = d.boolean(v, k, b); !s) return s;
          c.SendFirst = b;
          return {};
        }
        // The three remaining keys all hold text, so they share one type check before the value is
        // moved to its field.
        std::string text;
        if (auto s = d.str(v, k, text); !s) return s;
        if (k == "formatMode") c.FormatMode = std::move(text);
        else if (k == "format") c.Format = std::move(text);
        else c.SendOutFormat = std::move(text);
        return {};
      });
}

}  // namespace

nlohmann::ordered_json ToJSON(const ConfEntry& c) {
  nlohmann::ordered_json j;
  putConf(j, c);
  return j;
}

nlohmann::ordered_json ToJSON(const V1ConfEntry& c) {
  nlohmann::ordered_json j;
  putConf(j, c.Conf);
  // Added after the shared members, so connectionID sits beside them at the same level, last in
  // the text.
  j["connectionID"] = c.ConnID;
  return j;
}

// A null value succeeds and leaves `out` unchanged. A failure midway does not undo fields already
// decoded, so callers should not use `out` after an error.
base::Status Decode(const nlohmann::json& j, ConfEntry& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + kindOf(j) + " into Go value of type group.ConfEntry");
  return decodeConf(Decoder("ConfEntry"), j, out);
}

base::Status Decode(const nlohmann::json& j, V1ConfEntry& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + kindOf(j) + " into Go value of type group.V1ConfEntry");
  Decoder d("V1ConfEntry");
  // The same object is read twice: this pass ignores connectionID as unknown, the next ignores
  // everything else. An error in the shared settings is therefore reported before one in
  // connectionID.
  if (auto s = decodeConf(d, j, out.Conf); !s) return s;
  return d.members(j, {"connectionID"}, [&](const std::string& k, const nlohmann::json& v) { return d.str(v, k, out.ConnID); });
}

}  // namespace group
