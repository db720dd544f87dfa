// Reading websocket messages of an upgraded request.
#include <boost/beast/core/buffers_to_string.hpp>

#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

bool Connection::wsOpen() const { return ws_ && ws_->open.load(); }

std::optional<WsMessage> Connection::wsRead() {
  if (!ws_) return std::nullopt;
  std::lock_guard readLock(ws_->readMu);
  if (!ws_->open) return std::nullopt;
  beast::flat_buffer buf;
  auto ec = onIoThread(*shared_, [&](auto done) {
    ws_->stream.async_read(buf, [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
      // Closed by the peer (after the closing handshake) or the connection
      // ended: the stream's slot is free for the next one at once (before
      // this thread reads another request), while the handler tidies up.
      if (ec) self->releaseStreamSlot();
      done(ec);
    });
  });
  if (ec) {
    ws_->open = false;
    return std::nullopt;
  }
  return WsMessage{beast::buffers_to_string(buf.data()), ws_->stream.got_binary()};
}

void Connection::wsReadLimit(std::size_t bytes) {
  if (!ws_) return;
  // Beast takes 0 for no limit: the smallest one it has is a byte.
  onIoThread(*shared_, [&](auto done) {
    ws_->stream.read_message_max(bytes == 0 ? 1 : bytes);
    done({});
  });
}

}  // namespace server::detail
