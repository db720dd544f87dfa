#pragma once
// A minimal websocket client over a unix socket for tests (client frames are
// masked). Every read gives up after a limit (30 s unless given), so a
// missing frame fails a test instead of hanging it.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace server::testing {

class WsClient {
 public:
  explicit WsClient(const std::string& path, int readLimitSeconds = 30) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{readLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~WsClient() { ::close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends the upgrade request (Host "unix" unless `extraHeaders` names
  // another, each header line ending in "\r\n"; "Upgrade: <upgrade>") and
  // returns the answer's head.
  std::string handshake(const std::string& target, const std::string& extraHeaders = "",
                        const std::string& upgrade = "websocket") {
    std::string req = "GET " + target + " HTTP/1.1\r\n";
    if (extraHeaders.find("Host:") == std::string::npos) req += "Host: unix\r\n";
    req += extraHeaders +
           "Upgrade: " + upgrade + "\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(req);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) head += c;
    return head;
  }
  // One frame; `fin` false leaves the message unfinished (continued by
  // frames of opcode 0).
  void send(std::string_view payload, int opcode = 1, bool fin = true) {
    std::string f = frameHead(payload.size(), opcode, fin);
    const unsigned char mask[4] = {1, 2, 3, 4};
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    sendAll(f);
  }
  // The head of a masked frame (mask 1 2 3 4) announcing `size` bytes.
  static std::string frameHead(std::uint64_t size, int opcode, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (size < 126) {
      f += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(size >> 8);
      f += static_cast<char>(size & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xff);
    }
    f += "\x01\x02\x03\x04";
    return f;
  }
  // Bytes as they stand (e.g. a frame's head without its payload).
  void sendRaw(std::string_view bytes) { sendAll(bytes); }
  // Returns {opcode, payload}; opcode -1 on EOF or time-out.
  std::pair<int, std::string> receive() {
    unsigned char h[2];
    if (!readAll(h, 2)) return {-1, {}};
    std::size_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char l[8];
      std::size_t n = len == 126 ? 2 : 8;
      if (!readAll(l, n)) return {-1, {}};
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | l[i];
    }
    std::string p(len, '\0');
    if (len && !readAll(p.data(), len)) return {-1, {}};
    return {h[0] & 0x0f, p};
  }

 private:
  void sendAll(std::string_view s) {
    while (!s.empty()) {
      auto n = ::write(fd_, s.data(), s.size());
      if (n <= 0) throw std::runtime_error("write");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool readAll(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      auto r = ::read(fd_, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
};

}  // namespace server::testing
