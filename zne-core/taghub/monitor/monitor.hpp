#pragma once
// The monitor API module: watch lists and the hub settings (configuration
// file /var/zentrel/tmp/tag/monitor/configuration.json, web-monitored list
// /var/zentrel/data/tag/monitor/web-monit.json), the manager of the running
// hub core, the read route (once, or as a stream of server-sent events or
// websocket messages, by interval or on change), the publish routes and the virtual-tag routes.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zne-core/taghub/hubd/hubd.hpp"
#include "zne-core/taghub/providers/providers.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::monitor {

using routekit::Json;
using routekit::Reply;
using routekit::RequestData;

inline constexpr const char* kConfigFile = "/var/zentrel/tmp/tag/monitor/configuration.json";
inline constexpr const char* kWebMonitFile = "/var/zentrel/data/tag/monitor/web-monit.json";
inline constexpr const char* kStreamPrefix = "$tagstream-";

struct Node {
  std::string lastUpdateTs;
  int64_t intervalMs = 0;
  std::map<std::string, int64_t> watcher;
};

struct MonitorTable {
  std::string mode = "dx";
  int64_t timeToLive = 60;
  std::map<std::string, Node> watchList;
};

Json ToJson(const MonitorTable& t);
base::Result<MonitorTable> TableFromJson(const Json& j);

class MonitorDB {
 public:
  void Init(MonitorTable table, const std::vector<std::string>& excluded);
  MonitorTable Migrate(const std::string& bytes);
  MonitorTable Get();
  base::Result<int> Add(const std::string& id, const std::string& topic, int64_t intervalMs, int64_t number);
  base::Result<int> Del(const std::string& id, const std::string& topic);
  MonitorTable ChangeMode(const std::string& mode, int64_t ttl);

 private:
  std::shared_mutex mtx_;
  MonitorTable table_;
};
MonitorDB& GetMonitorDB();

class MonitorMgr {
 public:
  // Up to 13 attempts, 1 s (scaled) apart.
  static base::Result<std::shared_ptr<MonitorMgr>> New(const std::string& mode, int64_t ttl, taglib::Tagf* tagf);
  ~MonitorMgr();
  // Builds the new core first; a failure leaves the old one serving. Of
  // restarts that overlap, the one whose core is swapped in last wins: its
  // core, its change callback on the bus client and its settings.
  base::Status RestartHub(const std::string& mode, int64_t ttl);
  // Stops the running core and waits for every core's run to end. Reads
  // afterwards find nothing; a restart fails.
  void Stop();
  // The running core's mode and time to live (s).
  std::pair<std::string, int64_t> Settings();
  std::vector<std::string> Keys(const std::string& prv, const std::string& src);
  dx::HubData Read(const std::string& topic);
  int ReadType(const std::string& topic);
  std::vector<dx::HubData> ReadBulk(const std::vector<std::string>& topics);
  dx::Listener TagOnChangedListener(const base::Context& ctx, const std::vector<std::string>& topics);
  base::Status Publish(const dx::HubData& d);
  base::Status SetKey(const std::string& topic, int type, int access);
  base::Status DelKey(const std::string& topic);
  std::string Mode();

 private:
  // Runs the core on a thread of its own; joins the runs that have ended.
  void run(std::shared_ptr<hubd::Taghubd> hub, int64_t ttl);
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::shared_mutex mu_;
  std::shared_ptr<hubd::Taghubd> hub_;
  std::string mode_;
  int64_t ttl_ = 0;
  bool stopped_ = false;
  taglib::Tagf* tagf_ = nullptr;
  std::mutex runMu_;
  std::vector<Runner> runners_;
};

class Monitor : public routekit::CoreBase {
 public:
  // None when the manager cannot be made.
  static std::shared_ptr<Monitor> New(std::shared_ptr<device::DevDBIface> dev,
                                      std::shared_ptr<virtualtag::VirtualTagIface> virt,
                                      std::shared_ptr<fieldbus::FieldbusCtrl> fb, taglib::Tagf* tagf);
  void Index(routekit::CoreRouteBase& route) override;
  void Init(core::Context&) override;
  base::Status Start() override;
  // Stops the hub cores (see MonitorMgr::Stop).
  void Stop() override;
  base::Status EnableTags();

  base::Status tagControl(bool enable, const std::string& id, const std::vector<std::string>& topics);
  Json EnabledList();
  MonitorMgr& Manager() { return *mgr_; }

 private:
  Reply getMonitorStats(RequestData& rd);
  Reply postEnable(RequestData& rd, bool enable);
  Reply putMonitored(RequestData& rd);
  Reply deleteMonitored(RequestData& rd);
  Reply putHubCommand(RequestData& rd);
  Reply postTagPublish(RequestData& rd, bool isVirtual);
  Reply virtualTag(RequestData& rd, int op);
  Reply deleteVirtualTag(RequestData& rd);
  void updateConfig();
  void updateWebMonitored();
  // An interval stream (intervalMs > 0) or a change stream, as server-sent
  // events or a websocket; an answer only when the upgrade is refused.
  std::optional<Reply> stream(RequestData& rd, const std::vector<std::string>& topics, int64_t intervalMs);
  std::vector<std::string> searchTopics(const std::string& prv, const std::string& src,
                                        const std::vector<std::string>& filter);

  std::shared_ptr<providers::Providers> providers_;
  std::shared_ptr<MonitorMgr> mgr_;
  std::mutex mutex_;  // over monitCache_
  std::mutex tableMu_;
  std::mutex configMu_;  // over writing the configuration file
  MonitorTable table_;
  Json monitCache_ = Json::object();
};

}  // namespace taghub::monitor
