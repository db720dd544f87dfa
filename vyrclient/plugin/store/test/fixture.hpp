#pragma once
// One hub with the plug-in "store" on its real sockets, the platform
// stand-in, and cloud connection doubles.
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/platform/testing.hpp"
#include "vyrclient/plugin/store/test/platform_env.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/store/database/database.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "vyrclient/plugin/store/test/connection_double.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace store::testing {

using namespace std::chrono_literals;

using Env = plugintest::PlatformEnv;

struct Http {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

inline Http call(const std::string& method, const std::string& path, const std::string& id, const std::string& body = {}) {
  httpc::Options o;
  o.unixSocket = util::GetCloudSetting().UnixSock;
  o.timeout = 20s;
  httpc::HeaderList h{{"Content-Type", "application/json"}};
  if (!id.empty()) h.emplace_back("connectionid", id);
  auto r = httpc::request(method, "http://unix" + util::GetCloudSetting().PluginAPIPrefix + "/stores" + path, h, body, o);
  if (!r) return {0, r.error().text};
  return {r->status, r->body};
}

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 10s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline std::string dbPath(const std::string& id) {
  return seam::path("/host/media/sdcard/zentrel_cloud_store/" + id + ".db");
}

// MIDs of the rows in the connection's file, in the store's order.
inline std::vector<long long> rows(const std::string& id) {
  std::vector<long long> out;
  if (!std::filesystem::exists(dbPath(id))) return out;
  try {
    SQLite::Database db(dbPath(id), SQLite::OPEN_READONLY, 2000);
    db.exec("PRAGMA temp_store = MEMORY");  // no temporary file: the disk may be full
    SQLite::Statement q(db, "SELECT mid FROM messages ORDER BY julianday(created), id");
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  } catch (const std::exception&) {
  }
  return out;
}

// What the connection's rows take (its pages), read without a checkpoint,
// which would hold the store's own writes back.
inline std::uintmax_t pagesSize(const std::string& id) {
  try {
    SQLite::Database db(dbPath(id), SQLite::OPEN_READONLY, 2000);
    return static_cast<std::uintmax_t>(
        db.execAndGet("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()").getInt64());
  } catch (const std::exception&) {
    return 0;
  }
}

// What the connection's data takes on disk: the main file once the
// write-ahead log has been copied into it.
inline std::uintmax_t dataSize(const std::string& id) {
  try {
    SQLite::Database db(dbPath(id), SQLite::OPEN_READWRITE, 2000);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
  }
  std::error_code ec;
  auto n = std::filesystem::file_size(dbPath(id), ec);
  return ec ? 0 : n;
}

inline ipc::MessageData message(long long mid, long long createdMs, std::string data = {}) {
  ipc::MessageData m;
  m.set_messageid(mid);
  m.set_created(createdMs);
  m.set_topic("telemetry");
  m.set_data(data.empty() ? "value-" + std::to_string(mid) : std::move(data));
  auto* p = m.add_properties();
  p->set_key("k");
  p->set_value("v");
  return m;
}

inline long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StoreHub : public ::testing::Test {
 protected:
  void SetUp() override { Env::platform->reset(); }
  void startHub() {
    hub = remote::Manager();
    hub->AddPlugin("store", store::New);
    hub->Start(remote::ReadyFile());
  }
  void stopHub() {
    if (hub) hub->Stop();
    hub.reset();
    std::error_code ec;
    std::filesystem::remove(remote::ReadyFile(), ec);
  }
  void TearDown() override {
    conns.clear();
    stopHub();
  }
  StoreConnection& connect(const std::string& id) {
    conns.push_back(std::make_unique<StoreConnection>(id));
    EXPECT_TRUE(conns.back()->Connect());
    EXPECT_TRUE(Eventually([&] { return hub->GetClientPool().Get(id) != nullptr; }));
    return *conns.back();
  }
  // The daemon restarted: a new hub on the same files, the connection back
  // with its Storer receiving.
  StoreConnection& restartHub(const std::string& id) {
    conns.clear();
    stopHub();
    startHub();
    auto& c = connect(id);
    EXPECT_TRUE(Eventually([&] { return c.storing(); }));
    return c;
  }
  // The connection's Storer has registered and receives.
  bool ready(const std::string& id) {
    return Eventually([&] {
      for (const auto& m : plugin()->GetMonitor())
        if (m.items(1).stringdata() == id && m.items(2).stringdata() == "ready") return true;
      return false;
    });
  }
  // The store of `id` (settings `conf`) keeps `n` messages of `size` bytes
  // while its link is down; then the hub stops.
  void keptThenStopped(const std::string& id, const nlohmann::json& conf, int n, std::size_t size) {
    startHub();
    auto& conn = connect(id);
    ASSERT_EQ(configure(id, conf).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
    ASSERT_TRUE(conn.SetUp(false));
    long long base = nowMs();
    for (int i = 1; i <= n; ++i) conn.Publish(message(i, base + i, std::string(size, 'd')));
    ASSERT_TRUE(Eventually([&] { return rows(id).size() == static_cast<size_t>(n); }));
    conns.clear();
    stopHub();
  }
  std::shared_ptr<store::Plugin> plugin() { return std::dynamic_pointer_cast<store::Plugin>(hub->GetPlugin("store")); }
  Http configure(const std::string& id, const nlohmann::json& conf) { return call("PUT", "", id, conf.dump()); }

  std::unique_ptr<remote::Worker> hub;
  std::vector<std::unique_ptr<StoreConnection>> conns;
};

}  // namespace store::testing
