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
  // The 101 goes out on the I/O thread under the write deadline: earlier
  // answers a client never read may have filled the socket's buffer.
  auto ec = onIoThread(*shared_, [&](auto done) {
    if (phase_ == Phase::Closed) {
      done(asio::error::not_connected);
      return;
    }
    writeStarts();
    session->stream.async_accept(current_, [self = shared_from_this(), session, done](beast::error_code ec) {
      self->writeEnds();
      if (!ec) self->ws_ = session;
      done(ec);
    });
  });
  if (ec) return false;
  session->open = true;
  return true;
}

}  // namespace server::detail
