// Store-and-forward throughput: messages per second that a Storer takes from
// a connection and writes to its SQLite file, and re-sends from it once the
// connection is up, against raw SQLite on the same disk in the same run:
//   - the same rows inserted in transactions of the size the Storer's group
//     commit used (write-ahead log, synchronous FULL: the Storer's peer;
//     median of three runs);
//   - one transaction per row with a rollback journal (how rows were written
//     before group commit) and the same rows deleted one per transaction;
//   - one transaction per row in the write-ahead log, and all rows in one.
//
//   store_bench [messages]    (default 10000)
#include <algorithm>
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

// Watches the committed rows through one read-only connection kept open for
// the whole wait (opening one per look would load the writer's disk and CPU).
class RowCounter {
 public:
  explicit RowCounter(const std::string& path) : db_(path, SQLite::OPEN_READONLY, 2000) {}
  long long count() { return value("SELECT count(*) FROM messages"); }
  // The newest row's id: a look reads a few pages, where a count reads the
  // whole table each time.
  long long last() { return value("SELECT ifnull(max(id), 0) FROM messages"); }

 private:
  long long value(const char* sql) {
    try {
      return db_.execAndGet(sql).getInt64();
    } catch (const std::exception&) {
      return -1;
    }
  }

  SQLite::Database db_;
};

template <class F>
bool waitFor(F pred, std::chrono::seconds limit = 300s, Clock::duration pause = 2ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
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
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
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

  auto storer = std::dynamic_pointer_cast<store::Plugin>(hub->GetPlugin("store"))->storer("bench");
  if (!storer) return 1;

  // Stored by the Storer: handed back by the connection until every row is in the file.
  auto commits0 = storer->dbCommits();
  RowCounter rows(path);
  const long long lastBefore = rows.last();
  auto t0 = Clock::now();
  for (int i = 1; i <= n; ++i) conn.Publish(message(i));
  auto handed = Clock::now() - t0;
  // The clock stops when the last row is committed, as the raw peer's stops
  // when its last commit returns: the newest id is watched every 0.2 ms (rows
  // are committed in order, in transactions), then every row is counted.
  if (!waitFor([&] { return rows.last() >= lastBefore + n; }, 300s, 200us)) return 1;
  auto stored = Clock::now() - t0;
  if (!waitFor([&] { return rows.count() == n; })) return 1;
  auto commits = std::max<std::int64_t>(1, storer->dbCommits() - commits0);
  const int batchSize = std::max(1, static_cast<int>((n + commits - 1) / commits));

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

  // Raw SQLite on rows of the same content in a file beside it.
  std::string rawPath = database::StorePath("/media/sdcard", "raw.db");
  auto fresh = [&](bool rollback) {
    database::RemoveFiles(rawPath);
    auto db = database::OpenFile(rawPath);
    if (!db) throw std::runtime_error(db.error().message());
    if (rollback) (void)(*db)->execAndGet("PRAGMA journal_mode = DELETE");
    return std::move(*db);
  };
  // Inserts rows 1..count in transactions of `per` rows.
  auto insert = [&](SQLite::Database& db, int count, int per) {
    SQLite::Statement q(db, "INSERT INTO `messages` (`msgData`,`mid`,`created`) VALUES (?,?,?)");
    auto start = Clock::now();
    for (int i = 1; i <= count;) {
      SQLite::Transaction tx(db);
      for (int k = 0; k < per && i <= count; ++k, ++i) {
        auto m = message(i);
        q.bind(1, ipc::ToJson(m));
        q.bind(2, static_cast<int64_t>(m.messageid()));
        q.bind(3, database::CreatedText(m.created()));
        q.exec();
        q.reset();
      }
      tx.commit();
    }
    return Clock::now() - start;
  };
  // Deletes every row, one transaction each.
  auto deleteEach = [&](SQLite::Database& db, int count) {
    SQLite::Statement q(db, "DELETE FROM `messages` WHERE id = ?");
    auto start = Clock::now();
    for (int id = 1; id <= count; ++id) {
      q.bind(1, id);
      q.exec();
      q.reset();
    }
    return Clock::now() - start;
  };
  // The slow peers run on a part of the rows. The Storer's peer runs three
  // times and counts with its median: a shared disk's sync time drifts.
  const int few = std::min(n, 2000);
  std::vector<Clock::duration> sames;
  for (int k = 0; k < 3; ++k) sames.push_back(insert(*fresh(false), n, batchSize));
  std::sort(sames.begin(), sames.end());
  auto walSame = sames[1];
  auto walOne = insert(*fresh(false), n, n);
  auto walEach = insert(*fresh(false), few, 1);
  auto oldDb = fresh(true);
  auto oldEach = insert(*oldDb, few, 1);
  auto oldDelete = deleteEach(*oldDb, few);
  oldDb.reset();
  database::RemoveFiles(rawPath);

  double rs = perSecond(n, stored), rr = perSecond(n, resent);
  double rSame = perSecond(n, walSame), rOne = perSecond(n, walOne), rWalEach = perSecond(few, walEach);
  double rOld = perSecond(few, oldEach), rOldDel = perSecond(few, oldDelete);
  std::printf("messages: %d (re-sent in order: %s), %lld write transactions, %d rows each on average\n", n,
              inOrder ? "yes" : "NO", static_cast<long long>(commits), batchSize);
  std::printf("handed back by the connection (stream)    %10.0f msg/s\n", perSecond(n, handed));
  std::printf("stored by the Storer                      %10.0f msg/s\n", rs);
  std::printf("re-sent from its database                 %10.0f msg/s\n", rr);
  std::printf("raw WAL insert, same transaction size     %10.0f msg/s (median of 3: %.0f..%.0f)\n", rSame,
              perSecond(n, sames[2]), perSecond(n, sames[0]));
  std::printf("raw WAL insert, one tx each               %10.0f msg/s\n", rWalEach);
  std::printf("raw WAL insert, one batch                 %10.0f msg/s\n", rOne);
  std::printf("raw rollback insert, one tx each          %10.0f msg/s\n", rOld);
  std::printf("raw rollback delete, one tx each          %10.0f msg/s\n", rOldDel);
  std::printf("stored / raw WAL same size                %10.2f\n", rs / rSame);
  std::printf("stored / handed back                      %10.2f\n", rs / perSecond(n, handed));
  std::printf("handed back / raw WAL same size           %10.2f  (the most stored / raw can be)\n",
              perSecond(n, handed) / rSame);
  std::printf("stored / raw rollback one tx each         %10.2f\n", rs / rOld);
  std::printf("re-sent / raw rollback delete each        %10.2f\n", rr / rOldDel);
  std::printf("stored / raw WAL one batch                %10.4f\n", rs / rOne);
  return inOrder ? 0 : 1;
}
