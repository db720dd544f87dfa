// URLs the cloud hands out for large twin documents: GET and PUT
// /files/<name> on the core services' listener. A PUT (or POST) keeps the
// body as it came (any bytes) in the property store under the service
// "files" and the path "/files/<name>" (as a JSON string); a GET answers it
// back as it was, or 404.
#include "sim/platform/platform.hpp"

SIM_MODULE(files) {
  platform.route("core", "GET", "/files/*", [&platform](const sim::Exchange& e) {
    auto v = platform.store().get("files", e.path);
    if (!v || !v->is_string()) return sim::Answer::error(404, "file not found: " + e.path);
    sim::Answer a;
    a.contentType = "application/octet-stream";
    a.body = v->get<std::string>();
    return a;
  });
  for (const char* method : {"PUT", "POST"})
    platform.route("core", method, "/files/*", [&platform](const sim::Exchange& e) {
      platform.store().put("files", e.path, e.body);
      return sim::Answer::data("ok");
    });
}
