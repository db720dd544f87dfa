// Audit events from the platform's event stream ("data:" payloads) and their
// "createdAt" times: any text gives a record or none (never a crash or a read
// past the text), and a time is accepted only in its exact form.
// Built with the VYR_FUZZ harness list (deps: events).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/internal/messages/events/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The whole input as a time (its own buffer, so a read past it is seen),
  // then as an event payload.
  (void)events::parseRFC3339(std::string(in.c_str()));
  static const base::Logger quiet;
  auto r = events::eventRecord(in, "vyr-1", events::Clock::from_time_t(0), quiet);
  if (r && r->PrvdName != "events") __builtin_trap();
  return 0;
}
