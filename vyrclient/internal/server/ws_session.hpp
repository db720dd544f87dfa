#pragma once
// The websocket session of an upgraded request, shared by websocket.cpp
// (reading), websocket_write.cpp, websocket_open.cpp (handshake) and
// websocket_close.cpp. Its I/O runs on
// the I/O thread; the handler's worker waits for each operation. Private to
// this package.
#include <future>

#include <boost/beast/websocket/stream.hpp>

#include "vyrclient/internal/server/wire.hpp"

namespace server::detail {

namespace ws = boost::beast::websocket;

struct WsSession {
  explicit WsSession(Socket& s) : stream(s) {
    // A peer that stops answering pings is dropped; the handshake has a deadline.
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    // A message over the limit ends the session with 1009 (message too big)
    // before it is held.
    stream.read_message_max(kWebSocketMessageLimit);
  }
  ws::stream<Socket&> stream;
  std::atomic<bool> open{false};
  bool closing = false;  // I/O thread
  std::mutex writeMu;
  std::mutex readMu;
};

// Runs `op(done)` on the I/O thread and waits for done.
template <class Op>
inline beast::error_code onIoThread(Shared& shared, Op&& op) {
  std::promise<beast::error_code> done;
  auto f = done.get_future();
  asio::post(shared.ioc, [&op, &done] { op([&done](beast::error_code ec) { done.set_value(ec); }); });
  return f.get();
}
}  // namespace server::detail
