// Writing websocket messages of an upgraded request.
#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

bool Connection::wsWrite(std::string_view bytes, bool binary) {
  if (!ws_) return false;
  std::lock_guard writeLock(ws_->writeMu);
  if (!ws_->open) return false;
  // Under the write deadline: a client that does not read is cut at it,
  // however often it pings.
  auto ec = onIoThread(*shared_, [&](auto done) {
    if (phase_ == Phase::Closed) {
      done(asio::error::not_connected);
      return;
    }
    writeStarts();
    ws_->stream.binary(binary);
    ws_->stream.async_write(asio::buffer(bytes.data(), bytes.size()),
                            [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                              self->writeEnds();
                              done(ec);
                            });
  });
  if (ec) ws_->open = false;
  return !ec;
}

}  // namespace server::detail
