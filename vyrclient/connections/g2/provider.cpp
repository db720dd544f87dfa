// The hooks of the common bridge for the second-generation connection.
#include <nlohmann/json.hpp>

#include "vyrclient/connections/cloud/text.hpp"
#include "vyrclient/connections/g2/g2vyr.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace g2vyr {

// The answer goes back unchanged; the code is ignored.
std::string provider::CmdResponse(const std::string& payload, int64_t) { return payload; }

std::string provider::ConnectionStateStr(int status, int reason) {
  return base::sprintf("state=%d, reason=%d", status, reason);
}

// Dotted path to the section that the start fills in kCompleteDesired.
std::string provider::GetCompleteDesiredKey() { return "state.desired"; }

std::string provider::GetInstallationReportedKey() { return "state.reported.installations"; }

// Returns everything under "state", not just its desired part:
// {"state":{"desired":{}},"version":3} gives {"desired":{}}. Refused text, a non-object document
// or a "state" that is no object gives "".
std::string provider::GetPartialDesired(const std::string& payload) {
  auto j = cloud::ParseBounded(payload);
  if (!j || !j->is_object()) return "";
  auto it = j->find("state");
  if (it == j->end() || !it->is_object()) return "";
  return it->dump();
}

// Matches VYRG2::Report, which returns 0.
bool provider::IsReportSuccess(int result) { return result == 0; }

std::string provider::MessageErrStr(int code) { return base::sprintf("code=%d", code); }

std::string provider::ReportedFilter(const std::string& reported) { return reported; }

// Succeeds at once, so the "start vendor" step lets VYRG2::Start go on to the callbacks.
base::Status provider::Start() { return {}; }

}  // namespace g2vyr
