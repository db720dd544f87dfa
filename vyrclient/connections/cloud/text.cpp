/*
 * Parses JSON within size and nesting limits and masks secrets for log lines. MaskText edits the
 * parsed tree and dumps it again; text the parser refuses goes straight to the plain-text masker.
 */
#include "vyrclient/connections/cloud/text.hpp"

#include "zne-core/internal/base/log.hpp"

namespace cloud {

namespace {

using Json = nlohmann::json;

void maskIn(Json& j, int depth) {
  if (depth > kMaxDepth) return;
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // A secret object or array is replaced whole, without descending; null stays visible as
      // unset.
      if (base::isSecretKey(k) && !v.is_null()) {
        v = "***";
      } else {
        maskIn(v, depth + 1);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) maskIn(v, depth + 1);
  }
}

}  // namespace

std::optional<Json> ParseBounded(std::string_view text) {
  if (text.size() > kMaxPayload) return std::nullopt;
  // Returning false merely drops a value, so without this flag a too deep document could pass with
  // parts missing.
  bool tooDeep = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (tooDeep || j.is_discarded()) return std::nullopt;
  return j;
}

std::string TextForm(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string MaskText(std::string_view text) {
  auto j = ParseBounded(text);
  if (!j) return base::maskSecrets(text);
  maskIn(*j, 0);
  return base::maskSecrets(j->dump());  // passwords inside URLs of string values
}

}  // namespace cloud
