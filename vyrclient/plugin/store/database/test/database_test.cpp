// The message database against the platform stand-in's device record.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "vyrclient/plugin/store/test/platform_env.hpp"

#include "sim/platform/testing.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/store/database/database.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

using database::Message;

// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the pointer, and nothing here may delete it.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new plugintest::PlatformEnv(0.01));
using Env = plugintest::PlatformEnv;

// Builds one entry of the device record's "disk" array with the keys a Disk is read from. Only the
// name and the mount point vary, since path lookup depends on those two; the sizes are filler.
sim::testing::Json disk(const std::string& name, const std::string& mount) {
  return {{"name", name}, {"mount", mount}, {"device", "/dev/x"}, {"total", 10}, {"free", 5}, {"used", 5},
          {"percent", 50.0}, {"tags", {{"used", "5"}, {"free", "5"}, {"percent", "50"}}}};
}

// The ID stays 0 until Store or StoreBatch sets it. Tests that need bulk replace Data afterwards,
// so the short JSON matters only where the size does not.
Message row(std::int64_t mid, std::string created) {
  Message m;
  m.Data = "{\"MessageID\":" + std::to_string(mid) + "}";
  m.MID = mid;
  m.Created = std::move(created);
  return m;
}

TEST(DatabaseTest, FileOnTheNamedDiskWithFixedTableAndFullAutoVacuum) {
  database::SqliteDB db("sdcard", "aws-1.db", {});
  ASSERT_TRUE(db.Open());
  std::string want = seam::path("/host/media/sdcard/zentrel_cloud_store/aws-1.db");
  EXPECT_EQ(db.Path(), want);
  // The instant has 123 ms beyond the whole second 1700000000. They are cut, not rounded, which
  // gives the 22:13:20 read back below.
  auto m = row(7, database::CreatedText(1700000000123));
  ASSERT_TRUE(db.Store(m));
  EXPECT_GT(m.ID, 0);
  db.Close();

  // A separate connection, opened after Close, reads what is really in the file and not what
  // SqliteDB reports about it.
  SQLite::Database raw(want);
  std::string sql = raw.execAndGet("SELECT sql FROM sqlite_master WHERE name='messages'").getString();
  // SQLite keeps the text of the CREATE statement, so this comparison covers backticks and spacing
  // too. An equivalent table declared with other wording would fail here.
  EXPECT_EQ(sql,
            "CREATE TABLE `messages` (`id` integer PRIMARY KEY AUTOINCREMENT,`msgData` varchar(255),"
            "`mid` bigint,`created` datetime)");
  // 1 is SQLite's value for FULL (0 is none, 2 incremental). The mode is stored in the file, so a
  // new connection sees it.
  EXPECT_EQ(raw.execAndGet("PRAGMA auto_vacuum").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT created FROM messages").getString(), "2023-11-14 22:13:20+00:00");
}

TEST(DatabaseTest, CreatedTextAndParse) {
  EXPECT_EQ(database::CreatedText(0), "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(database::CreatedText(1123), "1970-01-01 00:00:01+00:00");
  using namespace std::chrono;
  // Gives whole seconds since the epoch. The cast truncates, so the text with 10.5 seconds yields
  // 10.
  auto at = [](const char* t) { return duration_cast<seconds>(database::ParseCreated(t)->time_since_epoch()).count(); };
  EXPECT_EQ(at("1970-01-01 01:00:00+01:00"), 0);
  // A negative offset lies behind UTC, so it is added to reach the instant: 2 h 30 min is 9000 s.
  EXPECT_EQ(at("1970-01-01 00:00:00-02:30"), 9000);
  EXPECT_EQ(at("1970-01-01T00:00:10Z"), 10);
  EXPECT_EQ(at("1970-01-01 00:00:10.5+00:00"), 10);
  EXPECT_EQ(at("1970-01-01 00:00:10"), 10);
  EXPECT_FALSE(database::ParseCreated("yesterday"));
  // An incomplete offset is refused; it is not treated like a missing one, which would mean UTC.
  EXPECT_FALSE(database::ParseCreated("1970-01-01 00:00:10+0"));
}

TEST(DatabaseTest, RowsOrderByInstantThenIdAcrossZoneOffsets) {
  database::SqliteDB db("sdcard", "order.db", {});
  ASSERT_TRUE(db.Open());
  // Written by an older version in local time (+01:00): 09:00 UTC.
  auto a = row(1, "2024-01-01 10:00:00+01:00");
  // Compared as text, "10:00" would put row 1 last, yet its instant is 09:00 UTC, ahead of this
  // row. Rows 2 and 3 share an instant, so their ids decide, and row 4 comes first although it is
  // stored last: 4, 1, 2, 3.
  auto b = row(2, "2024-01-01 09:30:00+00:00");
  auto c = row(3, "2024-01-01 09:30:00+00:00");
  auto d = row(4, "2024-01-01 08:45:00+00:00");
  for (auto* m : {&a, &b, &c, &d}) ASSERT_TRUE(db.Store(*m));
  std::vector<Message> all;
  db.Get(10, all);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].MID, 4);
  EXPECT_EQ(all[1].MID, 1);
  EXPECT_EQ(all[2].MID, 2);
  EXPECT_EQ(all[3].MID, 3);
  EXPECT_EQ(db.GetFirst()->MID, 4);
  // The last row follows the same order from its other end, so of the two rows at 09:30 the one
  // with the higher id is returned.
  EXPECT_EQ(db.GetLast()->MID, 3);
  std::vector<Message> two;
  db.Get(2, two);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(db.GetCount(), 4);
  // Count returns a counter held in memory, while GetCount reads the table and can fail; the two
  // have to agree after writes.
  EXPECT_EQ(db.Count(), 4);
  db.Delete(all[0]);
  EXPECT_EQ(db.GetCount(), 3);
  EXPECT_EQ(db.GetFirst()->MID, 1);
}

// A database that is not open is no empty table: reads say so.
TEST(DatabaseTest, WithoutOpenDatabaseReadsFailAndStoreOpens) {
  database::SqliteDB db("sdcard", "lazy.db", {});
  ASSERT_FALSE(db.GetCount());
  EXPECT_EQ(db.GetCount().error().message(), "database is not open");
  EXPECT_FALSE(db.GetFirst());
  EXPECT_FALSE(db.GetLast());
  std::vector<Message> l;
  EXPECT_FALSE(db.Get(5, l));
  EXPECT_TRUE(l.empty());
  // Deleting does not open the file by itself, unlike Store further down.
  EXPECT_FALSE(db.DeleteBatch({row(1, database::CreatedText(0))}));
  // GetSize has no way to return an error, so a closed database reads as 0 here, not as the -1
  // that marks the closed state internally.
  EXPECT_EQ(db.GetSize(), 0);
  auto m = row(1, database::CreatedText(0));
  // Store opens the database on demand. The count of 1 and the size above 0 that follow show that
  // the row reached a file.
  ASSERT_TRUE(db.Store(m));
  EXPECT_EQ(db.GetCount(), 1);
  EXPECT_GT(db.GetSize(), 0);
}

TEST(DatabaseTest, ExistingTableGetsMissingColumns) {
  std::string path = seam::path("/host/media/sdcard/zentrel_cloud_store/old.db");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The table lacks "mid" and "created", so Open has to add both for the later insert to work.
    // The row put in here has no value for either.
    raw.exec("CREATE TABLE `messages` (`id` integer PRIMARY KEY AUTOINCREMENT,`msgData` varchar(255))");
    raw.exec("INSERT INTO messages(msgData) VALUES('{}')");
  }
  database::SqliteDB db("sdcard", "old.db", {});
  ASSERT_TRUE(db.Open());
  EXPECT_EQ(db.GetCount(), 1);
  auto m = row(9, database::CreatedText(5000));
  ASSERT_TRUE(db.Store(m));
  // The old row has no "created" and must sort ahead of the new one, even though the new one lies
  // only 5 seconds after the epoch.
  EXPECT_EQ(db.GetLast()->MID, 9);
}

TEST(DatabaseTest, FileShrinksAsRowsGoButKeepsItsFirstPage) {
  database::SqliteDB db("sdcard", "shrink.db", {});
  ASSERT_TRUE(db.Open());
  std::string big(4000, 'x');
  for (int i = 0; i < 200; ++i) {
    auto m = row(i, database::CreatedText(i * 1000));
    m.Data = big;
    ASSERT_TRUE(db.Store(m));
  }
  auto full = db.GetSize();
  // The payload alone is 200 × 4000 = 800000 bytes; row and page overhead comes on top.
  EXPECT_GT(full, 800000);
  while (auto first = db.GetFirst()) db.Delete(*first);
  // Each deletion is its own commit, and FULL auto-vacuum returns the freed pages at commit, so no
  // separate VACUUM is needed. What remains holds the schema and the empty table.
  EXPECT_LT(db.GetSize(), full / 10);
  EXPECT_GT(db.GetSize(), 0);
}

TEST(DatabaseTest, WriteAheadLogWithFullSyncAndOlderRollbackFilesSwitched) {
  // A file written in rollback-journal mode, as older versions left it.
  std::string path = seam::path("/host/media/sdcard/zentrel_cloud_store/legacy.db");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This has to precede the first CREATE TABLE: once a table exists, switching auto-vacuum on
    // takes a VACUUM to have effect.
    old.exec("PRAGMA auto_vacuum = FULL");
    old.exec("PRAGMA journal_mode = DELETE");
    old.exec("CREATE TABLE `messages` (`id` integer PRIMARY KEY AUTOINCREMENT,`msgData` varchar(255),"
             "`mid` bigint,`created` datetime)");
    old.exec("INSERT INTO messages (msgData, mid, created) VALUES ('{}', 3, '2024-01-01 00:00:00+00:00')");
  }
  database::SqliteDB db("sdcard", "legacy.db", {});
  ASSERT_TRUE(db.Open());
  EXPECT_EQ(db.GetFirst()->MID, 3);
  {
    // Write-ahead mode is recorded in the file itself, so another connection reports "wal" without
    // setting anything. A file left in rollback mode would report "delete".
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
  }
  auto m = row(4, database::CreatedText(1000));
  ASSERT_TRUE(db.Store(m));
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  db.Close();
  // RemoveFiles returns an error code, so false means success. The database is closed first so
  // that no connection still uses the files being removed.
  EXPECT_FALSE(database::RemoveFiles(path));
  for (const char* f : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(path + f)) << f;
}

TEST(DatabaseTest, BatchesCommitOnceAndTheSizeFollowsTheData) {
  database::SqliteDB db("sdcard", "batch.db", {});
  ASSERT_TRUE(db.Open());
  // The size of the bare schema, kept as the baseline that the last check must come back to
  // exactly.
  auto empty = db.GetSize();
  std::vector<Message> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back(row(i, database::CreatedText(i * 1000)));
    rows.back().Data = std::string(4000, 'x');
  }
  auto before = db.Commits();
  ASSERT_TRUE(db.StoreBatch(rows));
  EXPECT_EQ(db.Commits(), before + 1);
  // StoreBatch writes the ids into the caller's rows, ascending in the order given. The deletions
  // below depend on them, as DeleteBatch picks rows by id.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].ID, rows[i - 1].ID);
  EXPECT_EQ(db.GetCount(), 200);
  auto full = db.GetSize();
  EXPECT_GT(full, 800000);

  // The size as the data takes it: the main file once the log is copied in.
  {
    // Until a checkpoint, committed pages may exist only in the log, and the main file can be
    // shorter than the data. TRUNCATE copies them all in and cuts the log to nothing, so the
    // file's length can be compared with GetSize.
    SQLite::Database other(db.Path(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(db.Path())), full);

  std::vector<Message> half(rows.begin(), rows.begin() + 100);
  db.DeleteBatch(half);
  EXPECT_EQ(db.Commits(), before + 2);
  EXPECT_EQ(db.GetCount(), 100);
  EXPECT_EQ(db.GetFirst()->MID, 100);
  EXPECT_LT(db.GetSize(), full * 2 / 3);
  db.DeleteBatch(std::vector<Message>(rows.begin() + 100, rows.end()));
  // Equality, not just a small size: every page the rows took has been given back.
  EXPECT_EQ(db.GetSize(), empty);
}

// A write that waits for the file (here another process holds its write
// lock) does not hold up reads: they see the last commit meanwhile.
TEST(DatabaseTest, ReadsSeeTheLastCommitWhileAWriteWaits) {
  database::SqliteDB db("sdcard", "reads.db", {});
  ASSERT_TRUE(db.Open());
  auto first = row(1, database::CreatedText(1000));
  ASSERT_TRUE(db.Store(first));

  SQLite::Database other(db.Path(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once, without waiting for a first write. In write-ahead mode
  // this blocks other writers but not readers.
  other.exec("BEGIN IMMEDIATE");
  std::atomic<bool> written{false};
  // The flag is atomic because the main thread reads it while this thread may set it. EXPECT is
  // used since a failing ASSERT would leave only the lambda, not the test.
  std::thread writer([&] {
    auto second = row(2, database::CreatedText(2000));
    EXPECT_TRUE(db.Store(second));
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the write is waiting for the lock
  EXPECT_EQ(db.GetCount(), 1);
  EXPECT_EQ(db.GetFirst()->MID, 1);
  EXPECT_EQ(db.GetLast()->MID, 1);
  std::vector<Message> all;
  db.Get(10, all);
  EXPECT_EQ(all.size(), 1u);
  // Shows that the reads above finished while the write was still pending; otherwise they would
  // prove nothing about waiting.
  EXPECT_FALSE(written);
  // The lock must be released before the join, or the join would wait for a writer that is itself
  // waiting for this transaction.
  other.exec("COMMIT");
  writer.join();
  EXPECT_EQ(db.GetCount(), 2);
  EXPECT_EQ(db.GetLast()->MID, 2);
}

TEST(DatabaseTest, DropBatchTakesRowsInOneTransactionUntilTheDataFits) {
  database::SqliteDB db("sdcard", "drop.db", {});
  ASSERT_TRUE(db.Open());
  std::vector<Message> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back(row(i, database::CreatedText(i * 1000)));
    rows.back().Data = std::string(4000, 'x');  // about a page each
  }
  ASSERT_TRUE(db.StoreBatch(rows));
  auto full = db.GetSize();
  auto commits = db.Commits();

  // The newest first: three whatever the size.
  auto gone = db.DropBatch(false, 3, full * 10).value();
  // The limit is ten times the data's size, so only the minimum count of 3 makes rows go: 99, 98,
  // 97, in that order.
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0].MID, 99);
  EXPECT_EQ(gone[2].MID, 97);
  EXPECT_EQ(db.Commits(), commits + 1);

  // The oldest until the data fits: just enough rows go.
  auto limit = full / 2;
  gone = db.DropBatch(true, 0, limit).value();
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.front().MID, 0);
  for (size_t i = 1; i < gone.size(); ++i) EXPECT_EQ(gone[i].MID, gone[i - 1].MID + 1);
  EXPECT_EQ(db.Commits(), commits + 2);
  EXPECT_LE(db.GetSize(), limit);
  // Rows take about a page each, so stopping as soon as the data fits leaves it within a few pages
  // of the limit. Three pages of slack catch a pass that deletes too much.
  EXPECT_GT(db.GetSize(), limit - 3 * 4096);
  EXPECT_EQ(db.GetCount(), 97 - static_cast<std::int64_t>(gone.size()));

  // Nothing to do when the data fits; everything when the limit is 0.
  EXPECT_TRUE(db.DropBatch(true, 0, limit)->empty());
  gone = db.DropBatch(true, 0, 0).value();
  // A limit of 0 can't be met, because the schema's pages remain, so the pass ends only when no
  // rows are left.
  EXPECT_EQ(db.GetCount(), 0);
  EXPECT_TRUE(db.DropBatch(true, 1, 0)->empty());
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `n` rows of about 1000 bytes, closed (the log copied in).
std::string filled(const std::string& name, int n) {
  // The destructor closes the database on return, which the callers need: they damage the main
  // file directly, so the rows must be there and not in the log. The checks use EXPECT because
  // ASSERT can't be used in a function that returns a value.
  database::SqliteDB db("sdcard", name, {});
  EXPECT_TRUE(db.Open());
  std::vector<Message> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(row(i, database::CreatedText(i * 1000)));
    rows.back().Data = std::string(1000, 'a' + i % 26);
  }
  EXPECT_TRUE(db.StoreBatch(rows));
  return db.Path();
}

// A damaged file is found when it is opened, moved aside with its bytes
// untouched (never deleted), and a new file takes its place.
TEST(DatabaseTest, DamagedFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // Returns a function that overwrites `n` bytes from offset `at`. Both are captured by value, as
  // they are gone by the time it runs.
  auto overwrite = [](std::size_t at, std::size_t n) {
    return [=](const std::string& p) {
      // Opening for reading as well as writing keeps the existing content; writing alone would
      // empty the file.
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f << std::string(n, '\xab');
    };
  };
  // Three kinds of damage: one whole page among the rows (bytes 81920 to 86015), the 100-byte
  // SQLite header, without which the file is not recognised as a database, and a file that ends
  // halfway through its pages.
  for (const Case& c : {Case{"middle", overwrite(20 * 4096, 4096)}, Case{"header", overwrite(0, 100)},
                        Case{"cut", [](const std::string& p) {
                               std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
                             }}}) {
    std::string name = std::string("damaged-") + c.name + ".db";
    std::string path = filled(name, 200);
    c.damage(path);
    // Taken before Open, so it is the reference for the bytes that must survive in the file set
    // aside.
    const std::string damaged = bytesOf(path);

    database::SqliteDB db("sdcard", name, {});
    ASSERT_TRUE(db.Open()) << c.name;
    auto report = db.Damage();
    EXPECT_NE(report.find(path), std::string::npos) << c.name << ": " << report;
    std::vector<std::filesystem::path> aside;
    // The folder is shared with the files of other tests, so only names made from this case's file
    // count. The log and index moved along with it are skipped, which leaves exactly one.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      if (auto f = e.path().filename().string(); f.starts_with(name + ".bad-") && !f.ends_with("-wal") && !f.ends_with("-shm"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_NE(report.find(aside[0].string()), std::string::npos) << report;
    {
      auto got = bytesOf(aside[0].string());
      // Finds the first differing offset, used only in the failure message.
      size_t i = 0;
      while (i < got.size() && i < damaged.size() && got[i] == damaged[i]) ++i;
      EXPECT_TRUE(got == damaged) << c.name << ": the damaged bytes are kept " << got.size() << " " << damaged.size() << " at " << i;
    }
    // The rows still readable went into the new file, in order; the report
    // counts them and what could not be read.
    std::vector<Message> carried;
    ASSERT_TRUE(db.Get(1000, carried)) << c.name;
    if (std::string(c.name) == "header") {
      EXPECT_TRUE(carried.empty()) << "nothing of a file without its header is read";
      EXPECT_NE(report.find("no row of it could be read"), std::string::npos) << report;
    } else {
      EXPECT_NE(report.find(std::to_string(carried.size()) + " rows carried"), std::string::npos) << report;
      EXPECT_NE(report.find("could not be read"), std::string::npos) << report;
      // A 4096-byte page holds three such rows, so one lost page costs few of the 200 and a halved
      // file about half. At least 50 must therefore survive, but not all.
      EXPECT_GE(carried.size(), 50u) << c.name;
      EXPECT_LT(carried.size(), 200u) << c.name;
    }
    // Strictly ascending MIDs also rule out a row being carried twice.
    for (std::size_t i = 1; i < carried.size(); ++i) EXPECT_LT(carried[i - 1].MID, carried[i].MID) << c.name << " " << i << " " << carried[i].ID << " " << carried[i].Created;
    // The new file keeps what comes next.
    const auto had = static_cast<std::int64_t>(carried.size());
    // 10^9 ms is a little over 11 days after the epoch, while the carried rows end at 199 s, so
    // this row sorts last.
    auto m = row(1000, database::CreatedText(1000 * 1000 * 1000));
    ASSERT_TRUE(db.Store(m)) << c.name;
    EXPECT_EQ(db.GetCount(), had + 1) << c.name;
    db.Close();
    // A sound file is left as it is.
    database::SqliteDB again("sdcard", name, {});
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.Damage(), "");
    EXPECT_EQ(again.GetCount(), had + 1);
  }
}

// Damage met while reading is an error, never an empty table.
TEST(DatabaseTest, ReadOfADamagedFileIsAnError) {
  std::string path = filled("damaged-late.db", 200);
  database::SqliteDB db("sdcard", "damaged-late.db", {});
  // The file is opened while still sound, so the check at opening passes and the damage written
  // next is met only by the reads.
  ASSERT_TRUE(db.Open());
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20 * 4096);
    f << std::string(4096, '\xab');
  }
  auto n = db.GetCount();
  ASSERT_FALSE(n);
  EXPECT_TRUE(database::IsDamaged(n.error())) << n.error().message();
  std::vector<Message> rows;
  // 500 exceeds the 200 rows stored, so the read can't be satisfied before it reaches the damaged
  // page.
  auto st = db.Get(500, rows);
  ASSERT_FALSE(st);
  EXPECT_TRUE(database::IsDamaged(st.error())) << st.error().message();
}

TEST(DatabaseTest, DiskLookup) {
  auto& p = *Env::platform;
  // Two disks of one name: the later one counts.
  p.put("core", "/api/v1/device/general",
        {{"hostname", "gw"}, {"disk", {disk("usb", "/media/a"), disk("usb", "/media/b/../c")}}});
  auto mp = database::GetMountPath("usb", "x.db");
  EXPECT_FALSE(mp.err);
  // The mount point "/media/b/../c" is cleaned to "/media/c" before the folder is made.
  EXPECT_EQ(mp.path, seam::path("/host/media/c/zentrel_cloud_store/x.db"));
  EXPECT_EQ(mp.disks.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(seam::path("/host/media/c/zentrel_cloud_store")));

  // No such disk: empty path, no error; Open fails.
  mp = database::GetMountPath("nvme", "x.db");
  EXPECT_FALSE(mp.err);
  EXPECT_EQ(mp.path, "");
  database::SqliteDB db("nvme", "x.db", {});
  // A missing disk is no error for GetMountPath, so Open has to turn the empty path into one
  // itself.
  auto st = db.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty store path of storage:nvme");

  // Device record unavailable.
  p.script({{"service", "core"}, {"path", "/api/v1/device/general"}, {"status", 500}, {"body", "down"}});
  mp = database::GetMountPath("usb", "x.db");
  ASSERT_TRUE(mp.err);
  // The message is the body of the platform's answer, and the list of the earlier successful
  // lookups is not passed off as current.
  EXPECT_EQ(mp.err->message(), "down");
  EXPECT_TRUE(mp.disks.empty());
}

// An answer's disk list does not wait for a platform that holds its answer
// once a list is known: the last list read is shown, marked stale.
TEST(DatabaseTest, DisksForAnswerShowTheLastListWhileThePlatformStalls) {
  auto& p = *Env::platform;
  // The platform object is shared between tests, and DiskLookup scripts a failure for this same
  // path. Clearing lets the record put below be served.
  p.clearScripts();
  p.put("core", "/api/v1/device/general", {{"hostname", "gw"}, {"disk", {disk("System", "/media/s")}}});
  // Starts as true so that the check below proves the call wrote false.
  bool stale = true;
  // This successful read is what the stalled call falls back on; without a list read before, that
  // call would wait up to the full limit.
  auto first = database::DisksForAnswer(&stale);
  ASSERT_TRUE(first);
  EXPECT_FALSE(stale);
  ASSERT_EQ(first->size(), 1u);
  p.script({{"service", "core"}, {"path", "/api/v1/device/general"}, {"delayMs", 20000}});
  auto t0 = std::chrono::steady_clock::now();
  auto held = database::DisksForAnswer(&stale);
  auto took = std::chrono::steady_clock::now() - t0;
  // The script and the held request are cleared before the assertions, since a failing ASSERT
  // leaves the test at once and would carry the stall into later ones.
  p.clearScripts();
  p.releaseHeld();
  ASSERT_TRUE(held);
  EXPECT_TRUE(stale);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Name, "System");
  // The fallback is due after 0.5 s and the full limit is 10 s, so 8 s leaves room for a slow
  // machine and still tells the two apart.
  EXPECT_LT(took, std::chrono::seconds(8));  // the platform held it 20 s
}

}  // namespace
