#pragma once
// Store-and-forward: keeps the messages a cloud connection could not deliver
// and sends them again once the connection reports itself up.
//
// The plug-in "store" holds one `Storer` per connection that has a
// configuration file "<configFolderPath>/store/<connection id>.json". A
// Storer registers with its connection as the receiver of undeliverable
// messages ("register-receiver" / "register-ok" on the connection's Message
// stream), keeps what comes back in a memory buffer and the connection's
// SQLite file (database::SqliteDB), drops rows past their time to live or
// over the size limit, and every 5 s, while the connection is up, re-sends
// the rows (oldest first) and then the buffer.
//
// Group commit: the receiver task only reads the connection's stream and
// hands each message to the writer task, which takes everything waiting at
// once and writes it in one transaction. A message arriving alone is written
// at once; during a burst, the messages that arrive while one transaction
// commits go together into the next. Re-sent rows are deleted in batches.
//
// Routes under pluginAPIPrefix + "/stores" (connection id in the header
// "connectionid"): GET and PUT of the configuration, PUT "/restart".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/pkg/ipc/registry.hpp"
#include "vyrclient/pkg/remote/remote.hpp"
#include "vyrclient/plugin/store/database/database.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace store {

// The store-and-forward configuration of one connection. A key missing from
// a file or request leaves its field at the zero value.
struct StorerConfEntry {
  bool Enable = false;                          // "enable"
  std::string TargetDiskName;                   // "targetDiskName"
  std::int64_t DesiredDiskCacheSizeMB = 0;      // "desiredDiskCacheSizeMB"
  std::int64_t TimeToLiveSec = 0;               // "timeToLiveSec"
  std::string DropBehavior;                     // "dropBehavior": "oldest", else newest
  std::optional<std::vector<database::Disk>> DisksInfo;  // "disks" (null when absent)
  std::optional<std::int64_t> SendDelayMill;    // "sendDelayMillsecond", left out when absent
};
// The built-in defaults: disabled, 10 MB, 7200 s, "oldest", empty disk list.
StorerConfEntry DefaultConf();
nlohmann::ordered_json ToJSON(const StorerConfEntry& c);
// Strict decoding: a member of the wrong type is an error.
base::Status FromJSON(const nlohmann::json& j, StorerConfEntry& c);
// The numbers' ranges, for the PUT route and the files alike: none negative,
// none beyond INT32_MAX (larger values would overflow the byte, time and
// wait arithmetic they feed). Each value out of range is put back to its
// default (the delay left out); what was wrong, one text per value.
std::vector<std::string> FixRanges(StorerConfEntry& c);

// True when the id is one the store accepts as a connection id (and so as
// part of a file name).
bool ValidConnectionID(std::string_view id);

// The memory buffer of a Storer.
struct Item {
  std::int64_t created = 0;
  std::int64_t MID = 0;
  std::string data;
};
struct Buffer {
  static constexpr int kInitialSlots = 100;
  explicit Buffer(int max);
  void put(std::int64_t mid, std::int64_t created, std::string data);
  void clear() {
    size = 0;
    dataIdx = 0;
  }
  int max = 0;
  int size = 0;
  int dataIdx = 0;
  int dataArrSize = 0;
  std::vector<Item> dataArr;
};

// The state of a Storer whose database cannot be opened (or that has no
// disk): nothing handed back by its connection is kept.
inline constexpr const char* kUnavailable = "unavailable";
// The state of a Storer whose disk is full: by its drop behaviour it deletes
// the oldest rows to make room, or refuses the new ones.
inline constexpr const char* kShortOfSpace = "short of space";
// The state of a Storer whose database was found damaged: the file was moved
// aside and a new one started (the error says where); kept until it restarts.
inline constexpr const char* kDamaged = "damaged";
// The state of a Storer whose database file was removed or replaced under it:
// a new file was started and the rows still readable carried into it (the
// error says so); kept until it restarts.
inline constexpr const char* kRemoved = "file removed";

// One connection's store-and-forward worker.
class Storer {
 public:
  Storer(std::string connectionID, std::string confPath);
  ~Storer();
  Storer(const Storer&) = delete;
  Storer& operator=(const Storer&) = delete;

  // Begins (or, with enable false and a disk name, removes the database file).
  void start(remote::RemoteWorker* worker);
  // Ends both tasks and waits for them.
  void stop();

  const std::string ConnectionID;
  const std::string confPath;
  StorerConfEntry conf;  // changed only while stopped

  // What the monitor shows (recent values). The state is kUnavailable while
  // the database cannot be opened or read, kShortOfSpace while its disk is
  // full, kDamaged once a damaged file was moved aside, kRemoved once the
  // file was removed under it (storeError() says why; "" otherwise), else
  // the connection's.
  std::string state() const;
  std::string storeError() const;
  int bufferSize() const;
  std::int64_t dbMax() const;
  std::int64_t dbCount() const;
  std::int64_t dbSize() const;
  // Transactions the database has committed for writes (benchmarks).
  std::int64_t dbCommits() const;
  std::chrono::system_clock::time_point headTime() const;

  // How long a stopping Storer waits for its connection to answer the
  // deregistration (10 s scaled, at least 2 s).
  static std::chrono::nanoseconds answerWait();

  struct Session;

 private:
  std::shared_ptr<Session> current() const;
  std::shared_ptr<Session> session_;  // under sessMu_
  mutable std::mutex sessMu_;
  std::mutex mu_;  // start and stop
};

// The plug-in "store".
class Plugin : public remote::Plugin {
 public:
  Plugin(base::Context ctx, remote::RemoteWorker* worker);
  ~Plugin() override;

  base::Status DeleteConnection(const std::string& connectionID) override;
  std::vector<ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override { return "store"; }
  base::Status InitAPIs(server::Router& router) override;
  base::Status RestartConnection(const std::string& connectionID) override;
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;

  // The connection's configuration with the current disk list, as GET answers it.
  nlohmann::ordered_json getConfiguration(const std::string& connectionID);
  // Replaces, saves and restarts the connection's Storer; the answer of PUT.
  nlohmann::ordered_json putConfiguration(const std::string& connectionID, const StorerConfEntry& conf);
  // Stops every Storer and starts them again from their files.
  void restart();
  std::vector<std::string> sortMonitorKeys();
  // The Storer of a connection, or null.
  std::shared_ptr<Storer> storer(const std::string& connectionID);

 private:
  // A Storer from its file (not started), or null when the file is unreadable.
  std::shared_ptr<Storer> load(const std::string& path, const std::string& connectionID);
  base::Status save(const std::string& path, const StorerConfEntry& conf);
  // Replaces the table with the Storers of the store folder and starts them; cfgMu_ held.
  void startFromFiles();
  std::vector<std::shared_ptr<Storer>> all();
  static void stopAll(const std::vector<std::shared_ptr<Storer>>& storers);
  nlohmann::ordered_json withDisks(StorerConfEntry c, const std::string& connectionID);

  remote::RemoteWorker* worker_;
  base::Context externalCtx_;
  base::Logger log_;
  // Locks: cfgMu_ lets one change of the table or of a configuration run at
  // a time, from beginning to end (stops and starts included); mu_ guards
  // the table and the configurations and is held only briefly, never across
  // a stop, a start or a platform call, so the monitor and GET never wait
  // for a Storer. The order is cfgMu_, then mu_.
  std::mutex cfgMu_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Storer>> controllers_;
};

// The store folder "<configFolderPath>/store".
std::string StoreFolder();
// Splits the older single file "<configFolderPath>/store.json" into
// per-connection files and removes it.
void configUpgrade(const base::Logger& log);

// The constructor handed to the hub.
std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker);

}  // namespace store
