// The AWS connection's readers of cloud input: job messages, shadow
// documents, the hub's reported text and the remembered job answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/connections/cloud/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static aws::provider p;
  if (auto e = aws::ParseJobExecution(text)) (void)aws::JobUpdateDocument(e->payload, e->executionNumber, e->versionNumber);
  (void)aws::ShadowUpdateDocument(text);
  (void)p.GetPartialDesired(text);
  (void)p.ReportedFilter(text);
  (void)aws::JobMemory::Parse(text);
  (void)cloud::MaskText(text);
  return 0;
}
