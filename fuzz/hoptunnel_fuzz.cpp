// hoptunnel's outside input: the session settings file and the MQTT payloads
// and topics (client and device states).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyr-agent/internal/topics.hpp"
#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = setting::ParseConf(in)) {
    (void)setting::Describe(*c);
    (void)setting::CheckTopicNames(c->profile.common);
    (void)setting::PacketSize(c->profile.common);
    (void)setting::Defaulted(*c);
  }
  (void)internal::ClientOnline(in);
  (void)internal::DeviceConnected(in);
  (void)internal::SplitTopic(in);
  return 0;
}
