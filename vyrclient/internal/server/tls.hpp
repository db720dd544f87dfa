#pragma once
// The HTTPS listener of the server (tls.cpp); private to this package.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "vyrclient/internal/server/server.hpp"

namespace server::detail {

class TlsListener {
 public:
  // Binds options.tls.tcpAddress (loopback only) and starts serving `router`.
  static std::expected<std::unique_ptr<TlsListener>, std::string> Start(const Router& router,
                                                                       const ServerOptions& options);
  virtual ~TlsListener() = default;
  virtual int port() const = 0;
  // Stops accepting, lets running handlers finish until the deadline (a
  // connection reading a request or blocked on a client that does not read
  // its answer is cut at once), then
  // closes every connection and joins every thread.
  virtual void Shutdown(std::chrono::milliseconds deadline) = 0;
};

}  // namespace server::detail
