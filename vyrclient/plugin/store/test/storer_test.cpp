// Storers end to end: a connection double on the real ExportEngine client,
// the hub with the plug-in "store", SQLite files under the test root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "vyrclient/internal/util/test/fulldisk.hpp"
#include "vyrclient/plugin/store/test/fixture.hpp"
#include "vyrclient/plugin/store/test/shared_disk.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

extern char** environ;

namespace store::testing {
namespace {

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.01));

nlohmann::json enabled(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json c = {{"enable", true},  {"targetDiskName", "sdcard"}, {"desiredDiskCacheSizeMB", 10},
                      {"timeToLiveSec", 7200}, {"dropBehavior", "oldest"}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

std::vector<long long> mids(const std::vector<ipc::MessageData>& l) {
  std::vector<long long> out;
  for (const auto& m : l) out.push_back(m.messageid());
  return out;
}

TEST_F(StoreHub, HandedBackMessagesAreStoredAndResentInOrderAcrossARestart) {
  startHub();
  auto* conn = &connect("aws-1");
  ASSERT_EQ(configure("aws-1", enabled()).status, 200);
  ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
  EXPECT_EQ(conn->words().front(), "register-ok");
  EXPECT_TRUE(ready("aws-1"));

  ASSERT_TRUE(conn->SetUp(false));
  long long base = nowMs();
  for (int i = 1; i <= 5; ++i) conn->Publish(message(i, base + i));
  ASSERT_TRUE(Eventually([&] { return rows("aws-1").size() == 5; }));
  EXPECT_EQ(rows("aws-1"), (std::vector<long long>{1, 2, 3, 4, 5}));

  // The daemon restarts while the link is down: nothing is lost.
  conns.clear();
  stopHub();
  EXPECT_EQ(rows("aws-1").size(), 5u);
  startHub();
  conn = &connect("aws-1");
  ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
  conn->Publish(message(6, base + 6));
  ASSERT_TRUE(Eventually([&] { return rows("aws-1").size() == 6; }));

  ASSERT_TRUE(conn->SetUp(true));
  ASSERT_TRUE(Eventually([&] { return conn->Delivered().size() == 6; }));
  EXPECT_EQ(mids(conn->Delivered()), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  auto first = conn->Delivered().front();
  EXPECT_EQ(first.data(), "value-1");
  EXPECT_EQ(first.topic(), "telemetry");
  EXPECT_EQ(first.created(), base + 1);
  ASSERT_EQ(first.properties_size(), 1);
  EXPECT_EQ(first.properties(0).key(), "k");
  EXPECT_TRUE(Eventually([&] { return rows("aws-1").empty(); }));
}

TEST_F(StoreHub, TimeToLiveDropsExpiredRowsOnly) {
  startHub();
  auto& conn = connect("ttl");
  ASSERT_EQ(configure("ttl", enabled({{"timeToLiveSec", 60}})).status, 200);
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(conn.SetUp(false));
  conn.Publish(message(1, 0));                      // 1970: expired
  conn.Publish(message(2, nowMs() - 3600 * 1000));  // an hour old: expired
  conn.Publish(message(3, nowMs()));
  ASSERT_TRUE(Eventually([&] { return rows("ttl") == std::vector<long long>{3}; }));
}

TEST_F(StoreHub, ZeroTimeToLiveKeepsOldRows) {
  startHub();
  auto& conn = connect("ttl-zero");
  ASSERT_EQ(configure("ttl-zero", enabled({{"timeToLiveSec", 0}})).status, 200);
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(conn.SetUp(false));
  conn.Publish(message(1, 0));
  ASSERT_TRUE(Eventually([&] { return rows("ttl-zero").size() == 1; }));
  std::this_thread::sleep_for(200ms);  // several age checks
  EXPECT_EQ(rows("ttl-zero").size(), 1u);
}

// At the size limit the drop behaviour decides which rows go.
TEST_F(StoreHub, SizeLimitDropsOldestOrNewest) {
  startHub();
  struct Case {
    const char* id;
    const char* behaviour;
  };
  std::string big(150000, 'x');
  for (Case c : {Case{"drop-oldest", "oldest"}, Case{"drop-newest", "newest"}}) {
    auto& conn = connect(c.id);
    ASSERT_EQ(configure(c.id, enabled({{"desiredDiskCacheSizeMB", 1}, {"dropBehavior", c.behaviour}})).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
    ASSERT_TRUE(conn.SetUp(false));
    long long base = nowMs();
    for (int i = 1; i <= 12; ++i) conn.Publish(message(i, base + i * 1000, big));
    ASSERT_TRUE(Eventually([&] { return conn.handedBack() == 12; }));
    // Settled: the rows have not changed for a while and their pages are
    // within the limit (a checkpoint that waits for this test's reads holds
    // the store's drop pass back for a while on a loaded machine).
    std::vector<long long> last;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] {
      auto now = rows(c.id);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
      return !now.empty() && std::chrono::steady_clock::now() - since > 1s && pagesSize(c.id) <= 1000000u;
    }, 30s)) << ::testing::PrintToString(rows(c.id)) << " " << pagesSize(c.id);
    auto r = rows(c.id);
    EXPECT_LE(dataSize(c.id), 1000000u) << c.behaviour;
    if (std::string(c.behaviour) == "oldest") {
      EXPECT_EQ(r.back(), 12) << "the newest row stays";
      EXPECT_NE(r.front(), 1) << "the oldest row went";
    } else {
      EXPECT_EQ(r.front(), 1) << "the oldest row stays";
      EXPECT_NE(r.back(), 12) << "the newest row went";
    }
  }
}

// A reader that holds the write-ahead log (a re-send, a look at the file)
// keeps it from being emptied for a while; rows dropped now cannot give that
// room back, so no more go than the limit asks of the rows themselves. Once
// the reader has gone, the next hand-back brings file and log under the limit.
TEST_F(StoreHub, ALogHeldByAReaderCostsNoRows) {
  startHub();
  std::string big(150000, 'x');
  for (const char* behaviour : {"oldest", "newest"}) {
    SCOPED_TRACE(behaviour);
    const std::string id = std::string("held-") + behaviour;
    auto& conn = connect(id);
    ASSERT_EQ(configure(id, enabled({{"desiredDiskCacheSizeMB", 1}, {"dropBehavior", behaviour}})).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
    ASSERT_TRUE(conn.SetUp(false));
    long long base = nowMs();
    conn.Publish(message(1, base, big));
    ASSERT_TRUE(Eventually([&] { return rows(id).size() == 1; }));
    {
      SQLite::Database reader(dbPath(id), SQLite::OPEN_READONLY, 2000);
      SQLite::Transaction snapshot(reader);
      SQLite::Statement q(reader, "SELECT count(*) FROM messages");
      ASSERT_TRUE(q.executeStep());
      for (int i = 2; i <= 9; ++i) conn.Publish(message(i, base + i * 1000, big));
      ASSERT_TRUE(Eventually([&] { return conn.handedBack() == 9; }));
      // Longer than a checkpoint waits for the readers.
      std::this_thread::sleep_for(6s);
      // Six rows take about 900 kB: those stay whatever the log takes.
      auto r = rows(id);
      EXPECT_GE(r.size(), 6u) << ::testing::PrintToString(r);
    }
    conn.Publish(message(10, base + 10000, big));
    auto onDisk = [&] {
      std::error_code ec;
      auto log = std::filesystem::file_size(dbPath(id) + "-wal", ec);
      return std::filesystem::file_size(dbPath(id)) + (ec ? 0 : log);
    };
    EXPECT_TRUE(Eventually([&] { return onDisk() <= 1000000u; })) << onDisk();
    auto r = rows(id);
    EXPECT_GE(r.size(), 5u) << ::testing::PrintToString(r);
  }
}

TEST_F(StoreHub, MessagesHandedBackDuringDeregistrationAreStored) {
  startHub();
  auto& conn = connect("late");
  ASSERT_EQ(configure("late", enabled()).status, 200);
  ASSERT_TRUE(ready("late"));
  conn.handBackOnDeregister(message(41, nowMs()));
  ASSERT_TRUE(plugin()->Stop(base::Context()));
  EXPECT_EQ(rows("late"), std::vector<long long>{41});
  auto w = conn.words();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[w.size() - 2], "terminate-ok");
  EXPECT_EQ(w.back(), "deregister-ok");
}

TEST_F(StoreHub, StopReturnsWhenTheConnectionNeverAnswers) {
  startHub();
  auto& conn = connect("mute");
  ASSERT_EQ(configure("mute", enabled()).status, 200);
  ASSERT_TRUE(ready("mute"));
  conn.mute = true;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(plugin()->Stop(base::Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  conn.mute = false;
}

// Open handles of this process on a file.
int handlesOn(const std::string& path) {
  std::error_code ec;
  auto want = std::filesystem::weakly_canonical(path, ec);
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code e;
    auto target = std::filesystem::read_symlink(fd.path(), e);
    if (!e && target == want) ++n;
  }
  return n;
}

// Restarts of the store while a Storer's connection never answers its stop:
// each stop ends its tasks (no second database handle on the file), the
// restarts take turns, and the monitor and GET answer at once meanwhile.
TEST_F(StoreHub, RestartDuringAStopOfASilentConnection) {
  seam::testing::Watchdog dog("store restarts during a stop", 60s);
  startHub();
  auto& conn = connect("mute");
  ASSERT_EQ(configure("mute", enabled()).status, 200);
  ASSERT_TRUE(ready("mute"));
  const int handles = handlesOn(dbPath("mute"));  // those of one Storer
  ASSERT_GT(handles, 0);
  conn.mute = true;
  {
    std::jthread first([&] { EXPECT_EQ(call("PUT", "/restart", "").status, 200); });
    std::this_thread::sleep_for(100ms);
    std::jthread second([&] { EXPECT_EQ(call("PUT", "/restart", "").status, 200); });
    for (int i = 0; i < 10; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)plugin()->GetMonitor();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the monitor waited for a stop";
      t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(call("GET", "", "mute").status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "GET waited for a stop";
      std::this_thread::sleep_for(100ms);
    }
  }
  // The last restart's Storer opens the file; none before it keeps it open.
  EXPECT_TRUE(Eventually([&] { return handlesOn(dbPath("mute")) >= handles; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handlesOn(dbPath("mute")), handles) << "a stopped Storer left its database open";
  conn.mute = false;
  EXPECT_TRUE(ready("mute"));
}

TEST_F(StoreHub, ResendWaitsWhileTheLinkIsDownAndPausesBetweenRows) {
  startHub();
  auto& conn = connect("delay");
  ASSERT_EQ(configure("delay", enabled({{"sendDelayMillsecond", 30}})).status, 200);
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(conn.SetUp(false));
  for (int i = 1; i <= 4; ++i) conn.Publish(message(i, nowMs()));
  ASSERT_TRUE(Eventually([&] { return rows("delay").size() == 4; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(conn.Delivered().empty());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return conn.Delivered().size() == 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  EXPECT_EQ(mids(conn.Delivered()), (std::vector<long long>{1, 2, 3, 4}));
}

TEST_F(StoreHub, MissingDiskKeepsTheStorerWaitingWithoutRegistering) {
  startHub();
  auto& conn = connect("nodisk");
  ASSERT_EQ(configure("nodisk", enabled({{"targetDiskName", "nvme"}})).status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(conn.storing());
  EXPECT_TRUE(conn.words().empty());
  // The disk appears: the next try opens the file and registers.
  auto rec = Env::platform->get("core", "/api/v1/device/general");
  Env::platform->put("core", "/api/v1/device/general",
                     {{"disk", {{{"name", "nvme"}, {"mount", "/media/nvme"}}}}});
  EXPECT_TRUE(Eventually([&] { return conn.storing(); }));
}

// The rows of the file once the Storer has committed nothing for a while
// (watched without reading the file, which would hold its checkpoints up).
std::vector<long long> settled(store::Storer& s) {
  std::int64_t last = -1;
  auto since = std::chrono::steady_clock::now();
  Eventually([&] {
    if (auto now = s.dbCommits(); now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > 3s;
  }, 60s);
  return rows(s.ConnectionID);
}

// The state and the error of a Storer, from its monitor record and its GET.
std::pair<std::string, std::string> monitorState(store::Plugin& p, const std::string& id) {
  for (const auto& m : p.GetMonitor())
    if (m.items(1).stringdata() == id) return {m.items(2).stringdata(), m.items(2).description()};
  return {};
}

// A full disk (no file of the process may grow beyond 3 MiB): "oldest"
// drops the oldest rows to keep the new ones, "newest" refuses the new ones,
// and the store says it is short of space. After a restart on the still
// full disk, the rows kept are delivered once the link is up, once each and
// in order, with no new hand-back.
TEST_F(StoreHub, FullDiskDropsByBehaviourAndTheRowsKeptAreDeliveredOnce) {
  struct Case {
    const char* id;
    const char* behaviour;
  };
  for (Case c : {Case{"full-oldest", "oldest"}, Case{"full-newest", "newest"}}) {
    startHub();
    auto* conn = &connect(c.id);
    ASSERT_EQ(configure(c.id, enabled({{"dropBehavior", c.behaviour}})).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
    ASSERT_TRUE(conn->SetUp(false));
    {
      util::testing::FullDisk full(3 << 20);
      const int n = 1000;  // a page each: a third more than the disk takes
      long long base = nowMs();
      for (int i = 1; i <= n; ++i) conn->Publish(message(i, base + i, std::string(3000, 'x')));
      ASSERT_TRUE(Eventually([&] { return conn->handedBack() == n; }, 30s));
      auto kept = settled(*plugin()->storer(c.id));
      ASSERT_FALSE(kept.empty()) << c.behaviour;
      EXPECT_LT(kept.size(), static_cast<size_t>(n)) << c.behaviour;
      if (std::string(c.behaviour) == "oldest") {
        EXPECT_EQ(kept.back(), n) << "the newest row is kept";
        EXPECT_NE(kept.front(), 1) << "the oldest row went";
      } else {
        // Refused while the disk was full (a last small one may fit again).
        EXPECT_EQ(kept.front(), 1) << "the oldest row is kept";
      }
      auto [state, why] = monitorState(*plugin(), c.id);
      EXPECT_EQ(state, "short of space") << c.behaviour;
      EXPECT_NE(why.find("full"), std::string::npos) << why;
      auto got = call("GET", "", c.id).json()["data"];
      EXPECT_EQ(got["state"], "short of space") << got.dump();
      EXPECT_FALSE(got.value("error", std::string()).empty()) << got.dump();

      conn = &restartHub(c.id);
      ASSERT_TRUE(conn->SetUp(true));
      ASSERT_TRUE(Eventually([&] { return conn->Delivered().size() >= kept.size(); }, 30s)) << c.behaviour;
      std::this_thread::sleep_for(300ms);  // several passes: nothing comes twice
      EXPECT_EQ(mids(conn->Delivered()), kept) << c.behaviour;
      EXPECT_TRUE(Eventually([&] { return rows(c.id).empty(); }));
    }
    conns.clear();
    stopHub();
  }
}

// A disk too full for the log's shared index (32 KiB): the store opens its
// file all the same and delivers what it holds.
TEST_F(StoreHub, StoreStartingOnAFullDiskOpensAndDelivers) {
  ASSERT_NO_FATAL_FAILURE(keptThenStopped("full-start", enabled(), 5, 10));
  {
    util::testing::FullDisk full(24 * 1024);
    startHub();
    auto* conn = &connect("full-start");
    ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
    ASSERT_TRUE(conn->SetUp(true));
    ASSERT_TRUE(Eventually([&] { return conn->Delivered().size() >= 5; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(mids(conn->Delivered()), (std::vector<long long>{1, 2, 3, 4, 5}));
    conns.clear();
    stopHub();
  }
}

// The store's folder on a small filesystem of its own (a real shared disk).
std::string folderOf(const std::string& id) { return std::filesystem::path(dbPath(id)).parent_path().string(); }

// The MIDs from `from` to `to`, in order.
std::vector<long long> span(long long from, long long to) {
  std::vector<long long> out;
  for (long long i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// What the connection has been sent once nothing more comes for a while.
std::vector<long long> deliveredSettled(StoreConnection& conn) {
  std::size_t last = SIZE_MAX;
  auto since = std::chrono::steady_clock::now();
  Eventually([&] {
    if (auto n = conn.Delivered().size(); n != last) {
      last = n;
      since = std::chrono::steady_clock::now();
    }
    return last > 0 && std::chrono::steady_clock::now() - since > 2s;
  }, 60s);
  return mids(conn.Delivered());
}

// A database damaged in its middle: found when the store opens it, moved
// aside (its bytes kept), reported; a new file keeps and delivers what comes.
TEST_F(StoreHub, DamagedDatabaseIsMovedAsideReportedAndReplaced) {
  ASSERT_NO_FATAL_FAILURE(keptThenStopped("damaged", enabled(), 60, 1000));
  {
    std::fstream f(dbPath("damaged"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8 * 4096);
    f << std::string(4096, '\xab');
  }
  const std::string damaged = base::readFile(dbPath("damaged")).value_or("");

  startHub();
  auto* conn = &connect("damaged");
  ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
  auto [state, why] = monitorState(*plugin(), "damaged");
  EXPECT_EQ(state, "damaged");
  EXPECT_NE(why.find(dbPath("damaged")), std::string::npos) << why;
  auto got = call("GET", "", "damaged").json()["data"];
  EXPECT_EQ(got["state"], "damaged");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dbPath("damaged")).parent_path()))
    if (e.path().filename().string().starts_with("damaged.db.bad-") &&
        !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm"))
      aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(base::readFile(aside[0]).value_or("") == damaged) << "the damaged bytes are kept";

  // The rows still readable in the damaged file are carried into the new
  // one (a damaged page costs the few rows it held); the report counts what
  // could not be read.
  auto carried = rows("damaged");
  EXPECT_GE(carried.size(), 45u) << ::testing::PrintToString(carried);
  EXPECT_LT(carried.size(), 60u);
  EXPECT_TRUE(std::is_sorted(carried.begin(), carried.end()) &&
              std::adjacent_find(carried.begin(), carried.end()) == carried.end() &&
              (carried.empty() || (carried.front() >= 1 && carried.back() <= 60)))
      << ::testing::PrintToString(carried);
  EXPECT_NE(why.find("could not be read"), std::string::npos) << why;

  ASSERT_TRUE(conn->SetUp(false));
  conn->Publish(message(61, nowMs()));
  conn->Publish(message(62, nowMs()));
  auto all = carried;
  all.push_back(61);
  all.push_back(62);
  ASSERT_TRUE(Eventually([&] { return rows("damaged").size() == all.size(); }));
  ASSERT_TRUE(conn->SetUp(true));
  EXPECT_EQ(deliveredSettled(*conn), all);
}

// A 4 MiB disk shared with another program that takes every free byte
// while the link is down: "oldest" pays with the oldest rows and keeps every
// newer one, "newest" keeps the oldest and refuses what comes after; either
// way what is kept is delivered once each, in order. Once delivered, and the
// other program gone, the state follows the disk back.
TEST_F(StoreHub, FullSharedDiskCostsTheOldestRowsOrRefusesTheNewest) {
  struct Case {
    const char* id;
    const char* behaviour;
  };
  for (Case c : {Case{"shared-oldest", "oldest"}, Case{"shared-newest", "newest"}}) {
    SCOPED_TRACE(c.behaviour);
    SharedDisk disk(folderOf(c.id), 4 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    startHub();
    auto& conn = connect(c.id);
    ASSERT_EQ(configure(c.id, enabled({{"dropBehavior", c.behaviour}})).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
    ASSERT_TRUE(conn.SetUp(false));
    const int before = 200, n = 1600;  // 3 kB each: 600 kB, then more than the disk
    long long base = nowMs();
    for (int i = 1; i <= before; ++i) conn.Publish(message(i, base + i, std::string(3000, 'x')));
    ASSERT_TRUE(Eventually([&] { return rows(c.id).size() == static_cast<size_t>(before); }, 30s));
    disk.fill();
    for (int i = before + 1; i <= n; ++i) conn.Publish(message(i, base + i, std::string(3000, 'x')));
    ASSERT_TRUE(Eventually([&] { return conn.handedBack() == n; }, 30s));
    (void)settled(*plugin()->storer(c.id));
    EXPECT_EQ(monitorState(*plugin(), c.id).first, "short of space");

    ASSERT_TRUE(conn.SetUp(true));
    auto got = deliveredSettled(conn);
    ASSERT_FALSE(got.empty());
    if (std::string(c.behaviour) == "oldest") {
      EXPECT_GT(got.front(), 1) << "the oldest rows went";
      EXPECT_EQ(got, span(got.front(), n)) << "every row newer than the oldest kept is delivered once, in order";
    } else {
      EXPECT_LT(got.back(), n) << "the newest rows were refused";
      EXPECT_EQ(got, span(1, got.back())) << "the oldest rows are kept and delivered once, in order";
    }
    EXPECT_TRUE(Eventually([&] { return rows(c.id).empty(); }));
    disk.release();
    EXPECT_TRUE(Eventually([&] { return monitorState(*plugin(), c.id).first == "ready"; }))
        << "the state follows the disk: " << monitorState(*plugin(), c.id).second;
    conns.clear();
    stopHub();
  }
}

// A daemon starting on a disk that another program filled: the file opens
// and what it holds is delivered once each, in order.
TEST_F(StoreHub, StoreStartingOnAFullSharedDiskDelivers) {
  SharedDisk disk(folderOf("shared-start"), 2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ASSERT_NO_FATAL_FAILURE(keptThenStopped("shared-start", enabled(), 50, 1000));
  disk.fill();
  startHub();
  auto& conn = connect("shared-start");
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(conn.SetUp(true));
  EXPECT_EQ(deliveredSettled(conn), span(1, 50));
}

// The store's file removed under the running daemon (as a user freeing space
// would), or replaced by a folder: noticed within seconds and reported with
// the file's name; no row is lost, those handed back since included.
TEST_F(StoreHub, StoreFileRemovedUnderTheDaemonKeepsEveryRow) {
  struct Case {
    const char* id;
    bool all;      // its log and index go too
    bool folder;   // a folder takes the file's place
  };
  for (Case c : {Case{"removed", true, false}, Case{"removed-main", false, false}, Case{"replaced", true, true}}) {
    SCOPED_TRACE(c.id);
    startHub();
    auto* conn = &connect(c.id);
    ASSERT_EQ(configure(c.id, enabled()).status, 200);
    ASSERT_TRUE(Eventually([&] { return conn->storing(); }));
    ASSERT_TRUE(conn->SetUp(false));
    long long base = nowMs();
    for (int i = 1; i <= 20; ++i) conn->Publish(message(i, base + i));
    ASSERT_TRUE(Eventually([&] { return rows(c.id).size() == 20; }));
    if (c.all) {
      (void)database::RemoveFiles(dbPath(c.id));
    } else {
      std::filesystem::remove(dbPath(c.id));
    }
    if (c.folder) std::filesystem::create_directory(dbPath(c.id));
    EXPECT_TRUE(Eventually([&] {
      return monitorState(*plugin(), c.id).second.find(dbPath(c.id)) != std::string::npos;
    })) << monitorState(*plugin(), c.id).second;
    for (int i = 21; i <= 30; ++i) conn->Publish(message(i, base + i));
    ASSERT_TRUE(Eventually([&] { return conn->handedBack() == 30; }));
    if (!c.folder) {
      // In a new file: they survive a restart.
      EXPECT_TRUE(Eventually([&] { return rows(c.id) == span(1, 30); })) << ::testing::PrintToString(rows(c.id));
      conn = &restartHub(c.id);
    }
    ASSERT_TRUE(conn->SetUp(true));
    EXPECT_EQ(deliveredSettled(*conn), span(1, 30));
    conns.clear();
    stopHub();
  }
}

// The child of the kill test: a hub whose connection hands back a burst of
// messages and never stops. Runs only when the parent starts it.
TEST_F(StoreHub, KillDuringBurstChild) {
  const char* info = std::getenv("STORE_KILL_INFO");
  if (!info) GTEST_SKIP() << "run by KillDuringBurstKeepsEveryCommittedRowOnceInOrder";
  startHub();
  auto& conn = connect("kill");
  ASSERT_EQ(configure("kill", enabled({{"desiredDiskCacheSizeMB", 1000}, {"timeToLiveSec", 0}})).status, 200);
  ASSERT_TRUE(Eventually([&] { return conn.storing(); }));
  ASSERT_TRUE(conn.SetUp(false));
  {
    std::ofstream(std::string(info) + ".tmp") << dbPath("kill") << "\n" << seam::root() << "\n";
    std::filesystem::rename(std::string(info) + ".tmp", info);
  }
  long long base = nowMs();
  for (long long i = 1;; ++i) conn.Publish(message(i, base + i));
}

TEST_F(StoreHub, KillDuringBurstKeepsEveryCommittedRowOnceInOrder) {
  auto info = (Env::root->dir() / "kill-info").string();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreHub.KillDuringBurstChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  setenv("STORE_KILL_INFO", info.c_str(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the stand-in goes with it
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto log = (Env::root->dir() / "kill-child.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t child = -1;
  int rc = posix_spawn(&child, self.c_str(), &fa, &attr, argv, environ);
  unsetenv("STORE_KILL_INFO");
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(info); }, 60s)) << base::readFile(log).value_or("");
  std::string db, childRoot;
  {
    std::ifstream in(info);
    std::getline(in, db);
    std::getline(in, childRoot);
  }
  struct Clean {
    std::string dir;
    ~Clean() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } clean{childRoot};

  // Rows an outside reader sees are committed; once enough are, kill the
  // daemon in the middle of the burst.
  auto committed = [&] {
    try {
      SQLite::Database r(db, SQLite::OPEN_READONLY, 2000);
      return r.execAndGet("SELECT count(*) FROM messages").getInt64();
    } catch (const std::exception&) {
      return std::int64_t{0};
    }
  };
  std::int64_t seen = 0;
  ASSERT_TRUE(Eventually([&] { return (seen = committed()) >= 500; }, 60s));
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  reap.pid = -1;

  SQLite::Database after(db, SQLite::OPEN_READWRITE, 2000);
  EXPECT_EQ(after.execAndGet("PRAGMA integrity_check").getString(), "ok");
  std::vector<long long> got;
  SQLite::Statement q(after, "SELECT mid FROM messages ORDER BY julianday(created), id");
  while (q.executeStep()) got.push_back(q.getColumn(0).getInt64());
  ASSERT_GE(static_cast<std::int64_t>(got.size()), seen);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<long long>(i + 1)) << "row " << i;
}

}  // namespace
}  // namespace store::testing
