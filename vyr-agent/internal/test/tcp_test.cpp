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
