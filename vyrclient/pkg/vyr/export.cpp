// The cloud commands "vyr-export" and "vyr-import": the platform's
// configuration archive and the twin document moved between the app manager
// and the URLs that the cloud gives. Working files live in the daemon's
// private cloud folder, one new file per request, removed when the request
// ends; one export or import runs at a time.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/cloudfolder.hpp"
#include "vyrclient/internal/util/http.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/utils/utils.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 4;

// The named text members of a JSON object body (absent ones stay empty).
std::map<std::string, std::string> decodeBody(const std::string& body, std::initializer_list<const char*> keys) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded()) throw server::HttpError(400, "invalid request body, err:" + std::string(body.empty() ? "EOF" : "invalid character in JSON text"));
  if (!j.is_object()) throw server::HttpError(400, "invalid request body, err:json: cannot unmarshal " + std::string(j.type_name()) + " into the request");
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    if (!j.contains(k) || j[k].is_null()) continue;
    if (!j[k].is_string())
      throw server::HttpError(400, base::sprintf("invalid request body, err:json: cannot unmarshal %s into field %s of type string",
                                                 j[k].type_name(), k));
    out[k] = j[k].get<std::string>();
  }
  return out;
}

std::string configurationURL() {
  return seam::origin("http://" + util::GetCloudSetting().AppmanIP) + "/api/v1/system/configuration";
}

utils::Headers bearer() { return {{"Authorization", "Bearer " + util::GetCloudSetting().APIToken.get()}}; }

// Up to four tries of `call`; a failure naming 401 renews the token and,
// before the last try, waits 1 s. Returns the last failure.
base::Status withTokenRetries(const std::function<base::Status()>& call) {
  base::Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = call();
    if (last || last.error().message().find("401") == std::string::npos) return last;
    util::RefreshToken();
    if (attempt < kAttempts) std::this_thread::sleep_for(seam::scaled(1s));
  }
  return last;
}

std::string stamp() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

constexpr std::string_view kExportStem = "vyr.export.", kImportStem = "vyr.import.";

// The working file of one request, removed on every way out.
struct WorkFile {
  std::string path;
  ~WorkFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// One export or import at a time: each may hold an archive of up to the
// size cap on disk, and a second would only compete for the same platform
// archive. A request that finds one running is answered "busy".
std::mutex transferMu;

std::unique_lock<std::mutex> oneTransfer() {
  std::unique_lock lk(transferMu, std::try_to_lock);
  if (!lk.owns_lock())
    throw server::HttpError(400, "busy: a configuration export or import is running, try again later");
  return lk;
}

// Largest archive an export or an import moves (0: no limit).
std::uint64_t archiveCap() {
  auto cap = util::GetCloudSetting().ImportMaxBytes;
  return cap > 0 ? static_cast<std::uint64_t>(cap) : 0;
}

}  // namespace

void removeTransferLeftovers() {
  // Only in the folder when it is ours (a real folder of this user).
  auto folder = util::PrivateCloudFolder();
  if (!folder) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kExportStem) && !name.starts_with(kImportStem)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

void Vyr::exportHandler(server::Request& req, server::Response& res) {
  auto body = decodeBody(req.body, {"tarUrl", "jsonUrl", "password"});
  const std::string jsonUrl = body["jsonUrl"], tarUrl = body["tarUrl"];
  auto running = oneTransfer();

  auto doc = zentrel::PluginReq(ConnectionID, "PUT", "/devicedb/test", "");
  if (!doc) throw server::HttpError(400, "generate json conf failed, err:" + doc.errText());
  // The document holds the platform's settings: its size only goes to the log.
  log_.Infof("export: json conf generate success, %d bytes", doc.body.size());

  if (auto ok = util::HttpsOnly(jsonUrl); !ok)
    throw server::HttpError(400, base::sprintf("export json file to server failed, path: %s, err:%v", jsonUrl,
                                               ok.error().message()));
  if (auto up = util::HTTPRequest("PUT", jsonUrl, doc.body); !up)
    throw server::HttpError(400, base::sprintf("export json file to server failed, path: %s, err:%v", jsonUrl,
                                               up.errText()));
  log_.Info("export: json conf upload success");

  if (auto ok = util::HttpsOnly(tarUrl); !ok)
    throw server::HttpError(400, "upload system conf failed, err:" + ok.error().message());
  auto file = util::CreateCloudFile(std::string(kExportStem) + stamp());
  if (!file) throw server::HttpError(400, "get system conf failed, err:" + file.error().message());
  const WorkFile remove{*file};
  const std::string url = configurationURL();
  auto got = withTokenRetries([&] { return utils::DownloadFile(*file, url, bearer(), archiveCap(), req.stopToken()); });
  if (!got) throw server::HttpError(400, "get system conf failed, err:" + got.error().message());
  log_.Info("export: system conf generate success");
  if (auto up = utils::TarFileUploadRequest(tarUrl, *file, req.stopToken()); !up)
    throw server::HttpError(400, "upload system conf failed, err:" + up.error().message());
  log_.Info("export: system conf upload success");
  res.data(200, "upload configuration success");
}

void Vyr::importHandler(server::Request& req, server::Response& res) {
  auto body = decodeBody(req.body, {"downloadUrl", "password"});
  const std::string downloadUrl = body["downloadUrl"];
  auto running = oneTransfer();

  auto file = util::CreateCloudFile(std::string(kImportStem) + stamp(), ".tar.gz");
  if (!file)
    throw server::HttpError(400, base::sprintf("import file download failed, path: %s, err:%v", downloadUrl,
                                               file.error().message()));
  const WorkFile remove{*file};

  base::Status got = util::HttpsOnly(downloadUrl);
  if (got) got = utils::DownloadFile(*file, downloadUrl, {}, archiveCap(), req.stopToken());
  if (!got)
    throw server::HttpError(400, base::sprintf("import file download failed, path: %s, err:%v", downloadUrl,
                                               got.error().message()));
  log_.Info("import: system conf download success");

  const std::string url = configurationURL();
  auto applied =
      withTokenRetries([&] { return utils::NewfileUploadRequest(url, "PUT", *file, bearer(), {}, req.stopToken()); });
  if (!applied) throw server::HttpError(400, "upload conf to system failed, err: " + applied.error().message());
  log_.Info("import: system conf apply success");
  res.data(200, "import configuration success");
}

}  // namespace vyr
