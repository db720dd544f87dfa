/*
 * Turns JSON text into checked and completed group records, or into an error text. Both entry
 * points parse the body and pass each group to validateParsed, which decodes it, runs structCheck
 * and topicProblem, checks the sampling mode, "enable", properties and tags, and ends in
 * paramCheck. The order of these steps decides which error a caller sees, as each step returns at
 * its first failure; structCheck alone gathers several failures into one text. No state is kept
 * between calls.
 */
#include "vyrclient/plugin/message/validate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/bind.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace message {

namespace {

// Characters of a text as the validator counts them (each byte that is not
// part of a UTF-8 sequence counts as one).
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a stray continuation byte gets 1.
    std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    // A sequence that is cut short or has a wrong continuation byte advances by one byte only, so
    // its remaining bytes are counted separately. "\xc3\xa9" counts as 1, "\xc3x" as 2.
    i += ok ? len : 1;
  }
  return n;
}

// Collects failures instead of stopping at the first; lines appear in the order of the calls.
class Validator {
 public:
  void fail(const char* path, const char* field, const char* tag) {
    if (!lines_.empty()) lines_ += '\n';
    lines_ += base::sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", path, field, tag);
  }
  // Both limits are inclusive: with 0 to 60, 60 passes and 61 fails as "max".
  void range(const char* path, const char* field, std::int64_t v, std::int64_t min, std::int64_t max) {
    if (v < min) fail(path, field, "min");
    else if (v > max) fail(path, field, "max");
  }
  void maxChars(const char* path, const char* field, const std::string& v, std::size_t max) {
    if (chars(v) > max) fail(path, field, "max");
  }
  const std::string& text() const { return lines_; }

 private:
  std::string lines_;
};

std::string structCheck(const group::ConfEntry& c) {
  Validator v;
  v.maxChars("ConfEntry.Description", "Description", c.Description, 1024);
  // An empty topic yields the "required" line alone. The limit here is in characters, while
  // topicProblem counts bytes: 129 two-byte characters pass here and fail there with 258 bytes.
  if (c.Topic.empty()) v.fail("ConfEntry.Topic", "Topic", "required");
  else v.maxChars("ConfEntry.Topic", "Topic", c.Topic, 255);
  const auto& t = c.Threshold;
  if (t.Mode.empty()) v.fail("ConfEntry.Threshold.Mode", "Mode", "required");
  else if (t.Mode != "byTime" && t.Mode != "bySize" && t.Mode != "immediately")
    v.fail("ConfEntry.Threshold.Mode", "Mode", "oneof");
  // A size of 0 passes here in every mode; paramCheck asks for at least 1 when the mode is bySize.
  v.range("ConfEntry.Threshold.Size", "Size", t.Size, 0, 262144);
  v.range("ConfEntry.Threshold.Time", "Time", t.Time, 0, 86400);
  v.range("ConfEntry.Threshold.SizeIdleTimer.Time", "Time", t.SizeIdleTimer.Time, 0, 86400);
  v.range("ConfEntry.MinPublishInterval", "MinPublishInterval", c.MinPublishInterval, 0, 60);
  // Checks the interval as it was sent, so -1 is refused even where paramCheck would have replaced
  // it.
  v.range("ConfEntry.Interval", "Interval", c.Interval, 0, 86400);
  v.maxChars("ConfEntry.Format", "Format", c.Format, 4096);
  return v.text();
}

// Counts bytes, unlike maxChars.
bool badName(const std::string& s) { return s.empty() || s.size() > 255; }

// What the hosted broker (AWS IoT Core) takes as a topic to publish to.
constexpr std::size_t kTopicBytes = 256;
constexpr int kTopicSlashes = 7;

// Why an output topic is no topic name a broker takes ("" when it is one):
// a broker drops the publisher of a malformed name, again at every send.
std::string topicProblem(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Also keeps the reads of t[i + k] below inside the text.
    if (n == 0 || i + n > t.size()) return "invalid outputTopic: not valid UTF-8";
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return "invalid outputTopic: not valid UTF-8";
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each length, indexed by n. It refuses overlong forms: C0 80 decodes
    // to 0, below the 0x80 that two bytes need.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "invalid outputTopic: not valid UTF-8";
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      return base::sprintf("invalid outputTopic: control character U+%04X", cp);
    i += n;
  }
  if (t.find_first_of("#+") != std::string_view::npos)
    return "invalid outputTopic: a topic to publish to has no MQTT wildcard ('#', '+')";
  if (t.size() > kTopicBytes) return base::sprintf("invalid outputTopic: longer than %d bytes", kTopicBytes);
  // "$aws/rules/<rule>/" (Basic Ingest) does not count towards the levels.
  auto slashes = std::count(t.begin(), t.end(), '/');
  // 11 is the length of "$aws/rules/"; a shorter topic is taken whole and cannot match.
  std::string lower(t.substr(0, 11));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // The third slash is the one that ends the rule name. "$aws/rules/r/b/c/d/e/f/g/h/i" has 10
  // slashes, counts as 7 and passes; one more level makes 8 and fails.
  if (lower == "$aws/rules/" && slashes >= 3) slashes -= 3;
  if (slashes > kTopicSlashes) return base::sprintf("invalid outputTopic: more than %d '/'", kTopicSlashes);
  return "";
}

}  // namespace

// Expects a threshold mode and a sampling mode that were already checked: a value it does not know
// gets no error here.
base::Result<group::ConfEntry> paramCheck(group::ConfEntry c) {
  auto& t = c.Threshold;
  if (t.Mode == "bySize") {
    if (t.Size < 1) return base::fail("mode: send out by size need input valid max size");
    if (t.SizeIdleTimer.Enable && t.SizeIdleTimer.Time < 1) return base::fail("enable idle timer need input valid time");
  } else if (t.Mode == "byTime") {
    if (t.Time < 1) return base::fail("mode: send out by time need input valid upload interval");
  }
  const auto& s = c.SamplingMode;
  if (!c.CustomSamplingRate) {
    // The first match wins. "allValues" with byTime gives 0, not the threshold's time;
    // "latestValues" with "immediately" and a time of 30 gives 30.
    if (s == "allValues" || s == "allChangedValues") c.Interval = 0;
    else if (t.Mode == "bySize") c.Interval = 0;
    else if (s == "latestValues" || s == "latestChangedValues" || t.Mode == "byTime") c.Interval = t.Time;
  }
  if (s == "allValues" || s == "latestValues") c.OnChange = false;
  else if (s == "allChangedValues" || s == "latestChangedValues") c.OnChange = true;
  return c;
}

namespace {

// The checks after decoding, on the parsed body of one group.
base::Result<group::ConfEntry> validateParsed(const nlohmann::json& raw) {
  group::ConfEntry c;
  if (auto s = group::Decode(raw, c); !s) return base::fail("invalid json: " + s.error().message());
  // Done before structCheck, so the removed characters do not count towards the limit of 4096.
  std::erase(c.Format, '\r');
  if (auto lines = structCheck(c); !lines.empty()) return base::fail(lines);
  if (auto problem = topicProblem(c.Topic); !problem.empty()) return base::fail(problem);
  if (c.SamplingMode.empty()) c.SamplingMode = "allChangedValues";
  const auto& m = c.SamplingMode;
  if (m != "allValues" && m != "latestValues" && m != "allChangedValues" && m != "latestChangedValues")
    return base::fail("invalid sampling mode input");
  // Looked up in the raw JSON because the decoded bool cannot tell a missing value from false.
  // contains has to come before the const operator[], which needs the key to exist.
  if (!raw.is_object() || !raw.contains("enable") || !raw["enable"].is_boolean()) return base::fail("enable required");
  for (std::size_t i = 0; i < c.Properties.size(); ++i) {
    const auto& p = c.Properties[i];
    if (p.Key.empty() || p.Value.empty()) return base::fail("Properties min len need > 0");
    for (std::size_t j = 0; j < c.Properties.size(); ++j)
      if (j != i && c.Properties[j].Key == p.Key) return base::fail("duplicate properties input");
  }
  for (const auto& [prvd, sources] : c.Tags) {
    if (badName(prvd)) return base::fail("invalid module name length (0<len<=255)");
    for (const auto& [src, names] : sources) {
      if (badName(src)) return base::fail("invalid source name length (0<len<=255)");
      for (const auto& n : names)
        if (badName(n)) return base::fail("invalid tag name length (0<len<=255)");
    }
  }
  // Comes last because the interval and OnChange are derived from the modes checked and filled in
  // above.
  return paramCheck(std::move(c));
}

}  // namespace

base::Result<group::ConfEntry> validateMessage(std::string_view, std::string_view body) {
  nlohmann::json raw;
  if (auto s = util::BindJSONBytes(body, raw); !s) return std::unexpected(s.error());
  return validateParsed(raw);
}

base::Result<std::vector<group::ConfEntry>> validateMessages(std::string_view, std::string_view body) {
  nlohmann::json raw;
  if (auto s = util::BindJSONBytes(body, raw); !s) return std::unexpected(s.error());
  // A JSON null is let through and gives an empty list below.
  if (!raw.is_array() && !raw.is_null())
    return base::fail(std::string("invalid json: json: cannot unmarshal ") + (raw.is_number() ? "number" : raw.is_boolean() ? "bool" : raw.type_name()) +
                      " into Go value of type []group.ConfEntry");
  std::vector<group::ConfEntry> out;
  if (raw.is_null()) return out;
  // Decodes every element before any is checked, so a wrong type in a later group is reported
  // ahead of a failed check in an earlier one.
  for (const auto& e : raw) {
    group::ConfEntry probe;
    if (auto s = group::Decode(e, probe); !s) return base::fail("invalid json: " + s.error().message());
  }
  for (const auto& e : raw) {
    auto c = validateParsed(e);
    // The groups already validated are dropped: the caller gets the full list or none of it.
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace message
