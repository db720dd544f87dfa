/*
 * Turns tag definitions and access requests into JSON and back, and checks decoded records against
 * the rules for names, types and sizes. The decoders find each member through FindKey and read it
 * with TextMember or unsignedMember; the first member of the wrong kind ends the decoding with an
 * error. Decoding and checking are separate steps: a missing member decodes to an empty text or
 * zero, and it is ValidateTag or ValidateAccessData that refuses it where it is required. A caller
 * that stores a decoded record must therefore run the check itself. The functions keep no state
 * between calls.
 */
#include "zne-core/taghub/model/model.hpp"

#include <array>
#include <cctype>
#include <charconv>

namespace taghub::model {

namespace {

// For record "Tag", key "dataSize", kind "number -1" and want "uint32" the text reads "json:
// cannot unmarshal number -1 into Go struct field Tag.dataSize of type uint32".
base::Error typeError(std::string_view record, std::string_view key, std::string_view kind, std::string_view want) {
  return base::Error("json: cannot unmarshal " + std::string(kind) + " into Go struct field " + std::string(record) +
                     "." + std::string(key) + " of type " + std::string(want));
}

std::string kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (core::IsNumber(v)) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Absent and null both give 0, so the caller cannot tell a missing member from a zero. The number
// is parsed from its decimal text, which keeps the whole 64-bit range without passing through a
// double.
base::Result<uint64_t> unsignedMember(const Json& obj, std::string_view key, std::string_view record,
                                      std::string_view want, uint64_t max) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return 0;
  std::string text = core::NumberString(*v);
  uint64_t out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be one unsigned integer: "-1" fails because from_chars takes no sign for
  // an unsigned type, "1.5" stops at the point, and "4294967296" parses but exceeds the bound of a
  // uint32 member.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || out > max)
    return base::fail(typeError(record, key, core::IsNumber(*v) ? "number " + text : kindOf(*v), want));
  return out;
}

base::Error fieldError(std::string_view record, std::string_view field, std::string_view tag) {
  return base::Error("Key: '" + std::string(record) + "." + std::string(field) + "' Error:Field validation for '" +
                     std::string(field) + "' failed on the '" + std::string(tag) + "' tag");
}

// required, 1..128, printable ASCII, tag name rule
base::Status checkName(std::string_view record, std::string_view field, const std::string& v) {
  // The order decides which rule is reported: a name of 129 characters gives "max", one with a tab
  // gives "printascii", and "a b" is printable but gives "tagname". When ValidateName is reached,
  // only a character can still be wrong.
  if (v.empty()) return base::fail(fieldError(record, field, "required"));
  if (v.size() > 128) return base::fail(fieldError(record, field, "max"));
  if (!PrintAscii(v)) return base::fail(fieldError(record, field, "printascii"));
  if (!ValidateName(v)) return base::fail(fieldError(record, field, "tagname"));
  return {};
}

}  // namespace

bool ValidateName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 0x7f.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '~' || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// An empty text passes; callers that need a text test for that first.
bool PrintAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool TagTypeName(std::string_view name) {
  // Names are compared exactly, so "String" is refused although "string" is accepted.
  static const std::array<std::string_view, 13> names = {"uint8", "uint16", "uint32", "uint64", "int8",
                                                         "int16", "int32",  "int64",  "float",  "double",
                                                         "string", "boolean", "raw"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The pointer refers into obj, so it holds only while obj lives and is not changed. A member that
// is present but null gives a pointer to that null, not nullptr; callers test for both.
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Reached only without an exact match. If several keys differ just in case, the first in the
  // object's own order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Equal lengths are needed before the loop below, which indexes both texts with the same i.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &*it;
  }
  return nullptr;
}

base::Result<std::string> TextMember(const Json& obj, std::string_view key, std::string_view record) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::fail(typeError(record, key, kindOf(*v), "string"));
  return v->get<std::string>();
}

Json ToJson(const Tag& t) {
  return Json{{"prvdName", t.PrvdName}, {"srcName", t.SrcName}, {"tagName", t.TagName}, {"dataType", t.DataType},
              {"dataSize", t.DataSize}, {"dataUnit", t.DataUnit}, {"access", t.Access}};
}

Json ToJson(const std::vector<Tag>& tags) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& t : tags) out.push_back(ToJson(t));
  return out;
}

Json ToJson(const AccessData& a) {
  return Json{{"prvdName", a.Prvd}, {"srcName", a.Source}, {"tagName", a.Tag},
              {"ts", a.Timestamp},  {"dataType", a.DataType}, {"dataValue", a.DataValue}};
}

// Members with other names are ignored. The checks of ValidateTag are not applied here.
base::Result<Tag> TagFromJson(const Json& j) {
  if (!j.is_object()) return base::fail(base::Error("json: cannot unmarshal " + kindOf(j) + " into Go value of type model.Tag"));
  Tag t;
  // Pairs each JSON key with the field it fills, so one loop decodes the text members. A new text
  // member needs a line here and one in ToJson.
  for (auto [key, field] : {std::pair{"prvdName", &t.PrvdName}, {"srcName", &t.SrcName}, {"tagName", &t.TagName},
                            {"dataType", &t.DataType}, {"dataUnit", &t.DataUnit}, {"access", &t.Access}}) {
    auto v = TextMember(j, key, "Tag");
    if (!v) return base::fail(v.error());
    *field = std::move(*v);
  }
  auto size = unsignedMember(j, "dataSize", "Tag", "uint32", UINT32_MAX);
  if (!size) return base::fail(size.error());
  // The bound given to unsignedMember keeps the value within 32 bits, so the cast loses nothing.
  t.DataSize = static_cast<uint32_t>(*size);
  return t;
}

// Null counts as an empty list. One bad element fails the whole list, and the tags decoded before
// it are dropped.
base::Result<std::vector<Tag>> TagsFromJson(const Json& j) {
  std::vector<Tag> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::fail(base::Error("json: cannot unmarshal " + kindOf(j) + " into Go value of type []model.Tag"));
  for (const auto& e : j) {
    auto t = TagFromJson(e);
    if (!t) return base::fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

base::Result<AccessData> AccessDataFromJson(const Json& j) {
  if (!j.is_object())
    return base::fail(base::Error("json: cannot unmarshal " + kindOf(j) + " into Go value of type model.AccessData"));
  AccessData a;
  for (auto [key, field] : {std::pair{"prvdName", &a.Prvd}, {"srcName", &a.Source}, {"tagName", &a.Tag},
                            {"dataType", &a.DataType}}) {
    auto v = TextMember(j, key, "AccessData");
    if (!v) return base::fail(v.error());
    *field = std::move(*v);
  }
  auto ts = unsignedMember(j, "ts", "AccessData", "uint64", UINT64_MAX);
  if (!ts) return base::fail(ts.error());
  a.Timestamp = *ts;
  // The value is taken over whatever its kind, with no conversion; without the member, DataValue
  // stays null.
  if (const Json* v = FindKey(j, "dataValue")) a.DataValue = *v;
  return a;
}

base::Result<AccessMethod> AccessMethodFromJson(const Json& j) {
  if (!j.is_object())
    return base::fail(base::Error("json: cannot unmarshal " + kindOf(j) + " into Go value of type model.AccessMethod"));
  AccessMethod m;
  auto method = TextMember(j, "Method", "AccessMethod");
  if (!method) return base::fail(method.error());
  m.Method = *method;
  // Without "Data", or with a null, the request keeps an empty AccessData and still decodes. The
  // lower-case spellings "method" and "data" are found too, through the second pass of FindKey.
  if (const Json* d = FindKey(j, "Data"); d && !d->is_null()) {
    auto a = AccessDataFromJson(*d);
    if (!a) return base::fail(a.error());
    m.Data = std::move(*a);
  }
  return m;
}

// Fields are checked in a fixed order and the first failure is returned, so a tag with several
// faults reports just one.
base::Status ValidateTag(const Tag& t) {
  if (auto st = checkName("Tag", "PrvdName", t.PrvdName); !st) return st;
  if (auto st = checkName("Tag", "SrcName", t.SrcName); !st) return st;
  if (auto st = checkName("Tag", "TagName", t.TagName); !st) return st;
  if (!TagTypeName(t.DataType)) return base::fail(fieldError("Tag", "DataType", "oneof"));
  if (t.DataSize > 4000) return base::fail(fieldError("Tag", "DataSize", "max"));
  // The unit is optional. The length is judged before the characters, so a unit of 17 unprintable
  // bytes reports "max".
  if (!t.DataUnit.empty() && (t.DataUnit.size() > 16 || !PrintAscii(t.DataUnit)))
    return base::fail(fieldError("Tag", "DataUnit", t.DataUnit.size() > 16 ? "max" : "printascii"));
  if (t.Access != "r" && t.Access != "w" && t.Access != "rw") return base::fail(fieldError("Tag", "Access", "oneof"));
  return {};
}

base::Status ValidateAccessData(const AccessData& a) {
  if (auto st = checkName("AccessData", "Prvd", a.Prvd); !st) return st;
  if (auto st = checkName("AccessData", "Source", a.Source); !st) return st;
  if (auto st = checkName("AccessData", "Tag", a.Tag); !st) return st;
  // Unlike in a tag definition, the type may be left empty here; a type that is given must still
  // be one of the known names.
  if (!a.DataType.empty() && !TagTypeName(a.DataType)) return base::fail(fieldError("AccessData", "DataType", "oneof"));
  return {};
}

}  // namespace taghub::model
