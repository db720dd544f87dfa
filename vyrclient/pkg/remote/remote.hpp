#pragma once
// The hub's contracts with its members.
//
// A plug-in or a service sees the hub only as `RemoteWorker`; the hub sees
// its members only as `Plugin` and `Service`. Members are created by their
// constructors (`CreatePluginFunc`, `CreateServiceFunc`) with the hub's
// cancellation token and the hub itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/pkg/ipc/msg.pb.h"
#include "vyrclient/pkg/ipc/registry.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"

namespace remote {

// The description of a service, as the route "/services" writes it.
struct ServiceInfo {
  std::string Name;                       // "name"
  std::string DisplayName;                // "displayName"
  std::vector<std::string> ConnectionID;  // "connectionID"
  std::string Path;                       // "path"
  bool Enable = false;                    // "enable"
  std::string Status;                     // "status"
};
void to_json(nlohmann::json& j, const ServiceInfo& s);
void from_json(const nlohmann::json& j, ServiceInfo& s);

// A plug-in of the hub.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Forgets everything kept for the connection (files included).
  virtual base::Status DeleteConnection(const std::string& connectionID) = 0;
  // The current monitor records (empty when there are none).
  virtual std::vector<ipc::MonitorResponse> GetMonitor() = 0;
  // The plug-in's own name; the hub keys plug-ins by the name given to AddPlugin.
  virtual std::string GetName() = 0;
  // Registers the plug-in's routes on the shared router.
  virtual base::Status InitAPIs(server::Router& router) = 0;
  // Reloads the connection's configuration and restarts its work.
  virtual base::Status RestartConnection(const std::string& connectionID) = 0;
  // Begins work; called once.
  virtual base::Status Start() = 0;
  // Ends work, within the deadline of `ctx` where possible.
  virtual base::Status Stop(base::Context ctx) = 0;
};

// A service of the hub.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::optional<ServiceInfo> GetInfo() = 0;
  virtual std::string GetName() = 0;
  virtual base::Status InitAPIs(server::Router& router) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop(base::Context ctx) = 0;
};

// The handler of a direct command: (connection id, command name, payload) ->
// (status code, response text, error). The error is for logs and audits only.
struct CommandResult {
  long long code = 400;
  std::string response;
  base::Status err;
};
using CommandHandler =
    std::function<CommandResult(const std::string& connectionID, const std::string& name, const std::string& payload)>;

// A member that answers direct commands of the hub's command table offers
// its handlers through this interface (looked up by command name; an empty
// function when it has none for that name).
class CommandOwner {
 public:
  virtual ~CommandOwner() = default;
  virtual CommandHandler GetCommandHandler(std::string_view command) = 0;
};

// The device-twin plug-in ("devicedb") takes the desired items that the
// hub's desired dispatcher hands over, one at a time, in arrival order.
class DesiredReceiver {
 public:
  virtual ~DesiredReceiver() = default;
  virtual void DesiredHandler(const std::string& connectionID, const std::string& key, const std::string& data) = 0;
};

// One monitor snapshot: the connections' last results, then the plug-ins' records.
using MonitorSnapshot = std::vector<ipc::MonitorResponse>;

// Where RemoteMonitor delivers snapshots: a bounded queue (the message
// uploader uses capacity 100); a snapshot that finds it full is dropped.
using SnapshotChannel = queue::Queue<MonitorSnapshot>;

// The hub as its members see it.
class RemoteWorker {
 public:
  virtual ~RemoteWorker() = default;
  virtual base::Status DelPluginsOfConnection(const std::string& connectionID) = 0;
  virtual ipc::ClientPool& GetClientPool() = 0;
  virtual std::string GetOrigin(std::string_view text) = 0;
  virtual std::shared_ptr<Plugin> GetPlugin(const std::string& name) = 0;
  virtual std::shared_ptr<Service> GetService(const std::string& name) = 0;
  virtual base::Status ReloadPluginsOfConnection(const std::string& connectionID) = 0;
  // Delivers a snapshot into `channel` every second until `ctx` ends.
  virtual void RemoteMonitor(base::Context ctx, SnapshotChannel& channel) = 0;
  virtual base::Status Reported(const std::string& connectionID, const ipc::ReportedReply& reported) = 0;
};

// Member constructors: a null result means creation failed.
using CreatePluginFunc = std::function<std::shared_ptr<Plugin>(base::Context ctx, RemoteWorker* worker)>;
using CreateServiceFunc = std::function<std::shared_ptr<Service>(base::Context ctx, RemoteWorker* worker)>;

}  // namespace remote
