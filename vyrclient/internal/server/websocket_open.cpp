// The websocket handshake of an upgraded request.
#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

bool Connection::wsAccept() {
  if (upgraded_) return false;
  {
    std::lock_guard lock(streamMu_);
    if (streamed_) return false;
  }
  upgraded_ = true;
  auto session = std::make_shared<WsSession>(sock_);
  // The I/O thread leaves the socket alone while the request runs: the
  // handshake answer (small, it fits the socket's buffer) is written here.
  beast::error_code ec;
  session->stream.accept(current_, ec);
  if (ec) return false;
  onIoThread(*shared_, [&](auto done) {
    ws_ = session;
    done({});
  });
  session->open = true;
  return true;
}

}  // namespace server::detail
