#pragma once
// The plug-in "apiV1": passes one REST request of the cloud through to the
// platform's application API (direct command "zentrel-api-v1"), unless the
// built-in blacklist refuses it, and asks the platform to reboot the gateway
// (direct command "system-reboot": answered at once, requested 5 s later).
//
// Paths are checked in the form in which they are forwarded: a leading "/",
// no empty segments, no "." or ".." segments, no encoded "/", "\" or "." (all
// refused), and no fragment ("#"), NUL or other control byte, plain or
// percent-encoded, anywhere (the HTTP client would cut the text there). A blacklist entry refuses its path and every path below it,
// segment by segment without regard to letter case ("*" matches any one
// segment).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyrclient/pkg/remote/remote.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"
#include "zne-core/internal/base/tasks.hpp"

namespace apiv1 {

struct APIv1Entry {
  std::string Path;    // "path"
  std::string Method;  // "method"
  std::vector<std::vector<std::pair<std::string, std::string>>> Headers;  // "headers"
};

struct Conf {
  std::vector<APIv1Entry> blackList;  // "blackList"
};

// The built-in blacklist (JSON text compiled in).
extern const char* const kDefaultConf;
base::Result<Conf> ParseConf(std::string_view text);

// Decodes and checks a payload of "zentrel-api-v1".
base::Status APIV1Validator(std::string_view payload, APIv1Entry& req);
// The path as it is checked and forwarded (query kept), or why it is refused.
base::Result<std::string> NormalizePath(std::string_view path);
// "request is not allowed" when an entry refuses the request.
base::Status checkBlackList(const std::vector<APIv1Entry>& blackList, const std::string& path,
                            const std::string& method,
                            const std::vector<std::vector<std::pair<std::string, std::string>>>& headers);

class Plugin : public remote::Plugin, public remote::CommandOwner {
 public:
  Plugin(base::Context ctx, remote::RemoteWorker* worker, Conf conf);
  ~Plugin() override;

  base::Status DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "apiV1"; }
  base::Status InitAPIs(server::Router&) override { return {}; }
  base::Status RestartConnection(const std::string&) override { return {}; }
  base::Status Start() override { return {}; }
  base::Status Stop(base::Context ctx) override;
  remote::CommandHandler GetCommandHandler(std::string_view command) override;

  remote::CommandResult DoZentrelAPIv1(const std::string& connectionID, const std::string& name,
                                       const std::string& payload);
  remote::CommandResult DoSystemRebootCommand(const std::string& connectionID, const std::string& name,
                                              const std::string& payload);

 private:
  remote::RemoteWorker* worker_;
  base::Context ctx_;       // a child of the daemon's: its platform calls end with it
  base::CancelFunc cancel_;  // cancelled by Stop
  base::Logger log_;
  Conf conf_;
  base::TaskGroup tasks_;  // the reboot countdown and request; stopped and joined by Stop
};

// Null (after logging) when the built-in blacklist does not decode.
std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker);

}  // namespace apiv1
