/*
 * Builds the tunnel's topics and state payloads and reads them back. Every topic starts with the
 * five elements from base_, so after SplitTopic a session's identifier is at index 5 and its kind
 * at index 6. Payloads are put together by hand in a fixed member order, with JsonString quoting
 * each text. ClientOnline and DeviceConnected read the two state payloads and answer with a value,
 * even for input that does not decode.
 */
#include "vyr-agent/internal/topics.hpp"

#include <fmt/format.h>

#include <cctype>

#include "vyrclient/internal/messages/jsontext/jsontext.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/json.hpp"

namespace internal {

namespace {

// For group g, device d and token t this gives "hptV1.0/g/NTUNNEL/d/t". A "/" inside one of the
// three would shift the indexes receivers rely on.
std::string base_(const setting::CommonProfile& p) {
  return fmt::format("hptV1.0/{}/NTUNNEL/{}/{}", p.group, p.device, p.token);
}


// Keeps an absent list apart from an empty one: the first is written as null, the second as [].
void services(std::string& out, const std::optional<std::vector<setting::DeviceService>>& s) {
  if (!s) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < s->size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":" + JsonString((*s)[i].name) + ",\"source\":" + JsonString((*s)[i].source) + "}";
  }
  out += ']';
}

}  // namespace

std::string NStateTopic(const setting::CommonProfile& p) { return base_(p) + "/NSTATE"; }
std::string CStateTopic(const setting::CommonProfile& p) { return base_(p) + "/CSTATE"; }
std::string SessionTopic(const setting::CommonProfile& p, std::string_view session, std::string_view kind) {
  return fmt::format("{}/{}/{}", base_(p), session, kind);
}

// The parts are views into `topic`, so its text must outlive them. Empty elements are kept: "a//b"
// gives three parts, and an empty topic gives one empty part.
std::vector<std::string_view> SplitTopic(std::string_view topic) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto slash = topic.find('/', start);
    out.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The result includes the surrounding quotes; callers add none.
std::string JsonString(std::string_view s) {
  std::string out;
  jsontext::AppendString(out, s);
  return out;
}

std::string GetDeviceStatePayload(bool connected, const setting::DeviceProfile& p) {
  const std::string status = connected ? "connected" : "disconnect";
  std::string out = "{\"group\":" + JsonString(p.common.group) + ",\"device\":" + JsonString(p.common.device) +
                    ",\"token\":" + JsonString(p.common.token) +
                    ",\"maxPacketSize\":" + std::to_string(p.common.maxPacketSize) +
                    ",\"status\":" + JsonString(status) + ",\"model\":" + JsonString(p.model) + ",\"services\":";
  services(out, p.services);
  out += ",\"childDevices\":";
  // As with services, null means no list was given and [] an empty one.
  if (!p.childDevices) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < p.childDevices->size(); ++i) {
      const auto& d = (*p.childDevices)[i];
      if (i) out += ',';
      out += "{\"name\":" + JsonString(d.name) + ",\"status\":" + JsonString(status) +
             ",\"model\":" + JsonString(d.model) + ",\"virtual\":" + (d.isVirtual ? "true" : "false") +
             ",\"services\":";
      services(out, d.services);
      out += '}';
    }
    out += ']';
  }
  return out + "}";
}

std::string ClientStatePayload(std::string_view token, bool online) {
  return "{\"id\":" + JsonString(token) + ",\"online\":" + (online ? "true" : "false") + ",\"maxPacketSize\":0}";
}

std::optional<bool> ClientOnline(std::string_view payload) {
  auto v = base::jsonpath::get(payload, "online");
  if (!v.exists()) return std::nullopt;
  switch (v.type) {
    case base::jsonpath::Type::Bool: return v.json.get<bool>();
    // Any non-zero number counts as online, 0.5 included.
    case base::jsonpath::Type::Number: return v.json.get<double>() != 0;
    case base::jsonpath::Type::String: {
      std::string t = v.json.get<std::string>();
      // tolower is undefined for negative values, so each char goes through unsigned char first.
      // "TRUE" becomes "true" and counts as online; "yes" does not.
      for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t == "1" || t == "t" || t == "true";
    }
    // A member of another kind, such as an array, is present but means offline, unlike the empty
    // result for an absent one.
    default: return false;
  }
}

bool DeviceConnected(std::string_view payload) {
  try {
    auto doc = base::parseJsonOrThrow<nlohmann::json>(payload);
    if (!doc.is_object()) return false;
    auto it = doc.find("status");
    // The type is tested before the text is read, so a numeric status gives false without
    // throwing. The comparison is case-sensitive.
    return it != doc.end() && it->is_string() && it->get<std::string>() == "connected";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace internal
