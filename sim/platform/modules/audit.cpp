// The platform's audit service: POST /audits on /run/zne/audit.sock.
//
// The body must be a JSON object with the string members "auditId",
// "source", "sourceIp", "message" and "detail"; it is answered 200 and kept
// in the request records for assertions. Anything else is refused with 400.
#include "sim/platform/platform.hpp"

SIM_MODULE(audit) {
  platform.unixService("audit", "/run/zne/audit.sock");
  platform.route("audit", "POST", "/audits", [](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return sim::Answer::error(400, "invalid input, err: body is not a JSON object");
    for (const char* key : {"auditId", "source", "sourceIp", "message", "detail"})
      if (!j.contains(key) || !j[key].is_string())
        return sim::Answer::error(400, std::string("invalid input, err: missing text member ") + key);
    if (j["auditId"].get<std::string>().empty()) return sim::Answer::error(400, "invalid input, err: empty auditId");
    return sim::Answer::data("ok");
  });
}
