/*
 * Exercises the transfer helpers over real loopback sockets, and the small JSON, file, environment
 * and time helpers directly. The Transfer fixture starts an HTTP server whose upload handlers
 * record the request in `seen`, and sends the plain log to a file, so a test can compare the
 * returned error, the file on disk, the request and the log. BadPeer plays a server that goes
 * quiet or nearly so below the HTTP layer. Periods are scaled down, so cuts come within a fraction
 * of a second.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <thread>
#include <tuple>

#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/utils/utils.hpp"
#include "zne-core/pkg/file/file.hpp"
#include "zne-core/pkg/utils/utils.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads raw bytes to the end; a file that cannot be opened gives an empty string, which then fails
// the caller's comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A loopback server with the routes the transfer helpers talk to, and the
// plain log captured into a file.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Router r;
    r.sse("/stall", [](server::Request&, server::SseStream& s) {
      s.send("first");
      while (s.wait(20ms)) {
      }
    });
    // Eight events 100 ms apart last about 800 ms, so at least one 300 ms period passes in full
    // and logs progress. Such a period brings roughly 3000 bytes, while the minimum for 300 ms is
    // 1024 * 300 / 1000 = 307.
    r.sse("/trickle", [](server::Request&, server::SseStream& s) {
      // About 10 KiB/s: slow, but over the minimum rate.
      for (int i = 0; i < 8 && s.send("tick" + std::string(1000, '.')); ++i) s.wait(100ms);
    });
    r.get("/secret", [](server::Request& req, server::Response& res) {
      if (req.header("X-Trace-Id") != "t1") return res.text(401, "who");
      res.text(200, "payload");
    });
    r.put("/tar", [this](server::Request& req, server::Response& res) {
      seen = req.header("Content-Type") + "|" + req.body;
      res.empty(404);
    });
    r.handle("POST", "/form", [this](server::Request& req, server::Response& res) {
      const auto& f = req.form();
      seen = f.files.at(0).filename + "|" + f.files.at(0).data + "|" + f.field("k") + "|" + req.header("X-Extra");
      res.text(400, "rejected because");
    });
    srv = std::make_unique<server::Server>(std::move(r));
    // Port 0 lets the system pick a free port, so the base URL can only be built after start.
    ASSERT_TRUE(srv->start({.tcpAddress = "127.0.0.1:0"}));
    base_ = "http://127.0.0.1:" + std::to_string(srv->tcpPort());
    logFile = root.dir() / "plain.log";
    logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    base::plainlog::toFd(logFd, false);
  }
  void TearDown() override {
    srv->shutdown(100ms);
    // The log leaves the descriptor before it is closed, and the server is already down by then,
    // so no late line is written to a closed or reused descriptor.
    base::plainlog::toStderr();
    ::close(logFd);
  }
  // Declared first and so destroyed last, after the server and everything else that uses the
  // directory.
  seam::testing::TempRoot root{0.005};  // the 60 s watchdog period becomes 300 ms
  std::unique_ptr<server::Server> srv;
  std::string base_, seen;
  fs::path logFile;
  int logFd = -1;
};

TEST_F(Transfer, DownloadWatchdogStopsAStalledTransferAndKeepsThePart) {
  fs::path out = root.dir() / "out.bin";
  auto start = std::chrono::steady_clock::now();
  auto r = utils::DownloadFile(out.string(), base_ + "/stall", {});
  auto took = std::chrono::steady_clock::now() - start;
  // The error text is left unchecked because two are possible: if the first event arrives after
  // the watchdog's first reading of the counter, the period counts as slow, not as stalled. Both
  // log the same line.
  ASSERT_FALSE(r);
  // The lower bound proves that a period was waited for, with 50 ms of slack; the upper one is far
  // below an unscaled minute.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(slurp(out).find("data:first"), std::string::npos);
  EXPECT_NE(slurp(logFile).find("download stopped\n"), std::string::npos) << slurp(logFile);
}

TEST_F(Transfer, DownloadThatKeepsReceivingRunsToTheEndWithProgressLines) {
  fs::path out = root.dir() / "out.bin";
  ASSERT_TRUE(utils::DownloadFile(out.string(), base_ + "/trickle", {}));
  std::string text = slurp(out);
  std::size_t ticks = 0;
  for (auto pos = text.find("tick"); pos != std::string::npos; pos = text.find("tick", pos + 1)) ++ticks;
  EXPECT_EQ(ticks, 8u) << text;
  std::string log = slurp(logFile);
  EXPECT_NE(log.find("Downloading... "), std::string::npos) << log;
  EXPECT_EQ(log.find("download stopped"), std::string::npos) << log;
}

// A TCP peer for the download bounds: it accepts and then answers nothing
// (silent), or sends headers announcing a large body and then one byte per
// scaled second (dripping).
class BadPeer {
 public:
  explicit BadPeer(bool drip) {
    std::tie(fd_, port_) = seam::testing::listenLoopback();
    thread_ = std::jthread([this, drip](std::stop_token st) {
      // Polling in steps of 20 ms lets the thread notice a stop request even when nobody connects;
      // a blocking accept would hang the destructor's join.
      pollfd p{fd_, POLLIN, 0};
      while (!st.stop_requested() && ::poll(&p, 1, 20) == 0) {
      }
      if (st.stop_requested()) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (drip) {
        // At one byte per 5 ms the announced body would take 5000 s, so only the rate bound can
        // end this download within the test.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      }
      while (!st.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(1s)));
        // MSG_NOSIGNAL turns a send to a closed connection into an error that ends the loop, where
        // SIGPIPE would kill the test process.
        if (drip && ::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(c);
    });
  }
  ~BadPeer() {
    // The thread polls and accepts on fd_, so it has to be gone before the descriptor is closed.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/archive.tgz"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(Transfer, DownloadFromASilentOrDrippingServerEnds) {
  struct Case {
    bool drip;
    const char* error;
  } cases[] = {
      {false, "no answer from the server within 60 s, download stopped"},
      {true, "read: less than 1024 B/s for a whole period, download stopped"},
  };
  for (const auto& c : cases) {
    // Destruction runs in reverse order: the peer closes its connection first, and only then does
    // the future's destructor block until the download returns. Declared the other way round, a
    // download that never ends would hang the test instead of failing it.
    std::future<base::Status> download;
    BadPeer peer(c.drip);  // goes first: its end ends a download that did not end by itself
    fs::path out = root.dir() / "out.bin";
    download = std::async(std::launch::async, [&] { return utils::DownloadFile(out.string(), peer.url(), {}); });
    // One period of 300 ms (60 s scaled), two for the dripping one; without
    // the bounds neither ever ended.
    ASSERT_EQ(download.wait_for(5s), std::future_status::ready) << c.error;
    auto r = download.get();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_NE(slurp(logFile).find("download stopped\n"), std::string::npos) << slurp(logFile);

  // The caller's stop token ends a download at once.
  BadPeer silent(false);
  // The stop comes after 50 ms, well inside the 300 ms wait for an answer, so an error that speaks
  // of "no answer" would mean the token was ignored.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = utils::DownloadFile((root.dir() / "out.bin").string(), silent.url(), {}, 0, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("no answer"), std::string::npos) << "the stop came first: " << r.error().message();
}

TEST_F(Transfer, StatusRulesOfDownloadAndUploads) {
  fs::path out = root.dir() / "out.bin";
  auto denied = utils::DownloadFile(out.string(), base_ + "/secret", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "code:401");
  // The same path is used again, so this also shows that the file is rewritten after a refused
  // download.
  ASSERT_TRUE(utils::DownloadFile(out.string(), base_ + "/secret", {{"x-trace-id", "t1"}}));
  EXPECT_EQ(slurp(out), "payload");

  fs::path tar = root.dir() / "conf.tar.gz";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // upload opens the file.
  std::ofstream(tar) << "TAR";
  auto up = utils::TarFileUploadRequest(base_ + "/tar", tar.string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "bad status: 404 Not Found");
  EXPECT_EQ(seen, "application/x-compressed-tar|TAR");
  // A file that does not exist fails at the open, before a request is sent.
  EXPECT_FALSE(utils::TarFileUploadRequest(base_ + "/tar", (root.dir() / "none").string()));

  auto form = utils::NewfileUploadRequest(base_ + "/form", "POST", tar.string(), {{"x-extra", "1"}}, {{"k", "v"}});
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "CreateFormFile request fail. err:bad status: 400 Bad Request, msg: rejected because");
  EXPECT_EQ(seen, "conf.tar.gz|TAR|v|1");
  auto none = utils::NewfileUploadRequest(base_ + "/form", "POST", (root.dir() / "none").string(), {}, {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("open"), std::string::npos) << none.error().message();
}

TEST(JsonAndFiles, Helpers) {
  EXPECT_EQ(utils::AreEqualJSON(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"), true);
  // Integer and floating-point forms of one number are equal, while array order matters and a null
  // member is not the same as a missing one.
  EXPECT_EQ(utils::AreEqualJSON("1", "1.0"), true);
  EXPECT_EQ(utils::AreEqualJSON("[1,2]", "[2,1]"), false);
  EXPECT_EQ(utils::AreEqualJSON(R"({"a":null})", "{}"), false);
  auto bad = utils::AreEqualJSON("{", "1");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the JSON library's own text follows it.
  EXPECT_EQ(bad.error().message().rfind("Error mashalling string 1 :: ", 0), 0u);
  EXPECT_EQ(utils::AreEqualJSON("1", "x").error().message().rfind("Error mashalling string 2 :: ", 0), 0u);

  seam::testing::TempRoot root;
  EXPECT_FALSE(file::FileExists(root.dir().string()));
  EXPECT_FALSE(file::FileExists((root.dir() / "none").string()));
  std::ofstream(root.dir() / "f") << "x";
  EXPECT_TRUE(file::FileExists((root.dir() / "f").string()));

  // A variable that is set but empty counts as set, so the default is used only after unsetenv.
  setenv("VYR_UTILS_T", "", 1);
  EXPECT_EQ(utils::GetEnv("VYR_UTILS_T", "d"), "");
  unsetenv("VYR_UTILS_T");
  EXPECT_EQ(utils::GetEnv("VYR_UTILS_T", "d"), "d");
  // Taken before `now`, so it cannot be larger; one second of slack, 1000000 us, covers a slow
  // machine.
  auto us = utils::GetTimeStampUs();
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(us, now);
  EXPECT_GT(us, now - 1000000);

  server::FormFile part{"file", "a.pem", "", "PEM"};
  auto up = utils::GetFileFromMultpartFile(&part);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Filename, "a.pem");
  EXPECT_EQ(up->Data, "PEM");
}

}  // namespace
