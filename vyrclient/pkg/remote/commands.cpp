// The direct-command table: cloud commands that a connection passes on with
// DirectCmd, each bound to a handler of a member or of the hub itself.
#include <array>

#include "vyrclient/internal/util/settings.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "vyrclient/pkg/remote/worker.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace remote {

namespace {

enum class Owner { Plugin, Service, Hub };

struct CommandRow {
  const char* command;
  Owner owner;
  const char* ownerName;
  bool audit;
};

// In table order. Rows owned by a member are available while that member is
// registered and offers a handler for the name (CommandOwner).
constexpr std::array<CommandRow, 10> kCommandRows{{
    {"twin-clear", Owner::Plugin, "devicedb", false},
    {"message-policy-get", Owner::Plugin, "message uploader", false},
    {"message-policy-put", Owner::Plugin, "message uploader", false},
    {"zentrel-software-upgrade-check", Owner::Plugin, "appman", true},
    {"zentrel-software-upgrade", Owner::Plugin, "appman", true},
    {"zentrel-api-v1", Owner::Plugin, "apiV1", true},
    {"system-reboot", Owner::Plugin, "apiV1", true},
    {"checkUpdate", Owner::Service, "vyr", true},
    {"triggerUpdate", Owner::Service, "vyr", true},
    {"deregister-connection", Owner::Hub, "", false},
}};

// Forwards a command named in the settings' `commands` to the daemon's own
// route "/commands/<name>" under the remote prefix, with the payload as body.
CommandResult serviceCommnad(const std::string& /*connectionID*/, const std::string& name, const std::string& payload) {
  const auto& setting = util::GetCloudSetting();
  httpc::Options o;
  o.unixSocket = seam::path(setting.UnixSock);
  o.closeConnection = true;
  std::string url = "http://unix" + setting.RemoteAPIPrefix + "/commands/" + name;
  auto r = httpc::request("PUT", url, {{"Content-Type", "application/json"}}, payload, o);
  if (!r) return {400, r.error().text, base::fail(r.error().text)};
  if (r->status < 200 || r->status > 299) {
    std::string text = base::sprintf("code:%d, msg:%s", r->status, r->body);
    return {r->status, text, base::fail(text)};
  }
  std::string data;
  auto j = base::parseJson<nlohmann::json>(r->body);
  if (!j.is_discarded() && j.is_object() && j.contains("data"))
    data = j["data"].is_string() ? j["data"].get<std::string>() : j["data"].dump();
  return {r->status, data, {}};
}

// The payload of a reply as it may travel: UTF-8 (a proto3 string; platform
// bytes are copied in unchecked), and small enough for the connection's
// receive limit of 4 MiB per message (a larger one is an error of its own).
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024 - 64 * 1024;

void setReply(ipc::CmdReply& reply, const CommandResult& r) {
  if (r.response.size() > kMaxReplyBytes) {
    reply.set_statecode(500);
    reply.set_payload(base::sprintf("command reply too large: %d bytes, at most %d", r.response.size(), kMaxReplyBytes));
    return;
  }
  reply.set_statecode(r.code);
  reply.set_payload(base::validUtf8(r.response));
}

}  // namespace

std::vector<CommandEntry> Worker::getCmds() {
  std::vector<CommandEntry> out;
  for (const auto& row : kCommandRows) {
    CommandHandler fn;
    switch (row.owner) {
      case Owner::Hub:
        fn = [this](const std::string& id, const std::string& name, const std::string& payload) {
          return removeConnection(id, name, payload);
        };
        break;
      case Owner::Plugin:
        if (auto o = std::dynamic_pointer_cast<CommandOwner>(GetPlugin(row.ownerName)))
          fn = o->GetCommandHandler(row.command);
        break;
      case Owner::Service:
        if (auto o = std::dynamic_pointer_cast<CommandOwner>(GetService(row.ownerName)))
          fn = o->GetCommandHandler(row.command);
        break;
    }
    if (fn) out.push_back(CommandEntry{row.command, std::move(fn), row.audit});
  }
  return out;
}

ipc::CmdReply Worker::runCommand(const std::string& connectionID, const std::string& name,
                                 const std::string& payload) {
  ipc::CmdReply reply;
  reply.set_statecode(400);
  reply.set_payload("unknown command input");
  bool matched = false;
  for (const auto& e : getCmds()) {
    if (e.command != name) continue;
    matched = true;
    auto r = e.function(connectionID, name, payload);
    if (!r.err) log_.Errorf("direct command,%s", r.err.error());
    if (e.audit && audit_) audit_(name, payload, r.response, r.err);
    setReply(reply, r);
  }
  if (!matched && util::IsSupportCommnad(name)) {
    auto r = serviceCommnad(connectionID, name, payload);
    if (!r.err) log_.Errorf("direct command,%s", r.err.error());
    setReply(reply, r);
  }
  return reply;
}

CommandResult Worker::removeConnection(const std::string& connectionID, const std::string& /*name*/,
                                       const std::string& payload) {
  if (payload.empty()) {
    const char* text = "remove connection, but input id is empty";
    return {400, text, base::fail(text)};
  }
  // A connection may deregister itself only.
  if (payload != connectionID) {
    std::string text = base::sprintf("remove connection, but input id %s is not the caller's connection id", payload);
    return {400, text, base::fail(text)};
  }
  clients_.Del(payload);
  log_.Infof("deregister connection id:%s", payload);
  return {200, base::sprintf("deregister connection id:%s ok", payload), {}};
}

}  // namespace remote
