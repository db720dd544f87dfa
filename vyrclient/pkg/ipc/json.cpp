/*
 * Converts the ExportEngine messages to JSON values and back, with the Base64 that raw bytes need
 * and text for enum numbers. Writing goes field by field in a fixed order and leaves out zero or
 * empty values, except for the two data fields of a MonitorItem. Reading hands readObject a table
 * of named fields; it matches the keys and calls each field's reader, and the first failure ends
 * the read and travels back to the caller. A read changes only the fields the JSON gives, so
 * reading into a message that already holds data merges the two.
 */
#include "vyrclient/pkg/ipc/json.hpp"

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>

namespace ipc {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Compares keys without regard to case, so "messageid" matches "MessageID". The casts matter:
// tolower on a negative char is undefined.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

base::Status typeError(std::string_view field, std::string_view want) {
  return base::fail(fmt::format("json: cannot read field {}: expected {}", field, want));
}

base::Status readString(const json& v, std::string_view field, std::string* out) {
  if (!v.is_string()) return typeError(field, "a string");
  *out = v.get<std::string>();
  return {};
}

// Takes whole numbers only; a float is refused even when its value is whole, as 1.0 is. On failure
// *out is untouched.
base::Status readInt64(const json& v, std::string_view field, int64_t* out) {
  // The library's is_number_integer is true for unsigned values too, so they are excluded here and
  // get their range check below. Parsed text gives -5 this branch and 5 the next.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // The largest value that passes is 9223372036854775807; one more would turn negative in the
    // cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(field, "a 64-bit integer");
    *out = static_cast<int64_t>(u);
    return {};
  }
  return typeError(field, "an integer");
}

// Checks only that the number fits 32 bits, not that the enum defines it, so a number unknown to
// this build is kept. Names given as strings are refused.
base::Status readEnum(const json& v, std::string_view field, int* out) {
  int64_t n = 0;
  if (auto s = readInt64(v, field, &n); !s) return s;
  // Tested before narrowing: 2147483648 would otherwise wrap to a negative number.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return typeError(field, "a 32-bit enumeration number");
  }
  *out = static_cast<int>(n);
  return {};
}

// One readable field: its name and how to take a JSON value into the message.
template <class M>
struct Field {
  std::string_view name;
  // Called by readObject with a non-null value; a failed status stops the whole read.
  std::function<base::Status(const json&, M*)> read;
};

// Walks the keys of the JSON and looks each up in the table. A null document succeeds and changes
// nothing, a null member counts as absent, and an unknown key is ignored. Keys that differ only in
// case reach the same field: the json type iterates in byte order, so given "Topic" and "topic"
// the latter is read last and wins.
template <class M>
base::Status readObject(const json& j, M* out, std::initializer_list<Field<M>> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::fail("json: expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;
    for (const auto& f : fields) {
      if (sameKey(it.key(), f.name)) {
        // Fields read before the failure stay set in the message, so a caller should not use it
        // after an error.
        if (auto s = f.read(it.value(), out); !s) return s;
        break;
      }
    }
  }
  return {};
}

// The name is kept as a view inside the reader, so it must outlive the Field; the tables below
// pass string literals.
template <class M, class Setter>
Field<M> stringField(std::string_view name, Setter set) {
  return {name, [name, set](const json& v, M* m) -> base::Status {
            std::string s;
            if (auto st = readString(v, name, &s); !st) return st;
            set(m, std::move(s));
            return {};
          }};
}

template <class M, class Setter>
Field<M> intField(std::string_view name, Setter set) {
  return {name, [name, set](const json& v, M* m) -> base::Status {
            int64_t n = 0;
            if (auto st = readInt64(v, name, &n); !st) return st;
            set(m, n);
            return {};
          }};
}

template <class M, class Setter>
Field<M> enumField(std::string_view name, Setter set) {
  return {name, [name, set](const json& v, M* m) -> base::Status {
            int n = 0;
            if (auto st = readEnum(v, name, &n); !st) return st;
            set(m, n);
            return {};
          }};
}

// Reads an array through the element type's own FromJsonValue. The items are gathered first and
// handed over together, so a bad element leaves the message's list as it was.
template <class M, class Elem, class Adder>
Field<M> listField(std::string_view name, Adder add) {
  return {name, [name, add](const json& v, M* m) -> base::Status {
            if (!v.is_array()) return typeError(name, "an array");
            std::vector<Elem> items;
            for (const auto& e : v) {
              // A null element reads successfully as a default item and is kept: [null] gives a
              // list of one.
              Elem x;
              if (auto st = FromJsonValue(e, &x); !st) return st;
              items.push_back(std::move(x));
            }
            add(m, std::move(items));
            return {};
          }};
}

// An omitted key and an empty string read back alike into a fresh message, so nothing is lost by
// leaving it out; the same holds for zero in putInt.
void putString(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putInt(ojson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One byte left over fills two characters and two pads ("M" gives "TQ=="); two bytes fill three
  // and one pad ("Ma" gives "TWE=").
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reverses Base64Encode. Line breaks are dropped first, then padding is required: the length must
// be a multiple of 4. Empty text gives an empty result.
base::Result<std::string> Base64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return base::fail("illegal base64 data: length is not a multiple of 4");
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only at the end of the last group. Anywhere else '=' reaches val, which gives
    // -1, and the text is refused.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = val(s[i + k]);
      // The reported position counts in the text without its line breaks, so it can be lower than
      // the position in the caller's input.
      if (v[k] < 0) return base::fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    // Padded places stay 0 in v. For "TWE=" the values 19, 22, 4, 0 join to 0x4D6100, and with pad
    // 1 only 0x4D and 0x61 are written.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

// The generated name function returns an empty string for a number the enum does not define; the
// decimal number is then used instead. The two overloads below do the same.
std::string EnumString(MonitorRequest_RequestType v) {
  const auto& n = MonitorRequest_RequestType_Name(v);
  return n.empty() ? std::to_string(int(v)) : n;
}
std::string EnumString(StateReply_ReplyType v) {
  const auto& n = StateReply_ReplyType_Name(v);
  return n.empty() ? std::to_string(int(v)) : n;
}
std::string EnumString(MessageData_StateType v) {
  const auto& n = MessageData_StateType_Name(v);
  return n.empty() ? std::to_string(int(v)) : n;
}

// ---- writing ----

ojson ToJsonValue(const MessageProperty& m) {
  auto o = ojson::object();
  putString(o, "key", m.key());
  putString(o, "value", m.value());
  return o;
}

// A control message from ControlMessage("register-ok") comes out as
// {"Data":"register-ok","MessageID":-1}, since its other fields are empty. Status is written as
// its number, not its name.
ojson ToJsonValue(const MessageData& m) {
  auto o = ojson::object();
  if (m.properties_size() > 0) {
    auto a = ojson::array();
    for (const auto& p : m.properties()) a.push_back(ToJsonValue(p));
    o["Properties"] = std::move(a);
  }
  putString(o, "Topic", m.topic());
  putString(o, "Data", m.data());
  putInt(o, "Status", m.status());
  putInt(o, "MessageID", m.messageid());
  putInt(o, "Created", m.created());
  // JSON strings must be valid Unicode, so arbitrary bytes travel as Base64 text.
  if (!m.raw().empty()) o["Raw"] = Base64Encode(m.raw());
  return o;
}

ojson ToJsonValue(const MonitorItem& m) {
  auto o = ojson::object();
  putString(o, "Name", m.name());
  putString(o, "Type", m.type());
  putString(o, "Description", m.description());
  // Assigned directly, not through putInt and putString, so a reading of 0 or an empty text still
  // appears in the output.
  o["IntData"] = m.intdata();
  o["StringData"] = m.stringdata();
  return o;
}

ojson ToJsonValue(const MonitorResponse& m) {
  auto o = ojson::object();
  putString(o, "Name", m.name());
  putString(o, "Type", m.type());
  if (m.items_size() > 0) {
    auto a = ojson::array();
    for (const auto& i : m.items()) a.push_back(ToJsonValue(i));
    o["Items"] = std::move(a);
  }
  return o;
}

ojson ToJsonValue(const MonitorRequest& m) {
  auto o = ojson::object();
  putInt(o, "Command", m.command());
  return o;
}

ojson ToJsonValue(const StateRequest& m) {
  auto o = ojson::object();
  putInt(o, "Status", m.status());
  putString(o, "Message", m.message());
  return o;
}

// A status of 0 gives an empty object, which reads back as 0 in a fresh message.
ojson ToJsonValue(const StateReply& m) {
  auto o = ojson::object();
  putInt(o, "Status", m.status());
  return o;
}

ojson ToJsonValue(const CmdReqest& m) {
  auto o = ojson::object();
  putString(o, "Name", m.name());
  putString(o, "Payload", m.payload());
  return o;
}

// Payload stays a string here, so JSON inside it is escaped; ResponseString is the one that embeds
// it as a value.
ojson ToJsonValue(const CmdReply& m) {
  auto o = ojson::object();
  putInt(o, "StateCode", m.statecode());
  putString(o, "Payload", m.payload());
  return o;
}

ojson ToJsonValue(const DesiredRequest& m) {
  auto o = ojson::object();
  putString(o, "Key", m.key());
  putString(o, "Data", m.data());
  return o;
}

ojson ToJsonValue(const ReportedReply& m) {
  auto o = ojson::object();
  putString(o, "Data", m.data());
  return o;
}

// ---- reading ----

base::Status FromJsonValue(const json& j, MessageProperty* out) {
  using M = MessageProperty;
  return readObject<M>(j, out,
                       {stringField<M>("key", [](M* m, std::string v) { m->set_key(std::move(v)); }),
                        stringField<M>("value", [](M* m, std::string v) { m->set_value(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, MessageData* out) {
  using M = MessageData;
  return readObject<M>(
      j, out,
      {listField<M, MessageProperty>("Properties",
                                     [](M* m, std::vector<MessageProperty> v) {
                                       // Cleared so that the given list replaces the old one. An
                                       // empty array therefore empties the list, while null or a
                                       // missing key leaves it alone.
                                       m->clear_properties();
                                       for (auto& p : v) *m->add_properties() = std::move(p);
                                     }),
       stringField<M>("Topic", [](M* m, std::string v) { m->set_topic(std::move(v)); }),
       stringField<M>("Data", [](M* m, std::string v) { m->set_data(std::move(v)); }),
       enumField<M>("Status", [](M* m, int v) { m->set_status(static_cast<MessageData_StateType>(v)); }),
       intField<M>("MessageID", [](M* m, int64_t v) { m->set_messageid(v); }),
       intField<M>("Created", [](M* m, int64_t v) { m->set_created(v); }),
       {"Raw", [](const json& v, M* m) -> base::Status {
          std::string s;
          if (auto st = readString(v, "Raw", &s); !st) return st;
          auto bytes = Base64Decode(s);
          // Adds the field name to the decoder's message, which knows only the position.
          if (!bytes) return base::fail("json: cannot read field Raw: " + bytes.error().message());
          m->set_raw(std::move(*bytes));
          return {};
        }}});
}

base::Status FromJsonValue(const json& j, MonitorItem* out) {
  using M = MonitorItem;
  return readObject<M>(j, out,
                       {stringField<M>("Name", [](M* m, std::string v) { m->set_name(std::move(v)); }),
                        stringField<M>("Type", [](M* m, std::string v) { m->set_type(std::move(v)); }),
                        stringField<M>("Description", [](M* m, std::string v) { m->set_description(std::move(v)); }),
                        intField<M>("IntData", [](M* m, int64_t v) { m->set_intdata(v); }),
                        stringField<M>("StringData", [](M* m, std::string v) { m->set_stringdata(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, MonitorResponse* out) {
  using M = MonitorResponse;
  return readObject<M>(j, out,
                       {stringField<M>("Name", [](M* m, std::string v) { m->set_name(std::move(v)); }),
                        stringField<M>("Type", [](M* m, std::string v) { m->set_type(std::move(v)); }),
                        listField<M, MonitorItem>("Items", [](M* m, std::vector<MonitorItem> v) {
                          // As with Properties, the given items replace those already present.
                          m->clear_items();
                          for (auto& i : v) *m->add_items() = std::move(i);
                        })});
}

base::Status FromJsonValue(const json& j, MonitorRequest* out) {
  using M = MonitorRequest;
  return readObject<M>(
      j, out, {enumField<M>("Command", [](M* m, int v) { m->set_command(static_cast<MonitorRequest_RequestType>(v)); })});
}

base::Status FromJsonValue(const json& j, StateRequest* out) {
  using M = StateRequest;
  return readObject<M>(j, out,
                       {intField<M>("Status", [](M* m, int64_t v) { m->set_status(v); }),
                        stringField<M>("Message", [](M* m, std::string v) { m->set_message(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, StateReply* out) {
  using M = StateReply;
  // The cast accepts numbers outside the named replies; EnumString shows such a status as digits.
  return readObject<M>(
      j, out, {enumField<M>("Status", [](M* m, int v) { m->set_status(static_cast<StateReply_ReplyType>(v)); })});
}

base::Status FromJsonValue(const json& j, CmdReqest* out) {
  using M = CmdReqest;
  return readObject<M>(j, out,
                       {stringField<M>("Name", [](M* m, std::string v) { m->set_name(std::move(v)); }),
                        stringField<M>("Payload", [](M* m, std::string v) { m->set_payload(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, CmdReply* out) {
  using M = CmdReply;
  return readObject<M>(j, out,
                       {intField<M>("StateCode", [](M* m, int64_t v) { m->set_statecode(v); }),
                        stringField<M>("Payload", [](M* m, std::string v) { m->set_payload(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, DesiredRequest* out) {
  using M = DesiredRequest;
  return readObject<M>(j, out,
                       {stringField<M>("Key", [](M* m, std::string v) { m->set_key(std::move(v)); }),
                        stringField<M>("Data", [](M* m, std::string v) { m->set_data(std::move(v)); })});
}

base::Status FromJsonValue(const json& j, ReportedReply* out) {
  using M = ReportedReply;
  return readObject<M>(j, out, {stringField<M>("Data", [](M* m, std::string v) { m->set_data(std::move(v)); })});
}

}  // namespace ipc
