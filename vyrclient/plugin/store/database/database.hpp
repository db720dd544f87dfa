#pragma once
// The message database of one cloud connection: an SQLite file on a disk
// that the platform's device record names, holding the messages the
// connection could not deliver.
//
//   database::SqliteDB db("sdcard", "aws-1.db", log);
//   if (auto s = db.Open(); !s) ...;            // finds the disk, opens the file
//   db.Store({.Data = json, .MID = 7, .Created = database::CreatedText(ms)});
//   auto first = db.GetFirst();                 // the oldest row, or none
//
// Table "messages": "id" integer primary key autoincrement, "msgData"
// varchar(255) (the whole message as JSON, not limited to 255 characters),
// "mid" bigint, "created" datetime (text "2024-12-05 08:03:07+00:00", written
// in UTC). Rows are ordered by the instant of "created", then by "id"; rows
// written with another zone offset read and sort by their instant too. The
// file is opened with auto_vacuum FULL, so it shrinks as rows go.
//
// Durability: write-ahead log with synchronous FULL, so a row survives a
// crash or power loss once the transaction that wrote it has committed (one
// fdatasync per commit). An older file in rollback-journal mode is switched
// when it is opened. Many rows can share one transaction (StoreBatch,
// DeleteBatch); that is where the throughput comes from. GetSize is what the
// data takes (the pages as of the last commit); DiskSize what the file and
// its log take on disk, the size the store's limit counts.
//
// Damage: every open checks the file (quick integrity check); a damaged file
// is moved aside to "<file>.bad-<time>" with its log (never deleted), a fresh
// one is started and Damage() says what happened. Reads and writes report
// their failures; a read that fails is never an empty table.
//
// A full disk (or a file that may grow no further): writes fail with an error
// IsShortOfSpace recognises. The disk is shared with other programs, so its
// free space is watched (FreeBytes, Room): once it runs low, every commit is
// followed by a checkpoint that empties the log into the file, and the log's
// file keeps its size (it is cut to nothing only while the disk has room), so
// a deletion, and a write that deletes as much as it adds (StoreInRoom),
// find their room in the log and the file whatever the others take.
// Pressed() tells when that checkpoint failed (the data grew beyond what the
// disk takes).
//
// A file removed under the open handle (or replaced): FollowPath notices it,
// starts a new file at the path and carries the rows still readable through
// the open handle into it. A damaged file set aside has its readable rows
// carried into the new file the same way, row by row past what fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace SQLite {
class Database;
}
struct sqlite3;

namespace database {

// One disk of the platform's device record.
struct DiskTags {
  std::string Used;     // "used"
  std::string Free;     // "free"
  std::string Percent;  // "percent"
};
struct Disk {
  std::string Name;    // "name"
  std::string Mount;   // "mount"
  std::string Device;  // "device"
  std::uint64_t Total = 0, Free = 0, Used = 0;
  double Percent = 0;
  DiskTags Tags;
};
void to_json(nlohmann::ordered_json& j, const Disk& d);
void from_json(const nlohmann::json& j, Disk& d);
void to_json(nlohmann::json& j, const Disk& d);

// The disks of the platform's device record ("device/general" of the core
// origin, 10 s limit by default, no token).
base::Result<std::vector<Disk>> GetDisks(std::chrono::nanoseconds limit = std::chrono::seconds(10));
// The disk list an answer shows: once a list has been read, a platform that
// does not answer within 0.5 s gives the last list read
// (`*stale` set) instead of holding the answer up to the full limit.
base::Result<std::vector<Disk>> DisksForAnswer(bool* stale = nullptr);

struct MountPath {
  std::string path;          // "" when no disk has that name
  std::vector<Disk> disks;   // the whole list
  std::optional<base::Error> err;
};
// "/host" + the disk's mount point + "/zentrel_cloud_store/" + fileName,
// cleaned ("/host" left out in gateway mode), relocated by the test seam; the
// folder is made. Several disks of that name: the last counts.
MountPath GetMountPath(const std::string& diskName, const std::string& fileName);
// The same path from a mount point (no platform call, no folder made).
std::string StorePath(const std::string& mount, const std::string& fileName);

// One stored message.
struct Message {
  std::int64_t ID = 0;   // "id"
  std::string Data;      // "msgData"
  std::int64_t MID = 0;  // "mid"
  std::string Created;   // "created"
  static const char* TableName() { return "messages"; }
};

// "created" of a message whose Created is `ms` milliseconds since the epoch:
// cut to whole seconds, UTC, "YYYY-MM-DD hh:mm:ss+00:00".
std::string CreatedText(std::int64_t ms);
// The instant of a "created" text with any zone offset ("Z", "+hh:mm",
// "-hh:mm", none = UTC), a "T" or a blank between date and time, and an
// optional fraction of a second. None when it does not parse.
std::optional<std::chrono::system_clock::time_point> ParseCreated(const std::string& text);

// A write failed for want of space (full disk, or a file that may grow no
// further); the error's text starts with "database or disk is full".
bool IsShortOfSpace(const base::Error& e);
// A read or write failed because the file is damaged.
bool IsDamaged(const base::Error& e);

// Free bytes below which the store's disk counts as short of space: what a
// small write needs for its log and file, kept for the store's own use.
inline constexpr std::int64_t kDiskRoom = 256 * 1024;

class StoreDB {
 public:
  virtual ~StoreDB() = default;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  virtual std::int64_t Count() = 0;
  virtual base::Status Delete(const Message& m) = 0;
  // Appends the first `n` rows; an error when none can be read (also when
  // no database is open).
  virtual base::Status Get(int n, std::vector<Message>& list) = 0;
  virtual base::Result<std::int64_t> GetCount() = 0;
  virtual std::optional<Message> GetFirst() = 0;
  virtual std::optional<Message> GetLast() = 0;
  virtual std::int64_t GetSize() = 0;
  // The main file and its write-ahead log as they stand on disk.
  virtual std::int64_t DiskSize() = 0;
  virtual base::Status Open() = 0;
  virtual base::Status Reopen() = 0;
  virtual base::Status Store(Message& m) = 0;
  // All rows in one transaction, their IDs set; none stored on failure.
  virtual base::Status StoreBatch(std::vector<Message>& rows) = 0;
  // Deletes the rows (by "id") in one transaction; with a `generation` (>= 0)
  // only while that file is the one open (else nothing goes).
  virtual base::Status DeleteBatch(const std::vector<Message>& rows, std::int64_t generation = -1) = 0;
  // The drop pass's deletions in one transaction: the oldest rows (else the
  // newest) go one by one, the first `atLeast` whatever the size, then while
  // the size the data will take once committed is above `limit`. The rows
  // deleted, in that order (none when the table is empty); then the log is
  // emptied into the file, which gives the pages back.
  virtual base::Result<std::vector<Message>> DropBatch(bool oldest, int atLeast, std::int64_t limit) = 0;
  // Empties the write-ahead log into the file and cuts it to nothing.
  virtual base::Status Checkpoint() = 0;
  // Short of space: the checkpoint after the last commit failed for want of
  // space (the committed rows are kept in the log).
  virtual bool Pressed() = 0;
  // What the last open found damaged and where the file was moved ("" when nothing).
  virtual std::string Damage() = 0;
  // Transactions committed by writes since this object was made.
  virtual std::int64_t Commits() = 0;
  // Free bytes of the filesystem that holds the file (-1 when unknown).
  virtual std::int64_t FreeBytes() = 0;
  // The disk takes `bytes` bytes of new rows (their log and their pages) and
  // still keeps kDiskRoom free; true when it cannot tell.
  virtual bool Room(std::int64_t bytes) = 0;
  // All rows in one transaction that first deletes the oldest rows, as many
  // as free the pages the new rows take: the file does not grow. The rows
  // deleted, in order; none stored (none deleted) on failure.
  virtual base::Result<std::vector<Message>> StoreInRoom(std::vector<Message>& rows) = 0;
  // "" while the path still names the open file. When the file was removed
  // or replaced: a new file is started at the path, the rows still readable
  // through the open handle are carried into it, and the text (naming the
  // file) says so. An error (naming the file) when no new file can be made
  // there: the open handle is kept meanwhile.
  virtual base::Result<std::string> FollowPath() = 0;
  // Changes whenever another file is opened (an open, a reopen, a file
  // followed): ids read before name other rows in it.
  virtual std::int64_t Generation() = 0;
};

class SqliteDB : public StoreDB {
 public:
  SqliteDB(std::string targetDiskName, std::string fileName, base::Logger log);
  ~SqliteDB() override;

  void Close() override;
  bool IsOpen() override;
  std::int64_t Count() override { return count_.load(); }
  base::Status Delete(const Message& m) override;
  base::Status Get(int n, std::vector<Message>& list) override;
  base::Result<std::int64_t> GetCount() override;
  std::optional<Message> GetFirst() override;
  std::optional<Message> GetLast() override;
  std::int64_t GetSize() override;
  std::int64_t DiskSize() override;
  base::Status Open() override;
  base::Status Reopen() override;
  // Inserts the row; its ID is set.
  base::Status Store(Message& m) override;
  base::Status StoreBatch(std::vector<Message>& rows) override;
  base::Status DeleteBatch(const std::vector<Message>& rows, std::int64_t generation = -1) override;
  base::Result<std::vector<Message>> DropBatch(bool oldest, int atLeast, std::int64_t limit) override;
  base::Status Checkpoint() override;
  bool Pressed() override { return pressed_.load(); }
  std::string Damage() override;
  std::int64_t Commits() override { return commits_.load(); }
  std::int64_t FreeBytes() override;
  bool Room(std::int64_t bytes) override;
  base::Result<std::vector<Message>> StoreInRoom(std::vector<Message>& rows) override;
  base::Result<std::string> FollowPath() override;
  std::int64_t Generation() override { return generation_.load(); }

  std::string Path() const;

 private:
  base::Status openLocked();
  // Moves a damaged file (and its log) aside; the report goes to damage_,
  // the new name to aside_.
  base::Status moveAsideLocked(const std::string& why);
  // The rows still readable in the file set aside go into the new one; the
  // count goes to damage_.
  void carryAsideLocked();
  // Opens the reading connection (write-ahead log only).
  void openReaderLocked(bool exclusive);
  // Remembers which file the path names now (after an open).
  void notePathLocked();
  void closeLocked();
  base::Status checkpointLocked();
  // Called by SQLite after each commit: the checkpoint every kCheckpointPages.
  static int walHook(void* self, sqlite3* handle, const char* name, int frames);
  // A write failed: short of space switches to a checkpoint after every commit.
  base::Error failedLocked(const std::exception& e);
  // After a write: the data's size as GetSize reports it, the count of
  // commits, and (short of space) the checkpoint.
  void committedLocked();
  // On a low disk: the log's file is kept at least kLogReserve long.
  void reserveLogLocked();
  // Runs a read on the reader's connection, else (rollback-journal file) on
  // the writer's; `none` when no database is open.
  template <class F, class R>
  R read(F f, R none);

  const std::string targetDiskName_;
  const std::string fileName_;
  base::Logger log_;
  mutable std::mutex lock_;
  std::string path_;            // under lock_
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> commits_{0};
  std::atomic<std::int64_t> generation_{0};
  std::atomic<std::int64_t> dataSize_{-1};  // -1 while no database is open
  std::atomic<bool> pressed_{false};
  bool tight_ = false;   // under lock_: a checkpoint after every commit
  std::string damage_;   // under lock_
  std::string aside_;    // under lock_: where the last damaged file went, until its rows are carried
  bool exclusive_ = false;  // under lock_: opened for this process alone (a full disk)
  // The file the path named when it was opened (device, inode); under lock_.
  std::uint64_t dev_ = 0, ino_ = 0;
  // And its log and index ("-wal", "-shm"; 0 when none).
  std::uint64_t walIno_ = 0, shmIno_ = 0;
  std::string hookError_;  // under lock_: the failure of the last automatic checkpoint
  std::unique_ptr<SQLite::Database> db_;
  // The rows are read (Get, GetFirst, GetLast, GetCount) through a second
  // connection to the file: in the write-ahead log it sees the last commit
  // and neither waits for a transaction in progress nor holds one up, so the
  // housekeeping's scans do not stall the writer. Taken after lock_ when both are.
  mutable std::mutex readLock_;
  std::unique_ptr<SQLite::Database> reader_;
  mutable std::mutex pathMu_;   // the path as GetSize reads it
  std::string sizePath_;
};

// Opens (or creates) a database file at `path` directly, with the table,
// auto_vacuum and journal as above; used by tools and benchmarks.
base::Result<std::unique_ptr<SQLite::Database>> OpenFile(const std::string& path);

// Removes a database file with its write-ahead log, its shared-memory index
// and any rollback journal. The error is that of the main file (none when it
// was already gone).
std::error_code RemoveFiles(const std::string& path);

}  // namespace database
