#pragma once
// The live connection behind a request, as the router's SSE and websocket
// routes see it. Implemented by the server (server.cpp); private to this
// package.
#include "vyrclient/internal/server/server.hpp"

namespace server::detail {

class Channel {
 public:
  virtual ~Channel() = default;

  // The server's stop token.
  virtual std::stop_token stopToken() const = 0;
  // True when the peer closed its side or the socket failed.
  virtual bool clientGone() = 0;
  // Waits up to `d`; false when it ended early (client gone or stopping).
  virtual bool wait(std::chrono::milliseconds d) = 0;

  // Counts the request as a long-lived stream of route `kind` (once per
  // request); false when the server's stream limits are reached: the
  // request is answered 503 then.
  virtual bool claimStream(std::string_view kind) = 0;

  // Streaming answer (chunked): the status line and headers, then chunks.
  virtual bool streamHeaders(int status, const Headers& headers) = 0;
  virtual bool streamChunk(std::string_view bytes) = 0;

  // Websocket: completes the upgrade of the current request.
  virtual bool wsAccept() = 0;
  virtual std::optional<WsMessage> wsRead() = 0;
  virtual bool wsWrite(std::string_view bytes, bool binary) = 0;
  virtual void wsClose() = 0;
  virtual bool wsOpen() const = 0;
  virtual void wsReadLimit(std::size_t bytes) = 0;
};

}  // namespace server::detail
