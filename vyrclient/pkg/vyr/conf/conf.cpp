/*
 * Converts the settings record to JSON text and back. Writing goes through the two to_json
 * overloads, which fix the key order, and Text, which prints the result. Reading goes through
 * Decode, which walks the same nested objects with a Reader that notes the first bad member
 * instead of throwing. The key names appear in both directions, so a renamed or added member has
 * to be changed in both.
 */
#include "vyrclient/pkg/vyr/conf/conf.hpp"
#include "zne-core/internal/base/json.hpp"

namespace conf {

using J = nlohmann::ordered_json;

// Starts from an empty record and copies back the two fields to keep, so a field added to the
// struct later is cleared too unless it is copied here.
void ConnectionStatus::clearRun() {
  ConnectionStatus kept;
  kept.vyrType = vyrType;
  kept.onpremUrl = onpremUrl;
  *this = kept;
}

// Fields not set here, such as connection.enable, keep the initial values from their declarations.
Setting Default() {
  Setting s;
  s.ready = true;
  s.connection.retryDelaySec = 10;
  s.connection.qovTarget = "prod";
  s.connectionStatus.vyrType = TypeSaaS;
  return s;
}

// Found by argument-dependent lookup when the Setting overload builds J(s.connectionStatus), so it
// must stay in the namespace of its type.
void to_json(J& j, const ConnectionStatus& s) {
  j = J{{"projectName", s.projectName},
        {"projectID", s.projectID},
        {"status", s.status},
        {"message", s.message},
        {"lastConnectedTime", s.lastConnectedTime},
        {"lastConnectTime", s.lastConnectTime},
        {"lastDisconnectTime", s.lastDisconnectTime},
        {"statuslastUpdateTime", s.statuslastUpdateTime},
        {"vyrType", s.vyrType}};
  // Added after the other keys, so when present it is the last one in the object.
  if (!s.onpremUrl.empty()) j["onpremUrl"] = s.onpremUrl;
}

void to_json(J& j, const Setting& s) {
  const auto& c = s.certificates;
  const auto& i = c.certificateInfo;
  j = J{{"ready", s.ready},
        {"connection",
         J{{"enable", s.connection.enable},
           {"retryDelaySec", s.connection.retryDelaySec},
           {"qovTarget", s.connection.qovTarget}}},
        {"certificates",
         J{{"caCertFile", c.caCertFile},
           {"caCertID", c.caCertID},
           {"caPkFile", c.caPkFile},
           {"caPkID", c.caPkID},
           {"certificateInfo",
            J{{"organization", i.organization},
              {"issuerCN", i.issuerCN},
              {"notBefore", i.notBefore},
              {"notAfter", i.notAfter},
              {"modelName", i.modelName},
              {"macAddress", i.macAddress},
              {"serialNumber", i.serialNumber}}}}},
        {"connectionStatus", J(s.connectionStatus)}};
}

// The strings in the record must be valid UTF-8, since dump throws on other bytes.
std::string Text(const Setting& s) { return J(s).dump(2); }

namespace {

// Reads members into the record; the first member of the wrong type or out
// of range is kept with the reason. Never throws.
struct Reader {
  // Holds the tail of the error message, starting with the key; empty means that no member has
  // failed so far.
  std::string bad;
  // Returns null both for an absent or null member, which is no error, and for one of another
  // type, which is recorded. Either way the caller skips the whole group and its fields keep their
  // values.
  const nlohmann::json* obj(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      fail(key, "not an object");
      return nullptr;
    }
    return &*it;
  }
  void text(const nlohmann::json& j, const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string())
      into = it->get<std::string>();
    else
      fail(key, "not a string");
  }
  void flag(const nlohmann::json& j, const char* key, bool& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_boolean())
      into = it->get<bool>();
    else
      fail(key, "not a boolean");
  }
  // The value is range-checked in its own width before it is narrowed to int. 3000000000 is parsed
  // as unsigned, exceeds 2147483647 and is refused; -5 takes the signed branch and is stored. 10.0
  // is refused as well, being a floating-point number.
  void number(const nlohmann::json& j, const char* key, int& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer()) return fail(key, "not an integer");
    // An unsigned number beyond the signed range would read as negative.
    bool fits = it->is_number_unsigned() ? it->get<unsigned long long>() <= INT32_MAX
                                         : it->get<long long>() >= INT32_MIN && it->get<long long>() <= INT32_MAX;
    if (fits)
      into = it->get<int>();
    else
      fail(key, "out of range");
  }
  void fail(const char* key, const char* why) {
    // The opening quote of the key is missing here because Decode supplies it when it builds the
    // full message.
    if (bad.empty()) bad = std::string(key) + "\" of Setting: " + why;
  }
};

}  // namespace

// Reading goes on after a bad member, so on an error of that kind s may already hold the other
// members' new values. Text that does not parse or is not an object is rejected before s is
// touched. Unknown members are ignored, and deviceID is not read, so it keeps the value it had.
base::Status Decode(std::string_view text, Setting& s) {
  auto j = base::parseJson<nlohmann::json>(text);
  if (j.is_discarded()) return base::fail("invalid character in JSON text");
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into Setting");
  Reader r;
  r.flag(j, "ready", s.ready);
  if (auto* c = r.obj(j, "connection")) {
    r.flag(*c, "enable", s.connection.enable);
    r.number(*c, "retryDelaySec", s.connection.retryDelaySec);
    r.text(*c, "qovTarget", s.connection.qovTarget);
  }
  if (auto* c = r.obj(j, "certificates")) {
    auto& o = s.certificates;
    r.text(*c, "caCertFile", o.caCertFile);
    r.text(*c, "caCertID", o.caCertID);
    r.text(*c, "caPkFile", o.caPkFile);
    r.text(*c, "caPkID", o.caPkID);
    if (auto* i = r.obj(*c, "certificateInfo")) {
      auto& x = o.certificateInfo;
      r.text(*i, "organization", x.organization);
      r.text(*i, "issuerCN", x.issuerCN);
      r.text(*i, "notBefore", x.notBefore);
      r.text(*i, "notAfter", x.notAfter);
      r.text(*i, "modelName", x.modelName);
      r.text(*i, "macAddress", x.macAddress);
      r.text(*i, "serialNumber", x.serialNumber);
    }
  }
  if (auto* c = r.obj(j, "connectionStatus")) {
    auto& o = s.connectionStatus;
    // Pairs each key with the address of its field in s, so the ten text members share one call to
    // text().
    for (auto [key, field] : {std::pair{"projectName", &o.projectName}, {"projectID", &o.projectID},
                              {"status", &o.status}, {"message", &o.message},
                              {"lastConnectedTime", &o.lastConnectedTime}, {"lastConnectTime", &o.lastConnectTime},
                              {"lastDisconnectTime", &o.lastDisconnectTime},
                              {"statuslastUpdateTime", &o.statuslastUpdateTime}, {"vyrType", &o.vyrType},
                              {"onpremUrl", &o.onpremUrl}})
      r.text(*c, key, *field);
  }
  if (!r.bad.empty()) return base::fail("json: cannot unmarshal member \"" + r.bad);
  return {};
}

}  // namespace conf
