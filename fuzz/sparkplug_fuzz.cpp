// Fuzzes the decoding of Sparkplug B payloads received from the broker (commands, host state).
#include <cstddef>
#include <cstdint>
#include <string>

#include "remoteagent/metric/sparkplugb/sparkplugb.hpp"
#include "remoteagent/proto/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  remoteagent::proto::spb::Payload p;
  // Bytes that do not parse as a payload end the run here, so the steps below see only decoded
  // messages.
  if (!p.ParseFromArray(data, static_cast<int>(size))) return 0;
  for (const auto& m : p.metrics()) {
    // A metric with none of the three kinds tested below passes on a default-constructed value.
    remoteagent::Value v;
    if (m.has_string_value()) v = m.string_value();
    else if (m.has_long_value()) v = m.long_value();
    else if (m.has_double_value()) v = m.double_value();
    (void)remoteagent::metric::sparkplugb::FormMetric(m.name(), "bytearray", v, 1);
  }
  std::string back;
  (void)p.SerializeToString(&back);
  return 0;
}
