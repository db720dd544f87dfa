// wsread: prints the text frames of a websocket served on a unix socket, one
// line each, until the stream ends (exit 0) or the connection fails (exit 1).
//
//   wsread /run/zne/vyrclient/connMgmt.sock /api/v1/vyr/monitor
//
// The demo reads the service's state stream with it. A frame's line breaks
// are printed as spaces, so each frame stays one line.
#include <cstdio>
#include <exception>
#include <string>

#include "vyrclient/internal/server/test/ws_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET TARGET\n", argv[0]);
    return 2;
  }
  try {
    // A state stream may stay quiet for long: no read limit beyond a day.
    server::testing::WsClient ws(argv[1], 86400);
    std::string head = ws.handshake(argv[2]);
    if (head.find(" 101 ") == std::string::npos) {
      std::fprintf(stderr, "wsread: no websocket: %s\n", head.substr(0, head.find("\r\n")).c_str());
      return 1;
    }
    for (;;) {
      auto [opcode, payload] = ws.receive();
      if (opcode == 8 || opcode < 0) return 0;  // close frame or end of stream
      if (opcode != 1) continue;
      for (auto& c : payload)
        if (c == '\n' || c == '\r') c = ' ';
      std::fputs((payload + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wsread: %s: %s\n", argv[1], e.what());
    return 1;
  }
}
