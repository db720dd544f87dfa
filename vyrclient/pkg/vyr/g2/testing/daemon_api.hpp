#pragma once
// Test support: a stand-in for the daemon's own HTTP API on its unix socket
// (the settings' UnixSock under the test root), for code that calls the
// device-lifecycle service's routes over the loopback API.
//
//   seam::testing::TempRoot root;
//   g2device::testing::DaemonAPI api;                     // listening
//   api.answer("/vyr/dashboard", 417, R"({"error":{"code":100,"message":"no topic"}})");
//   api.hold("/vyr/reset");                               // requests wait until release()
//   ... code under test ...
//   ASSERT_TRUE(api.waitCalls("/vyr/reset", 1, 10s));
//
// Paths are relative to the settings' APIPrefix ("/api/v1"). Routes served by
// default: PUT "/vyr/reset" (200 {"data":{}}) and PUT "/vyr/dashboard" (200
// {"data": the body}); anything else is answered 404.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace server {
class Server;
}

namespace g2device::testing {

class DaemonAPI {
 public:
  struct Call {
    std::string method, path, body;
  };

  // Listens on the relocated UnixSock; throws std::runtime_error when it cannot.
  DaemonAPI();
  // Releases held requests and stops listening.
  ~DaemonAPI();
  DaemonAPI(const DaemonAPI&) = delete;
  DaemonAPI& operator=(const DaemonAPI&) = delete;

  // From now on, requests of `path` get this status and body (JSON text).
  void answer(std::string_view path, int status, std::string body);
  // Requests of `path` wait until release().
  void hold(std::string_view path);
  void release();

  // Requests received ("" for every path), in arrival order; recorded when
  // they arrive, before any hold.
  std::vector<Call> calls(std::string_view path = {}) const;
  // Waits until at least `n` requests of `path` arrived.
  bool waitCalls(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::set<std::string, std::less<>> held_;
  bool closing_ = false;
  std::unique_ptr<server::Server> server_;
};

}  // namespace g2device::testing
