// The desired path: desired documents applied to the platform, URL-mode
// transfers, and the twin-clear command.
#include <filesystem>

#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace devicedb {

namespace jp = base::jsonpath;

namespace {

// Applies a desired document to the platform and reports the outcome to the cloud as one merged
// answer. A pass first fetches the documents that URL-mode records point to, then writes the
// selected properties whose value differs, then uploads the URL-mode state and sends the collected
// report. The records in urlDesireds_ link these steps: refresh fills them, the property step
// reads the fetched documents, and the upload settles their status, so the order matters.
// Twin-clear is separate: requests wait in a queue, and one background thread reports their names
// as null.
constexpr const char* kComplete = "$completeDesired";

}  // namespace

// This callback has no way to return a result, so the status is dropped here; callers that need it
// use desired.
void Plugin::DesiredHandler(const std::string& connectionID, const std::string& key, const std::string& data) {
  (void)desired(connectionID, key, data);
}

// Success means that the connection exists and the pass ran. Properties that could not be written
// are only logged by the pass.
base::Status Plugin::desired(const std::string& connectionID, const std::string& key, const std::string& data) {
  // The depth limit is checked before the text is parsed or masked for the log, so deeply nested
  // input is turned away first.
  if (!base::jsonDepthWithin(data)) {
    pluginLog().Errorf("connectionID:%s desired %s skipped: %s", connectionID, key, base::jsonTooDeepText());
    return base::fail(base::jsonTooDeepText());
  }
  pluginLog().Debugf("connectionID:%s desired process=>%s:%s", connectionID, key, maskJSON(data));
  auto cli = client(connectionID);
  if (!cli) return base::fail("connectionID is not exist");
  cli->desiredPass(key, data);
  return {};
}

// Once setInDesired(true) is called, changes seen by the worker are merged into the buffer instead
// of sent. Each path through this method must therefore reach sendThenExitDesired, or reports
// would stay held back.
void dbClient::desiredPass(const std::string& key, const std::string& data) {
  auto doc = base::parseJson<Json>(data);
  // Text that is not JSON becomes null and the pass goes on, so a complete request still produces
  // its full report.
  if (doc.is_discarded()) doc = nullptr;
  // A private copy keeps the settings stable for the pass; the pointer from selectedPaths below
  // points into it.
  Setting conf = this->conf();
  bool complete = key == kComplete;
  reportedBuf_.setInDesired(true);
  // Must run before the property loop, which takes URL-mode values from the documents fetched
  // here.
  urlProperitiesRefresh(doc);
  if (complete) completeDesired_ = true;
  // A URL-mode record's key is served by its selection: its state is
  // reported, never "Not Support" in its place.
  Json notSupport = listNotSupport(doc, conf.selections);
  // Only the top-level key is removed, as listNotSupport works on top-level keys: a urlModePath of
  // "net.dns" erases "net", and a path without a dot erases itself.
  if (conf.selections)
    for (const auto& [table, props] : *conf.selections)
      for (const auto& [name, paths] : props)
        for (const auto& rp : paths)
          if (rp.urlMode()) notSupport.erase(rp.urlModePath->substr(0, rp.urlModePath->find('.')));
  reportedBuf_.merge(notSupport);
  for (const auto& t : conf.properties)
    for (const auto& p : t.properties) {
      if (p.desired.method.empty()) continue;
      auto paths = selectedPaths(conf, t.name, p.name);
      if (!paths) continue;
      auto text = getDesiredProperty(p, doc, *paths);
      if (!text.err) {
        log_.Error("generate desired data failed, error: " + text.err.error().message());
        continue;
      }
      // The document holds nothing for this property, so the platform is neither read nor written.
      if (text.text.empty() || text.text == "{}") continue;
      auto [payload, current] = genDesiredPayload(log_, p, text.text);
      log_.Debug("check is equal=>  " + maskJSON(payload) + " " + maskJSON(current));
      // Equal state is not written again, which spares the platform a needless change. Member
      // order does not count as a difference.
      if (AreEqualJSON(payload, current)) {
        log_.Infof("skip set unchange desired property:%s", base::clipText(p.desired.path));
        continue;
      }
      // A failed write is logged and the loop moves on, so one bad property does not block the
      // others.
      auto set = restSet(p.desired.path, p.desired.method, payload);
      if (!set.err)
        log_.Errorf("set desired property:%s, data:%s, error: %s", base::clipText(p.desired.path), maskJSON(payload),
                    set.err.error().message());
      else
        log_.Infof("set desired property:%s, success", base::clipText(p.desired.path));
    }
  // Read after the writes, so the full report shows the state they left behind.
  if (complete) reportedBuf_.merge(getAllPropertyReported(false));
  if (auto urls = urlProperitiesReported()) reportedBuf_.merge(*urls);
  reportedBuf_.sendThenExitDesired(worker_, conf.connectionID, complete);
}

// Joins what each path yields into one object: {"l":[1]} and {"l":[2]} become {"l":[1,2]}, since
// arrays are appended. URL-mode paths read their fetched document instead of the desired one. With
// no match the text is "{}", which desiredPass skips.
TextResult dbClient::getDesiredProperty(const Property& p, const Json& desired, const std::vector<RelativePath>& paths) {
  Json result = Json::object();
  std::string desiredText = desired.dump();
  for (const auto& rp : paths) {
    std::string docText;
    if (!rp.urlMode()) {
      docText = desiredText;
    } else {
      std::lock_guard lk(urlMu_);
      auto it = urlDesireds_.find(*rp.urlModePath);
      // Only a "created" record with a fetched document supplies values; after the upload its
      // status changes, so a later pass does not apply the old document again.
      if (it == urlDesireds_.end() || it->second.status != "created" || !it->second.desired) continue;
      docText = it->second.desired->dump();
    }
    auto m = cloud2EdgeJSON(docText, rp);
    if (!m.err || m.text.empty()) continue;
    // An array cannot be merged into the object, so the first one found is the whole result, and
    // anything gathered before it is dropped.
    if (m.text.front() == '[') return {m.text, {}};
    auto obj = base::parseJson<Json>(m.text);
    if (!obj.is_discarded() && obj.is_object()) mergeJSON(result, obj, true);
  }
  return {result.dump(), {}};
}

std::optional<Json> dbClient::reportedURLState(const std::string& p, const URLProperity& r) {
  Json doc = Json::object();
  if (auto ok = jp::setIn(doc, p, urlRecordJSON(r)); !ok) {
    log_.Errorf("reported all properties failed, error:%s", ok.error().message());
    return std::nullopt;
  }
  return doc;
}

// Takes the URL-mode records out of the desired document and downloads what they name. A record
// with status "created" is fetched, any other status is just stored, and a bad record or failed
// download is reported as "fail". A path missing from the document leaves its stored record
// untouched.
void dbClient::urlProperitiesRefresh(const Json& desired) {
  Setting conf = this->conf();
  if (!conf.selections) return;
  std::vector<std::string> files;
  // Takes urlMu_ itself, so it must be called without that lock. inTable is false for records
  // refused before they were stored; an earlier record at the same path then stays as it was.
  auto markFailed = [&](const std::string& P, URLProperity& rec, bool inTable) {
    rec.status = "fail";
    if (inTable) {
      std::lock_guard lk(urlMu_);
      urlDesireds_[P].status = "fail";
    }
    if (auto s = reportedURLState(P, rec)) reportedBuf_.merge(*s);
  };
  for (const auto& [table, props] : *conf.selections)
    for (const auto& [name, paths] : props)
      for (const auto& rp : paths) {
        if (!rp.urlMode()) continue;
        const std::string& P = *rp.urlModePath;
        auto member = jp::getIn(desired, P);
        if (!member.exists()) continue;
        URLProperity rec;
        try {
          if (!member.json.is_object()) throw std::invalid_argument("not an object");
          // An absent or null member leaves the field empty, while any other non-string, such as
          // "version": 3, throws and lands in the catch below.
          auto str = [&](const char* k, std::string& out) {
            if (auto it = member.json.find(k); it != member.json.end() && !it->is_null()) out = it->get<std::string>();
          };
          str("status", rec.status);
          str("version", rec.version);
          str("desiredURL", rec.desiredURL);
          str("reportedURL", rec.reportedURL);
        } catch (const std::exception& ex) {
          log_.Errorf("url desired update failed, data: %s, err: %s", maskJSON(member.raw), ex.what());
          markFailed(P, rec, false);
          continue;
        }
        // reportedURL is required because the upload goes there; an empty desiredURL is allowed
        // and only skips the download.
        if (rec.status.empty() || rec.reportedURL.empty()) {
          log_.Errorf("url desired input invalid, path: %s, data: %s", P, maskJSON(member.raw));
          markFailed(P, rec, false);
          continue;
        }
        {
          std::lock_guard lk(urlMu_);
          if (rec.status != "created") {
            // Replaces the whole record, so a document fetched for an earlier one is dropped with
            // it.
            urlDesireds_[P] = rec;
            continue;
          }
          auto it = urlDesireds_.find(P);
          // Several selected paths may share one urlModePath; the later ones find the document
          // already here and do not download it again.
          if (it != urlDesireds_.end() && it->second.status == "created" && it->second.desired) continue;
          // Stored before the download and outside its result, so a failure can be marked in the
          // table. The lock is not held during the transfer.
          urlDesireds_[P] = rec;
        }
        if (rec.desiredURL.empty()) {
          log_.Debug("skip download because desired URL empty, path: " + P);
          continue;
        }
        auto file = downloadFile(rec.desiredURL, "twin.desired." + P);
        std::optional<Json> fetched;
        std::string why;
        if (file) {
          // Noted before the file is read, so it is removed at the end even when its content is
          // unusable.
          files.push_back(*file);
          auto text = base::readFile(*file);
          if (text) {
            auto j = base::parseJson<Json>(*text);
            if (!j.is_discarded()) fetched = std::move(j);
            else why = "the document is not JSON";
          } else {
            why = text.error().message();
          }
        } else {
          why = file.error().message();
        }
        if (!fetched) {
          log_.Errorf("url desired download failed, path: %s, data: %s, err: %s", P, maskJSON(member.raw),
                      base::clipText(why));
          markFailed(P, rec, true);
          continue;
        }
        {
          std::lock_guard lk(urlMu_);
          urlDesireds_[P].desired = std::move(fetched);
        }
        log_.Debugf("url desired update item:%s success, state:%s", P, rec.status);
      }
  for (const auto& f : files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
}

// Uploads the current values for each "created" or "sync" record and returns the records with
// their new status, or nothing when no record is due. Each handled record ends as "success" or
// "fail", so it is not uploaded again until the cloud sends a new one.
std::optional<Json> dbClient::urlProperitiesReported() {
  Setting conf = this->conf();
  std::vector<std::string> keys;
  {
    // Only the keys are copied under the lock, because the platform reads and uploads below can
    // take long.
    std::lock_guard lk(urlMu_);
    for (const auto& [P, rec] : urlDesireds_)
      if (rec.status == "created" || rec.status == "sync") keys.push_back(P);
  }
  if (keys.empty()) return std::nullopt;
  Json result = Json::object();
  for (const auto& P : keys) {
    Json data = Json::object();
    if (conf.selections)
      for (const auto& [table, props] : *conf.selections)
        for (const auto& [name, paths] : props)
          for (const auto& rp : paths) {
            // Every path that shares this urlModePath adds to the same upload body.
            if (!rp.urlMode() || *rp.urlModePath != P) continue;
            const Property* prop = nullptr;
            for (const auto& t : conf.properties) {
              if (t.name != table) continue;
              for (const auto& p : t.properties)
                if (p.name == name) {
                  prop = &p;
                  break;
                }
              if (prop) break;
            }
            if (!prop) {
              log_.Errorf("url property:%s get %s rerported data failed, err:empty", P, P);
              // One unknown or unreadable property is left out; the upload still goes ahead with
              // what the other paths gave.
              continue;
            }
            auto [r, err] = getPropertyReported(false, true, false, *prop, {rp});
            if (!err) {
              log_.Errorf("url property:%s get %s rerported data failed, err:%s", P, P, err.error().message());
              continue;
            }
            if (r) mergeJSON(data, *r, true);
          }
    std::string text = data.dump();
    std::string status;
    URLProperity rec;
    {
      std::lock_guard lk(urlMu_);
      rec = urlDesireds_[P];
    }
    // An empty body is not sent, and the record is marked as failed instead.
    if (text.empty() || text == "{}") {
      log_.Warnf("url property:%s skip upload reported, err: payload is empty", P);
      status = "fail";
    } else if (auto ok = put(text, rec.reportedURL); ok) {
      log_.Debug("put reported success. data: " + maskJSON(text));
      status = "success";
    } else {
      log_.Errorf("url property:%s upload rerported data failed, err:%s", P, ok.error().message());
      status = "fail";
    }
    {
      std::lock_guard lk(urlMu_);
      // Only the status is changed, and the record is read back, so the report matches what the
      // table now holds.
      auto& r = urlDesireds_[P];
      r.status = status;
      rec = r;
    }
    // Merging keeps neighbours: records at "a.x" and "a.y" both end up under "a".
    if (auto s = reportedURLState(P, rec)) mergeJSON(result, *s, false);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Twin-clear.

remote::CommandHandler Plugin::GetCommandHandler(std::string_view command) {
  if (command != "twin-clear") return {};
  // The handler keeps a plain pointer to the plug-in, so it must not be called after the plug-in
  // is gone.
  return [this](const std::string& id, const std::string& name, const std::string& payload) {
    return DoTwinClearCommand(id, name, payload);
  };
}

// Answers 202 with the payload echoed as soon as the request is queued; the clearing itself
// happens later on clearThread_, and its outcome is not returned.
remote::CommandResult Plugin::DoTwinClearCommand(const std::string& connectionID, const std::string& /*name*/,
                                                 const std::string& payload) {
  if (!base::jsonDepthWithin(payload)) {
    std::string why = "twin-clear: " + base::jsonTooDeepText();
    return {400, why, base::fail(why)};
  }
  // The names to clear: a list (or object) of values, or one string.
  std::vector<std::string> names;
  auto doc = base::parseJson<Json>(payload);
  if (doc.is_array() || doc.is_object()) {
    // For an object the values count, not the keys: {"a":"net"} clears "net". A null value becomes
    // an empty name, which clearLoop skips.
    for (const auto& v : doc) names.push_back(valueText(v));
  } else if (doc.is_string()) {
    names.push_back(doc.get<std::string>());
  }
  {
    std::lock_guard lk(clearMu_);
    if (clears_.size() >= kMaxPendingClears) {
      std::string why = "twin-clear: too many clear requests waiting";
      return {429, why, base::fail(why)};
    }
    // The due time is taken under the lock and the delay is the same for each request, so the
    // queue stays sorted by due time and clearLoop need only look at its front.
    clears_.push_back({std::chrono::steady_clock::now() + seam::scaled(std::chrono::seconds(2)), connectionID,
                       std::move(names)});
    // Started under clearMu_, so two early requests cannot both start a thread.
    if (!clearThread_.joinable()) clearThread_ = std::jthread([this](std::stop_token st) { clearLoop(st); });
  }
  clearCv_.notify_one();
  return {202, payload, {}};
}

// Handles requests one by one in arrival order. A stop ends the loop with the waiting requests
// unreported, but a request already taken from the queue is finished first.
void Plugin::clearLoop(std::stop_token st) {
  std::unique_lock lk(clearMu_);
  while (!st.stop_requested()) {
    if (clears_.empty()) {
      clearCv_.wait(lk, st, [this] { return !clears_.empty(); });
      continue;
    }
    auto due = clears_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // The predicate is constantly false, so new arrivals do not end this wait; only the due time
      // or a stop does.
      clearCv_.wait_until(lk, st, due, [] { return false; });
      continue;
    }
    PendingClear c = std::move(clears_.front());
    clears_.pop_front();
    // Reporting runs without the lock, so new requests can be queued meanwhile; the entry was
    // moved out first and is no longer shared.
    lk.unlock();
    for (const auto& n : c.names) {
      if (n.empty()) continue;
      pluginLog().Info("[clear], report " + n + " : null");
      ipc::ReportedReply r;
      // The name "net" becomes {"net":null}, and a dotted name stays one flat key. Invalid UTF-8
      // is replaced because an exception leaving this thread would end the process.
      r.set_data(Json{{n, nullptr}}.dump(-1, ' ', false, Json::error_handler_t::replace));
      (void)worker_->Reported(c.connectionID, r);
    }
    lk.lock();
  }
}

}  // namespace devicedb
