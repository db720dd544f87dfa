// The Storer: receiver task, housekeeping task, drop and re-send passes.
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/pkg/ipc/control.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace store {

using Clock = std::chrono::system_clock;

Buffer::Buffer(int maxBytes) : max(maxBytes), dataArrSize(kInitialSlots), dataArr(kInitialSlots) {}

void Buffer::put(std::int64_t mid, std::int64_t created, std::string data) {
  if (dataIdx >= dataArrSize) {
    int add = kInitialSlots / 2;
    dataArr.resize(dataArr.size() + add);
    dataArrSize += add;
    base::plainlog::printf("databuf update, add:%d", add);
  }
  size += static_cast<int>(data.size());
  dataArr[dataIdx++] = Item{created, mid, std::move(data)};
}

struct Storer::Session {
  std::string id;
  StorerConfEntry conf;
  remote::RemoteWorker* worker = nullptr;
  base::Logger log;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<std::int64_t> dbMax{0};

  std::mutex mux;  // the Storer's lock: buffer, passes
  std::unique_ptr<Buffer> buf;
  std::atomic<int> bufSize{0};

  // Messages the receiver has read from the connection, already in their
  // stored form, waiting for the writer; it takes all of them at once, so
  // they share one transaction.
  std::mutex inMu;
  std::condition_variable inCv, inSpace;
  std::vector<Item> inbox;
  bool inClosed = false;  // the receiver has ended: the writer drains and ends

  mutable std::mutex statMu;
  std::string state;       // the connection's
  std::string fault;       // kUnavailable, kShortOfSpace or kDamaged; "" when none
  std::string faultError;  // why
  // Want of space: the last time, the last line logged, failures since.
  std::chrono::steady_clock::time_point spaceAt{}, spaceLogAt{};
  int spaceQuiet = 0;
  // The disk itself was low at the last want of space (not a file that may
  // grow no further): the state then follows the disk's free space.
  bool spaceOnDisk = false;
  ipc::ClientPool::Entry dist;
  // Rows delivered whose deletion failed (a full disk): never sent twice,
  // deleted when the disk lets it; under mux.
  std::set<std::int64_t> sent;
  std::int64_t sentGeneration = 0;  // the database's generation the ids belong to; under mux
  std::shared_ptr<database::StoreDB> sdb;
  std::atomic<std::int64_t> headTime{INT64_MIN};  // seconds since the epoch, INT64_MIN before any

  std::thread runThread;

  std::shared_ptr<database::StoreDB> db() const {
    std::lock_guard g(statMu);
    return sdb;
  }
  void setState(const char* s) {
    std::lock_guard g(statMu);
    state = s;
  }
  // What the monitor and the settings' GET show instead of the connection's
  // state while it lasts.
  void setFault(const char* kind, std::string why) {
    std::lock_guard g(statMu);
    // A damaged or removed file's report is kept until the Storer restarts.
    if ((fault == kDamaged || fault == kRemoved) && std::string_view(kind) != kDamaged &&
        std::string_view(kind) != kRemoved)
      return;
    fault = kind;
    faultError = std::move(why);
  }
  void clearFault(const char* kind) {
    std::lock_guard g(statMu);
    if (fault != kind) return;
    fault.clear();
    faultError.clear();
  }
  void setUnavailable(std::string why) { setFault(kUnavailable, std::move(why)); }
  void setAvailable() { clearFault(kUnavailable); }
  void setDist(ipc::ClientPool::Entry e) {
    std::lock_guard g(statMu);
    dist = std::move(e);
  }
};

namespace {

using S = std::shared_ptr<Storer::Session>;

// Logs a task's start and end.
struct Task {
  Storer::Session& s;
  const char* endLine;
  Task(Storer::Session& session, const char* start, const char* end) : s(session), endLine(end) {
    s.log.Info(start);
  }
  ~Task() {
    s.log.Info(endLine);
  }
};

bool isAnswerWord(const ipc::MessageData& m) {
  return ipc::RegisterReceiverState(&m) || ipc::DeregisterReceiverState(&m) || ipc::TerminateState(&m) ||
         ipc::IsControlMessage(&m, ipc::kRegisterReceiver) || ipc::IsControlMessage(&m, ipc::kDeregisterReceiver) ||
         ipc::IsControlMessage(&m, ipc::kTerminateSend);
}

database::Message rowOf(std::int64_t mid, std::int64_t created, std::string data) {
  database::Message row;
  row.Data = std::move(data);
  row.MID = mid;
  row.Created = database::CreatedText(created);
  return row;
}

// How often a lasting want of space is logged.
std::chrono::nanoseconds spaceEvery() { return seam::scaled(std::chrono::seconds(60)); }
// How long after the last want of space a write with room clears the state.
std::chrono::nanoseconds spaceClears() { return seam::scaled(std::chrono::minutes(10)); }

// The disk is short of space: the state says so at once, the log at a
// bounded rate (with the count of failures it did not log).
void shortOfSpace(Storer::Session& s, const std::string& what) {
  auto now = std::chrono::steady_clock::now();
  int quiet;
  {
    std::lock_guard g(s.statMu);
    s.spaceAt = now;
    if (s.spaceLogAt != std::chrono::steady_clock::time_point{} && now - s.spaceLogAt < spaceEvery()) {
      ++s.spaceQuiet;
      quiet = -1;
    } else {
      quiet = s.spaceQuiet;
      s.spaceLogAt = now;
      s.spaceQuiet = 0;
    }
  }
  const bool onDisk = !s.db()->Room(database::kDiskRoom);
  {
    std::lock_guard g(s.statMu);
    s.spaceOnDisk = onDisk;
  }
  s.setFault(kShortOfSpace, what);
  if (quiet >= 0) s.log.Errorf("%s (%d more since the last line)", what, quiet);
}

// The want of space is over: the disk has room again (a want met on a low
// disk follows the disk's free space; a file that could grow no further on a
// roomy disk needs a write with room long enough after the last want).
void roomy(Storer::Session& s, bool wrote) {
  auto db = s.db();
  const bool room = !db->Pressed() && db->Room(database::kDiskRoom);  // no lock held across the look
  {
    std::lock_guard g(s.statMu);
    if (s.fault != kShortOfSpace) return;
    if (s.spaceOnDisk) {
      if (!room) return;
    } else if (!wrote || std::chrono::steady_clock::now() - s.spaceAt < spaceClears()) {
      return;
    }
  }
  s.clearFault(kShortOfSpace);
  s.log.Info("the database has room again");
}

// What the last open of the database found damaged, in the state.
void noteDamage(Storer::Session& s) {
  if (auto d = s.db()->Damage(); !d.empty()) s.setFault(kDamaged, std::move(d));
}

// Opens the database again: a damaged file is moved aside and a new one
// started; a file that cannot open is reported (the run task tries again).
void reopen(Storer::Session& s) {
  if (auto r = s.db()->Reopen(); !r) {
    s.log.Errorf("failed to reopen database, err:%s", r.error());
    s.setUnavailable("failed to connect database, err:" + r.error().message());
    return;
  }
  s.setAvailable();
  noteDamage(s);
}

// A read or write of the database failed: said in the log and the state
// (want of space at a bounded rate); a damaged file is replaced.
void failed(Storer::Session& s, const std::string& what, const base::Error& e) {
  if (database::IsShortOfSpace(e)) {
    shortOfSpace(s, what + ", err:" + e.message());
    return;
  }
  s.log.Errorf("%s, err:%s", what, e);
  if (database::IsDamaged(e)) {
    reopen(s);
    return;
  }
  s.setUnavailable(what + ", err:" + e.message());
}

// Short of space: rows go by the drop behaviour, `need` bytes' worth (the
// oldest at least 64 KiB, so that not every new row waits for a drop) and
// twice as many each round, until the log can be emptied into the file
// again. False when nothing could go.
bool makeRoom(Storer::Session& s, bool oldest, std::int64_t need) {
  auto db = s.db();
  std::int64_t want = oldest ? std::max<std::int64_t>(need, 64 * 1024) : need;
  for (int round = 0; round < 8; ++round, want *= 2) {
    auto gone = db->DropBatch(oldest, 1, std::max<std::int64_t>(0, db->GetSize() - want));
    if (!gone) {
      failed(s, "failed to make room in the database", gone.error());
      return false;
    }
    if (gone->empty()) return false;
    for (const auto& row : *gone) s.log.Debugf("delete msg to make room, MID:%d", row.MID);
    if (!db->Pressed()) return true;
  }
  return false;
}

std::int64_t bytesOf(const std::vector<database::Message>& rows) {
  std::int64_t n = 0;
  for (const auto& r : rows) n += static_cast<std::int64_t>(r.Data.size() + r.Created.size() + 16);
  return n;
}

// Rows the disk cannot take now ("oldest" on a full disk) are held in memory
// ahead of what the buffer holds (they came earlier), at most this many bytes
// (or the buffer's size, if larger): beyond it the oldest held go. The buffer
// is written out again with the next hand-back, or sent as it is.
constexpr std::int64_t kHeldBytes = 1 << 20;

void holdLocked(Storer::Session& s, std::vector<database::Message>& rows) {
  auto& b = *s.buf;
  std::vector<Item> items;
  items.reserve(rows.size() + static_cast<std::size_t>(b.dataIdx));
  for (auto& r : rows) {
    auto t = database::ParseCreated(r.Created).value_or(Clock::time_point{});
    items.push_back(Item{std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), r.MID,
                         std::move(r.Data)});
  }
  for (int i = 0; i < b.dataIdx; ++i) items.push_back(std::move(b.dataArr[i]));
  std::int64_t bytes = 0;
  for (const auto& it : items) bytes += static_cast<std::int64_t>(it.data.size());
  const std::int64_t bound = std::max<std::int64_t>(kHeldBytes, b.max);
  std::size_t first = 0;
  while (bytes > bound && first + 1 < items.size()) bytes -= static_cast<std::int64_t>(items[first++].data.size());
  if (first > 0) s.log.Errorf("%d messages held in memory dropped, the oldest of them, err:database or disk is full", first);
  b.dataArr.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(first)),
                   std::make_move_iterator(items.end()));
  b.dataIdx = static_cast<int>(b.dataArr.size());
  if (b.dataArr.size() < Buffer::kInitialSlots) b.dataArr.resize(Buffer::kInitialSlots);
  b.dataArrSize = static_cast<int>(b.dataArr.size());
  b.size = static_cast<int>(bytes);
  s.bufSize = b.size;
  rows.clear();
}

// Writes the rows in one transaction. The disk is shared with other
// programs: before it is full (its free space below what the rows need and
// kDiskRoom), "oldest" writes them in a transaction that first deletes the
// oldest rows, as many as the new ones take, so neither the file nor its log
// grows; "newest" refuses them. A write that fails for want of space is
// tried that way too; "oldest" holds in memory what nothing lets it write.
// Another failure reopens the database (a damaged file is replaced) and the
// rows are tried once more.
// False when the rows are to be held in memory (they are left in `rows`).
bool storeChunk(Storer::Session& s, std::vector<database::Message>& rows) {
  auto db = s.db();
  const bool oldest = s.conf.DropBehavior == "oldest";
  bool checkpointed = false, reopened = false, roomMade = false;
  bool inRoom = !db->Room(bytesOf(rows));
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (inRoom && !oldest) {
      shortOfSpace(s, base::sprintf("the database's disk is short of space, %d new messages refused", rows.size()));
      return true;
    }
    base::Status st;
    if (inRoom) {
      auto gone = db->StoreInRoom(rows);
      if (gone) {
        for (const auto& row : *gone) s.log.Debugf("delete msg to make room, MID:%d", row.MID);
        shortOfSpace(s, "the database's disk is short of space, the oldest rows are dropped");
        if (db->Pressed()) (void)makeRoom(s, true, bytesOf(rows));
        return true;
      }
      st = base::fail(gone.error());
    } else {
      st = db->StoreBatch(rows);
      if (st) {
        // Kept, but the log cannot go into the file: the disk is full.
        if (!db->Pressed()) {
          roomy(s, true);
          return true;
        }
        shortOfSpace(s, "the database's disk is full");
        if (!makeRoom(s, oldest, bytesOf(rows)) && !oldest)
          s.log.Error("no room made, the newest rows are kept in the log");
        return true;
      }
    }
    if (database::IsShortOfSpace(st.error())) {
      // A log the file can still take is emptied first; then the rows go by
      // the drop behaviour.
      if (!checkpointed) {
        checkpointed = true;
        if (db->Checkpoint()) continue;
      }
      if (oldest && !inRoom) {
        inRoom = true;
        continue;
      }
      if (oldest && !roomMade) {
        roomMade = true;
        if (makeRoom(s, true, bytesOf(rows))) continue;
      }
      if (oldest) {
        shortOfSpace(s, base::sprintf("the database's disk is full, %d new messages held in memory, err:%s",
                                      rows.size(), st.error()));
        return false;
      }
      shortOfSpace(s, base::sprintf("the database's disk is full, %d new messages refused, err:%s", rows.size(),
                                    st.error()));
      return true;
    }
    s.log.Errorf("store err:%s", st.error());
    if (reopened) return true;
    reopened = true;
    reopen(s);
    if (!db->IsOpen()) return true;
  }
  return true;
}

// A transaction holds at most this many bytes of rows: what a commit adds to
// the log stays small next to the disk, so a full disk always leaves the log
// room to drop rows.
constexpr std::int64_t kChunkBytes = 512 * 1024;

// On a disk short of space: what a transaction that deletes as much as it
// adds needs fits in the log's kept size.
constexpr std::int64_t kTightChunkBytes = 32 * 1024;

// Writes the rows in order, in as few transactions as kChunkBytes allows.
void storeRows(Storer::Session& s, std::vector<database::Message>& rows) {
  const std::int64_t most = s.db()->Room(kChunkBytes) ? kChunkBytes : kTightChunkBytes;
  for (std::size_t i = 0; i < rows.size();) {
    std::vector<database::Message> chunk;
    std::int64_t bytes = 0;
    for (; i < rows.size() && (chunk.empty() || bytes + static_cast<std::int64_t>(rows[i].Data.size()) <= most);
         ++i) {
      bytes += static_cast<std::int64_t>(rows[i].Data.size());
      chunk.push_back(std::move(rows[i]));
    }
    if (!storeChunk(s, chunk)) {
      // Held in memory, and so is everything after them, in order.
      for (; i < rows.size(); ++i) chunk.push_back(std::move(rows[i]));
      holdLocked(s, chunk);
      return;
    }
  }
}

// Moves the buffer's items, in slot order, to `rows`; under mux.
void takeBuffer(Storer::Session& s, std::vector<database::Message>& rows) {
  auto& b = *s.buf;
  for (int i = 0; i < b.dataIdx; ++i) {
    auto& it = b.dataArr[i];
    rows.push_back(rowOf(it.MID, it.created, std::move(it.data)));
  }
  b.clear();
  s.bufSize = 0;
}

// Moves the buffer into the database; under mux.
void flushLocked(Storer::Session& s) {
  std::vector<database::Message> rows;
  takeBuffer(s, rows);
  storeRows(s, rows);
}

// The drop pass: the first `drainFreq` rows whatever the size, then rows
// while the data is over its limit, by dropBehavior; many rows share one
// transaction, and the size is read again after each commit.
// The size is the file's and its log's: the log is emptied into the file
// before any row goes (a checkpoint leaves the log's file at its size, frames
// already copied, until it is cut). What it still takes after that counts
// against the rows only when the disk is what keeps it, the file unable to
// take its pages; a log that a reader holds goes at a later commit whatever
// rows go now, so it costs none.
void del(Storer::Session& s) {
  std::lock_guard g(s.mux);
  auto db = s.db();
  int n = util::GetCloudSetting().Store.DrainFreq;
  const bool oldest = s.conf.DropBehavior == "oldest";
  bool checkpointed = false;
  for (;;) {
    if (s.ctx.done()) return;
    const std::int64_t disk = db->DiskSize(), pages = db->GetSize(), max = s.dbMax.load();
    if (n <= 0 && disk <= max) return;
    if (n <= 0 && disk > pages && !checkpointed) {
      checkpointed = true;
      (void)db->Checkpoint();
      continue;
    }
    const std::int64_t held = db->Pressed() ? std::max<std::int64_t>(0, disk - pages) : 0;
    if (n <= 0 && pages + held <= max) return;
    auto count = db->GetCount();
    if (!count) {
      failed(s, "failed to read database", count.error());
      return;
    }
    if (*count < 1) {
      s.log.Debugf("skip delete msg data, size:%d/%d,count:%d", disk, max, *count);
      return;
    }
    const std::int64_t limit = std::max<std::int64_t>(0, max - held);
    auto gone = db->DropBatch(oldest, std::max(n, 1), limit);
    if (!gone) {
      failed(s, "failed to drop rows", gone.error());
      return;
    }
    if (gone->empty()) {
      s.log.Debug("skip delete msg data, get value empty");
      return;
    }
    for (const auto& row : *gone) s.log.Debugf("delete msg, MID:%d, db size:%d", row.MID, db->DiskSize());
    n -= static_cast<int>(gone->size());
  }
}

// Messages handed back by the connection, in arrival order: each into the
// buffer, the buffer moved out whenever it is over its limit; whatever was
// moved out is written in one transaction. Then the size limit.
void keep(Storer::Session& s, std::vector<Item>& batch) {
  {
    std::lock_guard g(s.mux);
    std::vector<database::Message> rows;
    for (auto& m : batch) {
      s.log.Debugf("store MID: %d", m.MID);
      s.buf->put(m.MID, m.created, std::move(m.data));
      if (s.buf->size > s.buf->max) takeBuffer(s, rows);
    }
    storeRows(s, rows);
    s.bufSize = s.buf->size;
    s.log.Debugf("buffer: %d/%d", s.buf->size, s.buf->max);
  }
  if (s.db()->DiskSize() >= s.dbMax) del(s);
}

// Messages waiting beyond this make the receiver wait for the writer, so the
// connection's stream holds back what the disk cannot take yet.
constexpr size_t kInboxMax = 4096;

// Hands one message from the connection to the writer. It is encoded here,
// on the receiver's task, which mostly waits for the stream: the writer's
// time goes to the database.
void enqueue(Storer::Session& s, const ipc::MessageData& m) {
  Item item{m.created(), m.messageid(), ipc::ToJson(m)};
  std::unique_lock l(s.inMu);
  s.inSpace.wait(l, [&] { return s.inbox.size() < kInboxMax; });
  s.inbox.push_back(std::move(item));
  if (s.inbox.size() == 1) s.inCv.notify_one();
}

// The writer task: stores everything waiting at once, as one batch; ends once
// the receiver has ended and nothing waits, leaving nothing in the buffer.
void writer(S sp) {
  auto& s = *sp;
  std::vector<Item> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock l(s.inMu);
      s.inCv.wait(l, [&] { return !s.inbox.empty() || s.inClosed; });
      if (s.inbox.empty()) break;
      batch.swap(s.inbox);
    }
    s.inSpace.notify_all();
    keep(s, batch);
  }
  {
    // What the buffer still holds goes to the database rather than being lost.
    std::lock_guard g(s.mux);
    if (s.buf && s.buf->dataIdx > 0) flushLocked(s);
  }
}

ipc::ClientPool::Entry lookup(Storer::Session& s) { return s.worker->GetClientPool().Get(s.id); }

base::Result<ipc::ClientPool::Entry> registerStream(Storer::Session& s) {
  while (!s.ctx.done()) {
    auto entry = lookup(s);
    if (!entry) {
      s.ctx.wait_for(seam::scaled(std::chrono::seconds(1)));
      continue;
    }
    s.log.Info("get connection success, start register");
    if (auto st = entry->SendMessage(ipc::RegisterReceiverRequest()); !st) {
      s.log.Errorf("send register request failed, err:%v", st.error());
      s.ctx.wait_for(std::chrono::milliseconds(20));  // an ended stream leaves the pool shortly
      continue;
    }
    // A connection that does not answer is asked again after a while.
    auto [limit, cancel] = base::WithTimeout(s.ctx, Storer::answerWait());
    ipc::MessageData m;
    if (!entry->RecvMessage(&m, limit)) {
      if (s.ctx.done()) break;
      if (limit.done()) {
        s.log.Error("get register response failed, err:timeout");
        continue;
      }
      s.log.Error("get register response failed, err:stream closed");
      s.ctx.wait_for(std::chrono::milliseconds(20));
      continue;
    }
    if (ipc::RegisterReceiverState(&m)) {
      s.log.Info("register receiver success");
      return entry;
    }
    s.log.Warn("incorrect register response");
    // Undelivered data is kept, never dropped.
    if (!isAnswerWord(m)) enqueue(s, m);
  }
  return base::fail("timeout");
}

base::Status deregisterStream(Storer::Session& s) {
  auto entry = lookup(s);
  if (!entry) {
    s.log.Info("skip deregister, connection context empty");
    return {};
  }
  s.log.Info("get connection success, start deregister");
  if (auto st = entry->SendMessage(ipc::DeregisterReceiverRequest()); !st) {
    s.log.Errorf("send deregister request failed, err:%v", st.error());
    return st;
  }
  s.log.Info("send deregister success");
  // The Storer is stopping: a connection that never answers is waited for no longer than this.
  auto [limit, cancel] = base::WithTimeout(base::Context(), Storer::answerWait());
  for (;;) {
    ipc::MessageData m;
    if (!entry->RecvMessage(&m, limit)) {
      if (limit.done()) {
        s.log.Error("get deregister response failed, err:timeout");
        return base::fail("timeout");
      }
      s.log.Error("get deregister response failed, err:stream closed");
      return base::fail("stream closed");
    }
    if (ipc::DeregisterReceiverState(&m)) break;
    if (isAnswerWord(m)) {
      s.log.Errorf("get deregister response mismatch, message:%s", m.data());
      continue;
    }
    // Handed back while the deregistration is under way: still undelivered.
    enqueue(s, m);
  }
  s.log.Info("deregister receiver success");
  return {};
}

void receiver(S sp) {
  auto& s = *sp;
  Task task(s, "store rountine started", "store rountine exited");
  bool registered = false;
  for (bool again = true; again;) {
    again = false;
    s.setState("waiting");
    s.log.Infof("connection[%s] state: waiting", s.id);
    auto r = registerStream(s);
    s.setDist(r ? *r : nullptr);
    if (!r) break;
    registered = true;
    auto entry = *r;
    s.setState("ready");
    s.log.Infof("connection[%s] state: ready", s.id);
    for (;;) {
      if (s.ctx.done()) {
        s.setState("exited");
        break;
      }
      ipc::MessageData m;
      if (!entry->RecvMessage(&m, s.ctx)) {
        if (s.ctx.done()) {
          s.setState("exited");
          break;
        }
        s.log.Warn("recv err:stream closed");
        s.ctx.wait_for(seam::scaled(std::chrono::seconds(1)));
        again = true;
        break;
      }
      if (ipc::TerminateState(&m)) {
        s.log.Info("recv terminate message");
        break;
      }
      if (isAnswerWord(m)) {
        s.log.Debugf("skip control message:%s", m.data());
        continue;
      }
      enqueue(s, m);
    }
  }
  if (registered) (void)deregisterStream(s);
  {
    std::lock_guard l(s.inMu);
    s.inClosed = true;
  }
  s.inCv.notify_one();
}

// Rows delivered (or undecodable) in a re-send pass are deleted this many at
// a time, in one transaction, and whenever the pass ends or pauses. A crash
// in between sends those rows again; none is lost.
constexpr size_t kDeleteBatch = 256;

// Another file was opened (a reopen, a file followed or set aside, its rows
// carried under new ids): the ids remembered name other rows now, so they
// are forgotten (those rows may be sent once more, never lost); under mux.
void forgetStale(Storer::Session& s) {
  if (auto g = s.db()->Generation(); g != s.sentGeneration) {
    s.sent.clear();
    s.sentGeneration = g;
  }
}

// Rows in the database that are still to be sent (the count less the rows
// delivered whose deletion failed); under mux. An error when it cannot be read.
base::Result<std::int64_t> unsent(Storer::Session& s) {
  forgetStale(s);
  auto count = s.db()->GetCount();
  if (count) *count -= static_cast<std::int64_t>(s.sent.size());
  return count;
}

void sendOutDB(Storer::Session& s, const ipc::ClientPool::Entry& entry) {
  std::lock_guard g(s.mux);
  auto db = s.db();
  // Delivered rows are deleted in batches; those a full disk keeps are
  // remembered, so they are never sent twice, and deleted later.
  struct Done {
    Storer::Session& s;
    database::StoreDB& db;
    std::vector<database::Message> rows;
    void add(const database::Message& m) {
      rows.push_back(m);
      if (rows.size() >= kDeleteBatch) flush();
    }
    std::int64_t generation = db.Generation();  // of the file the rows were read from
    void flush() {
      // Read from a file no longer open: their ids name other rows.
      if (db.Generation() != generation) rows.clear();
      forgetStale(s);
      for (auto id : s.sent) {
        rows.emplace_back();
        rows.back().ID = id;
      }
      if (rows.empty()) return;
      if (auto st = db.DeleteBatch(rows, s.sentGeneration); !st) {
        failed(s, "failed to delete re-sent rows", st.error());
        for (const auto& r : rows) s.sent.insert(r.ID);
      } else {
        s.sent.clear();
      }
      rows.clear();
    }
    ~Done() { flush(); }
  } done{s, *db, {}};
  for (;;) {
    if (s.ctx.done()) return;
    done.flush();
    auto count = unsent(s);
    if (!count) {
      failed(s, "re-send: failed to read database", count.error());
      return;
    }
    if (*count < 1) {
      s.log.Debug("msg data check, db empty");
      return;
    }
    std::vector<database::Message> rows;
    done.generation = db->Generation();  // before the read: a later switch is seen
    if (auto st = db->Get(static_cast<int>(std::min<std::int64_t>(*count + 5 + s.sent.size(), INT32_MAX)), rows);
        !st) {
      failed(s, "re-send: failed to read database", st.error());
      return;
    }
    s.setAvailable();
    std::erase_if(rows, [&](const database::Message& r) { return s.sent.contains(r.ID); });
    s.log.Infof("re-send msg data from db count:%d", rows.size());
    if (rows.empty()) return;
    for (const auto& row : rows) {
      ipc::MessageData m;
      if (auto st = ipc::FromJson(row.Data, &m); !st) {
        s.log.Errorf("re-send msg failed, err:%v", st.error());
        done.add(row);
        continue;
      }
      if (!entry->Status) {
        s.log.Info("re-send process canceled because connection disconnect");
        return;
      }
      if (auto st = entry->SendMessage(m); !st) {
        s.log.Errorf("re-send messge data failed, message:%+v", ipc::ToJson(m));
        return;
      }
      done.add(row);
      if (s.ctx.done()) {
        s.log.Error("re-send messge exit, message: cancel");
        return;
      }
      if (s.conf.SendDelayMill && *s.conf.SendDelayMill > 0) {
        done.flush();
        if (s.ctx.wait_for(std::chrono::milliseconds(*s.conf.SendDelayMill))) return;
      }
    }
  }
}

void sendOutBuf(Storer::Session& s, const ipc::ClientPool::Entry& entry) {
  std::lock_guard g(s.mux);
  auto& b = *s.buf;
  if (b.size == 0) {
    s.log.Debug("msg data check, buffer empty");
    return;
  }
  s.log.Infof("re-send msg data from buffer count:%d", b.dataIdx);
  for (int i = 0; i < b.dataIdx; ++i) {
    if (s.ctx.done()) {
      s.log.Warn("re-send messge handle force exit, message: cancel");
      break;
    }
    ipc::MessageData m;
    if (auto st = ipc::FromJson(b.dataArr[i].data, &m); !st) {
      s.log.Errorf("re-send msg failed, err:%v", st.error());
      continue;
    }
    if (auto st = entry->SendMessage(m); !st) s.log.Errorf("re-send messge data failed, message:%+v", ipc::ToJson(m));
  }
  b.clear();
  s.bufSize = 0;
}

// Expired rows go oldest first, up to this many per transaction, until the
// oldest row left is within its time to live.
constexpr int kAgeBatch = 256;

void ageCheck(Storer::Session& s, std::int64_t ttl) {
  auto db = s.db();
  std::int64_t lastID = -1;
  const bool debug = util::GetCloudSetting().Debug;
  if (ttl <= 0) {
    auto head = db->GetFirst();
    if (!head) return;
    auto t = database::ParseCreated(head->Created).value_or(Clock::time_point{});
    if (debug) s.log.Debugf("head: %v, now: %v, timeToLive: %v", base::rfc3339(t), base::rfc3339(Clock::now()), ttl);
    s.headTime = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return;
  }
  for (;;) {
    std::vector<database::Message> rows;
    const auto generation = db->Generation();  // before the read: ids of another file are not deleted
    if (auto st = db->Get(kAgeBatch, rows); !st) {
      failed(s, "age check: failed to read database", st.error());
      return;
    }
    if (rows.empty() || rows.front().ID == lastID) return;  // nothing left, or the rows would not go
    lastID = rows.front().ID;
    auto now = Clock::now();
    std::vector<database::Message> expired;
    std::vector<Clock::time_point> times;
    bool headKept = false;
    for (const auto& row : rows) {
      auto t = database::ParseCreated(row.Created).value_or(Clock::time_point{});
      if (debug) s.log.Debugf("head: %v, now: %v, timeToLive: %v", base::rfc3339(t), base::rfc3339(now), ttl);
      if (t < now - std::chrono::seconds(ttl)) {
        expired.push_back(row);
        times.push_back(t);
        continue;
      }
      s.headTime = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
      headKept = true;
      break;
    }
    if (auto st = db->DeleteBatch(expired, generation); !st) {
      failed(s, "age check: failed to delete expired rows", st.error());
      return;
    }
    for (size_t i = 0; i < expired.size(); ++i)
      s.log.Debugf("delete msg, MID: %d, created: %v, db size: %d", expired[i].MID, base::rfc3339(times[i]),
                   db->GetSize());
    if (headKept) return;
  }
}

// On the store's 3 s rhythm: the file the path names is still the one open
// (else a new one is started and the rows carried into it), and a want of
// space follows the disk.
void watch(Storer::Session& s) {
  auto db = s.db();
  if (auto moved = db->FollowPath(); !moved) {
    s.log.Errorf("%s", moved.error());
    s.setUnavailable(moved.error().message());
  } else if (!moved->empty()) {
    s.setAvailable();
    s.setFault(kRemoved, *moved);
  }
  roomy(s, false);
  // Rows held in memory go to the file once the disk takes them again.
  if (s.bufSize.load() > 0 && db->Room(s.bufSize.load())) {
    std::unique_lock g(s.mux, std::try_to_lock);
    if (g && s.buf && s.buf->size > s.buf->max) flushLocked(s);
  }
}

void run(S sp) {
  auto& s = *sp;
  Task task(s, "start", "exited");
  if (s.conf.TargetDiskName.empty()) {
    s.log.Errorf("init failed, err:%s", "target disk name is empty");
    s.setUnavailable("init failed, err:target disk name is empty");
    return;
  }
  s.dbMax = s.conf.DesiredDiskCacheSizeMB * 1000000;
  {
    std::lock_guard g(s.statMu);
    s.sdb = std::make_shared<database::SqliteDB>(s.conf.TargetDiskName, s.id + ".db", s.log);
  }
  auto db = s.db();
  for (;;) {
    if (s.ctx.done()) return;
    auto st = db->Open();
    if (st) break;
    // Nothing handed back is kept while this lasts: said at every attempt.
    s.log.Errorf("failed to connect database, err:%s", st.error());
    s.setUnavailable("failed to connect database, err:" + st.error().message());
    if (s.ctx.wait_for(seam::scaled(std::chrono::seconds(3)))) return;
  }
  s.setAvailable();
  noteDamage(s);
  struct Release {
    std::shared_ptr<database::StoreDB> db;
    ~Release() { db->Close(); }
  } release{db};

  {
    std::lock_guard g(s.mux);
    s.buf = std::make_unique<Buffer>(util::GetCloudSetting().Store.BufferSizeBytes);
  }
  s.log.Debugf("origin:%s", s.worker->GetOrigin(s.id));
  std::thread write(writer, sp);
  std::thread recv(receiver, sp);
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } joinWriter{write}, joinReceiver{recv};

  const std::int64_t ttl = s.conf.TimeToLiveSec;
  for (;;) {
    // A database left closed (a reopen that failed) is opened again on the
    // 3 s rhythm, and said so meanwhile.
    if (!db->IsOpen()) {
      if (auto st = db->Open(); !st) {
        s.log.Errorf("failed to connect database, err:%s", st.error());
        s.setUnavailable("failed to connect database, err:" + st.error().message());
        if (s.ctx.wait_for(seam::scaled(std::chrono::seconds(3)))) return;
        continue;
      }
      s.setAvailable();
      noteDamage(s);
    }
    ageCheck(s, ttl);
    // The next pass in 5 s; the file and the disk are looked at on the 3 s
    // rhythm meanwhile.
    const auto next = std::chrono::steady_clock::now() + seam::scaled(std::chrono::seconds(5));
    for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now()) {
      if (s.ctx.wait_for(std::min<std::chrono::nanoseconds>(next - now, seam::scaled(std::chrono::seconds(3)))))
        return;
      watch(s);
    }
    auto entry = lookup(s);
    if (!entry) continue;
    if (!entry->Status) {
      s.log.Debug("connection status:false");
      continue;
    }
    if (s.bufSize.load() == 0) {
      std::lock_guard g(s.mux);
      auto count = unsent(s);
      if (!count) failed(s, "re-send: failed to read database", count.error());
      if (!count || *count < 1) continue;
    }
    sendOutDB(s, entry);
    sendOutBuf(s, entry);
  }
}

}  // namespace

Storer::Storer(std::string connectionID, std::string path)
    : ConnectionID(std::move(connectionID)), confPath(std::move(path)) {}

Storer::~Storer() { stop(); }

std::chrono::nanoseconds Storer::answerWait() {
  // Never below 2 s: a slow machine must not lose a healthy connection's answer.
  return std::max<std::chrono::nanoseconds>(seam::scaled(std::chrono::seconds(10)), std::chrono::seconds(2));
}

void Storer::start(remote::RemoteWorker* worker) {
  std::lock_guard g(mu_);
  auto s = std::make_shared<Session>();
  s->id = ConnectionID;
  s->conf = conf;
  s->worker = worker;
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Context());
  s->log = util::LogNew().WithField("origin", "store").WithField("connectionID", ConnectionID);
  {
    std::lock_guard l(sessMu_);
    session_ = s;
  }
  if (!conf.Enable && !conf.TargetDiskName.empty()) {
    auto mp = database::GetMountPath(conf.TargetDiskName, ConnectionID + ".db");
    if (mp.err) {
      s->log.Errorf("get store:%s failed, error:%s", ConnectionID, *mp.err);
      return;
    }
    if (!mp.path.empty()) {
      s->log.Infof("delete latest db, path:%s", mp.path);
      (void)database::RemoveFiles(mp.path);
    }
    return;
  }
  s->runThread = std::thread(run, s);
}

void Storer::stop() {
  std::lock_guard g(mu_);
  auto s = current();
  if (!s || s->ctx.done()) return;
  s->log.Info("stopping");
  ipc::ClientPool::Entry dist;
  {
    std::lock_guard l(s->statMu);
    dist = s->dist;
  }
  if (dist) {
    s->log.Info("terminate request send");
    (void)dist->SendMessage(ipc::TerminateRequest());
  }
  s->cancel();
  // Every wait of the tasks ends with the cancellation or its own limit (a
  // send: the entry's send timeout; the deregistration: answerWait), so the
  // run task is joined, never left behind with the database open.
  if (s->runThread.joinable()) s->runThread.join();
  s->log.Info("stopped");
}

std::shared_ptr<Storer::Session> Storer::current() const {
  std::lock_guard l(sessMu_);
  return session_;
}

std::string Storer::state() const {
  auto s = current();
  if (!s) return {};
  std::lock_guard g(s->statMu);
  return s->fault.empty() ? s->state : s->fault;
}
std::string Storer::storeError() const {
  auto s = current();
  if (!s) return {};
  std::lock_guard g(s->statMu);
  return s->faultError;
}
int Storer::bufferSize() const {
  auto s = current();
  return s ? s->bufSize.load() : 0;
}
std::int64_t Storer::dbMax() const {
  auto s = current();
  return s ? s->dbMax.load() : 0;
}
std::int64_t Storer::dbCount() const {
  auto s = current();
  auto db = s ? s->db() : nullptr;
  return db ? db->Count() : 0;
}
std::int64_t Storer::dbCommits() const {
  auto s = current();
  auto db = s ? s->db() : nullptr;
  return db ? db->Commits() : 0;
}
std::int64_t Storer::dbSize() const {
  auto s = current();
  auto db = s ? s->db() : nullptr;
  return db ? db->DiskSize() : 0;
}
Clock::time_point Storer::headTime() const {
  auto s = current();
  if (!s || s->headTime.load() == INT64_MIN) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(s->headTime.load()));
}

}  // namespace store
