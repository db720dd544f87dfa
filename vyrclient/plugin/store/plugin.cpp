// The plug-in "store": per-connection configuration files, the table of
// Storers, the "/stores" routes and the monitor records.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/util/bind.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "vyrclient/internal/util/ids.hpp"
#include "zne-core/internal/base/json.hpp"

namespace store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Configuration record

StorerConfEntry DefaultConf() {
  StorerConfEntry c;
  c.Enable = false;
  c.DesiredDiskCacheSizeMB = 10;
  c.TimeToLiveSec = 7200;
  c.DropBehavior = "oldest";
  // An empty list rather than no list: ToJSON writes it as [], where an unset DisksInfo becomes
  // null.
  c.DisksInfo = std::vector<database::Disk>{};
  return c;
}

// Serves both the configuration files and the answers of GET and PUT. The ordered type keeps the
// keys in the order they are assigned here.
nlohmann::ordered_json ToJSON(const StorerConfEntry& c) {
  nlohmann::ordered_json j;
  j["enable"] = c.Enable;
  j["targetDiskName"] = c.TargetDiskName;
  j["desiredDiskCacheSizeMB"] = c.DesiredDiskCacheSizeMB;
  j["timeToLiveSec"] = c.TimeToLiveSec;
  j["dropBehavior"] = c.DropBehavior;
  if (c.DisksInfo) {
    j["disks"] = nlohmann::ordered_json::array();
    for (const auto& d : *c.DisksInfo) {
      nlohmann::ordered_json o;
      database::to_json(o, d);
      j["disks"].push_back(o);
    }
  } else {
    j["disks"] = nullptr;
  }
  // An unset delay must stay out of the output, so that reading the file back leaves it unset
  // instead of 0.
  if (c.SendDelayMill) j["sendDelayMillsecond"] = *c.SendDelayMill;
  return j;
}

// Overwrites only the fields whose keys are present and keeps the rest of `c`; a null document
// succeeds and changes nothing. Fields are assigned one by one, so after a failure `c` may be half
// filled and callers must discard it.
base::Status FromJSON(const nlohmann::json& j, StorerConfEntry& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into StorerConfEntry");
  try {
    // A key holding null counts as missing, which lets the "disks": null written by ToJSON be read
    // back.
    auto has = [&](const char* k) { return j.contains(k) && !j[k].is_null(); };
    // The library's own conversion would quietly turn 1.5 into 1 or true into 1, so the type is
    // tested first. Even 7200.0 is refused, because it is parsed as a floating-point number.
    auto integer = [&](const char* k) -> std::int64_t {
      const auto& v = j[k];
      if (!v.is_number_integer())
        throw std::invalid_argument(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + k +
                                    " of type int");
      return v.get<std::int64_t>();
    };
    if (has("enable")) c.Enable = j["enable"].get<bool>();
    if (has("targetDiskName")) c.TargetDiskName = j["targetDiskName"].get<std::string>();
    if (has("desiredDiskCacheSizeMB")) c.DesiredDiskCacheSizeMB = integer("desiredDiskCacheSizeMB");
    if (has("timeToLiveSec")) c.TimeToLiveSec = integer("timeToLiveSec");
    if (has("dropBehavior")) c.DropBehavior = j["dropBehavior"].get<std::string>();
    if (has("disks")) {
      // Collected apart and moved in at the end, so an element that fails to decode leaves
      // DisksInfo as it was.
      std::vector<database::Disk> disks;
      for (const auto& d : j["disks"]) disks.push_back(d.get<database::Disk>());
      c.DisksInfo = std::move(disks);
    }
    if (has("sendDelayMillsecond")) c.SendDelayMill = integer("sendDelayMillsecond");
  } catch (const std::exception& e) {
    // Type errors thrown by the JSON library and by `integer` both end up here, so callers see a
    // Status and no exception.
    return base::fail(e.what());
  }
  return {};
}

// The texts come in the order of the checks below. The PUT route refuses the request with the
// first of them, while load() logs each one and goes on with the repaired values.
std::vector<std::string> FixRanges(StorerConfEntry& c) {
  std::vector<std::string> bad;
  const StorerConfEntry d = DefaultConf();
  // Returns true when the value was in range. For example, a timeToLiveSec of 3000000000 exceeds
  // 2147483647, so it is reported, set to 7200, and false is returned. Zero passes.
  auto check = [&](const char* name, std::int64_t& v, std::int64_t fallback) {
    if (v < 0) bad.push_back(std::string(name) + " must not be negative");
    else if (v > INT32_MAX) bad.push_back(std::string(name) + ": out of range");
    else return true;
    v = fallback;
    return false;
  };
  check("desiredDiskCacheSizeMB", c.DesiredDiskCacheSizeMB, d.DesiredDiskCacheSizeMB);
  check("timeToLiveSec", c.TimeToLiveSec, d.TimeToLiveSec);
  // The fallback 0 is only a placeholder: a delay out of range is removed altogether. An absent
  // delay is not checked.
  if (c.SendDelayMill && !check("sendDelayMillsecond", *c.SendDelayMill, 0)) c.SendDelayMill.reset();
  return bad;
}

bool ValidConnectionID(std::string_view id) { return util::ValidConnectionID(id); }

std::string StoreFolder() { return util::GetCloudSetting().ConfigFolderPath + "/store"; }

namespace {

void makeFolder(const std::string& dir, mode_t mode) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so an existing folder keeps its
  // mode. The chmod is needed because the mode at creation is narrowed by the process's umask.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), mode);
}

std::string confFile(const std::string& id) { return StoreFolder() + "/" + id + ".json"; }

std::string headText(std::chrono::system_clock::time_point t) {
  // Storer::headTime() returns min() until a head row has been seen; a fixed text stands in for
  // that instead of formatting the extreme value.
  if (t == std::chrono::system_clock::time_point::min()) return "Jan  1 00:00:00";
  return base::stamp(t);
}

// Sets no value: the caller fills the field that fits the type, intdata for "integerValue",
// stringdata for "stringValue" and "enumValue".
ipc::MonitorItem item(const char* name, const char* type) {
  ipc::MonitorItem i;
  i.set_name(name);
  i.set_type(type);
  return i;
}

// {"data": value} with the keys of value in their order.
void answer(server::Response& res, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json body;
  body["data"] = value;
  res.text(200, body.dump(), "application/json; charset=utf-8");
}

}  // namespace

void configUpgrade(const base::Logger& log) {
  // Done before looking for the older file, so the folder is created even when there is nothing to
  // upgrade.
  makeFolder(StoreFolder(), 0775);
  std::string old = util::GetCloudSetting().ConfigFolderPath + "/store.json";
  auto text = base::readFile(old);
  if (!text) return;
  log.Info("start upgrade v1 store&forward configuration");
  // Removes the older file on every way out from here on, including the returns after a decoding
  // error. It holds references, so `old` and `log` must outlive it. fs::remove also returns false
  // for a file already gone, hence the extra test of `ec`.
  struct Remove {
    const std::string& path;
    const base::Logger& log;
    ~Remove() {
      std::error_code ec;
      if (!fs::remove(path, ec) && ec) log.Errorf("remove %s failed, err:%v", path, ec.message());
    }
  } remove{old, log};
  auto doc = base::parseJson<nlohmann::json>(*text);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("storers") || doc["storers"].is_null()) {
    // An object without storers, or a null document, simply has nothing to carry over and is not
    // logged as an error.
    if (doc.is_discarded() || (!doc.is_object() && !doc.is_null()))
      log.Errorf("upgrade store&forward config failed, err:%v", "invalid character in configuration");
    return;
  }
  const auto& list = doc["storers"];
  if (!list.is_array()) {
    log.Errorf("upgrade store&forward config failed, err:%v",
               std::string("json: cannot unmarshal ") + list.type_name() + " into storers");
    return;
  }
  // Every record is decoded before the first file is written. If the third of three records is
  // malformed, none of the three gets a file.
  std::vector<std::pair<std::string, StorerConfEntry>> records;
  for (const auto& r : list) {
    StorerConfEntry c;
    std::string id;
    // Tested beforehand because get<std::string>() throws on another type, and nothing here would
    // catch it.
    if (r.is_object() && r.contains("connectionID") && !r["connectionID"].is_string()) {
      log.Errorf("upgrade store&forward config failed, err:%v", "json: connectionID is not a string");
      return;
    }
    if (r.is_object() && r.contains("connectionID")) id = r["connectionID"].get<std::string>();
    if (auto s = FromJSON(r, c); !s) {
      log.Errorf("upgrade store&forward config failed, err:%v", s.error());
      return;
    }
    records.emplace_back(id, std::move(c));
  }
  for (const auto& [id, c] : records) {
    // The id becomes a file name: only well-formed ids are taken.
    if (!ValidConnectionID(id)) {
      log.Errorf("upgrade store&forward config, skip invalid connectionID:%q", id);
      continue;
    }
    // The id is written as the first key for the reader's sake; load() takes the id from the file
    // name and FromJSON ignores this key. Should an id occur twice, the later record overwrites
    // the earlier one's file.
    nlohmann::ordered_json j;
    j["connectionID"] = id;
    auto fields = ToJSON(c);
    for (auto& [k, v] : fields.items()) j[k] = v;
    if (auto s = util::WriteFile(confFile(id), j.dump(2), 0644); !s)
      log.Errorf("upgrade store&forward config, write %s failed, err:%v", id, s.error());
  }
}

// ---------------------------------------------------------------------------
// Plug-in

Plugin::Plugin(base::Context ctx, remote::RemoteWorker* worker)
    : worker_(worker), externalCtx_(std::move(ctx)), log_(util::LogNew().WithField("origin", "store")) {
  // Runs in the constructor so that the per-connection files exist before Start() reads the
  // folder.
  configUpgrade(log_);
}

Plugin::~Plugin() { stopAll(all()); }

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker) {
  return std::make_shared<Plugin>(std::move(ctx), worker);
}

// A file that cannot be read still gives a Storer, with the disabled defaults; only text that does
// not decode gives null. Keys missing from a readable file stay at zero, not at DefaultConf():
// without timeToLiveSec the value is 0, and rows then never expire by age.
std::shared_ptr<Storer> Plugin::load(const std::string& path, const std::string& connectionID) {
  auto s = std::make_shared<Storer>(connectionID, path);
  auto text = base::readFile(path);
  if (!text) {
    base::plainlog::printf("%+v", text.error());
    s->conf = DefaultConf();
  } else {
    auto j = base::parseJson<nlohmann::json>(*text);
    base::Status st = j.is_discarded() ? base::fail("invalid character in " + path) : FromJSON(j, s->conf);
    if (!st) {
      log_.Errorf("load conf context failed, err:%v", st.error());
      return nullptr;
    }
    // Held to the route's ranges: a value out of range takes its default.
    for (const auto& why : FixRanges(s->conf))
      log_.Errorf("store&forward conf %s: %s, the default is used", path, why);
  }
  return s;
}

base::Status Plugin::save(const std::string& path, const StorerConfEntry& conf) {
  auto st = util::WriteFile(path, ToJSON(conf).dump(2), 0644);
  if (!st) log_.Errorf("save store&forward conf failed, err:%v", st.error());
  return st;
}

// Copies the pointers under mu_, so the caller can stop the Storers, which may take seconds,
// without holding the table lock.
std::vector<std::shared_ptr<Storer>> Plugin::all() {
  std::lock_guard g(mu_);
  std::vector<std::shared_ptr<Storer>> out;
  for (auto& [id, s] : controllers_) out.push_back(s);
  return out;
}

void Plugin::stopAll(const std::vector<std::shared_ptr<Storer>>& storers) {
  // Each may wait for its connection: they stop side by side.
  std::vector<std::jthread> stopping;
  // Each thread keeps its Storer alive through the captured pointer. The vector's destruction
  // joins them all, so this returns only once every Storer has stopped, after about the time of
  // the slowest one.
  for (const auto& s : storers) stopping.emplace_back([s] { s->stop(); });
}

// Expects the Storers in the table to be stopped already, since old and new ones for a connection
// share one database file. The files are loaded first, the table is swapped under mu_, and only
// then does anything start.
void Plugin::startFromFiles() {
  std::map<std::string, std::shared_ptr<Storer>> fresh;
  std::vector<fs::path> files;
  std::error_code ec;
  // Left by a save that a kill cut short; never a connection.
  util::RemoveTempFiles(StoreFolder());
  // Sub-folders are searched too. A missing folder or a read error sets `ec` and ends the listing
  // without an exception; what was found so far is still used.
  for (fs::recursive_directory_iterator it(StoreFolder(), ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) files.push_back(it->path());
  // Makes the outcome independent of directory order: when two paths give the same id, the later
  // one wins. With a.json and b/a.json in the folder, connection "a" is configured by b/a.json.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string name = f.filename().string();
    if (util::IsTempFileName(name)) continue;
    auto pos = name.find(".json");
    std::string id = pos == std::string::npos ? name : name.substr(0, pos);
    // A file that does not decode gets no entry, so its connection has no Storer and GET answers
    // the defaults for it.
    if (auto s = load(f.string(), id)) fresh[id] = s;
  }
  std::map<std::string, std::shared_ptr<Storer>> old;
  {
    std::lock_guard g(mu_);
    old.swap(controllers_);
    controllers_ = fresh;
  }
  old.clear();  // stopped already; anything left stops here, outside the table lock
  // Walks the local copy, so mu_ is not needed while starting. Disabled Storers are started as
  // well, because start() is what removes the database file of a disabled one.
  for (auto& [id, s] : fresh) s->start(worker_);
}

base::Status Plugin::Start() {
  std::lock_guard c(cfgMu_);
  startFromFiles();
  return {};
}

base::Status Plugin::Stop(base::Context) {
  std::lock_guard c(cfgMu_);
  // The stopped Storers stay in the table, so their configuration can still be read; a later
  // Start() replaces them.
  stopAll(all());
  return {};
}

// Works on its own copy: the current disk list goes into the answer only, never into the Storer's
// configuration. When the list cannot be read, the answer carries an empty one.
nlohmann::ordered_json Plugin::withDisks(StorerConfEntry c, const std::string& connectionID) {
  bool stale = false;
  auto disks = database::DisksForAnswer(&stale);
  if (!disks) log_.Errorf("get disks info failed, error:%v", disks.error());
  if (stale) log_.Warn("get disks info: the platform did not answer in time, the last list read is shown");
  c.DisksInfo = disks.value_or(std::vector<database::Disk>{});
  return ToJSON(c);
}

// A connection without a Storer is answered with the defaults. Configuration, error and state are
// copied under mu_, and the disk query follows after its release because the platform may be slow.
nlohmann::ordered_json Plugin::getConfiguration(const std::string& connectionID) {
  StorerConfEntry c = DefaultConf();
  std::string storeError, storeState;
  {
    std::lock_guard g(mu_);
    if (auto it = controllers_.find(connectionID); it != controllers_.end()) {
      c = it->second->conf;
      storeError = it->second->storeError();
      storeState = it->second->state();
    }
  }
  auto out = withDisks(std::move(c), connectionID);
  // A store that is switched on but cannot keep everything says so.
  if (!storeError.empty()) {
    out["state"] = storeState;
    out["error"] = storeError;
  }
  return out;
}

// The order is save, stop, change, start, all under cfgMu_. Bad input must be refused beforehand,
// as the route does, since `conf` is saved as it comes.
nlohmann::ordered_json Plugin::putConfiguration(const std::string& connectionID, const StorerConfEntry& conf) {
  {
    std::lock_guard c(cfgMu_);
    // Saved first: a save that fails changes nothing and is answered.
    if (auto st = save(confFile(connectionID), conf); !st)
      throw server::HttpError(util::SaveErrorCode(st.error()), "save store&forward conf failed, err:" + st.error().message());
    std::shared_ptr<Storer> s;
    {
      std::lock_guard g(mu_);
      auto& slot = controllers_[connectionID];
      // The first PUT for a connection creates its Storer; later ones reuse the same object, on
      // which stop() does nothing if it never ran.
      if (!slot) slot = std::make_shared<Storer>(connectionID, confFile(connectionID));
      s = slot;
    }
    // Called without mu_, since stopping may wait for the connection's answer up to
    // Storer::answerWait(), at least 2 s.
    s->stop();
    {
      // GetMonitor and getConfiguration read `conf` under mu_, so it is replaced under the same
      // lock, after the stop.
      std::lock_guard g(mu_);
      s->conf = conf;
    }
    s->start(worker_);
  }
  // Outside cfgMu_, so a slow disk query does not hold up other configuration changes.
  return withDisks(conf, connectionID);
}

// Configurations are read again from the files, so edits made to them on disk take effect here.
void Plugin::restart() {
  std::lock_guard c(cfgMu_);
  stopAll(all());
  startFromFiles();
}

// Builds a new Storer from the file instead of reusing the old one, as putConfiguration does. If
// the file does not decode, the old Storer stays in the table, stopped.
base::Status Plugin::RestartConnection(const std::string& connectionID) {
  std::lock_guard c(cfgMu_);
  auto old = storer(connectionID);
  if (!old) {
    log_.Warnf("connection:%s store&forward context is not found", connectionID);
    return {};
  }
  old->stop();
  if (auto s = load(old->confPath, connectionID)) {
    {
      std::lock_guard g(mu_);
      // `old` still holds the replaced Storer, so it is not destroyed while mu_ is held.
      controllers_[connectionID] = s;
    }
    s->start(worker_);
  }
  return {};
}

// The Storer is stopped first, so that its database is closed before the files go. An unknown
// connection only earns a warning and counts as success.
base::Status Plugin::DeleteConnection(const std::string& connectionID) {
  std::lock_guard c(cfgMu_);
  auto s = storer(connectionID);
  if (!s) {
    log_.Warnf("connection:%s store&forward context is not found", connectionID);
    return {};
  }
  s->stop();
  if (!s->conf.TargetDiskName.empty()) {
    auto mp = database::GetMountPath(s->conf.TargetDiskName, connectionID + ".db");
    // If the disk's path cannot be found, the database files are left alone and the deletion goes
    // on with the configuration.
    if (!mp.err && !mp.path.empty()) {
      log_.Infof("connection:%s removing store database: %s", connectionID, mp.path);
      (void)database::RemoveFiles(mp.path);
    }
  }
  std::error_code ec;
  // The file has to go as well, or the next startFromFiles() would bring the connection back. A
  // false result without an error code means there was no such file, which explains the substitute
  // text.
  if (!fs::remove(s->confPath, ec))
    log_.Errorf("connection:%s remove store&forward conf failed, err:%v", connectionID,
                ec ? ec.message() : std::string("no such file or directory"));
  std::lock_guard g(mu_);
  // `s` outlives the guard, so a last reference is dropped only after mu_ is released.
  controllers_.erase(connectionID);
  return {};
}

// The returned pointer keeps the Storer alive even if its table entry is replaced or erased
// meanwhile.
std::shared_ptr<Storer> Plugin::storer(const std::string& connectionID) {
  std::lock_guard g(mu_);
  auto it = controllers_.find(connectionID);
  return it == controllers_.end() ? nullptr : it->second;
}

std::vector<std::string> Plugin::sortMonitorKeys() {
  std::lock_guard g(mu_);
  std::vector<std::string> keys;
  for (const auto& [id, s] : controllers_) keys.push_back(id);
  return keys;  // the map keeps them in ascending order
}

std::vector<ipc::MonitorResponse> Plugin::GetMonitor() {
  std::vector<ipc::MonitorResponse> out;
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& [id, s] : controllers_) {
    if (!s->conf.Enable) continue;
    ipc::MonitorResponse r;
    r.set_name("store");
    r.set_type("plugin");
    auto i1 = item("store id", "integerValue");
    // Numbers only the enabled Storers, in id order. With "a" disabled and "b" and "c" enabled,
    // "b" is 1 and "c" is 2; enabling "a" shifts both by one.
    i1.set_intdata(++n);
    auto i2 = item("connection id", "stringValue");
    i2.set_stringdata(id);
    auto i3 = item("connection state", "enumValue");
    i3.set_stringdata(s->state());
    i3.set_description(s->storeError());  // why it is unavailable, "" otherwise
    auto i4 = item("memory buffer size", "integerValue");
    // For the buffer and the database size, the description carries the limit and intdata the
    // current use.
    i4.set_description(std::to_string(util::GetCloudSetting().Store.BufferSizeBytes));
    i4.set_intdata(s->bufferSize());
    auto i5 = item("database count", "integerValue");
    i5.set_intdata(s->dbCount());
    auto i6 = item("database size", "integerValue");
    i6.set_description(std::to_string(s->dbMax()));
    i6.set_intdata(s->dbSize());
    auto i7 = item("database head message time", "stringValue");
    i7.set_stringdata(headText(s->headTime()));
    for (auto* i : {&i1, &i2, &i3, &i4, &i5, &i6, &i7}) *r.add_items() = *i;
    out.push_back(std::move(r));
  }
  return out;
}

base::Status Plugin::InitAPIs(server::Router& router) {
  auto g = router.group(util::GetCloudSetting().PluginAPIPrefix + "/stores");
  // Checked before use because the id becomes a file name in confFile(). The handlers capture this
  // lambda by value, since they run after InitAPIs has returned.
  auto id = [](const server::Request& req) {
    std::string v = req.header("connectionid");
    if (!ValidConnectionID(v)) throw server::HttpError(400, "invalid connectionID");
    return v;
  };
  g.get("", [this, id](server::Request& req, server::Response& res) { answer(res, getConfiguration(id(req))); });
  g.put("", [this, id](server::Request& req, server::Response& res) {
    std::string cid = id(req);
    nlohmann::json body;
    // Decoding, types and ranges are all checked before putConfiguration, so a refused request has
    // changed neither the file nor the Storer.
    if (auto s = util::BindJSONBytes(req.body, body); !s) throw server::HttpError(400, s.error().message());
    StorerConfEntry c;
    if (auto s = FromJSON(body, c); !s) throw server::HttpError(400, s.error().message());
    // Stricter than load(): a value out of range is refused here, not replaced. A timeToLiveSec of
    // -5 is answered with 400 and "timeToLiveSec must not be negative".
    if (auto bad = FixRanges(c); !bad.empty()) throw server::HttpError(400, bad.front());
    answer(res, putConfiguration(cid, c));
  });
  // Restarts every connection's Storer, so no connection id is read. The answer is sent after all
  // have been stopped and started again.
  g.put("/restart", [this](server::Request&, server::Response& res) {
    restart();
    res.empty(200);
  });
  return {};
}

}  // namespace store
