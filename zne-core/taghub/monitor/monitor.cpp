/*
 * Records who watches which tags and serves the HTTP routes that enable, read, stream, publish and
 * edit them. Monitor turns requests into topics of the form "provider/source/tag", enters their
 * watchers in the process-wide MonitorDB and tells the providers to enable or disable the tags.
 * Tag values go through MonitorMgr, which runs the hub on a thread of its own and can swap it for
 * one with other settings. Monitor's table_ is a copy of the MonitorDB table, taken again after a
 * change and then written to the configuration file. Separate locks guard that copy, the file
 * writes, the cached web list and the hub pointer.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/monitor/monitor.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "zne-core/internal/base/plainlog.hpp"

#include <ranges>
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/taghub/helper/helper.hpp"

namespace taghub::monitor {

namespace {

using namespace std::chrono_literals;

const char* kPrefix = "invalid input, err: ";
// The largest number of milliseconds that still fits a signed 64-bit count of nanoseconds:
// 9223372036854. getMonitorStats cuts longer intervals down to it.
constexpr int64_t kMaxIntervalMs = INT64_MAX / 1'000'000;

base::Logger log() { return core::Log(); }

// A decimal integer with an optional sign, the whole text; anything else
// (trailing text such as "1000abc", a number beyond 64 bits) counts as 0.
int64_t parseInterval(std::string_view v) {
  // from_chars accepts a minus but no plus, so one plus is removed by hand. "+5" gives 5, while
  // "+-5" keeps its plus, fails to parse and gives 0.
  if (v.starts_with('+') && v.size() > 1 && v[1] != '-') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return out;
}

// "$tagstream-" + a decimal unique in the process (the clock, moved on when two streams share a tick).
std::string streamWatcherId() {
  // Shared by the threads that open streams; the loop below hands each of them a different number.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t id;
  do {
    // With last at 100 and the clock also at 100 the id becomes 101; a clock set back gives prev +
    // 1 as well. When the exchange fails, prev holds the newer value and the id is worked out
    // again.
    id = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return kStreamPrefix + std::to_string(id);
}

// provider -> source -> [tag]; "json: …" on any other shape.
base::Result<Json> decodeTree(const std::string& body) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(body);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  auto bad = base::fail("json: cannot unmarshal into Go value of type map[string]map[string][]string");
  if (!j.is_object()) return bad;
  for (auto& [p, srcs] : j.items()) {
    if (!srcs.is_object()) return bad;
    for (auto& [s, tags] : srcs.items()) {
      // A null tag list is let through and holds no tags, since iterating over a null yields
      // nothing. A null in place of a source map or of the whole tree is refused.
      if (!tags.is_array() && !tags.is_null()) return bad;
      for (auto& t : tags)
        if (!t.is_string()) return bad;
    }
  }
  return j;
}

// The state files hold one object (a null holds nothing to keep).
bool objectOrNull(const Json& j) { return j.is_object() || j.is_null(); }

// {"system":{"cpu":["a","b"]}} gives "system/cpu/a" and "system/cpu/b". The tree must have passed
// decodeTree, because the iteration and get<std::string> throw on other shapes.
std::vector<std::string> topicsOf(const Json& tree) {
  std::vector<std::string> out;
  for (auto& [p, srcs] : tree.items())
    for (auto& [s, tags] : srcs.items())
      for (auto& t : tags) out.push_back(p + "/" + s + "/" + t.get<std::string>());
  return out;
}

}  // namespace

// ---- table ----

Json ToJson(const MonitorTable& t) {
  // An object from the start, so a table without topics is written with {} and not null.
  Json wl = Json::object();
  for (const auto& [topic, n] : t.watchList)
    wl[topic] = Json{{"lastUpdateTs", n.lastUpdateTs}, {"intervalMs", n.intervalMs}, {"watcher", n.watcher}};
  return Json{{"mode", t.mode}, {"timeToLive", t.timeToLive}, {"watchList", wl}};
}

namespace {
// Lenient inside the node: a member of the wrong kind keeps its default, and a watcher whose
// number is not an integer is kept with 0. Only a node that is not an object fails.
base::Result<Node> nodeFromJson(const Json& j) {
  if (!j.is_object()) return base::fail("json: cannot unmarshal into Go value of type monitor.Node");
  Node n;
  if (auto it = j.find("lastUpdateTs"); it != j.end() && it->is_string()) n.lastUpdateTs = *it;
  if (auto it = j.find("intervalMs"); it != j.end() && it->is_number_integer()) n.intervalMs = *it;
  if (auto it = j.find("watcher"); it != j.end() && it->is_object())
    for (auto& [id, num] : it->items()) n.watcher[id] = num.is_number_integer() ? num.get<int64_t>() : 0;
  return n;
}
}  // namespace

base::Result<MonitorTable> TableFromJson(const Json& j) {
  if (!j.is_object()) return base::fail("json: cannot unmarshal into Go value of type monitor.MonitorTable");
  MonitorTable t;
  // The struct's defaults are cleared so that a missing member shows: mode reads as "" and
  // timeToLive as 0. Monitor::New then puts in its own mode, and MonitorDB::Init raises the time
  // to 60.
  t.mode.clear();
  t.timeToLive = 0;
  if (auto it = j.find("mode"); it != j.end()) {
    if (!it->is_string()) return base::fail("json: cannot unmarshal into Go struct field MonitorTable.mode");
    t.mode = *it;
  }
  if (auto it = j.find("timeToLive"); it != j.end()) {
    if (!it->is_number_integer()) return base::fail("json: cannot unmarshal into Go struct field MonitorTable.timeToLive");
    t.timeToLive = *it;
  }
  // A null watch list counts as empty; one bad node fails the whole table.
  if (auto it = j.find("watchList"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("json: cannot unmarshal into Go struct field MonitorTable.watchList");
    for (auto& [topic, n] : it->items()) {
      auto node = nodeFromJson(n);
      if (!node) return base::fail(node.error());
      t.watchList[topic] = std::move(*node);
    }
  }
  return t;
}

// ---- watch table ----

MonitorDB& GetMonitorDB() {
  // Created on first use and shared by the whole process; the language makes this first creation
  // thread-safe.
  static MonitorDB db;
  return db;
}

// Removes watchers whose id contains one of the excluded texts, then topics left without a
// watcher. A topic watched by a stream and by "ui" stays with "ui" alone; one watched just by
// streams goes. Stream ids loaded from the file belong to streams of an earlier run, which can no
// longer remove themselves.
void MonitorDB::Init(MonitorTable table, const std::vector<std::string>& excluded) {
  std::unique_lock lk(mtx_);
  if (table.timeToLive < 60) table.timeToLive = 60;
  for (auto it = table.watchList.begin(); it != table.watchList.end();) {
    auto& w = it->second.watcher;
    // The iterator moves on through the result of erase, since the erased one is no longer valid.
    for (auto wi = w.begin(); wi != w.end();) {
      bool drop = false;
      for (const auto& ex : excluded) drop |= wi->first.find(ex) != std::string::npos;
      wi = drop ? w.erase(wi) : std::next(wi);
    }
    it = w.empty() ? table.watchList.erase(it) : std::next(it);
  }
  table_ = std::move(table);
}

// Reads the bytes as a plain map from topic to node. Entries that are not nodes are skipped, and
// bytes that are not JSON give a table with its default settings and no topics.
MonitorTable MonitorDB::Migrate(const std::string& bytes) {
  MonitorTable t;
  try {
    auto j = base::parseJsonOrThrow<Json>(bytes);
    if (j.is_object())
      for (auto& [topic, n] : j.items())
        if (auto node = nodeFromJson(n)) t.watchList[topic] = std::move(*node);
  } catch (...) {
  }
  return t;
}

// Returns a copy, so the caller can walk through it without holding the lock.
MonitorTable MonitorDB::Get() {
  std::shared_lock lk(mtx_);
  return table_;
}

// Returns the number of watchers the topic has afterwards. Adding an id again does not count it
// twice.
base::Result<int> MonitorDB::Add(const std::string& id, const std::string& topic, int64_t intervalMs, int64_t number) {
  if (id.empty() || topic.empty()) return base::fail("key or id not allowed empty");
  std::unique_lock lk(mtx_);
  auto it = table_.watchList.find(topic);
  if (it == table_.watchList.end()) {
    it = table_.watchList.emplace(topic, Node{}).first;
    it->second.watcher[id] = number;
  } else if (it->second.watcher.contains(id)) {
    // For a known id the number becomes the largest of the new one and those of the topic's
    // watchers: with a at 3 and b at 7, adding a with 5 sets a to 7.
    int64_t top = number;
    for (auto& [w, n] : it->second.watcher) top = std::max(top, n);
    it->second.watcher[id] = top;
  } else {
    it->second.watcher[id] = number;
  }
  it->second.lastUpdateTs = helper::GetTimeStamp();
  // The interval belongs to the topic and not to the watcher, so the latest call sets it for
  // everyone.
  it->second.intervalMs = intervalMs;
  return static_cast<int>(it->second.watcher.size());
}

// Returns how many watchers remain; 0 tells tagControl that the tag can be disabled at its
// provider.
base::Result<int> MonitorDB::Del(const std::string& id, const std::string& topic) {
  if (id.empty() || topic.empty()) return base::fail("key or id not allowed empty");
  std::unique_lock lk(mtx_);
  // This id removes the topic with every watcher on it, and gives 0 even if the topic was not
  // there.
  if (id == "__super__") {
    table_.watchList.erase(topic);
    return 0;
  }
  auto it = table_.watchList.find(topic);
  if (it == table_.watchList.end()) return base::fail("Cannot remove monitor because Key(" + topic + ") not exists");
  if (!it->second.watcher.erase(id)) return base::fail("Cannot remove monitor because UserId(" + id + ") not exists");
  it->second.lastUpdateTs = helper::GetTimeStamp();
  // Counted before the topic is erased, because the erase invalidates the iterator.
  int left = static_cast<int>(it->second.watcher.size());
  if (left == 0) table_.watchList.erase(it);
  return left;
}

// Returns the table as it stands after the change, copied under the same lock, so the caller's
// copy cannot miss the new settings.
MonitorTable MonitorDB::ChangeMode(const std::string& mode, int64_t ttl) {
  std::unique_lock lk(mtx_);
  table_.mode = mode;
  table_.timeToLive = ttl;
  return table_;
}

// ---- manager ----

base::Result<std::shared_ptr<MonitorMgr>> MonitorMgr::New(const std::string& mode, int64_t ttl, taglib::Tagf* tagf) {
  base::Result<std::shared_ptr<hubd::Taghubd>> hub = base::fail("no attempt");
  // At most 13 attempts with a pause between them and none after the last, so 12 pauses of one
  // second before seam::scaled adjusts them. The calling thread is blocked meanwhile.
  for (int attempt = 1; attempt <= 13; ++attempt) {
    hub = hubd::NewTaghubd(mode, tagf);
    if (hub) break;
    if (attempt < 13) {
      log().Warn("failed to create hubd, retry after 1 second, err:" + hub.error().message());
      std::this_thread::sleep_for(seam::scaled(1s));
    }
  }
  if (!hub) return base::fail(hub.error());
  auto m = std::make_shared<MonitorMgr>();
  m->tagf_ = tagf;
  m->mode_ = mode;
  m->ttl_ = ttl;
  m->hub_ = *hub;
  // The hub is already handed to its thread when the manager is returned.
  m->run(*hub, ttl);
  return m;
}

MonitorMgr::~MonitorMgr() { Stop(); }

// Can be called more than once; the destructor calls it again. stopped_ is set before the hub is
// stopped, so a RestartHub that comes later stops its own new hub instead of installing it.
void MonitorMgr::Stop() {
  std::shared_ptr<hubd::Taghubd> hub;
  {
    std::unique_lock lk(mu_);
    stopped_ = true;
    hub = hub_;  // kept: reads of a stopped core find nothing
  }
  // Done outside mu_, so readers are not held up, and before the joins, because the threads are
  // inside the hub's Run.
  if (hub) hub->Stop();
  std::vector<Runner> runners;
  {
    std::lock_guard lk(runMu_);
    // Swapping the list out lets the joins run without runMu_ and leaves nothing for a second call
    // to join twice.
    runners.swap(runners_);
  }
  for (auto& r : runners) r.thread.join();
}

void MonitorMgr::run(std::shared_ptr<hubd::Taghubd> hub, int64_t ttl) {
  if (ttl <= 0) ttl = 60;  // a zero period would spin the expiry scan
  // Shared by the thread, which sets it when Run returns, and the list entry, through which later
  // calls see that the thread can be joined.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<Runner> done;
  {
    std::lock_guard lk(runMu_);
    // Collects threads whose hub has ended, so repeated restarts do not pile up finished threads.
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (it->ended->load()) {
        done.push_back(std::move(*it));
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread holds its own reference to the hub, which therefore lives until Run returns even
    // after RestartHub has replaced it. Run gets the time multiplied by 1000: 60 becomes 60000.
    runners_.push_back(Runner{std::thread([hub, ttl, ended] {
                                hub->Run(ttl * 1000);
                                ended->store(true);
                              }),
                              ended});
  }
  for (auto& r : done) r.thread.join();  // ended: returns at once
}

// Builds the new hub first, so a failure leaves the present hub and settings as they were.
base::Status MonitorMgr::RestartHub(const std::string& mode, int64_t ttl) {
  auto fresh = hubd::NewTaghubd(mode, tagf_);
  if (!fresh) return base::fail(fresh.error());
  // Running before it is swapped in, so whoever stops it stops a running core.
  run(*fresh, ttl);
  std::shared_ptr<hubd::Taghubd> old;
  {
    std::unique_lock lk(mu_);
    // Stop came first: the new hub becomes the one to be stopped below, and hub_ and the settings
    // stay.
    if (stopped_) {
      old = *fresh;
    } else {
      old = std::move(hub_);
      hub_ = *fresh;
      mode_ = mode;
      ttl_ = ttl;
      // The bus client's callback is the last built core's, which may be a
      // restart that lost the race: the running core takes it back.
      hub_->Attach();
    }
  }
  // Stopped after mu_ is released. The thread of the stopped hub is joined later, by the next run
  // or by Stop.
  if (old) old->Stop();
  // The two are equal only in the stopped case above; after a normal swap old is the previous hub.
  if (old == *fresh) return base::fail("the tag hub is stopping");
  return {};
}

// Both values are read under one lock, so they belong to the same restart.
std::pair<std::string, int64_t> MonitorMgr::Settings() {
  std::shared_lock lk(mu_);
  return {mode_, ttl_};
}

std::string MonitorMgr::Mode() {
  std::shared_lock lk(mu_);
  return mode_;
}

// This and the calls below hold mu_ for their whole length, so RestartHub cannot swap the hub in
// the middle. They use hub_ without a null test: New sets it, and Stop leaves it in place.
std::vector<std::string> MonitorMgr::Keys(const std::string& prv, const std::string& src) {
  std::shared_lock lk(mu_);
  return hub_->Keys(prv, src);
}
dx::HubData MonitorMgr::Read(const std::string& topic) {
  std::shared_lock lk(mu_);
  return hub_->Read(topic);
}
int MonitorMgr::ReadType(const std::string& topic) {
  std::shared_lock lk(mu_);
  return hub_->ReadType(topic);
}
std::vector<dx::HubData> MonitorMgr::ReadBulk(const std::vector<std::string>& topics) {
  std::shared_lock lk(mu_);
  return hub_->ReadBulk(topics);
}
dx::Listener MonitorMgr::TagOnChangedListener(const base::Context& ctx, const std::vector<std::string>& topics) {
  // Exclusive, unlike in the other calls: no read or publish through this manager runs while the
  // listener is set up.
  std::unique_lock lk(mu_);
  return hub_->TagOnChangedListener(ctx, topics);
}
base::Status MonitorMgr::Publish(const dx::HubData& d) {
  std::shared_lock lk(mu_);
  return hub_->Publish(d);
}
base::Status MonitorMgr::SetKey(const std::string& topic, int type, int access) {
  std::shared_lock lk(mu_);
  return hub_->SetKey(topic, type, access);
}
base::Status MonitorMgr::DelKey(const std::string& topic) {
  std::shared_lock lk(mu_);
  return hub_->DelKey(topic);
}

// ---- module ----

std::shared_ptr<Monitor> Monitor::New(std::shared_ptr<device::DevDBIface> dev,
                                      std::shared_ptr<virtualtag::VirtualTagIface> virt,
                                      std::shared_ptr<fieldbus::FieldbusCtrl> fb, taglib::Tagf* tagf) {
  auto m = std::make_shared<Monitor>();
  m->providers_ = std::make_shared<providers::Providers>(std::move(dev), std::move(virt), std::move(fb));
  // Falls back to a default table; objectOrNull states which contents of the file are acceptable.
  std::string bytes = routekit::Config().LoadWithDefault(kConfigFile, ToJson(MonitorTable{}), objectOrNull);
  MonitorTable table;
  bool decoded = false;
  try {
    // Both assignments depend on the decoding having succeeded; otherwise decoded stays false and
    // Migrate gets the same bytes.
    if (auto t = TableFromJson(base::parseJsonOrThrow<Json>(bytes))) table = std::move(*t), decoded = true;
  } catch (...) {
  }
  if (!decoded) table = GetMonitorDB().Migrate(bytes);
  if (table.mode.empty()) table.mode = "dx";
  auto mgr = MonitorMgr::New(table.mode, table.timeToLive, tagf);
  // The caller gets a null pointer if no hub could be created, and must test for it.
  if (!mgr) {
    log().Errorf("create monitor manager failed: %v", mgr.error().message());
    return nullptr;
  }
  m->mgr_ = *mgr;
  m->table_ = std::move(table);
  return m;
}

void Monitor::Init(core::Context&) {
  {
    std::lock_guard lk(tableMu_);
    // Stream watchers are dropped in MonitorDB first, then the reduced table is copied back so
    // that both agree before it is saved.
    GetMonitorDB().Init(table_, {kStreamPrefix});
    table_ = GetMonitorDB().Get();
  }
  // Called after the block above has released tableMu_, because updateConfig takes that lock
  // itself.
  updateConfig();
  std::string bytes = routekit::Config().LoadWithDefault(kWebMonitFile, Json::object(), objectOrNull);
  std::lock_guard lk(mutex_);
  auto tree = decodeTree(bytes);
  // Contents that do not have the expected shape start the web list empty instead of stopping the
  // module.
  monitCache_ = tree ? *tree : Json::object();
}

base::Status Monitor::Start() {
  // Makes the stored virtual tags known to the hub with their type and access. The results are
  // dropped, so one failing tag does not keep the others out.
  for (const auto& t : providers_->GetTagList("virtual"))
    (void)mgr_->SetKey(t.PrvdName + "/" + t.SrcName + "/" + t.TagName, dx::GetDataTypeIdByName(t.DataType),
                       dx::GetDxAccessType(t.Access));
  return {};
}

void Monitor::Stop() { mgr_->Stop(); }

base::Status Monitor::EnableTags() {
  MonitorTable t;
  {
    std::lock_guard lk(tableMu_);
    // Copied so that the provider calls below run without the lock.
    t = table_;
  }
  for (const auto& [topic, n] : t.watchList) (void)providers_->EnableTag(topic, n.intervalMs);
  return {};
}

void Monitor::updateConfig() {
  // Writes go in the order of their snapshots: the file ends with the last table.
  std::lock_guard write(configMu_);
  Json j;
  {
    // Held just for the conversion, so users of the table do not wait for the file. The order is
    // configMu_ first, then tableMu_; code that needs both must keep to it to avoid a deadlock.
    std::lock_guard lk(tableMu_);
    j = ToJson(table_);
  }
  if (auto r = routekit::Config().UpdateDB(kConfigFile, j); !r)
    log().Errorf("update configuration failed: %v", r.error().message());
}

// The caller must hold mutex_, which guards monitCache_; both callers do.
void Monitor::updateWebMonitored() {
  if (auto r = routekit::Config().UpdateDB(kWebMonitFile, monitCache_); !r)
    log().Errorf("update web monitored failed: %v", r.error().message());
}

// Enters or removes one watcher id on each topic, then refreshes table_ and saves it. While
// enabling, an error from MonitorDB::Add ends the call before that refresh; trouble at a provider
// is only printed and the remaining topics go on.
base::Status Monitor::tagControl(bool enable, const std::string& id, const std::vector<std::string>& topics) {
  for (const auto& topic : topics) {
    if (enable) {
      if (auto r = GetMonitorDB().Add(id, topic, 10000, 0); !r) return base::fail(r.error());
      if (auto st = providers_->EnableTag(topic, 10000); !st)
        base::plainlog::print("cannot enable tag monitoring: " + st.error().message());
    } else {
      auto r = GetMonitorDB().Del(id, topic);
      if (!r) {
        // Removing a watcher that is not there is no failure of the request, so the loop
        // continues.
        base::plainlog::print("cannot delete tags from monitor db: " + r.error().message());
      } else if (*r == 0) {
        // Reached only when the last watcher has left. With "ui" and "__Monitord" on a topic,
        // removing "ui" returns 1 and the tag stays enabled.
        if (auto st = providers_->DisableTag(topic); !st)
          base::plainlog::print("cannot disable tag monitoring: " + st.error().message());
      }
    }
  }
  {
    std::lock_guard lk(tableMu_);
    // The table is fetched while tableMu_ is held, so of two calls at once the later copy cannot
    // be overwritten by the earlier one.
    table_ = GetMonitorDB().Get();
  }
  updateConfig();
  return {};
}

// Lists the topics that have at least one watcher other than a stream, as provider, source and
// array of tags. A topic watched by streams alone is left out.
Json Monitor::EnabledList() {
  MonitorTable t;
  {
    std::lock_guard lk(tableMu_);
    t = table_;
  }
  Json out = Json::object();
  for (const auto& [topic, n] : t.watchList) {
    bool listed = false;
    for (const auto& [id, num] : n.watcher) listed |= id.find("tagstream-") == std::string::npos;
    auto parts = routekit::SplitList(topic, '/');
    if (!listed || parts.size() < 3) continue;
    Json& list = out[parts[0]][parts[1]];
    if (!list.is_array()) list = Json::array();
    // The parts after the third are not used, so two topics could give the same entry; the search
    // keeps it listed once.
    if (std::find(list.begin(), list.end(), Json(parts[2])) == list.end()) list.push_back(parts[2]);
  }
  return out;
}

Reply Monitor::postEnable(RequestData& rd, bool enable) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(rd.Body);
  } catch (const std::exception& e) {
    return Reply{400, routekit::RespErr(kPrefix + std::string(e.what()))};
  }
  const Json* id = model::FindKey(j, "id");
  const Json* list = model::FindKey(j, "list");
  // FindKey gives nullptr for a body that is not an object, so such a body is answered here too. A
  // missing, non-text, empty, overlong or unprintable id shares this one answer.
  if (!id || !id->is_string() || id->get<std::string>().empty() || id->get<std::string>().size() > 128 ||
      !model::PrintAscii(id->get<std::string>()))
    return Reply{400, routekit::RespErr(std::string(kPrefix) +
                                        "Key: 'MonitorRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag")};
  if (!list || list->is_null())
    return Reply{400, routekit::RespErr(std::string(kPrefix) +
                                        "Key: 'MonitorRequest.List' Error:Field validation for 'List' failed on the 'required' tag")};
  // Written out as text again because decodeTree takes text; the same shape check then serves this
  // member and the whole bodies of the monitored routes.
  auto tree = decodeTree(list->dump());
  if (!tree) return Reply{400, routekit::RespErr(kPrefix + tree.error().message())};
  if (auto st = tagControl(enable, id->get<std::string>(), topicsOf(*tree)); !st)
    return Reply{400, routekit::RespErr(kPrefix + st.error().message())};
  // The answer is the full list of enabled tags and not just those of this id.
  return Reply{200, Json{{"data", EnabledList()}}};
}

Reply Monitor::putMonitored(RequestData& rd) {
  // Held for the whole request: the comparison with the cached list and its replacement must not
  // mix with another change.
  std::lock_guard lk(mutex_);
  auto body = decodeTree(rd.Body);
  if (!body) return Reply{400, routekit::RespErr(kPrefix + body.error().message())};
  std::vector<std::string> fresh;
  // Only tags of the provider "system" get a watcher from this list; those of other providers are
  // stored and nothing more.
  if (body->contains("system"))
    for (auto& [src, tags] : (*body)["system"].items())
      for (auto& t : tags) {
        // The contains tests come first because operator[] on a changeable JSON object would
        // insert the missing key.
        bool cached = monitCache_.contains("system") && monitCache_["system"].contains(src) &&
                      std::find(monitCache_["system"][src].begin(), monitCache_["system"][src].end(), t) !=
                          monitCache_["system"][src].end();
        if (!cached) fresh.push_back("system/" + src + "/" + t.get<std::string>());
      }
  // If a tag cannot be entered, the request ends here and the cached list stays as it was.
  if (!fresh.empty())
    if (auto st = tagControl(true, "__Monitord", fresh); !st)
      return Reply{400, routekit::RespErr("monitor error " + st.error().message())};
  monitCache_ = *body;
  updateWebMonitored();
  return Reply{200, Json{{"data", monitCache_}}};
}

Reply Monitor::deleteMonitored(RequestData& rd) {
  std::lock_guard lk(mutex_);
  auto body = decodeTree(rd.Body);
  if (!body) return Reply{400, routekit::RespErr(kPrefix + body.error().message())};
  std::vector<std::string> removed;
  for (auto& [prv, srcs] : body->items()) {
    if (!monitCache_.contains(prv)) continue;
    for (auto& [src, tags] : srcs.items()) {
      if (!monitCache_[prv].contains(src)) continue;
      // With a, b and c cached and b in the request, a and c are kept and b is removed. Tags in
      // the request that are not cached have no effect.
      Json kept = Json::array();
      for (auto& t : monitCache_[prv][src]) {
        if (std::find(tags.begin(), tags.end(), t) == tags.end())
          kept.push_back(t);
        else if (prv == "system")
          removed.push_back("system/" + src + "/" + t.get<std::string>());
      }
      // Emptied sources, and below them emptied providers, are erased, so the cached tree keeps no
      // bare branches. The loops run over the request and not over the cache, so erasing does not
      // disturb them.
      if (kept.empty())
        monitCache_[prv].erase(src);
      else
        monitCache_[prv][src] = kept;
    }
    if (monitCache_[prv].empty()) monitCache_.erase(prv);
  }
  // Takes away just the watcher "__Monitord"; a tag that others still watch stays enabled.
  if (!removed.empty()) (void)tagControl(false, "__Monitord", removed);
  updateWebMonitored();
  return Reply{200, Json{{"data", monitCache_}}};
}

Reply Monitor::putHubCommand(RequestData& rd) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(rd.Body);
  } catch (const std::exception& e) {
    return Reply{400, routekit::RespErr(kPrefix + std::string(e.what()))};
  }
  const Json* mode = model::FindKey(j, "mode");
  const Json* exp = model::FindKey(j, "expirationTime");
  // Builds the 400 answer for a field and the rule it breaks.
  auto rule = [](const char* field, const char* tag) {
    return Reply{400, routekit::RespErr(std::string(kPrefix) + "Key: 'TaghubSettings." + field +
                                        "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag")};
  };
  if (!mode || !mode->is_string()) return rule("Mode", "required");
  if (*mode != "persistence" && *mode != "cache") return rule("Mode", "oneof");
  if (!exp || !exp->is_number_integer()) return rule("ExpirationTime", "required");
  int64_t ttl = *exp;
  // Both bounds are allowed: 60 and 86400 pass, 59 reports "min" and 86401 "max".
  if (ttl < 60) return rule("ExpirationTime", "min");
  if (ttl > 86400) return rule("ExpirationTime", "max");
  // On failure the table and the file are left with the old settings, since they are changed only
  // below.
  if (auto st = mgr_->RestartHub(*mode, ttl); !st) return Reply{500, routekit::RespErr(st.error().message())};
  {
    // The running core's settings: another restart may have won meanwhile.
    std::lock_guard lk(tableMu_);
    auto [m, t] = mgr_->Settings();
    table_ = GetMonitorDB().ChangeMode(m, t);
  }
  updateConfig();
  return Reply{200, std::nullopt};
}

std::vector<std::string> Monitor::searchTopics(const std::string& prv, const std::string& src,
                                               const std::vector<std::string>& filter) {
  std::vector<std::string> topics;
  // Tags named in the query become topics without a look-up. With neither tags nor a source the
  // result is empty, which the caller reports as tags that do not exist.
  if (!filter.empty() || src.empty()) {
    for (const auto& f : filter) topics.push_back(prv + "/" + src + "/" + f);
    return topics;
  }
  // Percent-encodes the provider for the query: letters, digits and - . _ ~ stay, other bytes
  // become two hex digits, so "a b" turns into "a%20b".
  std::string q;
  for (unsigned char c : prv) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') q += static_cast<char>(c);
    else q += fmt::format("%{:02X}", c);
  }
  auto r = helper::HttpGet(std::string(fieldbus::kAppOrigin) + "/tags/list?provider=" + q);
  // Another status, a body that does not parse or a wrong shape gives an empty result. The hub's
  // own keys are added only after the list was read.
  if (r.status != 200) return {};
  try {
    auto j = base::parseJsonOrThrow<Json>(r.body);
    const Json* data = model::FindKey(j, "data");
    if (!data) return {};
    auto tags = model::TagsFromJson(*data);
    if (!tags) return {};
    for (const auto& t : *tags) topics.push_back(prv + "/" + src + "/" + t.TagName);
  } catch (...) {
    return {};
  }
  for (auto& k : mgr_->Keys(prv, src)) topics.push_back(std::move(k));
  return topics;
}

// Answers with one reading of the tags, or turns into a stream when the query asks for an interval
// or for changes.
Reply Monitor::getMonitorStats(RequestData& rd) {
  std::string prv = rd.Param ? (*rd.Param)["provider"] : "";
  std::string src = rd.Param ? (*rd.Param)["source"] : "";
  bool onChanged = false;
  int64_t interval = 0;
  std::vector<std::string> filter;
  if (rd.Query) {
    for (const auto& [key, values] : *rd.Query) {
      if (key == "onChanged") {
        onChanged = true;
      } else if (key == "streamInterval") {
        interval = parseInterval(values.front());
      } else if (key == "tags") {
        // Cuts at commas, trims blanks and drops empty items: " a, b ,," gives "a" and "b".
        for (auto&& item : std::views::split(values.front(), ',')) {
          std::string s(item.begin(), item.end());
          auto b = s.find_first_not_of(" \t\r\n");
          auto e = s.find_last_not_of(" \t\r\n");
          if (b != std::string::npos) filter.push_back(s.substr(b, e - b + 1));
        }
      } else if (key != "ms" && key != "compute" && key != "token") {
        // Three further keys are accepted and have no effect here; an unknown one refuses the
        // request.
        return Reply{400, routekit::RespErr(std::string(kPrefix) + "invalid query key (" + key + ")")};
      }
    }
  }
  auto topics = searchTopics(prv, src, filter);
  if (topics.empty()) return Reply{400, routekit::RespErr("tag(s) not exist")};
  // An interval takes precedence over onChanged. One that is zero, negative or unreadable counts
  // as not given, so "1000abc" leads to the change stream or the single reading; 1 to 999 are
  // refused.
  if (interval > 0) {
    if (interval < 1000) return Reply{400, routekit::RespErr("steaming interval has to be larger than 1000ms")};
    // stream returns nothing once it has dealt with the connection itself; that becomes a reply
    // with status 0 and no body.
    return stream(rd, topics, std::min(interval, kMaxIntervalMs)).value_or(Reply{0, std::nullopt});
  }
  if (onChanged) return stream(rd, topics, 0).value_or(Reply{0, std::nullopt});
  Json list = Json::array();
  for (const auto& h : mgr_->ReadBulk(topics)) list.push_back(dx::ToJson(h));
  return Reply{200, routekit::RespBody(list)};
}

namespace {

// Where a read stream writes: server-sent events or a websocket.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // One event: the readings of an interval stream (count n from 1) or one
  // reading of a change stream (n 0).
  virtual bool send(int64_t n, const std::string& json) = 0;
  // Waits up to `d`; false once the stream has ended.
  virtual bool wait(std::chrono::milliseconds d) = 0;
  virtual bool ended() = 0;
};

class SseSink : public StreamSink {
 public:
  SseSink(server::Request& req, server::Response& res) : s_(req, res) { s_.open(); }
  bool send(int64_t n, const std::string& json) override {
    // Readings of an interval stream carry their count as the event id and the type "message";
    // readings of a change stream carry neither.
    return s_.send(n > 0 ? server::SseEvent{std::to_string(n), "message", json} : server::SseEvent{"", "", json});
  }
  bool wait(std::chrono::milliseconds d) override { return s_.wait(d); }
  // The stream ends when the client has gone or when a stop has been requested.
  bool ended() override { return s_.gone() || s_.stopToken().stop_requested(); }

 private:
  server::SseStream s_;
};

// Messages of the peer are read and dropped on a thread of their own: that
// answers its pings and its close, and tells when it has gone. The stream
// takes no input: a message with data ends it (1009). Each event is one
// text message: the JSON text and a line feed.
class WsSink : public StreamSink {
 public:
  explicit WsSink(std::unique_ptr<server::WebSocket> ws) : ws_(std::move(ws)) {
    ws_->setReadLimit(0);
    reader_ = std::thread([this] {
      while (ws_->read()) {
      }
      end();
    });
  }
  // The close comes first: it ends the read that the reader thread waits in. The join must finish
  // before the members that thread uses are destroyed.
  ~WsSink() override {
    ws_->close();
    reader_.join();
  }
  // The count is not sent, because a websocket text message has no field for it. A failed write
  // marks the stream as ended.
  bool send(int64_t, const std::string& json) override {
    if (ws_->write(json + "\n")) return true;
    end();
    return false;
  }
  bool wait(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    // The predicate makes a wake-up without cause harmless and returns at once when the peer has
    // already gone.
    return !cv_.wait_for(lock, d, [&] { return gone_; });
  }
  bool ended() override {
    std::lock_guard lock(mu_);
    return gone_;
  }

 private:
  void end() {
    {
      // Set under the lock, so wait cannot miss the notice between testing gone_ and going to
      // sleep. A second call changes nothing.
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }
  std::unique_ptr<server::WebSocket> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::thread reader_;
};

// Waits `ms` milliseconds in slices of at most an hour, so no clock adds a
// duration to "now" that overflows it; false once the stream has ended.
bool waitInterval(StreamSink& sink, int64_t ms) {
  // 9000000 ms are waited as two slices of 3600000 and one of 1800000.
  constexpr int64_t kSliceMs = 3'600'000;
  while (ms > 0) {
    int64_t d = std::min(ms, kSliceMs);
    if (!sink.wait(std::chrono::milliseconds(d))) return false;
    ms -= d;
  }
  return true;
}

// Texts of different length are never equal, so a mere prefix does not match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A websocket is accepted from pages of the request's own host only (or from
// clients that send no "Origin").
bool sameOrigin(const server::Request& req) {
  auto origin = req.headers.find("Origin");
  if (!origin) return true;
  auto scheme = origin->find("://");
  if (scheme == std::string::npos) return false;
  std::string host = origin->substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return equalsNoCase(host, req.header("Host"));
}

}  // namespace

// Runs on the calling thread until the stream ends. A reply is returned only when a websocket is
// refused; otherwise the result is empty.
std::optional<Reply> Monitor::stream(RequestData& rd, const std::vector<std::string>& topics, int64_t intervalMs) {
  auto& req = *rd.RouterCtx.req;
  std::unique_ptr<StreamSink> sink;
  if (equalsNoCase(req.header("Upgrade"), "websocket")) {
    if (!sameOrigin(req)) return Reply{400, routekit::RespErr("websocket: request origin not allowed")};
    auto ws = server::acceptWebSocket(req);
    if (!ws) return Reply{400, routekit::RespErr("websocket: the client is not using the websocket protocol")};
    sink = std::make_unique<WsSink>(std::move(ws));
  } else {
    sink = std::make_unique<SseSink>(req, *rd.RouterCtx.res);
    // Over the server's stream limits: refused (503) before any set-up.
    if (sink->ended()) return std::nullopt;
  }
  // Made only after the connection has been accepted, so a refused request leaves no watcher
  // behind. The id is unique to this stream, so removing it at the end cannot touch another
  // watcher.
  std::string id = streamWatcherId();
  (void)tagControl(true, id, topics);
  if (intervalMs > 0) {
    // The first readings go out at once and the wait follows. The loops are left by break and not
    // by return, because the clean-up after them must run.
    for (int64_t n = 1;; ++n) {
      Json list = Json::array();
      for (const auto& h : mgr_->ReadBulk(topics)) list.push_back(dx::ToJson(h));
      // With no readings the event carries null and not an empty array.
      if (!sink->send(n, core::Marshal(list.empty() ? Json() : list))) break;
      if (!waitInterval(*sink, intervalMs)) break;
    }
  } else {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto ch = mgr_->TagOnChangedListener(ctx, topics);
    std::map<std::string, uint64_t> last;
    while (!sink->ended()) {
      bool closed = false;
      // Waits at most 200 ms, so the end of the stream is noticed even while no tag changes.
      auto v = ch->Receive(std::chrono::milliseconds(200), &closed);
      if (closed) break;
      if (!v) continue;
      std::string topic = std::any_cast<std::string>(*v);
      // The channel delivers just the topic; the value is read now and may be newer than the
      // change that was reported.
      auto h = mgr_->Read(topic);
      // Several notices can lead to the same reading, which is sent once. A topic not seen before
      // starts at 0, so a reading whose time is 0 is not sent.
      if (h.AtMs == last[topic]) continue;
      last[topic] = h.AtMs;
      if (!sink->send(0, core::Marshal(dx::ToJson(h)))) break;
    }
    cancel();
  }
  // Closes the connection before the tags are released; for a websocket this also waits for its
  // reader thread.
  sink.reset();
  (void)tagControl(false, id, topics);
  return std::nullopt;
}

Reply Monitor::postTagPublish(RequestData& rd, bool isVirtual) {
  // Keeps the digits of numbers as they were sent, so large 64-bit values are not rounded.
  auto j = core::ParseKeepNumbers(rd.Body);
  if (!j || !j->is_object())
    return Reply{400, routekit::RespErr(kPrefix + (j ? std::string("json: cannot unmarshal into Go value of type dx.HubData")
                                                     : j.error().message()))};
  auto d = dx::HubDataFromJson(*j);
  if (isVirtual) {
    // The path decides the module and the definition decides the type; what the body says about
    // either is overwritten.
    d.Module = "virtual";
    auto t = providers_->GetTag("virtual", d.Source, d.Name);
    if (!t) {
      // Told apart by the text of the error, so this text must stay the same as the provider's.
      if (t.error().message() == "tag not exist") return Reply{404, routekit::RespErr(t.error().message())};
      return Reply{400, routekit::RespErr(kPrefix + t.error().message())};
    }
    d.DataType = t->DataType;
  } else if (d.DataType.empty()) {
    // A body without a type takes the one the hub holds for the topic.
    d.DataType = std::string(dx::TypeName(mgr_->ReadType(dx::GetTopic(d.Module, d.Source, d.Name))));
  }
  if (auto st = mgr_->Publish(d); !st) return Reply{500, routekit::RespErr(st.error().message())};
  return Reply{200, std::nullopt};
}

// op: 0 add, 1 update, 2 delete
Reply Monitor::virtualTag(RequestData& rd, int op) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(rd.Body);
  } catch (const std::exception& e) {
    return Reply{400, routekit::RespErr(e.what())};
  }
  auto t = model::TagFromJson(j);
  if (!t) return Reply{400, routekit::RespErr(t.error().message())};
  // Set before the checks, so the body need not name the provider and cannot choose another.
  t->PrvdName = "virtual";
  std::string topic = t->PrvdName + "/" + t->SrcName + "/" + t->TagName;
  if (op == 2) {
    // Deleting skips ValidateTag, as only the names matter. The definition goes first; if that
    // fails, the hub keeps its key.
    if (auto st = providers_->DeleteTag(*t); !st) return Reply{400, routekit::RespErr(st.error().message())};
    if (auto st = mgr_->DelKey(topic); !st) return Reply{400, routekit::RespErr(st.error().message())};
    routekit::AuditTagChange(rd);
    return Reply{204, std::nullopt};
  }
  if (auto st = model::ValidateTag(*t); !st) return Reply{400, routekit::RespErr(st.error().message())};
  // Looked up before the change, so adding a known tag and updating an unknown one are both
  // refused with nothing altered.
  bool exists = providers_->GetTag("virtual", t->SrcName, t->TagName).has_value();
  if (op == 0 && exists) return Reply{400, routekit::RespErr("tag already exists")};
  if (op == 1 && !exists) return Reply{400, routekit::RespErr("tag not exists")};
  auto st = op == 0 ? providers_->AddTag(*t) : providers_->UpdateTag(*t);
  if (!st) return Reply{400, routekit::RespErr(st.error().message())};
  // The hub learns the type and access only after the provider has accepted the definition.
  if (auto k = mgr_->SetKey(topic, dx::GetDataTypeIdByName(t->DataType), dx::GetDxAccessType(t->Access)); !k)
    return Reply{400, routekit::RespErr(k.error().message())};
  routekit::AuditTagChange(rd);
  return Reply{200, Json{{"data", model::ToJson(*t)}}};
}

Reply Monitor::deleteVirtualTag(RequestData& rd) {
  // Tested with contains first, because one of the two routes has no tag parameter.
  std::string src = rd.Param && rd.Param->contains("source") ? (*rd.Param)["source"] : "";
  std::string tag = rd.Param && rd.Param->contains("tag") ? (*rd.Param)["tag"] : "";
  if (src.empty()) return Reply{400, routekit::RespErr("source is required")};
  std::vector<std::string> names;
  // A tag in the path wins over the "tags" query. With neither, nothing is deleted and the answer
  // is still 204.
  if (!tag.empty()) {
    names.push_back(tag);
  } else if (rd.Query && rd.Query->contains("tags")) {
    names = routekit::SplitList((*rd.Query)["tags"].front());
  }
  Reply reply{204, std::nullopt};
  // Stops at the first failure; tags deleted before it stay deleted.
  for (const auto& n : names) {
    model::Tag t{"virtual", src, n};
    if (auto st = providers_->DeleteTag(t); !st) {
      reply = Reply{400, routekit::RespErr(st.error().message())};
      break;
    }
    if (auto st = mgr_->DelKey("virtual/" + src + "/" + n); !st) {
      reply = Reply{400, routekit::RespErr(st.error().message())};
      break;
    }
  }
  // Runs after a failure too, since some of the tags may already be gone by then.
  routekit::AuditTagChange(rd);
  return reply;
}

// The handlers keep a plain pointer to this object, so it must outlive the routes registered here.
void Monitor::Index(routekit::CoreRouteBase& r) {
  using routekit::GET, routekit::POST, routekit::PUT, routekit::DELETE;
  r.SetEndpointHandler(GET, "tags/monitor/enable", [this](RequestData&) {
    return Reply{200, Json{{"data", EnabledList()}}};
  });
  r.SetEndpointHandler(GET, "tags/monitor/:provider/:source", [this](RequestData& rd) { return getMonitorStats(rd); });
  r.SetEndpointHandler(POST, "tags/monitor/enable", [this](RequestData& rd) { return postEnable(rd, true); });
  r.SetEndpointHandler(POST, "tags/monitor/disable", [this](RequestData& rd) { return postEnable(rd, false); });
  r.SetEndpointHandler(GET, "tags/_/monitored", [this](RequestData&) {
    // The list is copied into the reply under the lock, as PUT and DELETE change it.
    std::lock_guard lk(mutex_);
    return Reply{200, Json{{"data", monitCache_}}};
  });
  r.SetEndpointHandler(PUT, "tags/_/monitored", [this](RequestData& rd) { return putMonitored(rd); });
  r.SetEndpointHandler(DELETE, "tags/_/monitored", [this](RequestData& rd) { return deleteMonitored(rd); });
  r.SetEndpointHandler(POST, "tags/publish", [this](RequestData& rd) { return postTagPublish(rd, false); });
  r.SetEndpointHandler(POST, "tags/virtual/publish", [this](RequestData& rd) { return postTagPublish(rd, true); });
  r.SetEndpointHandler(PUT, "tags/persistence", [this](RequestData& rd) { return putHubCommand(rd); });
  r.SetEndpointHandler(POST, "tags/virtual", [this](RequestData& rd) { return virtualTag(rd, 0); });
  r.SetEndpointHandler(PUT, "tags/virtual", [this](RequestData& rd) { return virtualTag(rd, 1); });
  r.SetEndpointHandler(DELETE, "tags/virtual", [this](RequestData& rd) { return virtualTag(rd, 2); });
  r.SetEndpointHandler(DELETE, "tags/virtual/:source", [this](RequestData& rd) { return deleteVirtualTag(rd); });
  r.SetEndpointHandler(DELETE, "tags/virtual/:source/:tag", [this](RequestData& rd) { return deleteVirtualTag(rd); });
}

}  // namespace taghub::monitor
