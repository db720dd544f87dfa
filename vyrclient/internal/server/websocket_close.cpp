// Closing the websocket session of an upgraded request.
#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

namespace {
// Longest wait for the peer's answer to our close frame.
constexpr std::chrono::seconds kCloseLimit{2};

void boundClose(WsSession& s) {
  ws::stream_base::timeout t;
  s.stream.get_option(t);
  t.handshake_timeout = kCloseLimit;  // bounds the closing handshake too
  s.stream.set_option(t);
}
}  // namespace

void Connection::wsClose() {
  if (!ws_ || !ws_->open.exchange(false)) return;
  if (shared_->stop.stop_requested()) {
    // The server is going: the close frame goes out, and the handler does
    // not wait for the peer's answer (the connection closes with it).
    postGoingAway();
    return;
  }
  onIoThread(*shared_, [&](auto done) {
    if (ws_->closing) {
      done({});
      return;
    }
    ws_->closing = true;
    boundClose(*ws_);
    ws_->stream.async_close(ws::close_code::normal, [done](beast::error_code ec) { done(ec); });
  });
  releaseStreamSlot();  // the session has ended
}

void Connection::goingAway() {
  if (wsOpen()) postGoingAway();
}

void Connection::postGoingAway() {
  asio::post(shared_->ioc, [self = shared_from_this()] {
    auto& s = self->ws_;
    if (s && s->stream.is_open() && !s->closing && self->phase_ != Phase::Closed) {
      s->closing = true;
      boundClose(*s);
      s->stream.async_close(ws::close_code::going_away, [self](beast::error_code) {});
      // Nothing waits for the peer's answer: a handler still reading (to
      // answer pings) gets its end when the connection is cut after a
      // short grace.
      self->arm(kStopWriteGrace);
    }
  });
}

}  // namespace server::detail
