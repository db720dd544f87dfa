#include "vyr-agent/internal/tcp.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(TcpTest, DialListenReadWriteAndClose) {
  auto l = internal::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  auto addr = "127.0.0.1:" + std::to_string((*l)->Port());
  std::shared_ptr<internal::Conn> server;
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server = *c;
  });
  auto client = internal::Dial(addr);
  ASSERT_TRUE(client) << client.error().message();
  t.join();
  ASSERT_TRUE((*client)->Write("hello"));
  char buf[16];
  auto n = server->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");

  // The peer's end of stream reads as "EOF".
  (*client)->Close();
  auto eof = server->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "EOF");

  // A read blocked on a stream closed here ends with the closed text.
  auto c2 = internal::Dial(addr);
  ASSERT_TRUE(c2);
  std::thread reader([&] {
    auto r = (*c2)->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), internal::kClosedText);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*c2)->Close();
  reader.join();

  // Accept on a closed listener ends with the closed text.
  std::thread acceptor([&] {
    while (true) {
      auto c = (*l)->Accept();
      if (!c) {
        EXPECT_EQ(c.error().message(), internal::kClosedText);
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->Close();
  acceptor.join();
}

// TryWrite never waits: a peer that does not read fills the buffers, and
// then only part (or none) of the data is taken; TryWriteAll leaves exactly
// the rest, which a blocking Write delivers in order.
TEST(TcpTest, TryWriteTakesWhatFitsWithoutWaiting) {
  auto l = internal::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto client = internal::Dial("127.0.0.1:" + std::to_string((*l)->Port()));
  ASSERT_TRUE(client);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server);
  auto& c = **client;

  std::string small = "now";
  EXPECT_TRUE(internal::TryWriteAll(c, small));
  EXPECT_EQ(small, "now");

  // 64 MiB is more than any loopback buffers hold.
  std::string sent;
  std::string rest;
  for (int i = 0; i < 64 && rest.empty(); ++i) {
    std::string chunk(1 << 20, static_cast<char>('a' + i % 26));
    sent += chunk;
    if (!internal::TryWriteAll(c, chunk)) rest = chunk;
  }
  ASSERT_FALSE(rest.empty()) << "the socket took 64 MiB without a reader";
  // More writes do not wait either; each takes what fits, usually nothing
  // (the kernel may still make a little room while the peer does not read),
  // and what it takes joins the stream after what was taken before.
  std::string extra;
  for (int i = 0; i < 10; ++i) {
    auto n = c.TryWrite("x");
    ASSERT_TRUE(n);
    ASSERT_LE(*n, 1u);
    extra.append(*n, 'x');
  }
  sent = sent.substr(0, sent.size() - rest.size()) + extra + rest;

  std::thread writer([&] { EXPECT_TRUE(c.Write(rest)); });
  std::string got;
  std::string buf(1 << 16, '\0');
  size_t want = small.size() + sent.size();
  while (got.size() < want) {
    auto n = (*server)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    got.append(buf.data(), *n);
  }
  writer.join();
  EXPECT_TRUE(got == small + sent);

  c.Close();
  auto closed = c.TryWrite("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), internal::kClosedText);
}

TEST(TcpTest, Errors) {
  EXPECT_FALSE(internal::Listener::Listen("nohost"));
  auto l = internal::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto taken = internal::Listener::Listen("127.0.0.1:" + std::to_string((*l)->Port()));
  EXPECT_FALSE(taken);
  int port = (*l)->Port();
  l->reset();
  auto refused = internal::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
}

}  // namespace
