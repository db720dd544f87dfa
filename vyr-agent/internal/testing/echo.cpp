/*
 * Echoes bytes on loopback with one thread per connection, and offers a client that checks such a
 * path through any port. The accept thread records connections and workers under mu_; shutdown
 * closes the listener first, then the connections, to unblock the threads it joins.
 */
#include "vyr-agent/internal/testing/echo.hpp"

#include <stdexcept>

#include "vyr-agent/internal/tcp.hpp"

namespace internal::testing {

EchoServer::EchoServer() {
  auto l = internal::Listener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  listener_ = std::move(*l);
  accept_ = std::thread([this] {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      std::lock_guard lock(mu_);
      conns_.push_back(*c);
      workers_.emplace_back([this, conn = *c] {
        std::string buf(65536, '\0');
        while (true) {
          auto n = conn->Read(buf.data(), buf.size());
          if (!n || !conn->Write(std::string_view(buf.data(), *n))) break;
        }
        ++ended_;
      });
    }
  });
}

EchoServer::~EchoServer() {
  listener_->Close();
  accept_.join();
  // With the accept thread gone no worker can be added, and workers never take mu_, so joining
  // under the lock cannot deadlock.
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->Close();
  for (auto& w : workers_) w.join();
}

int EchoServer::port() const { return listener_->Port(); }

size_t EchoServer::accepted() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::string RoundTrip(int port, const std::string& data) {
  auto c = internal::Dial("127.0.0.1:" + std::to_string(port));
  if (!c) return "dial failed: " + c.error().message();
  // Writing on its own thread keeps large data from filling the buffers both ways and blocking
  // both ends.
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 20000)
      if (!(*c)->Write(std::string_view(data).substr(off, 20000))) return;
  });
  std::string got;
  std::string buf(65536, '\0');
  while (got.size() < data.size()) {
    auto n = (*c)->Read(buf.data(), buf.size());
    if (!n) break;
    got.append(buf.data(), *n);
  }
  writer.join();
  (*c)->Close();
  return got;
}

}  // namespace internal::testing
