// Closing the websocket session of an upgraded request.
#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

void Connection::wsClose() {
  if (!ws_ || !ws_->open.exchange(false)) return;
  onIoThread(*shared_, [&](auto done) {
    if (ws_->closing) {
      done({});
      return;
    }
    ws_->closing = true;
    ws_->stream.async_close(ws::close_code::normal, [done](beast::error_code ec) { done(ec); });
  });
}

void Connection::goingAway() {
  if (!wsOpen()) return;
  asio::post(shared_->ioc, [self = shared_from_this()] {
    auto& s = self->ws_;
    if (s && s->stream.is_open() && !s->closing && self->phase_ != Phase::Closed) {
      s->closing = true;
      s->stream.async_close(ws::close_code::going_away, [self](beast::error_code) {});
    }
  });
}

}  // namespace server::detail
