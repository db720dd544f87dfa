// The platform's application manager (production port 59000): software
// update check, upgrade from a download address and reboot.
//
//   GET  /api/v1/system/update   -> 200 {"data": the stored value, or {"updates": []}}
//   GET  /api/v1/system/update/history -> 200 {"data": the stored list, or []}
//   POST /api/v1/system/upgrade  -> body {"mode":"file","url":...,"allowReboot":...,"insecure":...}
//                                   or {"mode":"apt",...};
//                                   200 {"data":"upgrade started"}, 400 for another body
//   PUT  /api/v1/system/reboot   -> body {"now":true}; 200 {"data":"rebooting"}
// Scripts (control API) hold or replace any of these answers.
#include "sim/platform/platform.hpp"

SIM_MODULE(appman) {
  platform.route("app", "GET", "/api/v1/system/update", [&platform](const sim::Exchange& e) {
    if (auto v = platform.store().get("app", e.path)) return sim::Answer::data(*v);
    return sim::Answer::data(sim::Json{{"updates", sim::Json::array()}});
  });
  platform.route("app", "GET", "/api/v1/system/update/history", [&platform](const sim::Exchange& e) {
    if (auto v = platform.store().get("app", e.path)) return sim::Answer::data(*v);
    return sim::Answer::data(sim::Json::array());
  });
  platform.route("app", "POST", "/api/v1/system/upgrade", [](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return sim::Answer::error(400, "invalid input, err: body is not an object");
    // "apt": upgrade from the system's package sources; "file": from a download address.
    if (j.value("mode", "") == "apt") return sim::Answer::data("upgrade started");
    if (!j.contains("url") || !j["url"].is_string() || j.value("mode", "") != "file")
      return sim::Answer::error(400, "invalid input, err: expected mode \"file\" and url, or mode \"apt\"");
    return sim::Answer::data("upgrade started");
  });
  platform.route("app", "PUT", "/api/v1/system/reboot", [](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.value("now", false))
      return sim::Answer::error(400, "invalid input, err: expected {\"now\":true}");
    return sim::Answer::data("rebooting");
  });
}
