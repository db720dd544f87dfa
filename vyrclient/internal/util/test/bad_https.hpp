#pragma once
// A misbehaving HTTPS peer on loopback for tests of the cloud's transfer
// links (header only; link OpenSSL::SSL). It serves with the given server
// certificate and, per connection, one behaviour:
//   Silent   accepts and then says nothing, not even in the TLS handshake
//   Drip     reads the request, announces a large body, then sends one byte
//            per (scaled) second
//   Endless  reads the request and answers 200 with a body that never ends
//            (no length; it stops only when the client goes, or at `cap`)
//   Midway   reads the start of the request, announces a large body, sends
//            a part of it and closes the connection
//   Hangup   reads the start of the request and closes the connection
//            without an answer (an upload broken off)
//
//   BadHttps peer(dir + "/server.crt", dir + "/server.key", BadHttps::Mode::Endless);
//   download(peer.url("/doc.json"));
//   EXPECT_LT(peer.sent(), ...);
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace util::testing {

class BadHttps {
 public:
  enum class Mode { Silent, Drip, Endless, Midway, Hangup };

  BadHttps(const std::string& certFile, const std::string& keyFile, Mode mode,
           std::uint64_t cap = std::uint64_t{256} << 20)
      : mode_(mode), cap_(cap) {
    ::signal(SIGPIPE, SIG_IGN);  // the peer writes to clients that have gone
    std::tie(fd_, port_) = seam::testing::listenLoopback();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::jthread([this](std::stop_token st) {
      std::vector<int> held;
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted_++;
        if (mode_ == Mode::Silent) {
          held.push_back(c);
          continue;
        }
        serve(c, st);
        ::close(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~BadHttps() {
    thread_.request_stop();
    thread_.join();
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  BadHttps(const BadHttps&) = delete;
  BadHttps& operator=(const BadHttps&) = delete;

  std::string url(const std::string& path = "/files/in.tar.gz") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Connections accepted, and body bytes written to clients so far.
  int accepted() const { return accepted_.load(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void serve(int c, const std::stop_token& st) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    char buf[16384];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
      auto write = [&](const std::string& s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; };
      const std::string block(64 * 1024, 'x');
      switch (mode_) {
        case Mode::Drip:
          for (bool ok = write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"); ok && !st.stop_requested();) {
            std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(1))));
            ok = write("x");
            if (ok) sent_++;
          }
          break;
        case Mode::Endless:
          for (bool ok = write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); ok && !st.stop_requested() && sent_ < cap_;) {
            ok = write(block);
            if (ok) sent_ += block.size();
          }
          break;
        case Mode::Midway:
          if (write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n") && write(block)) sent_ += block.size();
          break;
        case Mode::Silent:
        case Mode::Hangup:
          break;
      }
    }
    SSL_free(ssl);
  }

  Mode mode_;
  std::uint64_t cap_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> accepted_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::jthread thread_;
};

}  // namespace util::testing
