// The twin worker of one connection: its reported buffer, the core-db change
// stream and the reported path.
#include <algorithm>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace devicedb {

namespace jp = base::jsonpath;

// The static is built on first use, and C++ makes that initialisation safe when several threads
// call in at once. It carries no connection ID, unlike the log_ of each dbClient.
const base::Logger& pluginLog() {
  static const base::Logger log = util::LogNew().WithField("origin", "devicedb");
  return log;
}

// ---------------------------------------------------------------------------
// ReportedBuf

void ReportedBuf::setInDesired(bool on) {
  // Entering starts from an empty object, so nothing left from an earlier pass gets into this
  // one's report. Leaving drops the buffer without sending it; sendThenExitDesired is the way out
  // that sends.
  std::lock_guard lk(lock_);
  inDesired_ = on;
  if (on)
    data_ = Json::object();
  else
    data_.reset();
}

bool ReportedBuf::desiredProcessing() {
  std::lock_guard lk(lock_);
  return inDesired_;
}

std::string ReportedBuf::lastReported() {
  std::lock_guard lk(lock_);
  return lastReported_;
}

// The caller must hold lock_. The buffer is created on demand, because merge may be called while
// no desired pass has set one up.
void ReportedBuf::mergeLocked(const Json& obj) {
  if (!data_) data_ = Json::object();
  if (!obj.is_object()) {
    log_.Error("merge reported failed, error: not a JSON object");
    return;
  }
  mergeJSON(*data_, obj, false);
}

void ReportedBuf::merge(const Json& obj) {
  std::lock_guard lk(lock_);
  mergeLocked(obj);
}

// The caller must hold lock_, which stays held during the Reported call, so reports through this
// buffer go out one at a time and lastReported_ matches the latest accepted one. A refused report
// leaves lastReported_ alone: if "A" was accepted and "B" refused, a later "B" still differs from
// "A" and is sent again.
void ReportedBuf::reportLocked(const std::string& text, remote::RemoteWorker* w, const std::string& id) {
  ipc::ReportedReply r;
  r.set_data(text);
  if (auto ok = w->Reported(id, r); !ok) {
    log_.Errorf("reported failed, error:%s", ok.error().message());
    return;
  }
  lastReported_ = text;
}

void ReportedBuf::send(const Json& obj, remote::RemoteWorker* w, const std::string& id) {
  std::lock_guard lk(lock_);
  sendLocked(obj, w, id);
}

void ReportedBuf::sendLocked(const Json& obj, remote::RemoteWorker* w, const std::string& id) {
  std::string text = obj.dump();
  if (AreEqualJSON(lastReported_, text)) {
    log_.Debugf("skip reported because payload same as last time, last:%s, now:%s", maskJSON(lastReported_),
                maskJSON(text));
    return;
  }
  reportLocked(text, w, id);
}

// The mode check and the action share one lock. Otherwise a pass could end between them, and the
// change would land in a buffer that has already been sent.
void ReportedBuf::mergeOrSend(const Json& obj, remote::RemoteWorker* w, const std::string& id) {
  std::unique_lock lk(lock_);
  if (inDesired_)
    mergeLocked(obj);
  else
    sendLocked(obj, w, id);
}

// Sends what the pass collected, or "{}" if there is no buffer; force sends it even when it equals
// the last report. Sending and leaving the mode happen under one lock, so a change arriving
// meanwhile waits and is then sent directly. The mode ends whether or not the report was accepted.
void ReportedBuf::sendThenExitDesired(remote::RemoteWorker* w, const std::string& id, bool force) {
  std::lock_guard lk(lock_);
  std::string text = (data_ ? *data_ : Json::object()).dump();
  if (force || !AreEqualJSON(lastReported_, text))
    reportLocked(text, w, id);
  else
    log_.Debugf("skip reported because payload same as last time, last:%s, now:%s", maskJSON(lastReported_),
                maskJSON(text));
  data_.reset();
  inDesired_ = false;
}

// ---------------------------------------------------------------------------
// dbClient

dbClient::dbClient(remote::RemoteWorker* worker, Setting conf)
    : log_(util::LogNew().WithField("origin", base::sprintf("%s:%s", "devicedb", conf.connectionID))),
      reportedBuf_(log_),
      worker_(worker),
      conf_(std::move(conf)),
      completeDesired_(conf_.SkipFirstComplete) {}

// The thread uses this, so it must be joined before the members go away.
dbClient::~dbClient() { close(); }

// Returns a copy, so callers can walk the tables without the lock while setConf replaces the
// original.
Setting dbClient::conf() const {
  std::lock_guard lk(confMu_);
  return conf_;
}

void dbClient::setConf(Setting s) {
  std::lock_guard lk(confMu_);
  conf_ = std::move(s);
}

std::string dbClient::id() const {
  std::lock_guard lk(confMu_);
  return conf_.connectionID;
}

std::optional<URLProperity> dbClient::urlRecord(const std::string& p) {
  std::lock_guard lk(urlMu_);
  auto it = urlDesireds_.find(p);
  if (it == urlDesireds_.end()) return std::nullopt;
  return it->second;
}

// Does nothing while an earlier thread is unjoined, even if its subscriber has already returned
// for lack of event keys. After close() it can start again.
void dbClient::run(const base::Context& parent) {
  if (task_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  log_.Debug("database subscriber start");
  task_ = std::jthread([this, ctx = ctx] { subscriber(ctx); });
  log_.Info("started");
}

// Cancel has to come before join, or the join would wait on a stream that may stay open. ctx_ is
// unset if run was never called, and then there is nothing to cancel.
void dbClient::close() {
  if (ctx_) cancel_();
  if (task_.joinable()) {
    task_.join();
    log_.Info("stopped");
  }
}

void dbClient::subscriber(base::Context ctx) {
  Setting conf = this->conf();
  chans_.clear();
  // Maps each event key to the index of its table. If two tables share a key, the later one wins.
  for (std::size_t i = 0; i < conf.properties.size(); ++i)
    for (const auto& p : conf.properties[i].properties)
      if (!p.eventKey.empty()) chans_[p.eventKey] = static_cast<int>(i);
  if (chans_.empty()) {
    log_.Debug("database subscriber exit, channel empty");
    return;
  }
  std::string url = seam::origin("http://127.0.0.1:8082") + "/api/v1/core-db?event=true";
  std::string lastErr;
  bool first = true;
  while (!ctx.done()) {
    if (!first) {
      pluginLog().Error(lastErr);
      pluginLog().Error("reconnect after 5 sec...");
      // Every round after the first waits here, even when the stream ended normally. Waiting on
      // the context lets a stop leave the loop at this point.
      if (ctx.wait_for(seam::scaled(std::chrono::seconds(5)))) break;
    }
    first = false;
    int status = 0;
    bool cancelled = false;
    httpc::Options o;
    o.stop = ctx.token();
    o.onHeaders = [&](int s, const httpc::HeaderList&) {
      status = s;
      return s == 200;
    };
    o.onLine = [&](std::string_view line) {
      if (ctx.done()) {
        cancelled = true;
        return false;
      }
      // Other lines of the event stream are skipped without ending it. For `data: {"k":1}` the
      // parser gets ` {"k":1}`, whose leading space JSON permits.
      if (line.size() < 5 || !line.starts_with("data:")) return true;
      auto doc = base::parseJson<Json>(line.substr(5));
      if (doc.is_discarded() || !doc.is_object()) return true;
      for (const auto& [key, value] : doc.items()) {
        log_.Debugf("[on change] key:%s, data:%s", key, maskJSON(valueText(value)));
        auto it = chans_.find(key);
        if (it == chans_.end()) continue;
        // The index belongs to the conf copy taken at the start, so a setConf during the stream
        // can't make it point elsewhere.
        const auto& table = conf.properties[static_cast<std::size_t>(it->second)];
        log_.Debugf("[devicedb onchange], %s, %s", table.name, key);
        reportedHandler(table, key);
      }
      return true;
    };
    auto r = httpc::request("GET", url, {}, {}, o);
    if (ctx.done() || cancelled) break;
    // A status of 0 means no headers arrived, so the request itself failed. With 200, an error
    // means the stream broke midway, and no error means the peer ended it.
    if (status != 0 && status != 200)
      lastErr = base::sprintf("get code-db event api failed response.(status code: %d)", status);
    else if (!r && status == 0)
      lastErr = base::sprintf("get code-db event api failed.(err: %s)", r.error().text);
    else if (!r)
      lastErr = base::sprintf("reader read bytes failed, error:%s", r.error().text);
    else
      lastErr = "reader read bytes failed, error:EOF";
  }
  log_.Debug("database subscriber exit");
}

// Runs on the stream thread, so later events wait for its read and report. Only the first property
// that has this key and selected paths is reported.
void dbClient::reportedHandler(const PropertyTable& table, const std::string& eventKey) {
  Setting conf = this->conf();
  const Property* prop = nullptr;
  const std::vector<RelativePath>* paths = nullptr;
  for (const auto& p : table.properties) {
    if (p.eventKey != eventKey) continue;
    if (auto s = selectedPaths(conf, table.name, p.name)) {
      prop = &p;
      paths = s;
      break;
    }
  }
  if (!prop) return;
  auto [result, err] = getPropertyReported(false, false, true, *prop, *paths);
  if (!err) {
    log_.Error("get reported property error:  " + err.error().message());
    return;
  }
  if (!result) return;
  // Checked after the read, so URL records are already marked "outOfSync" even when the report is
  // held back.
  if (!completeDesired_.load()) {
    log_.Debug("skip reported, because need waiting complete desired");
    return;
  }
  reportedBuf_.mergeOrSend(*result, worker_, conf.connectionID);
}

// An empty optional with a good status means there is no source to read; with an error, the read
// failed.
std::pair<std::optional<Json>, base::Status> dbClient::getPropertyReported(bool allPlain, bool urlValuesOnly,
                                                                           bool fromChange, const Property& p,
                                                                           const std::vector<RelativePath>& all) {
  if (p.source.method.empty()) return {std::nullopt, {}};
  auto cur = restGet(p.source.path, p.source.method);
  if (!cur.err)
    return {std::nullopt,
            base::fail(base::sprintf("api:devicedb.API{Path:\"%s\", Method:\"%s\"} request failed, error:%s",
                                     base::clipText(p.source.path), base::clipText(p.source.method),
                                     cur.err.error().message()))};
  std::string value = filter(cur.text, p.sourceFilter);
  Json result = Json::object();
  if (all.empty()) return {result, {}};
  // A list mixing both kinds: only its leading run of the first path's kind.
  std::vector<RelativePath> paths;
  bool urlMode = all.front().urlMode();
  for (const auto& rp : all) {
    // For kinds plain, plain, URL, plain, the first two are kept; with allPlain, all four are.
    if (!allPlain && rp.urlMode() != urlMode) break;
    paths.push_back(rp);
  }
  // Values are produced for allPlain, or when the list's kind matches urlValuesOnly. A plain list
  // with urlValuesOnly matches neither branch and yields an empty object.
  if (allPlain || (!urlMode && !urlValuesOnly) || (urlMode && urlValuesOnly)) {
    for (const auto& rp : paths) {
      auto m = edge2CloudJSON(value, rp);
      if (!m.err) {
        log_.Error("generate report data failed, error: " + m.err.error().message());
        continue;
      }
      auto obj = base::parseJson<Json>(m.text);
      if (!obj.is_discarded() && obj.is_object()) mergeJSON(result, obj, true);
    }
    return {result, {}};
  }
  if (urlMode && !urlValuesOnly) {
    for (const auto& rp : paths) {
      const std::string& P = *rp.urlModePath;
      URLProperity rec;
      {
        std::lock_guard lk(urlMu_);
        auto it = urlDesireds_.find(P);
        // While a record is "created", its desired data is still being applied, so a change event
        // must not turn it into "outOfSync".
        if (it != urlDesireds_.end() && fromChange && it->second.status == "created") {
          log_.Debug("url desired is working, skip db change, key: " + P);
          continue;
        }
        // Creates a default record if the path has none yet. The copy lets the JSON be built
        // outside the lock.
        auto& r = urlDesireds_[P];
        if (fromChange) r.status = "outOfSync";
        rec = r;
      }
      Json doc = Json::object();
      if (jp::setIn(doc, P, urlRecordJSON(rec))) mergeJSON(result, doc, true);
    }
  }
  return {result, {}};
}

// A property that fails to read is logged and left out, and the rest are still returned. URL
// records keep their status, since this isn't a change event.
Json dbClient::getAllPropertyReported(bool allPlain) {
  Setting conf = this->conf();
  Json result = Json::object();
  for (const auto& t : conf.properties)
    for (const auto& p : t.properties) {
      auto paths = selectedPaths(conf, t.name, p.name);
      if (!paths) continue;
      auto [r, err] = getPropertyReported(allPlain, false, false, p, *paths);
      if (!err) {
        log_.Error("get reported property error:  " + err.error().message());
        continue;
      }
      if (r) mergeJSON(result, *r, true);
    }
  return result;
}

}  // namespace devicedb
