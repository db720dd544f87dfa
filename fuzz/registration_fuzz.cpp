// Fuzzes the remote agent's readers of cloud answers (enrolment and registration bodies, device certificates).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "remoteagent/httpwrap/httpwrap.hpp"
#include "remoteagent/remoteagent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)remoteagent::EnrollResponse::UnmarshalJSON(text);
  (void)remoteagent::httpwrap::LoggableBody(text);
  // The false argument turns off exceptions: bad JSON comes back as a discarded value, which is
  // tested below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  // If decoding leaves the certificate empty, as it is when the text is not JSON, the raw input is
  // tried as a certificate instead.
  remoteagent::RegisterOut out;
  if (!j.is_discarded()) remoteagent::DecodeRegisterOut(j, out);
  (void)remoteagent::DeviceIDFromCertificate(out.AuthData.Certificate.empty() ? text : out.AuthData.Certificate);
  return 0;
}
