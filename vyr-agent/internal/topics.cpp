#include "vyr-agent/internal/topics.hpp"

#include <fmt/format.h>

#include <cctype>

#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/json.hpp"

namespace internal {

namespace {

std::string base_(const setting::CommonProfile& p) {
  return fmt::format("hptV1.0/{}/NTUNNEL/{}/{}", p.group, p.device, p.token);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) n = 2, min = 0x80, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) n = 3, min = 0x800, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) n = 4, min = 0x10000, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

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

std::string JsonString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    auto seq = s.substr(i, n);
    if (seq == "\xe2\x80\xa8") out += "\\u2028";
    else if (seq == "\xe2\x80\xa9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  return out + "\"";
}

std::string GetDeviceStatePayload(bool connected, const setting::DeviceProfile& p) {
  const std::string status = connected ? "connected" : "disconnect";
  std::string out = "{\"group\":" + JsonString(p.common.group) + ",\"device\":" + JsonString(p.common.device) +
                    ",\"token\":" + JsonString(p.common.token) +
                    ",\"maxPacketSize\":" + std::to_string(p.common.maxPacketSize) +
                    ",\"status\":" + JsonString(status) + ",\"model\":" + JsonString(p.model) + ",\"services\":";
  services(out, p.services);
  out += ",\"childDevices\":";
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
    case base::jsonpath::Type::Number: return v.json.get<double>() != 0;
    case base::jsonpath::Type::String: {
      std::string t = v.json.get<std::string>();
      for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t == "1" || t == "t" || t == "true";
    }
    default: return false;
  }
}

bool DeviceConnected(std::string_view payload) {
  try {
    auto doc = base::parseJsonOrThrow<nlohmann::json>(payload);
    if (!doc.is_object()) return false;
    auto it = doc.find("status");
    return it != doc.end() && it->is_string() && it->get<std::string>() == "connected";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace internal
