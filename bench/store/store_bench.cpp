// Store-and-forward throughput: messages per second that a Storer takes from
// a connection and writes to its SQLite file, and re-sends from it once the
// connection is up, against raw SQLite inserts of the same rows on the same
// disk (one transaction per row, and all rows in one transaction).
//
//   store_bench [messages]    (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "vyrclient/plugin/store/database/database.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "vyrclient/plugin/store/test/connection_double.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long countRows(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 2000);
    return db.execAndGet("SELECT count(*) FROM messages").getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

template <class F>
bool waitFor(F pred, std::chrono::seconds limit = 300s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

double perSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

ipc::MessageData message(int i) {
  ipc::MessageData m;
  m.set_messageid(i);
  m.set_created(1700000000000LL + i);
  m.set_topic("telemetry");
  m.set_data(R"({"tag":"temperature","value":)" + std::to_string(20 + i % 10) + R"(,"quality":"good"})");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  setenv("IOTEDGE_MODULEID", "store-bench", 1);
  setenv("SECRET_ACCESS_KEY", "bench-token", 1);
  seam::testing::TempRoot root(0.01);
  root.mkdirs("/tmp/x");
  sim::testing::Platform platform;
  const auto& s = util::GetCloudSetting();

  auto hub = remote::Manager();
  hub->AddPlugin("store", store::New);
  hub->Start(remote::ReadyFile());
  store::testing::StoreConnection conn("bench");
  if (!conn.Connect()) return 1;
  httpc::Options o;
  o.unixSocket = s.UnixSock;
  auto put = httpc::request("PUT", "http://unix" + s.PluginAPIPrefix + "/stores",
                            {{"Content-Type", "application/json"}, {"connectionid", "bench"}},
                            R"({"enable":true,"targetDiskName":"sdcard","desiredDiskCacheSizeMB":1000,)"
                            R"("timeToLiveSec":0,"dropBehavior":"oldest"})",
                            o);
  if (!put || put->status != 200) return 1;
  if (!waitFor([&] { return conn.storing(); }, 30s)) return 1;
  (void)conn.SetUp(false);
  std::string path = database::StorePath("/media/sdcard", "bench.db");

  // Stored by the Storer: handed back by the connection until every row is in the file.
  auto t0 = Clock::now();
  for (int i = 1; i <= n; ++i) conn.Publish(message(i));
  if (!waitFor([&] { return countRows(path) == n; })) return 1;
  auto stored = Clock::now() - t0;

  // Re-sent from the database once the connection is up.
  t0 = Clock::now();
  (void)conn.SetUp(true);
  if (!waitFor([&] { return conn.Delivered().size() == static_cast<size_t>(n); })) return 1;
  auto resent = Clock::now() - t0;
  bool inOrder = true;
  auto got = conn.Delivered();
  for (int i = 0; i < n; ++i) inOrder = inOrder && got[i].messageid() == i + 1;
  conn.Disconnect();
  hub->Stop();

  // Raw inserts of the same rows in a file beside it.
  std::string rawPath = database::StorePath("/media/sdcard", "raw.db");
  auto insertAll = [&](bool batch) {
    std::filesystem::remove(rawPath);
    auto db = database::OpenFile(rawPath);
    SQLite::Statement q(**db, "INSERT INTO `messages` (`msgData`,`mid`,`created`) VALUES (?,?,?)");
    auto start = Clock::now();
    std::unique_ptr<SQLite::Transaction> tx;
    if (batch) tx = std::make_unique<SQLite::Transaction>(**db);
    for (int i = 1; i <= n; ++i) {
      auto m = message(i);
      q.bind(1, ipc::ToJson(m));
      q.bind(2, static_cast<int64_t>(m.messageid()));
      q.bind(3, database::CreatedText(m.created()));
      q.exec();
      q.reset();
    }
    if (tx) tx->commit();
    return Clock::now() - start;
  };
  auto each = insertAll(false);
  auto batch = insertAll(true);

  double rs = perSecond(n, stored), rr = perSecond(n, resent), re = perSecond(n, each), rb = perSecond(n, batch);
  std::printf("messages: %d (re-sent in order: %s)\n", n, inOrder ? "yes" : "NO");
  std::printf("stored by the Storer        %10.0f msg/s\n", rs);
  std::printf("re-sent from its database   %10.0f msg/s\n", rr);
  std::printf("raw insert, one tx each     %10.0f msg/s\n", re);
  std::printf("raw insert, one batch       %10.0f msg/s\n", rb);
  std::printf("stored / raw each           %10.2f\n", rs / re);
  std::printf("stored / raw batch          %10.4f\n", rs / rb);
  std::printf("re-sent / raw each          %10.2f\n", rr / re);
  std::printf("re-sent / raw batch         %10.4f\n", rr / rb);
  return inOrder ? 0 : 1;
}
