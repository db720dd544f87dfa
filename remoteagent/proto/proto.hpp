#pragma once
// Sparkplug B payloads as the edge node publishes them: the generated
// schema types, one outgoing message and its encoded form, and the helpers
// that build births, deaths and metrics. None of them fails or logs.
//
//   auto p = proto::NBirthPayload("", proto::CurrentTimestamp(), bdSeq);
//   proto::Sequence seq;
//   p.set_seq(seq.Next(true));     // an NBIRTH restarts at 0
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remoteagent/proto/sparkplug.pb.h"

namespace remoteagent::proto {

namespace spb = org::eclipse::tahu::protobuf;

// Sparkplug B datatype codes used by the agent.
enum Datatype : std::uint32_t {
  Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4, UInt8 = 5, UInt16 = 6, UInt32 = 7, UInt64 = 8,
  Float = 9, Double = 10, Boolean = 11, String = 12, Bytes = 17,
};

// The encoded form of one message; what the broker connection publishes.
struct MessageData {
  std::string Topic;
  std::string Data;
  std::int64_t MessageID = 0;
  std::int64_t Created = 0;
  std::string Raw;
};
// JSON with the field names as keys; empty and zero fields left out ("Raw" in base64).
nlohmann::json ToJSON(const MessageData& d);

// One outgoing Sparkplug message, in memory only. `Data` is attached by the
// sender just before sending.
struct Message {
  bool Nbirth = false;
  bool IsHistorical = false;
  std::string Topic;
  std::int64_t Created = 0;  // milliseconds since the epoch
  spb::Payload Payload;
  std::optional<MessageData> Data;
};

// Milliseconds since the Unix epoch.
std::uint64_t CurrentTimestamp();

// A metric with name, timestamp (0: now), datatype and the three flags set,
// and no value.
spb::Payload::Metric NewMetric(std::string_view name, std::uint32_t datatype, bool isHistorical, bool isTransient,
                               bool isNull, std::uint64_t timestamp);

// A payload with `timestamp` (0: now) and, when given, `seq`.
spb::Payload Payload(std::optional<std::uint64_t> seq, std::uint64_t timestamp);

// The birth: uuid (set even when empty), the metric "bdSeq" (UInt64) and the
// timestamp; `seq` only when given. A timestamp of 0 stamps the metric with
// the current time and leaves the payload's timestamp 0.
spb::Payload NBirthPayload(std::string_view uuid, std::uint64_t timestamp, std::uint64_t bdSeq,
                           std::optional<std::uint64_t> seq = std::nullopt);
// The death: the metric "bdSeq", uuid "myuuid", no `seq`.
spb::Payload NDeathPayload(std::uint64_t timestamp, std::uint64_t bdSeq);

// Marks every metric historical and re-encodes the payload into Data->Raw
// (left empty when encoding fails). A message without Data is left alone.
void ToHistorical(Message& m);

// "spBv1.0/<group>/NDATA/<node>"; "myGroup"/"myNode" when either is empty.
std::string NdataTopic(std::string_view group, std::string_view node);

// The message sequence number: 0..255, then 0 again.
class Sequence {
 public:
  // Resets to 0 when asked or after 255, else steps by one.
  std::optional<std::uint64_t> Next(bool reset);

 private:
  std::uint64_t seq_ = 0;
};

}  // namespace remoteagent::proto
