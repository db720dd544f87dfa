/*
 * Answers HTTP requests on a unix socket with replies a test has set. The handler strips the API
 * prefix, records the call, waits while its path is held and then looks up the answer. Handler and
 * test threads share the calls, holds and answers under mu_. One condition variable serves both
 * directions: an arrival wakes waitCalls, and release or destruction wakes held requests.
 */
#include "vyrclient/pkg/vyr/g2/testing/daemon_api.hpp"

#include <stdexcept>

#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace g2device::testing {

DaemonAPI::DaemonAPI() {
  const util::CloudSetting& s = util::GetCloudSetting();
  answers_["/vyr/reset"] = {200, R"({"data":{}})"};
  answers_["/vyr/dashboard"] = {200, ""};  // "" stands for {"data": <the body>}
  server::Router router;
  const std::string prefix = s.APIPrefix;
  router.any(prefix + "/*rest", [this, prefix](server::Request& req, server::Response& res) {
    std::string path = req.path().substr(prefix.size());
    std::unique_lock lk(mu_);
    calls_.push_back({req.method, path, req.body});
    cv_.notify_all();
    // The wait gives up mu_, so a test can still call answer() for a held path. The lookup comes
    // afterwards and uses that newer answer.
    cv_.wait(lk, [&] { return closing_ || !held_.contains(path); });
    auto it = answers_.find(path);
    if (it == answers_.end() || req.method != "PUT") {
      res.error(404, 404, "404 page not found");
      return;
    }
    res.status = it->second.status;
    res.headers.set("Content-Type", "application/json");
    // An empty stored body echoes the request: {"a":1} comes back as {"data":{"a":1}}, and an
    // empty request as {"data":null}.
    res.body = it->second.body.empty() ? R"({"data":)" + (req.body.empty() ? std::string("null") : req.body) + "}"
                                       : it->second.body;
  });
  server_ = std::make_unique<server::Server>(std::move(router));
  auto ok = server_->start({.unixSocket = seam::path(s.UnixSock), .socketMode = 0660});
  if (!ok) throw std::runtime_error("daemon API double: " + ok.error());
}

DaemonAPI::~DaemonAPI() {
  {
    std::lock_guard lk(mu_);
    // Set before the shutdown, because a handler on a held path would otherwise go on waiting
    // while the server tries to stop.
    closing_ = true;
  }
  cv_.notify_all();
  server_->shutdown(std::chrono::seconds(5));
}

void DaemonAPI::answer(std::string_view path, int status, std::string body) {
  std::lock_guard lk(mu_);
  answers_[std::string(path)] = {status, std::move(body)};
}

void DaemonAPI::hold(std::string_view path) {
  std::lock_guard lk(mu_);
  held_.insert(std::string(path));
}

void DaemonAPI::release() {
  {
    std::lock_guard lk(mu_);
    held_.clear();
  }
  cv_.notify_all();
}

std::vector<DaemonAPI::Call> DaemonAPI::calls(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (path.empty() || c.path == path) out.push_back(c);
  return out;
}

bool DaemonAPI::waitCalls(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    std::size_t k = 0;
    for (const auto& c : calls_)
      if (c.path == path) ++k;
    return k >= n;
  });
}

}  // namespace g2device::testing
