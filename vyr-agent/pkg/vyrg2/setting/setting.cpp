/*
 * Turns JSON text into a Configuration and offers helpers to check and print the result. LoadConf
 * reads a file and hands its text to ParseConf, which builds a table of Field entries bound to
 * members of one Configuration, lets readObject fill them, then checks number ranges and the
 * client ID length. Errors travel back as strings in std::expected, and the first one ends the
 * parse. Out-of-range values that stand for a default stay stored as read; PacketSize and
 * MaxSessions replace them on use, and Defaulted reports the negative ones. CheckTopicNames is a
 * separate step that ParseConf does not run.
 */
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include "zne-core/internal/base/json.hpp"

namespace setting {

namespace {

using json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;

// The default branch serves null; the remaining kinds of the library, such as binary, do not arise
// from JSON text.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

// For {"server": 5} this gives: json: cannot unmarshal number into field "server" of type string.
std::string typeError(const json& v, std::string_view field, std::string_view want) {
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v), field, want);
}

// A JSON null leaves the value as it was, like a missing key.
Result readText(const json& v, std::string_view f, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(v, f, "string"));
  out = v.get<std::string>();
  return {};
}

// Accepts only true and false; 0, 1 and "true" are type errors.
Result readBool(const json& v, std::string_view f, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(typeError(v, f, "bool"));
  out = v.get<bool>();
  return {};
}

// Accepts whole numbers that fit a signed 64-bit integer. Any number written with a fraction or
// exponent is parsed as a float and refused, so 5.0 and 1e3 fail although their values are whole.
Result readInt(const json& v, std::string_view f, std::int64_t& out) {
  if (v.is_null()) return {};
  // Unsigned first: the JSON reader counts unsigned numbers as integers too.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Checked before the cast, which would otherwise turn 9223372036854775808 into a negative
    // number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("json: number {} overflows field \"{}\"", u, f));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // Only negative numbers get this far, as the branch above has returned for the others.
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_float())
    return std::unexpected(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int",
                                       v.dump(), f));
  return std::unexpected(typeError(v, f, "int"));
}

// One member of a JSON object and how to store it.
struct Field {
  // A view, not a copy: the characters must outlive the Field. The keys used here are string
  // literals.
  std::string_view key;
  std::function<Result(const json&)> read;
};

// Compares byte by byte, so the fold covers single-byte letters only and a multi-byte UTF-8 letter
// is not folded as a unit.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Walks the object's members in document order; each member goes to the
// field of exactly its name or, failing that, of its name in any case.
Result readObject(const json& obj, std::string_view what, const std::vector<Field>& fields) {
  // A null object counts as absent and keeps every field as it was. ParseConf therefore has to
  // refuse a top-level null itself.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return std::unexpected(typeError(obj, what, "object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* hit = nullptr;
    for (const auto& f : fields)
      if (f.key == it.key()) {
        hit = &f;
        break;
      }
    // The second pass runs only when no exact name matched. "Server" and "server" in one object
    // both reach the field "server", and the later of the two in the document wins.
    if (!hit)
      for (const auto& f : fields)
        if (equalFold(f.key, it.key())) {
          hit = &f;
          break;
        }
    // Unknown members are skipped without an error, so a misspelt key goes unnoticed.
    if (!hit) continue;
    // Stops at the first failure; fields read before it keep their new values, so the caller
    // should drop the target.
    if (auto r = hit->read(it.value()); !r) return r;
  }
  return {};
}

// The lambda keeps a reference to out, so the Field must not be used after its target is gone or
// moved.
Field text(std::string_view k, std::string& out) {
  return {k, [k, &out](const json& v) { return readText(v, k, out); }};
}
Field boolean(std::string_view k, bool& out) {
  return {k, [k, &out](const json& v) { return readBool(v, k, out); }};
}
Field integer(std::string_view k, std::int64_t& out) {
  return {k, [k, &out](const json& v) { return readInt(v, k, out); }};
}

// Reads an array through one, called per element. The optional separates a missing or null list,
// which leaves out untouched, from [], which sets it to an empty vector.
template <class T>
Result readList(const json& v, std::string_view f, std::optional<std::vector<T>>& out,
                const std::function<Result(const json&, T&)>& one) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(typeError(v, f, "array"));
  std::vector<T> items;
  for (const auto& e : v) {
    // A null element is not skipped: one returns success without writing, and the untouched item
    // is still appended.
    T item;
    if (auto r = one(e, item); !r) return r;
    items.push_back(std::move(item));
  }
  // Assigned only once all elements were read, so a bad element leaves the former list in place.
  out = std::move(items);
  return {};
}

Result readService(const json& v, DeviceService& s) {
  return readObject(v, "services", {text("name", s.name), text("source", s.source)});
}

Field services(std::string_view k, std::optional<std::vector<DeviceService>>& out) {
  return {k, [k, &out](const json& v) { return readList<DeviceService>(v, k, out, readService); }};
}

// Errors carry just the innermost key: a number as a child's name is reported for field "name",
// without the child's position.
Result readChild(const json& v, ChildDevice& c) {
  return readObject(v, "childDevices",
                    {text("name", c.name), text("status", c.status), text("model", c.model),
                     boolean("virtual", c.isVirtual), services("services", c.services)});
}

// The fixed six stars do not reveal the length, while an empty value stays empty so that an unset
// password can be told apart.
std::string mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

// Two services print as [{Name:a Source:x} {Name:b Source:y}]. A missing list and an empty one
// both print as [].
std::string describeServices(const std::optional<std::vector<DeviceService>>& s) {
  if (!s) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < s->size(); ++i)
    out += fmt::format("{}{{Name:{} Source:{}}}", i ? " " : "", (*s)[i].name, (*s)[i].source);
  return out + "]";
}

}  // namespace

// Built on the first call and shared by all callers; the reference stays valid until the program
// ends.
const Applicaion& GetApplication() {
  static const Applicaion app{};
  return app;
}

bool IsMqtt311(const MqttConfiguration& m) { return m.protocolVersion == "3.1.1"; }

// Any protocolVersion other than exactly "3.1.1", including an empty one, falls under the length
// limit. The size counts bytes, so a two-byte UTF-8 letter takes two places.
std::expected<void, std::string> CheckClientID(const MqttConfiguration& m) {
  if (IsMqtt311(m) || m.clientID.size() <= kMqtt31MaxClientIDLength) return {};
  return std::unexpected(fmt::format(
      "clientID is {} bytes long; MQTT 3.1 (no \"protocolVersion\" \"3.1.1\") takes at most {}", m.clientID.size(),
      kMqtt31MaxClientIDLength));
}

// Both 0 and -5 give 32768. The stored value is not changed, so users of the size should call this
// instead of reading the member.
std::int64_t PacketSize(const CommonProfile& p) { return p.maxPacketSize < 1 ? 32768 : p.maxPacketSize; }

std::int64_t MaxSessions(const Configuration& c) { return c.maxSessions < 1 ? kDefaultMaxSessions : c.maxSessions; }

std::expected<Configuration, std::string> ParseConf(std::string_view text_) {
  auto parsed = base::tryParseJson<json>(text_);
  if (!parsed) return std::unexpected(parsed.error().message());
  json doc = std::move(*parsed);
  // Needed besides the check in readObject, which would accept null and yield a Configuration with
  // nothing read.
  if (!doc.is_object()) return std::unexpected(typeError(doc, "RemoteSessionConfig", "object"));
  Configuration c;
  auto& m = c.mqtt;
  auto& cert = m.certificate;
  auto& p = c.profile;
  // These entries point into c, so c must stay in place until readObject has finished with them.
  std::vector<Field> fields = {
      text("protocolVersion", m.protocolVersion),
      text("server", m.server),
      text("clientID", m.clientID),
      integer("keepAliveSec", m.keepAliveSec),
      boolean("certificateOverTLS", m.certificateOverTLS),
      text("userName", m.userName),
      text("password", m.password),
      text("tlsVersion", m.tlsVersion),
      boolean("insecureSkipVerify", m.insecureSkipVerify),
      {"certificate",
       [&cert](const json& v) {
         return readObject(v, "certificate",
                           {text("rootCaCertFile", cert.rootCaCertFile), text("caCertFile", cert.caCertFile),
                            text("caPkFile", cert.caPkFile), text("pkPassword", cert.pkPassword)});
       }},
      integer("retryInterval", m.retryInterval),
      boolean("mqttDebugEnable", m.mqttDebugEnable),
      integer("limitConnectionTimeMins", m.limitConnectionTimeMins),
      integer("limitConnectionIdleTimeMins", m.limitConnectionIdleTimeMins),
      text("group", p.common.group),
      text("device", p.common.device),
      text("token", p.common.token),
      integer("maxPacketSize", p.common.maxPacketSize),
      text("status", p.status),
      text("model", p.model),
      services("services", p.services),
      {"childDevices",
       [&p](const json& v) { return readList<ChildDevice>(v, "childDevices", p.childDevices, readChild); }},
      text("forwardAddr", c.forwardAddr),
      text("localAddr", c.localAddr),
      integer("maxSessions", c.maxSessions),
  };
  if (auto r = readObject(doc, "RemoteSessionConfig", fields); !r) return std::unexpected(r.error());
  // Copies the values, so it has to come after readObject. Both bounds are inclusive: maxSessions
  // 0 passes and later becomes the default in MaxSessions, while -1 is refused.
  const struct {
    std::string_view key;
    std::int64_t value, low, high;
  } ranges[] = {
      {"keepAliveSec", m.keepAliveSec, 0, kMaxKeepAliveSec},
      // Below 1 takes the default (see Defaulted).
      {"retryInterval", m.retryInterval, std::numeric_limits<std::int64_t>::min(), kMaxRetryIntervalSec},
      {"maxPacketSize", p.common.maxPacketSize, std::numeric_limits<std::int64_t>::min(), kMaxPacketSize},
      {"maxSessions", c.maxSessions, 0, kMaxMaxSessions},
  };
  for (const auto& r : ranges)
    if (r.value < r.low || r.value > r.high)
      return std::unexpected(
          fmt::format("json: field \"{}\" is {}, outside {}..{}", r.key, r.value, r.low, r.high));
  if (auto id = CheckClientID(m); !id) return std::unexpected(id.error());
  return c;
}

// Lists replaced settings for the caller to show. Only negative values are reported; a
// maxPacketSize of 0 also gets the default from PacketSize, but without a message.
std::vector<std::string> Defaulted(const Configuration& c) {
  std::vector<std::string> out;
  if (c.mqtt.retryInterval < 0)
    out.push_back(fmt::format("retryInterval {} is below 1, 60 is used", c.mqtt.retryInterval));
  if (c.profile.common.maxPacketSize < 0)
    out.push_back(fmt::format("maxPacketSize {} is below 1, {} is used", c.profile.common.maxPacketSize,
                              PacketSize(c.profile.common)));
  return out;
}

std::expected<Configuration, std::string> LoadConf(const std::string& path) {
  // Binary mode hands the bytes to the parser without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: no such file or not readable", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("read {}: failed", path));
  return ParseConf(buf.str());
}

// Names the first offending value in the order group, device, token. "/" separates topic levels
// and "+" and "#" are wildcards, so a group "a/b" would add a level. Empty names pass.
std::expected<void, std::string> CheckTopicNames(const CommonProfile& p) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"group", &p.group}, {"device", &p.device}, {"token", &p.token}};
  // The unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the test for control characters.
  for (const auto& [what, value] : names)
    for (unsigned char ch : *value)
      if (ch == '/' || ch == '+' || ch == '#' || ch < 0x20 || ch == 0x7f)
        return std::unexpected(fmt::format(
            "{} \"{}\" holds a character that cannot stand in an MQTT topic element (\"/\", \"+\", \"#\" or a "
            "control character)",
            what, *value));
  return {};
}

// Prints the values as stored, so a retryInterval of -1 appears as -1 and not as the default.
std::string Describe(const Configuration& c) {
  const auto& m = c.mqtt;
  const auto& p = c.profile;
  std::string children = "[]";
  if (p.childDevices) {
    children = "[";
    for (size_t i = 0; i < p.childDevices->size(); ++i) {
      const auto& d = (*p.childDevices)[i];
      children += fmt::format("{}{{Name:{} Status:{} Model:{} Virtual:{} Services:{}}}", i ? " " : "", d.name,
                              d.status, d.model, d.isVirtual, describeServices(d.services));
    }
    children += "]";
  }
  // Doubled braces print as single ones. The arguments are matched by position, so a new field
  // needs its placeholder and its argument at the same place in both lists.
  return fmt::format(
      "{{Configuration:{{ProtocolVersion:{} Server:{} ClientID:{} KeepAliveSec:{} CertificateOverTLS:{} "
      "UserName:{} Password:{} TLSVersion:{} InsecureSkipVerify:{} Certificate:{{RootCaCertFile:{} CaCertFile:{} "
      "CaPkFile:{} PkPassword:{}}} RetryInterval:{} MqttDebugEnable:{} LimitConnectionTimeMins:{} "
      "LimitConnectionIdleTimeMins:{}}} DeviceProfile:{{CommonProfile:{{Group:{} Device:{} Token:{} "
      "MaxPacketSize:{}}} Status:{} Model:{} Services:{} ChildDevices:{}}} ForwardAddr:{} LocalAddr:{}}}",
      m.protocolVersion, m.server, m.clientID, m.keepAliveSec, m.certificateOverTLS, m.userName, mask(m.password),
      m.tlsVersion, m.insecureSkipVerify, m.certificate.rootCaCertFile, m.certificate.caCertFile,
      m.certificate.caPkFile, mask(m.certificate.pkPassword), m.retryInterval, m.mqttDebugEnable,
      m.limitConnectionTimeMins, m.limitConnectionIdleTimeMins, p.common.group, p.common.device, p.common.token,
      p.common.maxPacketSize, p.status, p.model, describeServices(p.services), children, c.forwardAddr,
      c.localAddr);
}

}  // namespace setting
