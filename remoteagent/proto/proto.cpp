/*
 * Builds Sparkplug B payloads, metrics and topics, and renders an encoded message as JSON. Births
 * and deaths come from one helper, so both carry a "bdSeq" metric of the same shape, by which a
 * receiver can match a death to its birth. Sequence is the one piece of state kept between calls,
 * and it has no lock, so callers sharing one must serialize Next.
 */
#include "remoteagent/proto/proto.hpp"

#include <chrono>

namespace remoteagent::proto {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form a 24-bit number, read as four 6-bit indexes from the top: "Man" gives
    // "TWFu".
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (i < in.size()) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

spb::Payload deathOrBirth(std::uint64_t timestamp, std::uint64_t bdSeq) {
  spb::Payload p;
  p.set_timestamp(timestamp);
  auto* m = p.add_metrics();
  *m = NewMetric("bdSeq", UInt64, false, false, false, timestamp);
  // Set after the assignment, which replaces the whole metric and would wipe an earlier value.
  m->set_long_value(bdSeq);
  return p;
}

}  // namespace

nlohmann::json ToJSON(const MessageData& d) {
  nlohmann::json j = nlohmann::json::object();
  if (!d.Topic.empty()) j["Topic"] = d.Topic;
  if (!d.Data.empty()) j["Data"] = d.Data;
  if (d.MessageID != 0) j["MessageID"] = d.MessageID;
  if (d.Created != 0) j["Created"] = d.Created;
  // Raw holds serialized binary, which a JSON string cannot carry unless it is valid UTF-8.
  if (!d.Raw.empty()) j["Raw"] = base64(d.Raw);
  return j;
}

std::uint64_t CurrentTimestamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ns.count()) / 1000000u;
}

spb::Payload::Metric NewMetric(std::string_view name, std::uint32_t datatype, bool isHistorical, bool isTransient,
                               bool isNull, std::uint64_t timestamp) {
  spb::Payload::Metric m;
  m.set_name(std::string(name));
  m.set_timestamp(timestamp == 0 ? CurrentTimestamp() : timestamp);
  m.set_datatype(datatype);
  m.set_is_historical(isHistorical);
  m.set_is_transient(isTransient);
  m.set_is_null(isNull);
  return m;
}

spb::Payload Payload(std::optional<std::uint64_t> seq, std::uint64_t timestamp) {
  spb::Payload p;
  p.set_timestamp(timestamp == 0 ? CurrentTimestamp() : timestamp);
  // Left unset rather than 0 when not given, because 0 is a real sequence number.
  if (seq) p.set_seq(*seq);
  return p;
}

spb::Payload NBirthPayload(std::string_view uuid, std::uint64_t timestamp, std::uint64_t bdSeq,
                           std::optional<std::uint64_t> seq) {
  auto p = deathOrBirth(timestamp, bdSeq);
  p.set_uuid(std::string(uuid));
  if (seq) p.set_seq(*seq);
  return p;
}

spb::Payload NDeathPayload(std::uint64_t timestamp, std::uint64_t bdSeq) {
  auto p = deathOrBirth(timestamp, bdSeq);
  p.set_uuid("myuuid");
  return p;
}

void ToHistorical(Message& m) {
  if (!m.Data) return;
  for (auto& metric : *m.Payload.mutable_metrics()) metric.set_is_historical(true);
  std::string raw;
  // A failed encoding may leave partial output behind, so it is cleared before it replaces Raw.
  if (!m.Payload.SerializeToString(&raw)) raw.clear();
  m.Data->Raw = std::move(raw);
}

std::string NdataTopic(std::string_view group, std::string_view node) {
  if (group.empty() || node.empty()) return "spBv1.0/myGroup/NDATA/myNode";
  return "spBv1.0/" + std::string(group) + "/NDATA/" + std::string(node);
}

std::optional<std::uint64_t> Sequence::Next(bool reset) {
  // A new object holds 0, so a first call without reset returns 1; an NBIRTH must pass reset to
  // get 0.
  if (reset || seq_ == 255)
    seq_ = 0;
  else
    ++seq_;
  return seq_;
}

}  // namespace remoteagent::proto
