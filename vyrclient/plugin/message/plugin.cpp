/*
 * Keeps the message groups of each connection, from the JSON file on disk to the running entries,
 * and serves them to HTTP routes, remote commands and the monitor. Start reads the files into
 * controllers. An edit takes the controller's edit lock, saves the new list, swaps it in under
 * mu_, and then stops what it replaced and launches what is new. Groups are prepared under mu_ but
 * launched and stopped without it, because that may take long. A format test runs apart from all
 * this and touches no controller.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vyrclient/internal/jq/jq.hpp"
#include "vyrclient/internal/messages/jsontext/jsontext.hpp"
#include "vyrclient/internal/util/bind.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/ids.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/base/json.hpp"

namespace message {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool ValidConnectionID(std::string_view id) { return util::ValidConnectionID(id); }

std::string Plugin::folder() { return util::GetCloudSetting().ConfigFolderPath + "/messages"; }
std::string Plugin::fileOf(const std::string& connectionID) { return folder() + "/" + connectionID + ".json"; }

std::string groupsFileText(const std::vector<group::ConfEntry>& groups) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& g : groups) a.push_back(group::ToJSON(g));
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump would
  // throw, and one bad byte in a name would make the whole list impossible to save.
  return a.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Copies the records so that a caller can let go of mu_ and still save or answer from them. It
// follows every pointer in the list, so no list may show an empty slot once mu_ is free.
std::vector<group::ConfEntry> confsOf(const std::vector<std::unique_ptr<GroupEntry>>& groups) {
  std::vector<group::ConfEntry> out;
  for (const auto& g : groups) out.push_back(g->Conf);
  return out;
}

// failureCode tells a failed save from a bad request by this prefix, so every save error has to
// begin with it.
constexpr std::string_view kSaveFailed = "save messages configuration failed, file:";

// Writes the list as the connection's file; on failure the file keeps the
// list it had.
base::Status writeGroups(const std::vector<group::ConfEntry>& confs, const std::string& path) {
  if (auto ok = util::WriteFile(path, groupsFileText(confs), 0644); !ok)
    return base::fail(std::string(kSaveFailed) + path + ", err:" + ok.error().message());
  return {};
}

// The status of a failed change: a failed save is the device's, anything
// else the request's.
int failureCode(const base::Error& e) {
  return e.message().starts_with(kSaveFailed) ? util::SaveErrorCode(e) : 400;
}

// A group list from a file or body; the decoder's words on failure.
base::Result<std::vector<group::ConfEntry>> decodeList(std::string_view text) {
  nlohmann::json raw;
  if (auto s = util::BindJSONBytes(text, raw); !s) return std::unexpected(s.error());
  std::vector<group::ConfEntry> out;
  // A JSON null counts as an empty list, not as an error.
  if (raw.is_null()) return out;
  if (!raw.is_array()) return base::fail("invalid json: json: cannot unmarshal object into Go value of type []*message.GroupEntry");
  for (const auto& e : raw) {
    group::ConfEntry c;
    // One record that does not decode fails the whole list, so a file is never loaded in part and
    // later saved without the groups that were skipped.
    if (auto s = group::Decode(e, c); !s) return base::fail("invalid json: " + s.error().message());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::unique_ptr<GroupEntry>> entries(std::vector<group::ConfEntry> confs) {
  std::vector<std::unique_ptr<GroupEntry>> out;
  for (auto& c : confs) out.push_back(std::make_unique<GroupEntry>(std::move(c)));
  return out;
}

template <class J>
std::string jsonText(const J& v) {
  // A value that cannot be written becomes "null", which keeps the text around it in answer valid
  // JSON.
  auto t = jsontext::Marshal(v);
  return t ? *t : std::string("null");
}

template <class J = nlohmann::ordered_json>
void answer(server::Response& res, const J& value) {
  res.text(200, "{\"data\":" + jsonText(value) + "}", "application/json; charset=utf-8");
}

// Format tests running at once: each holds a jq worker (up to
// jq::kMemoryLimit) and the daemon's copy of its result. Beyond, the route
// answers 503.
std::atomic<int> formatTestsRunning{0};

// One place among the running format tests, or none (false) when all are taken.
class FormatTestSlot {
 public:
  // The counter goes up before it is compared, so two requests cannot both take the last place.
  // With two tests running, a third raises it to 3, sees that 3 is over the limit and puts it back
  // to 2.
  FormatTestSlot() : held_(++formatTestsRunning <= kFormatTestsAtOnce) {
    if (!held_) --formatTestsRunning;
  }
  ~FormatTestSlot() {
    // Only a slot that was granted gives its place back; a refused one has already undone its
    // count in the constructor.
    if (held_) --formatTestsRunning;
  }
  FormatTestSlot(const FormatTestSlot&) = delete;
  FormatTestSlot& operator=(const FormatTestSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

nlohmann::ordered_json listJSON(const std::vector<group::ConfEntry>& groups) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& g : groups) a.push_back(group::ToJSON(g));
  return a;
}

// A decimal group id ("Need input param:id" otherwise).
std::int64_t pathID(const server::Request& req) {
  std::string s = req.param("id");
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // At most 18 digits after an optional sign: the largest, 999999999999999999, fits in 64 bits, so
  // stoll below cannot overflow. "12a", "+" and an empty id are refused.
  bool ok = s.size() > i && s.size() - i <= 18 && std::all_of(s.begin() + static_cast<long>(i), s.end(), ::isdigit);
  if (!ok) throw server::HttpError(400, "Need input param:id");
  return std::stoll(s);
}

std::string connID(const server::Request& req) {
  std::string id = req.header("connectionid");
  if (!ValidConnectionID(id)) throw server::HttpError(400, "invalid connectionID");
  return id;
}

}  // namespace

base::Result<std::vector<group::ConfEntry>> Plugin::loadFile(const std::string& path) {
  auto text = base::readFile(path);
  std::error_code ec;
  // Only a file that is really absent is created. symlink_status does not follow links, so a
  // dangling link counts as present but unreadable and is not written over. The result of the
  // write is ignored, as the list is empty either way.
  if (!text && fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    (void)util::WriteFile(path, "[]", 0644);
    text = "[]";
  }
  base::Result<std::vector<group::ConfEntry>> list = std::unexpected(base::Error());
  if (text)
    list = decodeList(*text);
  else
    list = std::unexpected(text.error());
  // The note in unread_ follows the latest load: a good load clears it, a failed one makes the
  // next save move the file aside first.
  std::lock_guard lk(mu_);
  if (list)
    unread_.erase(path);
  else
    unread_.insert(path);
  return list;
}

base::Status Plugin::save(const std::vector<group::ConfEntry>& confs, const std::string& path) {
  bool unread = false;
  {
    std::lock_guard lk(mu_);
    unread = unread_.contains(path);
  }
  // The old content is moved away before anything is written, so text that could not be decoded is
  // still there afterwards. If the move fails the save is refused, unless the file has gone in the
  // meantime and there is nothing left to keep.
  if (unread) {
    std::error_code ec;
    auto aside = util::SetAside(path);
    if (aside)
      log_.Warnf("messages configuration %s could not be read, kept as %s", path, *aside);
    else if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
      return base::fail(std::string(kSaveFailed) + path + ", err:it could not be read and cannot be kept aside, " +
                        aside.error().message());
    // The note goes once the old file is out of the way; otherwise the next save would set aside
    // the good file written below.
    std::lock_guard lk(mu_);
    unread_.erase(path);
  }
  return writeGroups(confs, path);
}

void groupsIDInit(std::vector<std::unique_ptr<GroupEntry>>& groups) {
  // Ids 0, 5, 0 become 6, 5, 7. Ids that are already set stay as they are, so messages and routes
  // that refer to them still match.
  std::int64_t m = 0;
  for (const auto& g : groups) m = std::max(m, g->Conf.ID);
  for (auto& g : groups)
    if (g->Conf.ID == 0) g->Conf.ID = ++m;
}

Plugin::Plugin(base::Context ctx, remote::RemoteWorker* worker)
    : worker_(worker), externalCtx_(std::move(ctx)), log_(util::LogNew().WithField("origin", "message uploader")) {
  configUpgrade();
}

Plugin::~Plugin() {
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> stoppers;
  {
    std::lock_guard lk(stopMu_);
    // The threads are taken out under stopMu_ and joined outside it. They must end before the
    // table goes, because they stop groups under the same edit locks that are taken below.
    stoppers.swap(stoppers_);
  }
  stoppers.clear();  // joins
  // Nothing else runs now: the groups stop as the table goes.
  for (auto& [id, c] : controllers_) {
    std::lock_guard cl(c->lock);
    stopGroups(c->groups);
  }
}

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker) {
  return std::make_shared<Plugin>(std::move(ctx), worker);
}

void Plugin::configUpgrade() {
  (void)util::MakeDirs(folder(), 0755);
  std::string legacy = util::GetCloudSetting().ConfigFolderPath + "/message.json";
  auto text = base::readFile(legacy);
  if (!text) return;
  log_.Info("start upgrade v1 messages configuration");
  // From here on every return removes the old file, also when it holds no usable groups, unless
  // keep was set. The guard only refers to legacy and log_, so both have to outlive it.
  struct Remove {
    const std::string& path;
    const base::Logger& log;
    bool keep = false;  // a converted file could not be written
    ~Remove() {
      if (keep) return;
      std::error_code e;
      if (!fs::remove(path, e) && e) log.WithError(e.message()).Error("remove v1 messages configuration failed");
    }
  } remove{legacy, log_};
  auto j = base::parseJson<nlohmann::json>(*text);
  if (j.is_discarded() || !j.is_object() || !j.contains("groups") || j["groups"].is_null()) return;
  const auto& groups = j["groups"];
  if (!groups.is_array()) {
    log_.Error("upgrade messages config failed, err:json: cannot unmarshal into Go value of type []group.V1ConfEntry");
    return;
  }
  // The map sorts by connection id, so order keeps the sequence in which connections first appear
  // in the old file.
  std::vector<std::string> order;
  std::map<std::string, std::vector<group::ConfEntry>> byConn;
  for (const auto& e : groups) {
    group::V1ConfEntry v1;
    // All records are decoded before the first file is written, so a bad one ends the upgrade with
    // no connection half converted.
    if (auto s = group::Decode(e, v1); !s) {
      log_.Errorf("upgrade messages config failed, err:%s", s.error().message());
      return;
    }
    if (!byConn.contains(v1.ConnID)) order.push_back(v1.ConnID);
    byConn[v1.ConnID].push_back(std::move(v1.Conf));
  }
  for (const auto& id : order) {
    // The id becomes part of a file name, so an invalid one must not reach fileOf.
    if (!ValidConnectionID(id)) {
      log_.Errorf("upgrade messages config, skip invalid connectionID:%s", id);
      continue;
    }
    auto& list = byConn[id];
    // Ids start again at 1 for each connection: three groups of one connection become 1, 2 and 3
    // whatever ids they carried before.
    for (std::size_t i = 0; i < list.size(); ++i) list[i].ID = static_cast<std::int64_t>(i + 1);
    if (auto ok = util::WriteFile(fileOf(id), groupsFileText(list), 0644); !ok) {
      log_.Errorf("upgrade messages config, write %s failed, err:%v", fileOf(id), ok.error());
      // One failed write is enough to keep the old file, so the next construction of the plug-in
      // can convert it again.
      remove.keep = true;
    }
  }
}

void Plugin::initGroups(const std::string& connectionID, const Groups& groups, std::size_t from, std::size_t to) {
  // Counts what holds a place now, over all connections. Groups that an edit has just swapped out
  // are no longer in the table and do not count, so with 32 running, the replacement of one of
  // them still finds a place.
  std::size_t running = 0;
  for (const auto& [id, c] : controllers_)
    for (const auto& g : c->groups) running += g->running();
  for (std::size_t i = from; i < to && i < groups.size(); ++i) {
    if (!groups[i]->Conf.Enable) continue;
    // The first test uses the position in the list, so disabled groups before it count too. With
    // 30 groups running, a list of four enabled ones gets its first two prepared; the other two
    // are logged and stay without a client.
    if (i >= kMaxGroupsPerConnection || running >= kMaxGroups) {
      log_.Errorf("connection:%s message group id:%d not started: at most %d message groups per connection and %d in all",
                  connectionID, groups[i]->Conf.ID, kMaxGroupsPerConnection, kMaxGroups);
      continue;
    }
    groups[i]->init(connectionID, groups[i]->Conf.ID, worker_);
    ++running;
  }
}

// Frees the places an edit reserved, whichever way it ends.
struct Plugin::Admitted {
  // Must be declared after the edit lock, so that it is destroyed first and the reservation ends
  // while the edit still owns the controller. Its destructor takes mu_, so no edit may return
  // while holding that lock.
  Plugin& p;
  groupController& c;
  ~Admitted() {
    std::lock_guard lk(p.mu_);
    c.reserved = 0;
  }
};

base::Status Plugin::admit(groupController& c, std::size_t count) {
  // count is the length of the whole new list, not the number of groups added. Disabled groups
  // count here, although they take no running place.
  if (count > kMaxGroupsPerConnection)
    return base::fail(fmt::format("too many message groups: {} for connection {}, at most {} per connection", count,
                                  c.connID, kMaxGroupsPerConnection));
  std::lock_guard lk(mu_);
  // The larger of the two figures covers an edit in progress elsewhere: one growing from 4 to 10
  // groups counts as 10 from its reservation on, and one shrinking from 10 to 4 counts as 10 until
  // its list is swapped. With 28 on other connections, a list of 5 is refused and one of 4 passes.
  std::size_t others = 0;
  for (const auto& [id, o] : controllers_)
    if (o.get() != &c) others += std::max(o->groups.size(), o->reserved);
  if (others + count > kMaxGroups)
    return base::fail(fmt::format("too many message groups: {} here and {} on other connections, at most {} in all",
                                  count, others, kMaxGroups));
  // Set under the same lock as the sum above, so two connections cannot both be granted the last
  // places.
  c.reserved = count;
  return {};
}

void Plugin::launchGroup(GroupEntry& g) {
  // An enabled group that initGroups left out for the bounds has no client, and launch returns at
  // once for it.
  if (g.Conf.Enable) g.launch();
}

void Plugin::launchGroups(const Groups& groups, std::size_t from, std::size_t to) {
  // Reads the list without mu_. That works because a list changes only under both locks, and the
  // caller holds the edit lock.
  for (std::size_t i = from; i < to && i < groups.size(); ++i) launchGroup(*groups[i]);
}

void Plugin::stopGroups(Groups& groups) {
  for (auto& g : groups) g->stop();  // a group never started returns at once
  groups.clear();
}

std::shared_ptr<groupController> Plugin::lockedController(const std::string& connectionID,
                                                          std::unique_lock<std::mutex>& editLock, bool create) {
  // Goes round again when the controller it waited for has left the table meanwhile. The second
  // look finds the successor, makes a new one, or returns null when create is false.
  for (;;) {
    std::shared_ptr<groupController> c;
    {
      std::lock_guard lk(mu_);
      auto it = controllers_.find(connectionID);
      if (it != controllers_.end()) {
        c = it->second;
      } else if (create) {
        c = std::make_shared<groupController>();
        c->connID = connectionID;
        c->path = fileOf(connectionID);
        controllers_[connectionID] = c;
      } else {
        return nullptr;
      }
    }
    // Taken only after mu_ is free, because the lock order is edit lock first. The shared pointer
    // keeps the controller alive while this waits, even if it is erased from the table.
    editLock = std::unique_lock(c->lock);
    if (!c->gone) return c;
    // Unlocked here because c is released at the end of this round, and the mutex may go with it.
    editLock.unlock();  // deleted or replaced meanwhile: the table holds its successor
  }
}

base::Status Plugin::Start() {
  // The table of an earlier start goes first (its groups are stopped already
  // when the restart route stopped the plug-in; anything still running stops here).
  std::map<std::string, std::shared_ptr<groupController>> old;
  {
    // Swapping the table out lets edits carry on with new controllers while the old groups are
    // still being stopped.
    std::lock_guard lk(mu_);
    old.swap(controllers_);
  }
  for (auto& [id, c] : old) {
    // Waits for an edit, or for a stop that outlived its deadline, to finish with this controller.
    // Setting gone then sends edits that still wait for it back to the table.
    std::lock_guard cl(c->lock);
    c->gone = true;
    Groups groups;
    {
      std::lock_guard lk(mu_);
      groups.swap(c->groups);
    }
    stopGroups(groups);
  }
  // Left by a save that a kill cut short; never a connection.
  util::RemoveTempFiles(folder());
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) files.push_back(it->path());
  }
  // The sorted order makes a start repeatable: when the files hold more groups than may run, the
  // connections that come first get the places.
  std::sort(files.begin(), files.end());
  // Each new controller is locked before it is published, so an edit waits
  // until its groups have started.
  std::vector<std::pair<std::shared_ptr<groupController>, std::unique_lock<std::mutex>>> fresh;
  for (const auto& f : files) {
    std::string base = f.filename().string();
    // The name without ".json" is the connection id, so "abc.json" belongs to "abc". The folder
    // above it plays no part.
    if (!base.ends_with(".json") || util::IsTempFileName(base)) continue;  // never a connection's file
    std::string id = base.substr(0, base.size() - 5);
    // A file that cannot be read stays as it is: no controller, and an edit
    // of the connection sets it aside before it saves.
    auto list = loadFile(f.string());
    if (!list) {
      log_.Warnf("load conf[%s] context failed, err:%v", f.string(), list.error().message());
      continue;
    }
    auto c = std::make_shared<groupController>();
    c->connID = id;
    c->path = f.string();
    // A record without a mode gets one from its size: 4096 gives "byTime", any other value such as
    // 1024 gives "bySize". This changes the record in memory; the file is not written here.
    for (auto& g : *list)
      if (g.Threshold.Mode.empty()) g.Threshold.Mode = g.Threshold.Size == 4096 ? "byTime" : "bySize";
    c->groups = entries(std::move(*list));
    // Many edit locks are held together here, which cannot deadlock because no other thread can
    // reach these controllers yet. The lock is the second member of the pair and is therefore
    // released before its controller.
    std::unique_lock cl(c->lock);
    fresh.emplace_back(std::move(c), std::move(cl));
  }
  {
    std::lock_guard lk(mu_);
    for (auto& [c, cl] : fresh) {
      // A connection edited while the files were read keeps the edit (it saved its file).
      if (!controllers_.try_emplace(c->connID, c).second) {
        // The loser's groups were never prepared, so they go without a stop. Of two files with the
        // same name in different folders, the first in sorted order wins in the same way.
        c->gone = true;
        continue;
      }
      // Runs connection by connection under one hold of mu_, so each call counts the groups
      // prepared by those before it.
      initGroups(c->connID, c->groups, 0, c->groups.size());
    }
  }
  // Launched after mu_ is free; the edit locks in fresh are still held and keep edits out until
  // this loop is through.
  for (auto& [c, cl] : fresh)
    if (!c->gone) launchGroups(c->groups, 0, c->groups.size());
  return {};
}

base::Status Plugin::Stop(base::Context ctx) {
  // Copies the pointers, so the controllers outlive a Start that empties the table while the
  // stopper is still at work.
  std::vector<std::shared_ptr<groupController>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : controllers_) all.push_back(c);
  }
  // The groups stop on a task of the plug-in's own, joined before it goes,
  // so Stop keeps its deadline whatever a group waits for.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(stopMu_);
    std::erase_if(stoppers_, [](const auto& s) { return s.first->load(); });  // finished: joined here
    // Takes no mu_ while it walks the lists: the edit lock keeps them from changing, and a slow
    // stop must not block the monitor and the routes that only read.
    stoppers_.emplace_back(done, std::jthread([all, done] {
      for (auto& c : all) {
        std::lock_guard cl(c->lock);
        for (auto& g : c->groups) g->stop();  // the list stays; Start replaces it
      }
      *done = true;
    }));
  }
  while (!*done) {
    // Wakes every 10 ms to look at the flag. When the deadline comes it looks once more, so a stop
    // that finished at that moment is reported as done.
    if (ctx.wait_for(10ms)) return *done ? base::Status{} : base::fail("stop timeout");
  }
  return {};
}

// Assigns ids to the groups that have none, after the highest in use.
static void confsIDInit(std::vector<group::ConfEntry>& confs) {
  // Works on plain records, so the ids are settled before the save. A list of 3, 0, 0 becomes 3,
  // 4, 5.
  std::int64_t m = 0;
  for (const auto& c : confs) m = std::max(m, c.ID);
  for (auto& c : confs)
    if (c.ID == 0) c.ID = ++m;
}

// Each edit saves the connection's file first and changes what runs only
// once it is saved: a failed save (a full device) keeps the groups as they
// were and is answered.
base::Status Plugin::addGroupToController(const std::string& connectionID, group::ConfEntry conf) {
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  c = lockedController(connectionID, cl, true);
  // The new list is built on a copy; the running one stays untouched until the save has succeeded.
  std::vector<group::ConfEntry> confs;
  {
    std::lock_guard lk(mu_);
    confs = confsOf(c->groups);
  }
  confs.push_back(std::move(conf));
  // Comes before Admitted, so a refused edit leaves with nothing reserved. The count includes the
  // new group.
  if (auto ok = admit(*c, confs.size()); !ok) return ok;
  Admitted admitted{*this, *c};
  confsIDInit(confs);
  if (auto ok = save(confs, c->path); !ok) return ok;
  std::size_t i = 0;
  {
    std::lock_guard lk(mu_);
    // Takes the record from the saved list, since the id was filled in there. Only this group is
    // prepared and launched; the others keep running undisturbed.
    c->groups.push_back(std::make_unique<GroupEntry>(confs.back()));
    i = c->groups.size() - 1;
    initGroups(connectionID, c->groups, i, i + 1);
  }
  launchGroups(c->groups, i, i + 1);
  return {};
}

base::Status Plugin::updateGroupsToController(const std::string& connectionID, std::string_view body) {
  // Checked before any lock is taken and before a controller is made, so a bad body leaves no
  // trace.
  auto list = validateMessages(connectionID, body);
  if (!list) return std::unexpected(list.error());
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  c = lockedController(connectionID, cl, true);
  if (auto ok = admit(*c, list->size()); !ok) return ok;
  Admitted admitted{*this, *c};
  // The file is replaced atomically (never removed first), before anything
  // runs differently: a crash or a full device keeps the groups as they were.
  auto next = entries(std::move(*list));
  groupsIDInit(next);
  if (auto ok = save(confsOf(next), c->path); !ok) return ok;
  // Readers of the table see either the whole old list or the whole new one. initGroups runs in
  // the same hold of mu_, after the swap, so the places of the old groups are free for the new
  // ones.
  Groups old;
  {
    std::lock_guard lk(mu_);
    old.swap(c->groups);
    c->groups = std::move(next);
    initGroups(connectionID, c->groups, 0, c->groups.size());
  }
  // Old groups end before new ones launch, because a group and its successor with the same id use
  // the same origin name for their clients.
  stopGroups(old);
  launchGroups(c->groups, 0, c->groups.size());
  return {};
}

std::pair<std::vector<group::ConfEntry>, int> Plugin::confsAndIndex(groupController& c, std::int64_t groupID) {
  std::vector<group::ConfEntry> confs;
  {
    std::lock_guard lk(mu_);
    confs = confsOf(c.groups);
  }
  // The index fits both the copy and the live list for as long as the caller holds the edit lock,
  // since nobody else can change the list before that.
  auto at = std::find_if(confs.begin(), confs.end(), [&](const auto& g) { return g.ID == groupID; });
  const int i = at == confs.end() ? -1 : static_cast<int>(at - confs.begin());
  return {std::move(confs), i};
}

base::Result<int> Plugin::updateGroupToController(const std::string& connectionID, std::int64_t groupID,
                                                   group::ConfEntry conf) {
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  // No admit call is needed here: replacing a group leaves the length of the list as it was.
  c = lockedController(connectionID, cl, true);
  auto [confs, i] = confsAndIndex(*c, groupID);
  if (i < 0) return -1;
  // The id from the route wins over one in the body, so an update cannot give a group a new id.
  conf.ID = groupID;
  confs[static_cast<std::size_t>(i)] = conf;
  if (auto ok = save(confs, c->path); !ok) return std::unexpected(ok.error());
  Groups old;
  {
    // The slot is empty between the move and the assignment, which no reader can see because they
    // all take mu_. The other groups of the connection keep running.
    std::lock_guard lk(mu_);
    auto& slot = c->groups[static_cast<std::size_t>(i)];
    old.push_back(std::move(slot));
    slot = std::make_unique<GroupEntry>(std::move(conf));
    initGroups(connectionID, c->groups, static_cast<std::size_t>(i), static_cast<std::size_t>(i) + 1);
  }
  stopGroups(old);  // only an enabled group runs
  launchGroups(c->groups, static_cast<std::size_t>(i), static_cast<std::size_t>(i) + 1);
  return i;
}

base::Result<int> Plugin::delGroupToController(const std::string& connectionID, std::int64_t groupID) {
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  c = lockedController(connectionID, cl, true);
  auto [confs, i] = confsAndIndex(*c, groupID);
  if (i < 0) return -1;
  confs.erase(confs.begin() + i);
  // Saved before the group is stopped: when the write fails, the group runs on and is still in the
  // list.
  if (auto ok = save(confs, c->path); !ok) return std::unexpected(ok.error());
  Groups old;
  {
    std::lock_guard lk(mu_);
    // Moved to old rather than destroyed by the erase, as the destructor would stop the group
    // while mu_ is held and block every reader.
    old.push_back(std::move(c->groups[static_cast<std::size_t>(i)]));
    c->groups.erase(c->groups.begin() + i);
  }
  stopGroups(old);
  return i;
}

std::vector<group::ConfEntry> Plugin::groupsOf(const std::string& connectionID) {
  std::lock_guard lk(mu_);
  auto it = controllers_.find(connectionID);
  if (it == controllers_.end()) return {};
  return confsOf(it->second->groups);
}

std::optional<group::ConfEntry> Plugin::groupOf(const std::string& connectionID, std::int64_t groupID) {
  // Searches a copy of the list, so the result stays valid after later edits. Of groups with equal
  // ids, the first is returned.
  for (auto& g : groupsOf(connectionID))
    if (g.ID == groupID) return g;
  return std::nullopt;
}

std::string Plugin::groupState(const std::string& connectionID, std::int64_t groupID) {
  // The group's own lock is taken inside mu_, here and in GetMonitor. Code in a group must
  // therefore not call into the plug-in while it holds that lock.
  std::lock_guard lk(mu_);
  auto it = controllers_.find(connectionID);
  if (it == controllers_.end()) return {};
  for (const auto& g : it->second->groups)
    if (g->Conf.ID == groupID) return g->state();
  return {};
}

std::vector<std::pair<std::string, group::ConfEntry>> Plugin::GetGroups() {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, group::ConfEntry>> out;
  for (auto& [id, c] : controllers_)
    for (const auto& g : c->groups) out.emplace_back(id, g->Conf);
  return out;
}

base::Status Plugin::RestartConnection(const std::string& connectionID) {
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  c = lockedController(connectionID, cl, false);
  if (!c) {
    log_.Warnf("connection:%s messages is not found", connectionID);
    return {};
  }
  // The groups stop before the file is read again. An empty list stands in the table meanwhile, so
  // readers see no groups for the connection.
  Groups old;
  {
    std::lock_guard lk(mu_);
    old.swap(c->groups);
  }
  stopGroups(old);
  auto path = fileOf(connectionID);
  auto list = loadFile(path);
  // The connection keeps its controller with no groups, and the call still succeeds. The file is
  // now noted as unread, so the next edit sets it aside.
  if (!list) {
    log_.Warnf("load conf[%s] context failed, err:%v", path, list.error().message());
    return {};
  }
  {
    std::lock_guard lk(mu_);
    c->groups = entries(std::move(*list));
    initGroups(connectionID, c->groups, 0, c->groups.size());
  }
  launchGroups(c->groups, 0, c->groups.size());
  return {};
}

base::Status Plugin::DeleteConnection(const std::string& connectionID) {
  std::shared_ptr<groupController> c;  // declared first: outlives the edit lock on its mutex
  std::unique_lock<std::mutex> cl;
  c = lockedController(connectionID, cl, false);
  if (!c) {
    log_.Warnf("connection:%s messages is not found", connectionID);
    return {};
  }
  Groups old;
  {
    std::lock_guard lk(mu_);
    old.swap(c->groups);
  }
  stopGroups(old);
  std::error_code ec;
  // remove also returns false for a file that is not there, but with no error set; only a real
  // failure is logged, and the connection is dropped from the table all the same.
  if (!fs::remove(c->path, ec) && ec)
    log_.Errorf("connection:%s remove messages conf failed, err:%v", connectionID, ec.message());
  {
    std::lock_guard lk(mu_);
    // The pointer is compared because Start may have replaced the table meanwhile; another
    // controller under the same id must stay.
    if (auto it = controllers_.find(connectionID); it != controllers_.end() && it->second == c) controllers_.erase(it);
  }
  c->gone = true;  // an edit waiting for this controller looks the connection up again
  return {};
}

base::Status Plugin::Update(const std::string& connectionID, const std::string& payload) {
  // Stays empty when the payload is not an object or has no member "groups"; validateMessages then
  // gets the empty text and decides.
  std::string groups;
  auto j = base::parseJson<nlohmann::json>(payload);
  if (!j.is_discarded() && j.is_object() && j.contains("groups")) groups = j["groups"].dump();
  return updateGroupsToController(connectionID, groups);
}

std::string Plugin::getGroupsResult(const std::string& connectionID) {
  nlohmann::ordered_json j;
  j["data"]["groups"] = listJSON(groupsOf(connectionID));
  return jsonText(j);
}

remote::CommandResult Plugin::DoMessageControlCommand(const std::string& connectionID, const std::string& name,
                                                      const std::string& payload) {
  if (name == "message-policy-get") return {200, getGroupsResult(connectionID), {}};
  if (name == "message-policy-put") {
    // A failed save keeps its own code, other failures give 400. On success the answer is the list
    // as it now stands, the same text that "message-policy-get" returns.
    if (auto s = Update(connectionID, payload); !s) return {failureCode(s.error()), s.error().message(), s};
    return {200, getGroupsResult(connectionID), {}};
  }
  return {400, "unknow command", base::fail("unknow command")};
}

remote::CommandHandler Plugin::GetCommandHandler(std::string_view command) {
  // Any other command gets an empty handler. The returned one holds a plain this pointer, so it
  // must not be called after the plug-in is gone.
  if (command != "message-policy-get" && command != "message-policy-put") return {};
  return [this](const std::string& id, const std::string& name, const std::string& payload) {
    return DoMessageControlCommand(id, name, payload);
  };
}

namespace {

// "Jan  2 15:04:05" in local time; the zero time for none.
std::string stamp(std::chrono::system_clock::time_point t) {
  return t.time_since_epoch().count() == 0 ? "Jan  1 00:00:00" : base::stamp(t);
}

void item(ipc::MonitorResponse& r, const char* name, const char* type, std::int64_t i, std::string desc,
          std::string text) {
  auto* it = r.add_items();
  it->set_name(name);
  it->set_type(type);
  it->set_intdata(i);
  it->set_description(std::move(desc));
  it->set_stringdata(std::move(text));
}

}  // namespace

std::vector<ipc::MonitorResponse> Plugin::GetMonitor() {
  std::lock_guard lk(mu_);
  std::vector<ipc::MonitorResponse> out;
  // Counts every connection, also those without an enabled group, so a connection's number does
  // not change when its groups are switched on or off.
  std::int64_t pos = 0;
  for (const auto& [id, c] : controllers_) {  // the table is ordered by connection id
    ++pos;
    for (const auto& g : c->groups) {
      if (!g->Conf.Enable) continue;
      ipc::MonitorResponse r;
      r.set_name("message uploader");
      r.set_type("plugin");
      // The shared pointer keeps the output alive while its figures are read, even if the group is
      // stopped meanwhile. It is null before start has got that far and for groups left out by the
      // bounds; they are shown with zeros.
      auto o = g->outsvc();
      const auto& t = g->Conf.Threshold;
      // A group that sends by time is still limited by the maximum that init set for its
      // connection; otherwise the configured size is the limit.
      std::int64_t limit = t.Mode == "byTime" ? t.GetMaxSize() : t.Size;
      // Group 3 of the second connection is shown as 2003, which tells it from group 3 of the
      // first, shown as 1003.
      item(r, "group id", "integerValue", g->Conf.ID + 1000 * pos, "", "");
      item(r, "connection id", "stringValue", 0, "", id);
      item(r, "connection state", "enumValue", 0, "", g->state());
      item(r, "tags input queue", "integerValue", o ? static_cast<std::int64_t>(o->GetQueue().Count()) : 0,
           std::to_string(output::kQueueCapacity), "");
      item(r, "buffer tags count", "integerValue", o ? o->GetTagCount() : 0, "", "");
      item(r, "buffer message size", "integerValue", o ? o->GetLastDataLen() : 0, std::to_string(limit), "");
      item(r, "last upload size", "integerValue", o ? o->GetLastUploadSize() : 0,
           stamp(o ? o->GetLastUploadTime() : std::chrono::system_clock::time_point{}), "");
      item(r, "last timer timeout time", "stringValue", 0, std::to_string(t.Time),
           stamp(o ? o->GetLastTimeout() : std::chrono::system_clock::time_point{}));
      // A jq program over its bound (or failing otherwise) shows here as in the group's log.
      auto [ferr, ftime] = o ? o->GetLastFormatError() : std::pair<std::string, std::chrono::system_clock::time_point>{};
      item(r, "last format error", "stringValue", 0, stamp(ftime), ferr);
      out.push_back(std::move(r));
    }
  }
  return out;
}

base::Result<nlohmann::json> testMessageFormat(const TestFormat& t) {
  // A fixed value rather than the clock, so the same request gives the same result each time.
  constexpr std::uint64_t kTs = 1581659603000000;
  auto samples = nlohmann::json::array();
  for (const auto& tag : t.Tags) {
    nlohmann::json s;
    if (tag.PrvdName == "events") {
      s = {{"prvdName", "events"},  {"srcName", tag.SrcName},       {"tagName", tag.TagName},   {"ts", kTs},
           {"dataType", "string"}, {"dataValue", "event message"}, {"eventSeverity", "info"}, {"eventUser", "admin"}};
    } else {
      nlohmann::json v;
      const auto& d = tag.DataType;
      // The type is matched by parts of its name, in this order: "uint16" contains "int" and gives
      // 11, "double" gives 0.22. A plain "bool" matches none of them and is an error.
      if (d.find("int") != std::string::npos) v = 11;
      else if (d.find("float") != std::string::npos || d.find("double") != std::string::npos) v = 0.22;
      else if (d.find("string") != std::string::npos) v = "hello";
      else if (d.find("bytearray") != std::string::npos) v = "FF,FF";
      else if (d.find("raw") != std::string::npos) v = "FFFF";
      else if (d.find("boolean") != std::string::npos) v = true;
      else return base::fail("unknown tag type:" + d);
      s = {{"prvdName", tag.PrvdName}, {"srcName", tag.SrcName}, {"tagName", tag.TagName},
           {"ts", kTs},                {"dataType", d},          {"dataValue", v}};
    }
    samples.push_back(std::move(s));
  }
  auto trimmed = [](const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  };
  std::string format = trimmed(t.Format).empty() ? group::kDefaultFormat : t.Format;
  // Only objects are merged below, so a format that makes an array is wrapped first: "[.tagName]"
  // becomes "{ data: [.tagName] }", and data is taken out again at the end. In the format string,
  // "{{" stands for one brace.
  bool dataArr = trimmed(format).starts_with('[');
  std::string program = dataArr ? fmt::format("{{ data: {} }}", format) : format;
  std::erase(program, '\r');
  // map applies the format to each sample record, so the format is written for a single record.
  auto vm = jq::VM::New(fmt::format("map( {} )", program));
  if (!vm) return base::fail("format compile error: " + vm.error().message());
  // A failed run fails the test, whatever way it failed; each text is let go
  // as soon as its value is made (a result may be up to jq::kMaxOutput).
  auto out = (*vm)->Apply(samples.dump());
  if (!out) return base::fail("format apply error: " + out.error().message());
  auto parsed = output::parseOutput(*out);
  if (!parsed) return base::fail("format apply error: " + parsed.error().message());
  out = std::string();
  output::AppendDataType merged = output::AppendDataType::object();
  if (parsed->is_array())
    for (const auto& e : *parsed) {
      // Results that are not objects have no members to merge and are passed over without an
      // error.
      if (!e.is_object()) continue;
      if (auto s = output::merge(merged, e, false); !s) return base::fail("merge result error: " + s.error().message());
    }
  *parsed = nullptr;
  // When nothing was merged, an array format gives null and an object format gives {}.
  auto target = dataArr ? (merged.contains("data") ? std::move(merged["data"]) : nlohmann::json()) : std::move(merged);
  std::string sendOut = t.SendOutFormat.value_or("");
  std::erase(sendOut, '\r');
  if (sendOut.empty()) return target;
  auto so = jq::VM::New(sendOut);
  if (!so) return base::fail("format compile error: " + so.error().message());
  // The second program gets the merged result as a whole, without the map that the first one is
  // wrapped in.
  auto r = (*so)->Apply(target.dump());
  if (!r) return base::fail("format apply error: " + r.error().message());
  auto obj = output::parseOutput(*r);
  if (!obj) return base::fail("format apply error: " + obj.error().message());
  // Text that is not JSON has failed above; valid JSON that is not an object, such as an array or
  // a number, is answered as {}.
  if (!obj->is_object()) return nlohmann::json::object();
  return std::move(*obj);
}

namespace {

base::Result<TestFormat> decodeTestFormat(std::string_view body) {
  nlohmann::json j;
  if (auto s = util::BindJSONBytes(body, j); !s) return std::unexpected(s.error());
  TestFormat t;
  if (j.is_null()) return t;
  if (!j.is_object()) return base::fail("json: cannot unmarshal into Go value of type message.TestFormat");
  // A member that is missing or null leaves out unchanged, so optional members need no special
  // case; any other type than a string is an error that names the member.
  auto text = [](const nlohmann::json& o, const char* k, std::string& out) -> base::Status {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string())
      return base::fail(std::string("json: cannot unmarshal ") + it->type_name() + " into Go struct field " + k + " of type string");
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text(j, "format", t.Format); !s) return std::unexpected(s.error());
  // Left unset when the member is missing or null, which lets the route log a send-out format only
  // when one was given.
  if (j.contains("sendOutFormat") && !j["sendOutFormat"].is_null()) {
    std::string so;
    if (auto s = text(j, "sendOutFormat", so); !s) return std::unexpected(s.error());
    t.SendOutFormat = so;
  }
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("json: cannot unmarshal into Go struct field TestFormat.tags of type []message.Tag");
    for (const auto& e : *it) {
      Tag tag;
      // A null entry becomes a tag with empty fields; testMessageFormat then refuses it for its
      // empty data type.
      if (e.is_object()) {
        for (auto [k, f] : {std::pair{"prvdName", &tag.PrvdName}, {"srcName", &tag.SrcName},
                            {"tagName", &tag.TagName}, {"dataType", &tag.DataType}})
          if (auto s = text(e, k, *f); !s) return std::unexpected(s.error());
      } else if (!e.is_null()) {
        return base::fail("json: cannot unmarshal into Go struct field TestFormat.tags of type message.Tag");
      }
      t.Tags.push_back(std::move(tag));
    }
  }
  return t;
}

}  // namespace

base::Status Plugin::InitAPIs(server::Router& router) {
  auto g = router.group(util::GetCloudSetting().PluginAPIPrefix + "/messages");
  g.get("", [this](server::Request& req, server::Response& res) { answer(res, listJSON(groupsOf(connID(req)))); });
  g.put("", [this](server::Request& req, server::Response& res) {
    auto id = connID(req);
    // Only errors of the request get the words "invalid payload"; a failed save is reported with
    // its own text and code.
    if (auto s = updateGroupsToController(id, req.body); !s)
      throw server::HttpError(failureCode(s.error()), failureCode(s.error()) == 400
                                                          ? "invalid payload, err:" + s.error().message()
                                                          : s.error().message());
    answer(res, listJSON(groupsOf(id)));
  });
  g.post("", [this](server::Request& req, server::Response& res) {
    auto id = connID(req);
    auto c = validateMessage(id, req.body);
    if (!c) throw server::HttpError(400, "invalid payload, err:" + c.error().message());
    if (auto s = addGroupToController(id, std::move(*c)); !s)
      throw server::HttpError(failureCode(s.error()), s.error().message());
    // Answers with the whole list, where the new group is found with the id it was given.
    answer(res, listJSON(groupsOf(id)));
  });
  g.get("/:id", [this](server::Request& req, server::Response& res) {
    auto id = connID(req);
    auto gid = pathID(req);
    auto c = groupOf(id, gid);
    if (!c) throw server::HttpError(400, fmt::format("message policy id:{}, is not found", gid));
    answer(res, group::ToJSON(*c));
  });
  g.put("/:id", [this](server::Request& req, server::Response& res) {
    auto which = req.param("id");
    // "test" and "restart" arrive on this route as ids, so they are handled before pathID, which
    // would refuse them. Neither needs the header "connectionid".
    if (which == "test") {
      // Held until the answer has been written; a thrown HttpError gives the place back too,
      // through the destructor.
      FormatTestSlot slot;
      if (!slot) throw server::HttpError(503, fmt::format("too many format tests at once (at most {})", kFormatTestsAtOnce));
      auto t = decodeTestFormat(req.body);
      if (!t) throw server::HttpError(400, "input payload is invalid, err:" + t.error().message());
      // testMessageFormat would use the default for a blank format as well; setting it here makes
      // the log show the format that really runs.
      if (t->Format.find_first_not_of(" \t\r\n") == std::string::npos) t->Format = group::kDefaultFormat;
      log_.Infof("test format:%s", base::clipText(t->Format));
      if (t->SendOutFormat) log_.Infof("     sendOutFormat:%s", base::clipText(*t->SendOutFormat));
      auto r = testMessageFormat(*t);
      if (!r) throw server::HttpError(400, r.error().message());
      answer(res, *r);
      return;
    }
    if (which == "restart") {
      // After 30 seconds the restart goes on regardless: Start takes each old edit lock and so
      // waits for the stopper to finish with that connection.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
      if (auto s = Stop(ctx); !s) log_.Errorf("messages plugin restart failed, err:%s", s.error().message());
      cancel();
      Start();
      res.empty(200);
      return;
    }
    auto id = connID(req);
    auto gid = pathID(req);
    auto c = validateMessage(id, req.body);
    if (!c) throw server::HttpError(400, "invalid payload, err:" + c.error().message());
    auto done = updateGroupToController(id, gid, std::move(*c));
    if (!done) throw server::HttpError(failureCode(done.error()), done.error().message());
    int i = *done;
    // -1 is not an error of the edit but means that no group has this id, so it gets its own
    // message.
    if (i < 0) throw server::HttpError(400, fmt::format("message policy id:{}, is not found", gid));
    auto now = groupsOf(id);
    // Read back from the table rather than echoed from the body, so the answer shows the record
    // with the id from the route.
    answer(res, group::ToJSON(now.at(static_cast<std::size_t>(i))));
  });
  g.del("/:id", [this](server::Request& req, server::Response& res) {
    auto id = connID(req);
    auto gid = pathID(req);
    auto done = delGroupToController(id, gid);
    if (!done) throw server::HttpError(failureCode(done.error()), done.error().message());
    if (*done < 0)
      throw server::HttpError(400, fmt::format("message policy id:{}, is not found", gid));
    answer(res, listJSON(groupsOf(id)));
  });
  return {};
}

}  // namespace message
