#pragma once
// The device-twin plug-in "devicedb": keeps, per cloud connection, the twin
// between the platform's settings and the cloud's reported and desired
// documents.
//
//   settings:  Setting records, one file per connection under
//              <configFolderPath>/twin (loadConf, saveConf)
//   mapping:   platform reads and writes (restGet, restSet) and the moves
//              between platform values and twin documents
//   workers:   one dbClient per record; it follows the platform's core-db
//              change stream and reports changes through the hub
//   desired:   DesiredHandler applies desired documents (plain and URL mode)
//   routes:    the eleven routes under <pluginAPIPrefix>/devicedb
//
// Integers keep their 64-bit value through every move (nothing is carried as
// a double). Values of secret-named members are masked in every log line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/pkg/remote/remote.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace devicedb {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Settings records.

struct API {
  std::string path;    // "path"
  std::string method;  // "method"
};

struct Property {
  std::string name;                       // "name"
  std::string eventKey;                   // "eventKey"
  API desired;                            // "desired"
  API source;                             // "source"
  std::vector<std::string> sourceFilter;  // "sourceFilter" (null when empty)
};

struct PropertyTable {
  std::string name;                 // "name"
  std::vector<Property> properties;  // "properties"
};

struct RelativePath {
  std::optional<std::string> urlModePath;  // "urlModePath", left out when absent
  std::string source;                      // "source"
  std::string reportedPath;                // "reportedPath"
  std::string desiredPath;                 // "desiredPath"

  bool urlMode() const { return urlModePath && !urlModePath->empty(); }
};

// table name -> property name -> places of the value.
using Selection = std::map<std::string, std::map<std::string, std::vector<RelativePath>>>;

struct Setting {
  std::vector<PropertyTable> properties;  // "properties"
  std::optional<Selection> selections;    // "selections" (null when absent)
  std::string connectionID;               // "connectionID"
  bool enable = false;                    // "enable"
  bool SkipFirstComplete = false;         // "SkipFirstComplete"
};

// The twin's record of a URL-mode property.
struct URLProperity {
  std::string status;       // "status"
  std::string version;      // "version"
  std::string desiredURL;   // "desiredURL"
  std::string reportedURL;  // "reportedURL"
  std::optional<Json> desired;  // the fetched desired document (memory only)
};

void to_json(Json& j, const API& v);
void from_json(const Json& j, API& v);
void to_json(Json& j, const Property& v);
void from_json(const Json& j, Property& v);
void to_json(Json& j, const PropertyTable& v);
void from_json(const Json& j, PropertyTable& v);
void to_json(Json& j, const RelativePath& v);
void from_json(const Json& j, RelativePath& v);
void to_json(Json& j, const Setting& v);
void from_json(const Json& j, Setting& v);
Json selectionJSON(const std::optional<Selection>& s);
Json urlRecordJSON(const URLProperity& r);

// The records of every "*.json" file under <configFolderPath>/twin (emptied
// first unless keepAllTwinConf is set), in lexical walk order; bad files are
// logged and skipped.
std::vector<Setting> loadConf();
// Writes one record to <configFolderPath>/twin/<id>.json (mode 0644).
base::Status saveConf(const std::string& connectionID, const Setting& s);
// The record's file text: two-space indent, keys in record order.
std::string settingText(const Setting& s);
// Every selected (table, property) pair must exist in the tables.
base::Status validateSelections(const std::optional<Selection>& selections, const std::vector<PropertyTable>& tables);
// Top-level desired keys that no selection's desiredPath serves -> "Not Support".
Json listNotSupport(const Json& desired, const std::optional<Selection>& selections);
// The paths of a selected (table, property) pair; null when it is not
// selected (no entry, or an empty list).
const std::vector<RelativePath>* selectedPaths(const Setting& conf, const std::string& table, const std::string& prop);
// The connection-id pattern of the routes.
bool validConnectionID(std::string_view id);
// A property's platform path (`source` or `desired`) must stay under the
// application origin's "/api/v1": no ".." segment, no "?" or "#", no control
// character, in plain or percent-encoded form. The error quotes the path
// escaped for a log line.
base::Status checkAPIPath(std::string_view path);
// checkAPIPath of every property of the tables; the error names the first
// property refused.
base::Status checkTablePaths(const std::vector<PropertyTable>& tables);

// ---------------------------------------------------------------------------
// Mapping and platform access.

struct TextResult {
  std::string text;
  base::Status err;
};

// GET (whatever `method` says) / the given method on the application origin
// with the daemon's token; one retry with a new token after a 401. The text
// of the answer's "data", or "{}" and an error.
TextResult restGet(const std::string& path, const std::string& method);
TextResult restSet(const std::string& path, const std::string& method, const std::string& body);
// Removes key paths (from every element when the text is an array).
std::string filter(std::string text, const std::vector<std::string>& paths);
// The document with `value` written at `path`.
TextResult jsonSet(const std::string& document, const std::string& path, const Json& value);
TextResult edge2CloudJSON(const std::string& platformValue, const RelativePath& rp);
TextResult cloud2EdgeJSON(const std::string& desiredDoc, const RelativePath& rp);
// (payload to write, current state as read).
std::pair<std::string, std::string> genDesiredPayload(const base::Logger& log, const Property& p,
                                                      const std::string& payload);
// HTTP PUT of the body to a URL given by the cloud.
base::Status put(const std::string& body, const std::string& url);

// Merges `newer` into `older`: objects member by member, arrays appended when
// `append`, every other value replaces.
void mergeJSON(Json& older, const Json& newer, bool append);
// Both texts decode and hold equal values (member order aside).
bool AreEqualJSON(std::string_view a, std::string_view b);
// The text form of a value: a string's content, "" for null, else compact JSON.
std::string valueText(const Json& v);
// The text with the values of secret-named members masked (any JSON type).
std::string maskJSON(std::string_view text);

// The daemon's private folder for URL-mode transfers (mode 0700).
std::string cloudFolder();
// Fetches url into a new file `name` of cloudFolder() (created exclusively,
// links not followed); the file's path.
base::Result<std::string> downloadFile(const std::string& url, const std::string& name);
// A file name part that cannot leave its folder.
std::string safeName(std::string_view p);

// ---------------------------------------------------------------------------
// The twin worker.

class ReportedBuf {
 public:
  explicit ReportedBuf(base::Logger log) : log_(std::move(log)) {}
  void setInDesired(bool on);
  bool desiredProcessing();
  void merge(const Json& obj);
  void send(const Json& obj, remote::RemoteWorker* w, const std::string& id);
  void sendThenExitDesired(remote::RemoteWorker* w, const std::string& id, bool force);
  // Merged while a desired pass runs, else sent.
  void mergeOrSend(const Json& obj, remote::RemoteWorker* w, const std::string& id);
  std::string lastReported();

 private:
  void mergeLocked(const Json& obj);
  void sendLocked(const Json& obj, remote::RemoteWorker* w, const std::string& id);
  void reportLocked(const std::string& text, remote::RemoteWorker* w, const std::string& id);
  base::Logger log_;
  std::mutex lock_;
  bool inDesired_ = false;
  std::optional<Json> data_;
  std::string lastReported_;
};

class dbClient {
 public:
  dbClient(remote::RemoteWorker* worker, Setting conf);
  ~dbClient();
  dbClient(const dbClient&) = delete;
  dbClient& operator=(const dbClient&) = delete;

  void run(const base::Context& parent);
  void close();

  Setting conf() const;
  void setConf(Setting s);
  std::string id() const;

  void reportedHandler(const PropertyTable& table, const std::string& eventKey);
  std::pair<std::optional<Json>, base::Status> getPropertyReported(bool allPlain, bool urlValuesOnly, bool fromChange,
                                                                   const Property& p,
                                                                   const std::vector<RelativePath>& paths);
  Json getAllPropertyReported(bool allPlain);

  // Desired path.
  void desiredPass(const std::string& key, const std::string& data);
  TextResult getDesiredProperty(const Property& p, const Json& desired, const std::vector<RelativePath>& paths);
  void urlProperitiesRefresh(const Json& desired);
  std::optional<Json> urlProperitiesReported();
  std::optional<Json> reportedURLState(const std::string& p, const URLProperity& r);

  ReportedBuf& buf() { return reportedBuf_; }
  bool completeDesired() const { return completeDesired_.load(); }
  std::optional<URLProperity> urlRecord(const std::string& p);
  const base::Logger& log() const { return log_; }

 private:
  void subscriber(base::Context ctx);

  base::Logger log_;
  ReportedBuf reportedBuf_;
  remote::RemoteWorker* worker_;
  mutable std::mutex confMu_;
  Setting conf_;
  std::mutex urlMu_;
  std::map<std::string, URLProperity> urlDesireds_;
  std::map<std::string, int> chans_;
  std::atomic<bool> completeDesired_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

// ---------------------------------------------------------------------------
// The plug-in.

class Plugin : public remote::Plugin, public remote::DesiredReceiver, public remote::CommandOwner {
 public:
  Plugin(base::Context ctx, remote::RemoteWorker* worker);
  ~Plugin() override;

  base::Status DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "devicedb"; }
  base::Status InitAPIs(server::Router& router) override;
  base::Status RestartConnection(const std::string&) override { return {}; }
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;

  void DesiredHandler(const std::string& connectionID, const std::string& key, const std::string& data) override;
  base::Status desired(const std::string& connectionID, const std::string& key, const std::string& data);
  remote::CommandHandler GetCommandHandler(std::string_view command) override;
  remote::CommandResult DoTwinClearCommand(const std::string& connectionID, const std::string& name,
                                           const std::string& payload);
  base::Status ReportAll(const std::string& connectionID);

  int getDBIndex(const std::string& connectionID);
  std::shared_ptr<dbClient> client(const std::string& connectionID);

 private:
  void routes(server::RouteGroup g);
  std::vector<std::shared_ptr<dbClient>> workers();

  base::Context externalCtx_;
  remote::RemoteWorker* worker_;
  std::mutex mu_;  // clis_
  std::vector<std::shared_ptr<dbClient>> clis_;
  std::mutex replaceMu_;  // one replacing request at a time
  // Twin-clear requests wait out their delay on one thread, in arrival
  // order; at most kMaxPendingClears wait at a time.
  struct PendingClear {
    std::chrono::steady_clock::time_point due;
    std::string connectionID;
    std::vector<std::string> names;
  };
  void clearLoop(std::stop_token st);
  std::mutex clearMu_;
  std::condition_variable_any clearCv_;
  std::deque<PendingClear> clears_;
  std::jthread clearThread_;  // started by the first request
};

// Twin-clear requests waiting for their delay at one time; more are refused.
inline constexpr std::size_t kMaxPendingClears = 1024;

// The plug-in's constructor for the hub.
std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker);

// The plug-in's logger (origin "devicedb").
const base::Logger& pluginLog();

}  // namespace devicedb
