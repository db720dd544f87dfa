#include "vyrclient/plugin/store/database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace database {

namespace {

constexpr const char* kColumns = "id, msgData, mid, created";
// Rows by the instant of "created", then by insertion.
constexpr const char* kOrder = " ORDER BY julianday(created), id";

// A slash-separated path with single separators and "." and ".." resolved.
std::string cleanPath(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  return r.empty() ? "/" : r;
}

Message readRow(SQLite::Statement& q) {
  Message m;
  m.ID = q.getColumn(0).getInt64();
  m.Data = q.getColumn(1).getString();
  m.MID = q.getColumn(2).getInt64();
  m.Created = q.getColumn(3).getString();
  return m;
}

void createTable(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS `messages` (`id` integer PRIMARY KEY AUTOINCREMENT,"
      "`msgData` varchar(255),`mid` bigint,`created` datetime)");
  std::vector<std::string> have;
  SQLite::Statement q(db, "PRAGMA table_info(`messages`)");
  while (q.executeStep()) have.push_back(q.getColumn(1).getString());
  const std::pair<const char*, const char*> wanted[] = {
      {"msgData", "varchar(255)"}, {"mid", "bigint"}, {"created", "datetime"}};
  for (const auto& [name, type] : wanted)
    if (std::find(have.begin(), have.end(), name) == have.end())
      db.exec(std::string("ALTER TABLE `messages` ADD `") + name + "` " + type);
}

// Pages in the write-ahead log before it is copied into the main file (the
// log is the only place besides the file that data takes on disk), and the
// size the log file is cut back to after that.
constexpr int kCheckpointPages = 256;
constexpr int kLogSizeLimit = 1 << 20;
// Below this much free space the disk is low (another program may take the
// rest at any time): every commit is checkpointed, so no log waits to grow
// the file, and the log's file keeps its size, at least kLogReserve, the
// room a deletion needs.
constexpr std::int64_t kLowRoom = 4 << 20;
constexpr std::int64_t kLogReserve = 256 * 1024;

constexpr const char* kFull = "database or disk is full";
constexpr const char* kDamagedText = "database is damaged";

// The error of a failed SQLite call, named by what the store does about it:
// out of space (also a write refused with EFBIG, ENOSPC or EDQUOT, which
// SQLite reports as an I/O error), damaged, else as SQLite says it.
base::Error codeError(int code, const char* what, sqlite3* handle) {
  code &= 0xff;
  if (code == SQLITE_FULL) return base::Error(std::string(kFull));
  if (code == SQLITE_IOERR && handle) {
    // The error of the call that failed, kept by the file it failed on: the
    // main file, or its log.
    auto noSpace = [](int err) { return err == ENOSPC || err == EFBIG || err == EDQUOT; };
    int err = sqlite3_system_errno(handle);
    if (!noSpace(err)) sqlite3_file_control(handle, "main", SQLITE_FCNTL_LAST_ERRNO, &err);
    sqlite3_file* log = nullptr;
    if (!noSpace(err) && sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
        log && log->pMethods)
      log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err);
    if (noSpace(err)) return base::Error(std::string(kFull) + " (" + std::strerror(err) + ")");
  }
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return base::Error(std::string(kDamagedText) + ": " + what);
  return base::Error(std::string(what));
}

base::Error sqlError(const std::exception& e, sqlite3* handle) {
  const auto* x = dynamic_cast<const SQLite::Exception*>(&e);
  return codeError(x ? x->getErrorCode() : SQLITE_ERROR, e.what(), handle);
}

// `exclusive`: the file is locked for this connection alone, and the log's
// index is kept in memory instead of the shared "-shm" file, which a full
// disk may not let it make.
base::Result<std::unique_ptr<SQLite::Database>> openDatabase(const std::string& path, bool exclusive = false) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    if (exclusive) db->exec("PRAGMA locking_mode = EXCLUSIVE");
    // auto_vacuum first: it only takes effect before the first table exists.
    // Set only when it differs: setting it writes, which a full disk refuses.
    if (db->execAndGet("PRAGMA auto_vacuum").getInt() != 1) db->exec("PRAGMA auto_vacuum = FULL");
    // A file in rollback-journal mode (older files) is switched here; the
    // mode is kept in the file. Should the switch fail (another process
    // holds the file), the file stays in its mode, durable all the same.
    (void)db->execAndGet("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = FULL");
    // Sorts stay in memory: no temporary file on a disk that may be full.
    db->exec("PRAGMA temp_store = MEMORY");
    db->exec("PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages));
    db->exec("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
    try {
      createTable(*db);
    } catch (const std::exception&) {
      // a table that cannot be completed is used as it is
    }
    return db;
  } catch (const std::exception& e) {
    return base::fail(sqlError(e, db ? db->getHandle() : nullptr));
  }
}

// "ok", or what the quick integrity check (or reading the file) found wrong;
// an error when the file could not be read for another reason.
base::Result<std::string> quickCheck(SQLite::Database& db) {
  try {
    SQLite::Statement q(db, "PRAGMA quick_check(1)");
    return q.executeStep() ? q.getColumn(0).getString() : std::string("ok");
  } catch (const std::exception& e) {
    auto err = sqlError(e, db.getHandle());
    if (IsDamaged(err)) return err.message();
    return base::fail(err);
  }
}

// "ok" (also when there is no file yet), or what is wrong with the file,
// through a connection that only reads; an error when it cannot look.
base::Result<std::string> checkFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::string("ok");
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY, 5000);
  } catch (const std::exception& e) {
    auto err = sqlError(e, nullptr);
    if (IsDamaged(err)) return err.message();
    return base::fail(err);
  }
  return quickCheck(*db);
}

// Rows copied from one file into another, by "id", 256 per transaction of
// the new file. A range that cannot be read (a damaged page) is stepped over
// id by id, each id that fails counted; the rows past it are read again.
struct Carried {
  std::int64_t rows = 0;        // carried
  std::int64_t unreadable = 0;  // ids that could not be read
  std::optional<base::Error> err;  // the new file took no more (what is left stays where it is)
};

// A row read from a damaged file is taken only when it reads as one: a
// "created" that parses, a message without a zero byte (a page past the end
// of a file cut short reads as zeros).
bool sound(const Message& m) {
  return ParseCreated(m.Created).has_value() && !m.Data.empty() && m.Data.find('\0') == std::string::npos;
}

// Appends rows in the caller's transaction; each row takes the id it got.
void insertRows(SQLite::Database& db, std::span<Message> rows) {
  SQLite::Statement q(db, "INSERT INTO `messages` (`msgData`,`mid`,`created`) VALUES (?,?,?)");
  for (auto& m : rows) {
    q.bind(1, m.Data);
    q.bind(2, static_cast<int64_t>(m.MID));
    q.bind(3, m.Created);
    q.exec();
    q.reset();
    m.ID = db.getLastInsertRowid();
  }
}

Carried carryRows(SQLite::Database& from, SQLite::Database& to) {
  Carried out;
  // The highest id, to know how far to step past a damaged range.
  std::int64_t top = -1;
  for (const char* sql : {"SELECT max(id) FROM `messages`", "SELECT seq FROM sqlite_sequence WHERE name = 'messages'"}) {
    try {
      SQLite::Statement q(from, sql);
      if (q.executeStep()) {
        top = q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt64();
        break;
      }
    } catch (const std::exception&) {
    }
  }
  std::vector<Message> batch;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    try {
      SQLite::Transaction tx(to);
      insertRows(to, batch);
      tx.commit();
    } catch (const std::exception& e) {
      out.err = sqlError(e, to.getHandle());
      return false;
    }
    out.rows += static_cast<std::int64_t>(batch.size());
    batch.clear();
    return true;
  };
  // Ids that are absent or unreadable in a row before the stepping stops.
  constexpr std::int64_t kMaxSteps = 1 << 20;
  std::int64_t last = 0;
  for (;;) {
    bool broken = false;
    const auto had = batch.size();
    try {
      SQLite::Statement q(from, std::string("SELECT ") + kColumns + " FROM `messages` WHERE id > ? ORDER BY id LIMIT 256");
      q.bind(1, static_cast<int64_t>(last));
      while (q.executeStep()) {
        auto m = readRow(q);
        last = m.ID;
        if (sound(m)) {
          batch.push_back(std::move(m));
        } else {
          ++out.unreadable;
        }
      }
    } catch (const std::exception&) {
      broken = true;
    }
    const bool got = batch.size() > had;
    if (!flush()) return out;
    if (!broken) {
      if (!got) break;
      continue;
    }
    bool found = false;
    for (std::int64_t steps = 0; !found && last < top && steps < kMaxSteps; ++steps) {
      ++last;
      try {
        SQLite::Statement one(from, std::string("SELECT ") + kColumns + " FROM `messages` WHERE id = ?");
        one.bind(1, static_cast<int64_t>(last));
        if (one.executeStep()) {
          auto m = readRow(one);
          found = true;
          if (sound(m)) {
            batch.push_back(std::move(m));
          } else {
            ++out.unreadable;
          }
        }
      } catch (const std::exception&) {
        ++out.unreadable;
      }
    }
    if (!found) break;
  }
  flush();
  return out;
}

// Free bytes of the filesystem that holds `path` (-1 when unknown).
std::int64_t freeOn(const std::string& path) {
  if (path.empty()) return -1;
  struct statvfs v {};
  if (::statvfs(std::filesystem::path(path).parent_path().c_str(), &v) != 0) return -1;
  return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
}

}  // namespace

bool IsShortOfSpace(const base::Error& e) { return e.message().starts_with(kFull); }
bool IsDamaged(const base::Error& e) { return e.message().starts_with(kDamagedText); }

// ---------------------------------------------------------------------------
// Disks

void to_json(nlohmann::ordered_json& j, const Disk& d) {
  j = nlohmann::ordered_json{{"name", d.Name},   {"mount", d.Mount}, {"device", d.Device},
                             {"total", d.Total}, {"free", d.Free},   {"used", d.Used},
                             {"percent", d.Percent},
                             {"tags", {{"used", d.Tags.Used}, {"free", d.Tags.Free}, {"percent", d.Tags.Percent}}}};
}
void to_json(nlohmann::json& j, const Disk& d) {
  nlohmann::ordered_json o;
  to_json(o, d);
  j = nlohmann::json::parse(o.dump());
}

void from_json(const nlohmann::json& j, Disk& d) {
  auto text = [&](const nlohmann::json& o, const char* k, std::string& out) {
    if (o.contains(k) && !o[k].is_null()) out = o[k].get<std::string>();
  };
  auto u64 = [&](const char* k, std::uint64_t& out) {
    if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::uint64_t>();
  };
  text(j, "name", d.Name);
  text(j, "mount", d.Mount);
  text(j, "device", d.Device);
  u64("total", d.Total);
  u64("free", d.Free);
  u64("used", d.Used);
  if (j.contains("percent") && !j["percent"].is_null()) d.Percent = j["percent"].get<double>();
  if (j.contains("tags") && j["tags"].is_object()) {
    text(j["tags"], "used", d.Tags.Used);
    text(j["tags"], "free", d.Tags.Free);
    text(j["tags"], "percent", d.Tags.Percent);
  }
}

base::Result<std::vector<Disk>> GetDisks(std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  auto r = api::Request(ctx, api::OriginCore, "", "GET", "device/general", "");
  cancel();
  if (!r) return base::fail(*r.err);
  auto data = base::jsonpath::get(r.body, "data");
  std::vector<Disk> disks;
  try {
    const auto& rec = data.json;
    if (rec.is_object() && rec.contains("disk") && !rec["disk"].is_null())
      for (const auto& d : rec["disk"]) disks.push_back(nlohmann::json::parse(d.dump()).get<Disk>());
    else if (!rec.is_object() && !rec.is_null())
      return base::fail("json: cannot unmarshal " + std::string(rec.type_name()) + " into device profile");
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return disks;
}

base::Result<std::vector<Disk>> DisksForAnswer(bool* stale) {
  static std::mutex mu;
  static std::optional<std::vector<Disk>> last;
  std::optional<std::vector<Disk>> known;
  {
    std::lock_guard lk(mu);
    known = last;
  }
  if (stale) *stale = false;
  // Not scaled: it bounds a wait for an answer the platform gives at once.
  auto disks = known ? GetDisks(std::chrono::milliseconds(500)) : GetDisks();
  if (disks) {
    std::lock_guard lk(mu);
    last = *disks;
    return disks;
  }
  if (!known) return disks;
  if (stale) *stale = true;
  return *known;
}

std::string StorePath(const std::string& mount, const std::string& fileName) {
  std::string prefix = util::GetCloudSetting().ZentrelGatewayMode ? "" : "/host";
  return seam::path(cleanPath(prefix + "/" + mount + "/zentrel_cloud_store/" + fileName));
}

MountPath GetMountPath(const std::string& diskName, const std::string& fileName) {
  MountPath out;
  auto disks = GetDisks();
  if (!disks) {
    out.err = disks.error();
    return out;
  }
  out.disks = *disks;
  for (const auto& d : out.disks)
    if (d.Name == diskName) out.path = StorePath(d.Mount, fileName);
  if (!out.path.empty()) {
    std::error_code ec;
    auto dir = std::filesystem::path(out.path).parent_path();
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
  }
  return out;
}

// ---------------------------------------------------------------------------
// "created"

std::string CreatedText(std::int64_t ms) {
  std::int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00:00", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseCreated(const std::string& text) {
  int Y, M, D, h, m, s, n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &n) != 6 || n == 0)
    return std::nullopt;
  std::size_t i = static_cast<std::size_t>(n);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  long offset = 0;
  if (i < text.size()) {
    if (text[i] == 'Z') {
      ++i;
    } else if (text[i] == '+' || text[i] == '-') {
      int oh = 0, om = 0, k = 0;
      if (std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &k) != 2) return std::nullopt;
      offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
      i += 1 + static_cast<std::size_t>(k);
    }
    if (i != text.size()) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset);
}

// ---------------------------------------------------------------------------
// SqliteDB

SqliteDB::SqliteDB(std::string targetDiskName, std::string fileName, base::Logger log)
    : targetDiskName_(std::move(targetDiskName)), fileName_(std::move(fileName)), log_(std::move(log)) {}

SqliteDB::~SqliteDB() { Close(); }

std::string SqliteDB::Path() const {
  std::lock_guard g(pathMu_);
  return sizePath_;
}

base::Status SqliteDB::openLocked() {
  auto mp = GetMountPath(targetDiskName_, fileName_);
  path_ = mp.path;
  {
    std::lock_guard g(pathMu_);
    sizePath_ = path_;
  }
  if (path_.empty()) return base::failf("empty store path of storage:%s", targetDiskName_);
  tight_ = false;
  pressed_ = false;
  // The file is checked through a connection that only reads, before
  // anything may write to it: a damaged file is moved aside as it was found.
  auto checked = checkFile(path_);
  if (checked && *checked != "ok") {
    if (auto st = moveAsideLocked(*checked); !st) return st;
  }
  auto db = openDatabase(path_);
  bool exclusive = false;
  if (!db && IsShortOfSpace(db.error())) {
    // A full disk that cannot take the log's index: the file is opened for
    // this connection alone, so what it holds is still read and sent.
    log_.Warnf("database %s opened for this process alone, err:%s", path_, db.error());
    db = openDatabase(path_, true);
    exclusive = true;
  }
  if (db && !checked) {
    // The reading connection could not look (a full disk): this one does.
    auto check = quickCheck(**db);
    if (!check) return base::fail(check.error());  // unreadable for now: tried again later
    if (*check != "ok") {
      db->reset();
      db = base::fail(base::Error(std::string(kDamagedText) + ": " + *check));
    }
  }
  if (!db && IsDamaged(db.error())) {
    // Kept aside, never deleted; what comes next goes to a new file.
    if (auto st = moveAsideLocked(db.error().message()); !st) return st;
    db = openDatabase(path_, exclusive);
  }
  if (!db) return base::fail(db.error());
  db_ = std::move(*db);
  ++generation_;
  exclusive_ = exclusive;
  if (exclusive) tight_ = true;
  hookError_.clear();
  sqlite3_wal_hook(db_->getHandle(), &SqliteDB::walHook, this);
  carryAsideLocked();
  try {
    dataSize_ = db_->execAndGet("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")
                    .getInt64();
  } catch (const std::exception&) {
    dataSize_ = -1;
  }
  notePathLocked();
  openReaderLocked(exclusive);
  return {};
}

void SqliteDB::openReaderLocked(bool exclusive) {
  // Only in the write-ahead log: in a rollback journal a reader would block
  // the writer's commits. Without a reader the rows are read as before.
  std::unique_ptr<SQLite::Database> reader;
  try {
    if (!exclusive && db_->execAndGet("PRAGMA journal_mode").getString() == "wal") {
      reader = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE, 5000);
      reader->exec("PRAGMA query_only = 1");
      reader->exec("PRAGMA temp_store = MEMORY");
    }
  } catch (const std::exception& e) {
    log_.Warnf("rows are read through the writer's connection, err:%s", e.what());
    reader.reset();
  }
  std::lock_guard r(readLock_);
  reader_ = std::move(reader);
}

void SqliteDB::notePathLocked() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else {
    dev_ = ino_ = 0;
  }
  walIno_ = ::stat((path_ + "-wal").c_str(), &st) == 0 && st.st_dev == dev_ ? st.st_ino : 0;
  shmIno_ = ::stat((path_ + "-shm").c_str(), &st) == 0 && st.st_dev == dev_ ? st.st_ino : 0;
}

base::Status SqliteDB::moveAsideLocked(const std::string& why) {
  std::string aside = util::BadName(path_, {"-wal", "-shm", "-journal"});
  if (aside.empty()) return base::failf("%s, and no free name beside it to move it aside", why);
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    std::error_code ec;
    if (!std::filesystem::exists(path_ + suffix, ec)) continue;
    std::filesystem::rename(path_ + suffix, aside + suffix, ec);
    if (ec)
      return base::failf("%s, and it cannot be moved aside to %s, err:%s", why, aside + suffix, ec.message());
  }
  damage_ = base::sprintf("database %s is damaged (%s); moved aside to %s, a new database is started", path_, why,
                          aside);
  aside_ = aside;
  return {};
}

void SqliteDB::carryAsideLocked() {
  if (aside_.empty()) return;
  const std::string aside = std::exchange(aside_, std::string());
  // Through its log if it can, else (no room for its index) the file alone.
  std::unique_ptr<SQLite::Database> from;
  for (const std::string& name : {aside, "file:" + aside + "?immutable=1"}) {
    try {
      from = std::make_unique<SQLite::Database>(name, SQLite::OPEN_READONLY | SQLite::OPEN_URI, 5000);
      from->exec("PRAGMA temp_store = MEMORY");
      // A file cut short still shows the pages it holds.
      from->exec("PRAGMA writable_schema = ON");
      (void)from->execAndGet("SELECT count(*) FROM sqlite_master");
      break;
    } catch (const std::exception&) {
      from.reset();
    }
  }
  if (!from) {
    damage_ += "; no row of it could be read";
  } else {
    auto c = carryRows(*from, *db_);
    damage_ += base::sprintf("; %d rows carried into the new database, %d could not be read", c.rows, c.unreadable);
    if (c.err) damage_ += base::sprintf(", the rest stays in %s (err:%s)", aside, *c.err);
  }
  log_.Error(damage_);
}

std::string SqliteDB::Damage() {
  std::lock_guard g(lock_);
  return damage_;
}

bool SqliteDB::IsOpen() {
  std::lock_guard g(lock_);
  return db_ != nullptr;
}

void SqliteDB::closeLocked() {
  {
    std::lock_guard r(readLock_);
    reader_.reset();
  }
  db_.reset();
  dataSize_ = -1;
}

int SqliteDB::walHook(void* self, sqlite3* handle, const char* name, int frames) {
  // What the automatic checkpoint does, with its failure kept: a file that
  // cannot take the log's pages means a full disk.
  if (frames < kCheckpointPages) return SQLITE_OK;
  int rc = sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    static_cast<SqliteDB*>(self)->hookError_ = codeError(rc, sqlite3_errstr(rc), handle).message();
  return SQLITE_OK;  // the commit itself went through
}

base::Error SqliteDB::failedLocked(const std::exception& e) {
  auto err = sqlError(e, db_ ? db_->getHandle() : nullptr);
  if (IsShortOfSpace(err)) tight_ = true;
  return err;
}

base::Status SqliteDB::checkpointLocked() {
  try {
    // The log's pages go into the file (a shrunken file gives its pages
    // back). While the disk has room the log is cut to nothing too; on a low
    // disk it keeps its size: the next transactions write over it, so a
    // deletion finds room whatever other programs take meanwhile.
    const std::int64_t free = freeOn(path_);
    const bool keep = tight_ || (free >= 0 && free < kLowRoom);
    db_->exec(keep ? "PRAGMA wal_checkpoint(RESTART)" : "PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& e) {
    return base::fail(failedLocked(e));
  }
  return {};
}

base::Status SqliteDB::Checkpoint() {
  std::lock_guard g(lock_);
  if (!db_) return base::fail("database is not open");
  auto st = checkpointLocked();
  pressed_ = !st && IsShortOfSpace(st.error());
  return st;
}

template <class F, class R>
R SqliteDB::read(F f, R none) {
  {
    std::lock_guard r(readLock_);
    if (reader_) return f(*reader_);
  }
  std::lock_guard g(lock_);
  if (!db_) return none;
  // The file may have been opened between the two looks.
  if (std::lock_guard r(readLock_); reader_) return f(*reader_);
  return f(*db_);
}

void SqliteDB::committedLocked() {
  ++commits_;
  if (!hookError_.empty()) {
    if (IsShortOfSpace(base::Error(hookError_))) tight_ = pressed_ = true;
    hookError_.clear();
  }
  // The disk is shared: its free space decides, before it is full.
  if (const std::int64_t free = freeOn(path_); free >= 0) {
    if (free < kLowRoom) {
      tight_ = true;
    } else if (tight_ && !exclusive_ && !pressed_ && free >= 2 * kLowRoom) {
      tight_ = false;  // room again
    }
  }
  try {
    dataSize_ = db_->execAndGet("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")
                    .getInt64();
  } catch (const std::exception&) {
  }
  // A log that outgrew its checkpoints (readers held them back, or the file
  // could not take its pages) is emptied now, waiting for the readers: it
  // must not fill the disk before the store learns that it is full.
  struct stat log {};
  if (tight_ || (::stat((path_ + "-wal").c_str(), &log) == 0 && log.st_size > kLogSizeLimit + kLogSizeLimit / 4)) {
    auto st = checkpointLocked();
    pressed_ = !st && IsShortOfSpace(st.error());
    if (tight_ && st) reserveLogLocked();
  }
}

void SqliteDB::reserveLogLocked() {
  // Bytes past the log's last frame are never read as frames (each frame is
  // checked against the log's header), so the file may be longer than its
  // frames: it is made kLogReserve long while the disk lets it.
  const std::string log = path_ + "-wal";
  int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size < kLogReserve) {
    static const std::vector<char> zeros(64 * 1024, 0);
    for (off_t at = st.st_size; at < kLogReserve;) {
      auto n = ::pwrite(fd, zeros.data(), std::min<std::size_t>(zeros.size(), static_cast<std::size_t>(kLogReserve - at)), at);
      if (n <= 0) break;
      at += n;
    }
  }
  ::close(fd);
}

base::Status SqliteDB::Open() {
  std::lock_guard g(lock_);
  return openLocked();
}

void SqliteDB::Close() {
  std::lock_guard g(lock_);
  closeLocked();
}

base::Status SqliteDB::Reopen() {
  std::lock_guard g(lock_);
  closeLocked();
  return openLocked();
}

std::int64_t SqliteDB::GetSize() {
  // While open: the database's pages as of its last commit (what the main
  // file holds once the log is checkpointed; counting the log's file too
  // would count pages twice and grow as rows go).
  if (auto n = dataSize_.load(); n >= 0) return n;
  std::string p = Path();
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t SqliteDB::DiskSize() {
  std::string p = Path();
  std::int64_t n = 0;
  struct stat st {};
  for (const char* suffix : {"", "-wal"})
    if (!p.empty() && ::stat((p + suffix).c_str(), &st) == 0) n += static_cast<std::int64_t>(st.st_size);
  return n;
}

namespace {
base::Error notOpen() { return base::Error(std::string("database is not open")); }
}  // namespace

base::Result<std::int64_t> SqliteDB::GetCount() {
  auto n = read(
      [](SQLite::Database& db) -> base::Result<std::int64_t> {
        try {
          return db.execAndGet("SELECT count(*) FROM `messages`").getInt64();
        } catch (const std::exception& e) {
          return base::fail(sqlError(e, db.getHandle()));
        }
      },
      base::Result<std::int64_t>(std::unexpect, notOpen()));
  if (n) count_ = *n;
  return n;
}

namespace {
std::optional<Message> firstRow(SQLite::Database& db, const std::string& sql) {
  try {
    SQLite::Statement q(db, sql);
    if (q.executeStep()) return readRow(q);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}
}  // namespace

std::optional<Message> SqliteDB::GetFirst() {
  static const std::string sql = std::string("SELECT ") + kColumns + " FROM `messages`" + kOrder + " LIMIT 1";
  return read([](SQLite::Database& db) { return firstRow(db, sql); }, std::optional<Message>{});
}

std::optional<Message> SqliteDB::GetLast() {
  static const std::string sql =
      std::string("SELECT ") + kColumns + " FROM `messages` ORDER BY julianday(created) DESC, id DESC LIMIT 1";
  return read([](SQLite::Database& db) { return firstRow(db, sql); }, std::optional<Message>{});
}

base::Status SqliteDB::Get(int n, std::vector<Message>& list) {
  return read(
      [&](SQLite::Database& db) -> base::Status {
        const auto had = list.size();
        try {
          SQLite::Statement q(db, std::string("SELECT ") + kColumns + " FROM `messages`" + kOrder + " LIMIT ?");
          q.bind(1, n);
          while (q.executeStep()) list.push_back(readRow(q));
        } catch (const std::exception& e) {
          // Rows read before a failure are kept; none read is an error.
          if (list.size() == had) return base::fail(sqlError(e, db.getHandle()));
        }
        return {};
      },
      base::Status(std::unexpect, notOpen()));
}

base::Status SqliteDB::Store(Message& m) {
  std::vector<Message> one{std::move(m)};
  auto st = StoreBatch(one);
  m = std::move(one.front());
  return st;
}

base::Status SqliteDB::StoreBatch(std::vector<Message>& rows) {
  bool open;
  {
    std::lock_guard g(lock_);
    open = db_ != nullptr;
  }
  if (!open) {
    if (auto s = Open(); !s) return base::failf("failed to open database, err:%s", s.error());
  }
  std::lock_guard g(lock_);
  if (!db_) return base::fail("failed to open database, err: db context empty");
  try {
    SQLite::Transaction tx(*db_);
    insertRows(*db_, rows);
    tx.commit();
  } catch (const std::exception& e) {
    for (auto& m : rows) m.ID = 0;
    return base::fail(failedLocked(e));
  }
  committedLocked();
  if (util::GetCloudSetting().Debug) {
    for (const auto& m : rows) {
      auto t = ParseCreated(m.Created);
      log_.Debugf("store >> MID:%+v, CreateAt:%v, db size:%d", m.MID, t ? base::rfc3339(*t) : m.Created, GetSize());
    }
  }
  return {};
}

base::Status SqliteDB::Delete(const Message& m) { return DeleteBatch({m}); }

base::Status SqliteDB::DeleteBatch(const std::vector<Message>& rows, std::int64_t generation) {
  std::lock_guard g(lock_);
  if (rows.empty()) return {};
  if (!db_) return base::fail(notOpen());
  if (generation >= 0 && generation != generation_.load()) return {};  // ids of a file no longer open
  try {
    SQLite::Transaction tx(*db_);
    SQLite::Statement q(*db_, "DELETE FROM `messages` WHERE id = ?");
    for (const auto& m : rows) {
      q.bind(1, static_cast<int64_t>(m.ID));
      q.exec();
      q.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    return base::fail(failedLocked(e));
  }
  committedLocked();
  return {};
}

base::Result<std::vector<Message>> SqliteDB::DropBatch(bool oldest, int atLeast, std::int64_t limit) {
  std::vector<Message> gone;
  std::lock_guard g(lock_);
  if (!db_) return base::fail(notOpen());
  try {
    SQLite::Transaction tx(*db_);
    SQLite::Statement pick(*db_, std::string("SELECT ") + kColumns + " FROM `messages` ORDER BY julianday(created)" +
                                     (oldest ? ", id" : " DESC, id DESC") + " LIMIT 64");
    SQLite::Statement del(*db_, "DELETE FROM `messages` WHERE id = ?");
    // Pages freed in the transaction sit in the free list until the commit
    // gives them back (auto_vacuum FULL): the size the commit will leave.
    SQLite::Statement size(*db_,
                           "SELECT (page_count - freelist_count) * page_size "
                           "FROM pragma_page_count(), pragma_freelist_count(), pragma_page_size()");
    // The candidates are read 64 at a time (one scan of the table each),
    // then go one by one while the size asks for it.
    for (bool more = true; more;) {
      std::vector<Message> next;
      while (pick.executeStep()) next.push_back(readRow(pick));
      pick.reset();
      more = !next.empty();
      for (auto& row : next) {
        if (atLeast <= 0) {
          bool over = size.executeStep() && size.getColumn(0).getInt64() > limit;
          size.reset();
          if (!over) {
            more = false;
            break;
          }
        }
        del.bind(1, static_cast<int64_t>(row.ID));
        if (del.exec() == 0) {  // the row would not go: nothing more can be dropped
          more = false;
          break;
        }
        del.reset();
        gone.push_back(std::move(row));
        --atLeast;
      }
    }
    tx.commit();
  } catch (const std::exception& e) {
    return base::fail(failedLocked(e));
  }
  if (!gone.empty()) {
    committedLocked();
    // The pages freed go back to the disk now, not at the next checkpoint.
    if (!tight_) {
      auto st = checkpointLocked();
      pressed_ = !st && IsShortOfSpace(st.error());
    }
  }
  return gone;
}

std::int64_t SqliteDB::FreeBytes() { return freeOn(Path()); }

bool SqliteDB::Room(std::int64_t bytes) {
  const std::int64_t free = FreeBytes();
  return free < 0 || free >= 2 * bytes + kDiskRoom;
}

base::Result<std::vector<Message>> SqliteDB::StoreInRoom(std::vector<Message>& rows) {
  std::vector<Message> gone;
  std::lock_guard g(lock_);
  if (!db_) return base::fail(notOpen());
  // What the new rows take in pages, with their keys and headers.
  std::int64_t need = 0;
  for (const auto& m : rows) need += static_cast<std::int64_t>(m.Data.size() + m.Created.size()) + 32;
  try {
    SQLite::Transaction tx(*db_);
    const std::int64_t page = db_->execAndGet("PRAGMA page_size").getInt64();
    SQLite::Statement pick(*db_, std::string("SELECT ") + kColumns + " FROM `messages`" + kOrder + " LIMIT 64");
    SQLite::Statement del(*db_, "DELETE FROM `messages` WHERE id = ?");
    // Pages freed in the transaction sit in the free list, where the new
    // rows take them from.
    SQLite::Statement freed(*db_, "SELECT freelist_count * page_size FROM pragma_freelist_count(), pragma_page_size()");
    auto room = [&] {
      bool ok = freed.executeStep() && freed.getColumn(0).getInt64() >= need + 2 * page;
      freed.reset();
      return ok;
    };
    for (bool more = !room(); more;) {
      std::vector<Message> next;
      while (pick.executeStep()) next.push_back(readRow(pick));
      pick.reset();
      more = !next.empty();
      for (auto& row : next) {
        del.bind(1, static_cast<int64_t>(row.ID));
        const int n = del.exec();
        del.reset();
        if (n == 0) {
          more = false;
          break;
        }
        gone.push_back(std::move(row));
        if (room()) {
          more = false;
          break;
        }
      }
    }
    insertRows(*db_, rows);
    tx.commit();
  } catch (const std::exception& e) {
    for (auto& m : rows) m.ID = 0;
    return base::fail(failedLocked(e));
  }
  committedLocked();
  return gone;
}

base::Result<std::string> SqliteDB::FollowPath() {
  std::lock_guard g(lock_);
  if (!db_ || path_.empty()) return std::string();
  struct stat st {};
  const bool there = ::stat(path_.c_str(), &st) == 0;
  if (there && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) return std::string();
  const char* what = !there ? "removed" : S_ISREG(st.st_mode) ? "replaced by another file" : "replaced by a non-file";
  if (there && !S_ISREG(st.st_mode))
    return base::failf(
        "database %s was %s; its rows are kept in the file still open until a new one can be made there", path_,
        what);
  // What is left of the old file's log and index by name would be taken for
  // the new file's: those names go (the open handle keeps the old ones).
  for (auto [suffix, ino] : {std::pair{"-wal", walIno_}, std::pair{"-shm", shmIno_}}) {
    struct stat side {};
    if (ino != 0 && ::stat((path_ + suffix).c_str(), &side) == 0 && side.st_dev == dev_ && side.st_ino == ino)
      ::unlink((path_ + suffix).c_str());
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  auto fresh = openDatabase(path_, exclusive_);
  if (!fresh)
    return base::failf(
        "database %s was %s, and no new file can be made there (err:%s); its rows are kept in the file still open",
        path_, what, fresh.error());
  auto c = carryRows(*db_, **fresh);
  std::string report = base::sprintf("database %s was %s; a new file is started there, %d rows carried into it", path_,
                                     what, c.rows);
  if (c.unreadable) report += base::sprintf(", %d could not be read", c.unreadable);
  if (c.err) report += base::sprintf(", the rest could not be written (err:%s) and is lost", *c.err);
  // The old handle goes without a checkpoint's file names: its log is not
  // deleted by name (the new file's log has that name now).
  int persist = 1;
  sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  closeLocked();
  db_ = std::move(*fresh);
  ++generation_;
  hookError_.clear();
  sqlite3_wal_hook(db_->getHandle(), &SqliteDB::walHook, this);
  try {
    dataSize_ = db_->execAndGet("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")
                    .getInt64();
  } catch (const std::exception&) {
  }
  notePathLocked();
  openReaderLocked(exclusive_);
  log_.Error(report);
  return report;
}

base::Result<std::unique_ptr<SQLite::Database>> OpenFile(const std::string& path) { return openDatabase(path); }

std::error_code RemoveFiles(const std::string& path) {
  std::error_code ec, side;
  std::filesystem::remove(path, ec);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, side);
  return ec;
}

}  // namespace database
