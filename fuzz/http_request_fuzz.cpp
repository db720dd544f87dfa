// The HTTP layer's parsers of request text: the target (path and query), the
// multipart form, and the JSON body with its binding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/internal/server/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Up to the first newline: the target, or the multipart Content-Type.
  auto nl = in.find('\n');
  std::string_view head = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  server::Request req("PUT", std::string(head));
  (void)req.path();
  (void)req.queryAll("a");
  (void)server::urlDecode(head, true);

  (void)server::parseMultipart(head, body);

  req.body = std::string(body);
  try {
    auto j = req.json();
    (void)j.dump();
    (void)req.bind<std::map<std::string, int>>();
  } catch (const server::HttpError&) {
  }
  return 0;
}
