#include "vyrclient/cmd/vyrclientd/members.hpp"

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/znlog/znlog.hpp"
#include "vyrclient/plugin/apiv1/apiv1.hpp"
#include "vyrclient/plugin/apps/apps.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "vyrclient/plugin/message/message.hpp"
#include "vyrclient/plugin/store/store.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"

namespace vyrclientd {

void AddMembers(remote::Worker& worker) {
  // Left by saves a kill cut short in the daemon's folder (each member
  // cleans the folders it keeps its own files in).
  util::RemoveTempFiles(util::GetCloudSetting().ConfigFolderPath);
  worker.AddPlugin("message uploader", message::New);
  worker.AddPlugin("devicedb", devicedb::New);
  worker.AddPlugin("store", store::New);
  worker.AddPlugin("appman", apps::New);
  worker.AddPlugin("apiV1", apiv1::New);
  worker.AddService("vyr", "VYR App", vyr::New);
  worker.SetCommandAudit([](const std::string& name, const std::string& payload, const std::string& response,
                            const base::Status& err) {
    znlog::PostCommandReceive(name, payload, response, err ? std::nullopt : std::optional<base::Error>(err.error()));
  });
}

}  // namespace vyrclientd
