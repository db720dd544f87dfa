#pragma once
// The plug-in "appman": asks the platform's application manager for
// available software updates and starts a software upgrade from a download
// address. Handles the direct commands "zentrel-software-upgrade-check" and
// "zentrel-software-upgrade"; the second-generation connection's
// over-the-air update calls UpgradeInstall directly.
//
// The application manager is reached over plain HTTP at the settings'
// appmanIP with the platform API token (one renewal after a 401). At most one
// upgrade request is on its way at a time.
//
// A download address reached over HTTPS is checked by the application
// manager as usual: the cloud's "insecure" flag is passed on only when the
// local file "<configFolderPath>/appman.json" holds {"allowInsecureDownload": true}.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "vyrclient/pkg/remote/remote.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace apps {

struct UpgradeInstallReq {
  bool RunInstallation = false;  // "runInstallation" (not used)
  std::string DownloadURL;       // "downloadURL"
};

// The body sent to the application manager: {"mode","url","allowReboot","insecure"}.
struct SystemUpgradeReq {
  std::string Mode = "file";
  std::string URL;
  bool AllowReboot = true;
  bool Insecure = false;
  std::string json() const;
};

// True while an upgrade request is on its way to the application manager.
bool UpgradeInProgress();
// Whether the local setting lets the cloud turn off TLS checks of a download.
bool InsecureDownloadAllowed();

// Starts a software upgrade from the JSON text of an UpgradeInstallReq in the
// background: 200 {"data":"upgrade request accepted"}; 409 "upgrade in
// progress" while one runs; 400 for text that does not decode or an empty
// downloadURL. `insecure` turns off the download's TLS checks only when
// InsecureDownloadAllowed().
remote::CommandResult UpgradeInstall(const std::string& payload, bool insecure);

// The application manager record (only Installation belongs to it).
class appman {
 public:
  // POST the name to "/api/v1/Installations" with the header "bv-api-token".
  base::Status Installation(const std::string& name);
  bool Installing = false;
};

class Plugin : public remote::Plugin, public remote::CommandOwner {
 public:
  Plugin(base::Context ctx, remote::RemoteWorker* worker);

  base::Status DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "appman"; }
  base::Status InitAPIs(server::Router&) override { return {}; }
  base::Status RestartConnection(const std::string&) override { return {}; }
  base::Status Start() override;
  base::Status Stop(base::Context ctx) override;
  remote::CommandHandler GetCommandHandler(std::string_view command) override;

  remote::CommandResult DoSoftwareUpgrade(const std::string& connectionID, const std::string& name,
                                          const std::string& payload);
  remote::CommandResult UpgradeInstall(const std::string& payload, bool insecure);
  remote::CommandResult upgradeCheck();
  remote::CommandResult postUpgrade(const std::string& body);

 private:
  remote::RemoteWorker* worker_;
  base::Context externalCtx_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool started_ = false;
  appman appman_;
};

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker);

}  // namespace apps
