#pragma once
// The plug-in "message uploader": per-connection message groups that gather
// tag values, batch them, reshape them with jq and send them through the hub.
//
// Groups live in "<configFolderPath>/messages/<connection id>.json" (a JSON
// array of group records, two-space indent, "<", ">" and "&" written as they
// are). The older single file "<configFolderPath>/message.json" is split into
// those files when the plug-in is created.
//
// Routes under pluginAPIPrefix + "/messages" (connection id in the header
// "connectionid"): GET/PUT/POST of the list, GET/PUT/DELETE "/:id", PUT
// "/test" (format test), PUT "/restart". Direct commands
// "message-policy-get" and "message-policy-put".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/messages/events/events.hpp"
#include "vyrclient/internal/messages/group/group.hpp"
#include "vyrclient/internal/messages/output/output.hpp"
#include "vyrclient/internal/messages/tagservice/tagservice.hpp"
#include "vyrclient/pkg/ipc/client.hpp"
#include "vyrclient/pkg/remote/remote.hpp"
#include "vyrclient/plugin/message/remote.hpp"
#include "vyrclient/plugin/message/validate.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace message {

// The most message groups one connection holds, and all connections
// together. Each running group costs the daemon about eight threads (its
// client, sources and output here, its streams in the hub), four descriptors
// and a jq worker process for a format; on a 32-bit gateway (3 GiB of
// address space, 8 MiB reserved per thread stack) the bound in all keeps
// the groups' threads near 256. Routes and "message-policy-put" refuse a list
// beyond them; groups beyond them in a stored file stay in the file but do
// not run.
inline constexpr std::size_t kMaxGroupsPerConnection = 16;
inline constexpr std::size_t kMaxGroups = 32;

// One message group at run time.
class GroupEntry {
 public:
  explicit GroupEntry(group::ConfEntry c) : Conf(std::move(c)) {}
  ~GroupEntry();
  GroupEntry(const GroupEntry&) = delete;
  GroupEntry& operator=(const GroupEntry&) = delete;

  group::ConfEntry Conf;

  // Prepares a start; the cancellation exists from here on, so a stop
  // before the start task runs ends that start at once.
  void init(const std::string& connectionID, std::int64_t groupID, remote::RemoteWorker* worker);
  // Waits for the target connection, connects, starts the output and the sources.
  void start();
  // Runs start on a task of the group's own (joined by stop).
  void launch();
  // Stops the group and returns when all its tasks have ended.
  void stop();
  // Prepared by init and not stopped: the group holds one of the bound's places.
  bool running() const { return client_ && !stopped_; }
  // The output's send function: one MessageData per batch text.
  void send(const std::string& text);

  std::string state() const;
  std::shared_ptr<output::Service> outsvc() const;
  const std::string& name() const { return name_; }
  // The message counter (tests set it to check the wrap).
  std::atomic<std::int64_t> mid{0};
  // MessageID of a message: id x 10^17 + mid, kept within 0 .. 2^63-1.
  static std::int64_t messageID(std::int64_t groupID, std::int64_t mid);
  // The counter after `mid`: 1, 2, ... 10^17 - 2, then 1 again.
  static std::int64_t nextMid(std::int64_t mid);

 private:
  bool hasTags() const;
  void setState(std::string s);
  void task(const char* closing, std::function<void()> body);

  std::string connID_;
  std::string name_;
  std::int64_t id_ = 0;
  remote::RemoteWorker* worker_ = nullptr;
  std::unique_ptr<ipc::Client> client_;
  std::vector<ipc::MessageProperty> properties_;
  base::Logger log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex readyMu_;  // held by start from beginning to end ("readyWg")
  std::atomic<bool> startRan_{false};
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;  // state_, outsvc_, tasks_
  std::string state_;
  std::shared_ptr<output::Service> outsvc_;
  std::unique_ptr<tagservice::TagsEntry> ts_;
  std::unique_ptr<remoteMonitor> remote_;
  std::unique_ptr<events::Context> events_;
  std::vector<std::jthread> tasks_;
  std::jthread starter_;
};

// The groups of one connection.
//
// Locks: `lock` is the connection's edit lock, held by an edit (and a
// restart, delete or stop of the connection) from beginning to end, so the
// edits of one connection take turns; the list itself is changed only under
// the plug-in's lock, which is held briefly and never across a stop or a
// start. The order is edit lock, then plug-in lock.
struct groupController {
  std::mutex lock;
  std::string connID;
  std::string path;
  std::vector<std::unique_ptr<GroupEntry>> groups;  // under the plug-in's lock
  bool gone = false;  // under `lock`: the controller left the table (look it up again)
  std::size_t reserved = 0;  // under the plug-in's lock: the count an edit in progress will leave
};

// The body of the format test.
struct Tag {
  std::string PrvdName, SrcName, TagName, DataType;
};
struct TestFormat {
  std::string Format;
  std::optional<std::string> SendOutFormat;
  std::vector<Tag> Tags;
};

// Format tests (PUT "/test") running at once; more are answered 503.
inline constexpr int kFormatTestsAtOnce = 2;

// Runs a format (and optional send-out format) over one sample record per
// tag; the result value or the error text ("unknown tag type:%s", "format
// compile error: %s", "format apply error: %s", "merge result error: %s").
// Every failed run is an error (jq::VM::Apply's and an output that is not JSON).
base::Result<nlohmann::json> testMessageFormat(const TestFormat& t);

// Fills ids of 0 with the largest id + 1, + 2, ... in list order.
void groupsIDInit(std::vector<std::unique_ptr<GroupEntry>>& groups);

// The text of a group list as the group files hold it.
std::string groupsFileText(const std::vector<group::ConfEntry>& groups);

bool ValidConnectionID(std::string_view id);

class Plugin final : public remote::Plugin, public remote::CommandOwner {
 public:
  Plugin(base::Context ctx, remote::RemoteWorker* worker);
  ~Plugin() override;

  base::Status DeleteConnection(const std::string& connectionID) override;
  std::vector<ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override { return "message uploader"; }
  base::Status InitAPIs(server::Router& router) override;
  base::Status RestartConnection(const std::string& connectionID) override;
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;
  remote::CommandHandler GetCommandHandler(std::string_view command) override;

  remote::CommandResult DoMessageControlCommand(const std::string& connectionID, const std::string& name,
                                                const std::string& payload);
  // The groups of every connection (records only).
  std::vector<std::pair<std::string, group::ConfEntry>> GetGroups();
  // Replaces the connection's groups with the payload's member "groups".
  base::Status Update(const std::string& connectionID, const std::string& payload);

  // Edits (each saves the file and starts what it changed).
  // The changes save the connection's file first; when that fails they
  // return the error and keep the groups as they were. -1: no such group.
  base::Status addGroupToController(const std::string& connectionID, group::ConfEntry c);
  base::Status updateGroupsToController(const std::string& connectionID, std::string_view body);
  base::Result<int> updateGroupToController(const std::string& connectionID, std::int64_t groupID, group::ConfEntry c);
  base::Result<int> delGroupToController(const std::string& connectionID, std::int64_t groupID);
  // The connection's list (empty when it has none) and one group.
  std::vector<group::ConfEntry> groupsOf(const std::string& connectionID);
  std::optional<group::ConfEntry> groupOf(const std::string& connectionID, std::int64_t groupID);
  // The running state of a group ("" when unknown), for tests and the monitor.
  std::string groupState(const std::string& connectionID, std::int64_t groupID);

  static std::string folder();
  static std::string fileOf(const std::string& connectionID);

 private:
  using Groups = std::vector<std::unique_ptr<GroupEntry>>;

  void configUpgrade();
  // The groups of a connection's file (a missing file is written empty);
  // a file that cannot be read or decoded is noted in unread_ and left as it is.
  base::Result<std::vector<group::ConfEntry>> loadFile(const std::string& path);
  // Writes the list as the connection's file; a file noted unread is set
  // aside first ("<file>.bad-<time>"), never written over.
  base::Status save(const std::vector<group::ConfEntry>& confs, const std::string& path);
  // The connection's controller with its edit lock taken (created when
  // `create`), or null.
  // The controller's group records (copied under the table lock) and the
  // index of `groupID` among them, -1 when it has no such group.
  std::pair<std::vector<group::ConfEntry>, int> confsAndIndex(groupController& c, std::int64_t groupID);
  std::shared_ptr<groupController> lockedController(const std::string& connectionID,
                                                    std::unique_lock<std::mutex>& editLock, bool create);
  // Refuses a list of `count` groups for the connection beyond the bounds;
  // else reserves their places until the edit ends (`Admitted` frees them).
  base::Status admit(groupController& c, std::size_t count);
  struct Admitted;
  // Prepares the enabled groups of a list for their start, within the
  // bounds (the rest are logged and not prepared); under mu_.
  void initGroups(const std::string& connectionID, const Groups& groups, std::size_t from, std::size_t to);
  // Starts the enabled groups (prepared by initGroups); edit lock held, mu_ not.
  static void launchGroups(const Groups& groups, std::size_t from, std::size_t to);
  static void launchGroup(GroupEntry& g);
  // Stops and drops groups taken out of a list; edit lock held, mu_ not.
  static void stopGroups(Groups& groups);
  std::string getGroupsResult(const std::string& connectionID);

  remote::RemoteWorker* worker_;
  base::Context externalCtx_;
  base::Logger log_;
  std::mutex mu_;  // the controller table and every list (held briefly; below each edit lock)
  std::map<std::string, std::shared_ptr<groupController>> controllers_;
  std::set<std::string> unread_;  // under mu_: files that could not be read at their last load
  // Stops that outlived the deadline of Stop: joined before the plug-in goes.
  std::mutex stopMu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> stoppers_;
};

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker);

}  // namespace message
