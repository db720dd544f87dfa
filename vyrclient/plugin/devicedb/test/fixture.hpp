#pragma once
// One root and one platform stand-in per test process (the settings record
// is built once per process), and a hub double that records reports.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/platform/testing.hpp"
#include "vyr-agent/internal/testing/broker.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace devicedb::testing {

using namespace std::chrono_literals;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    root = std::make_unique<seam::testing::TempRoot>(0.01);
    root->mkdirs("/tmp/x");
    // The cloud's https links: the stand-in's "cloud" service with a test CA
    // that the relocated system trust holds.
    ca = internal::testing::TestCA::Make(root->at("/tmp/ca"));
    std::filesystem::path cloud = root->at("/run/zne/sim/cloud"), trust = root->at("/etc/ssl/certs");
    std::filesystem::create_directories(cloud);
    std::filesystem::create_directories(trust);
    for (auto [from, to] : {std::pair{ca.serverCert, "server.crt"}, std::pair{ca.serverKey, "server.key"},
                            std::pair{ca.caCert, "ca.crt"}, std::pair{ca.caKey, "ca.key"}})
      std::filesystem::copy_file(from, cloud / to);
    std::filesystem::copy_file(ca.caCert, trust / "ca-certificates.crt");
    platform = std::make_unique<sim::testing::Platform>();
    (void)util::GetCloudSetting();
  }
  void TearDown() override {
    platform.reset();
    root.reset();
  }
  static inline std::unique_ptr<seam::testing::TempRoot> root;
  static inline std::unique_ptr<sim::testing::Platform> platform;
  static inline internal::testing::TestCA ca;
};

// A file of the cloud's https links ("/files/<name>"): put for a download,
// read after an upload ("" when none).
inline void putCloudFile(const std::string& path, const std::string& bytes) {
  Env::platform->put("cloud", path, nlohmann::json{{"bytes", bytes}});
}
inline std::string cloudFile(const std::string& path) {
  auto v = Env::platform->get("cloud", path);
  return v && v->is_object() && (*v)["bytes"].is_string() ? (*v)["bytes"].get<std::string>() : "";
}

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 10s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The hub as the plug-in sees it; records every report.
class HubDouble : public remote::RemoteWorker {
 public:
  base::Status DelPluginsOfConnection(const std::string&) override { return {}; }
  ipc::ClientPool& GetClientPool() override { return pool_; }
  std::string GetOrigin(std::string_view) override { return {}; }
  std::shared_ptr<remote::Plugin> GetPlugin(const std::string&) override { return nullptr; }
  std::shared_ptr<remote::Service> GetService(const std::string&) override { return nullptr; }
  base::Status ReloadPluginsOfConnection(const std::string&) override { return {}; }
  void RemoteMonitor(base::Context, remote::SnapshotChannel&) override {}
  base::Status Reported(const std::string& id, const ipc::ReportedReply& r) override {
    std::lock_guard lk(mu_);
    if (refuse) return base::fail("queue closed");
    reports_.emplace_back(id, r.data());
    return {};
  }
  std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // The parsed data of every report.
  std::vector<nlohmann::json> data() {
    std::vector<nlohmann::json> out;
    for (auto& [id, d] : reports()) out.push_back(nlohmann::json::parse(d, nullptr, false));
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    reports_.clear();
  }
  bool refuse = false;

 private:
  ipc::ClientPool pool_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

// The store path of an app-manager property ("device/wifi" ->
// "/api/v1/device/wifi").
inline std::string appPath(const std::string& p) { return "/api/v1/" + p; }

inline Property prop(std::string name, std::string path, std::string eventKey = {}, bool writable = true) {
  Property p;
  p.name = std::move(name);
  p.eventKey = std::move(eventKey);
  p.source = {path, "GET"};
  if (writable) p.desired = {path, "PUT"};
  return p;
}

inline RelativePath plain(std::string desiredPath, std::string reportedPath, std::string source = {}) {
  RelativePath rp;
  rp.desiredPath = std::move(desiredPath);
  rp.reportedPath = std::move(reportedPath);
  rp.source = std::move(source);
  return rp;
}

}  // namespace devicedb::testing
