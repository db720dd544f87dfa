// Writing websocket messages of an upgraded request.
#include "vyrclient/internal/server/ws_session.hpp"

namespace server::detail {

bool Connection::wsWrite(std::string_view bytes, bool binary) {
  if (!ws_) return false;
  std::lock_guard writeLock(ws_->writeMu);
  if (!ws_->open) return false;
  auto ec = onIoThread(*shared_, [&](auto done) {
    ws_->stream.binary(binary);
    ws_->stream.async_write(asio::buffer(bytes.data(), bytes.size()), [done](beast::error_code ec, std::size_t) { done(ec); });
  });
  if (ec) ws_->open = false;
  return !ec;
}

}  // namespace server::detail
