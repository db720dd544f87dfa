// The AWS connection's readers of cloud input: job messages, shadow
// documents, the hub's reported text and the remembered job answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/cloud/text.hpp"

namespace {

// The provider's logger reads the daemon's settings: a fixed token keeps it
// from asking the platform's token service (and waiting for it).
aws::provider& provider() {
  static aws::provider* p = [] {
    setenv("IOTEDGE_MODULEID", "fuzz", 1);
    setenv("SECRET_ACCESS_KEY", "fuzz", 1);
    return new aws::provider;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto& p = provider();
  if (auto e = aws::ParseJobExecution(text)) (void)aws::JobUpdateDocument(e->payload, e->executionNumber, e->versionNumber);
  (void)aws::ShadowUpdateDocument(text);
  (void)p.GetPartialDesired(text);
  (void)p.ReportedFilter(text);
  (void)aws::JobMemory::Parse(text);
  (void)cloud::MaskText(text);
  return 0;
}
