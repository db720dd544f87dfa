// The HTTP routes of the group <apiPrefix>/openvpn and the log archive.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace openvpn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// localtime_r fills a struct owned by the caller, so handlers running at the same time do not
// share libc's static buffer.
std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// Compact JSON with <, > and & escaped, as browsers expect in event data.
std::string htmlSafeJSON(const OvpnConfig& c) {
  nlohmann::ordered_json j = c;
  std::string out;
  for (char ch : j.dump()) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

// The extension of a file name: from the last "." after the last "/".
std::string extOf(std::string_view name) {
  // Cutting off the folder part first keeps a dot in a folder name from counting: "conf.d/site"
  // has no extension, "conf.d/a.b.ovpn" gives ".ovpn". The case is kept, so "a.OVPN" gives
  // ".OVPN".
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// A file name without any folder part.
bool plainName(const std::string& name) {
  // filename() turns "a/b" into "b" and "a/" into "", so both differ from the input and are
  // refused. It returns "." and ".." unchanged, which is why these two are named here.
  return !name.empty() && name == fs::path(name).filename().string() && name != "." && name != "..";
}

// Write callback of libarchive: `sink` is the string handed to archive_write_open. libarchive
// takes the return value as the number of bytes consumed, so all n are reported after the append.
la_ssize_t appendTo(struct archive*, void* sink, const void* buf, size_t n) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Every regular file below `dir`, each folder's entries in lexical order.
// False when the folder cannot be read.
bool walk(const fs::path& dir, std::vector<fs::path>& files, std::string& err, int depth = 0) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code overloads keep a folder that vanishes or cannot be read from throwing. An error
  // in the middle of the listing drops this folder's entries, but `files` keeps what was collected
  // before it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    err = "open " + dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // here and is passed over. That keeps the walk inside `dir` and free of link loops. An entry
    // whose status fails is skipped without failing the walk.
    auto st = e.symlink_status(ec);
    if (ec) continue;
    // The first folder has depth 0, so folders down to depth 32 are listed; a deeper one is
    // skipped without an error.
    if (fs::is_directory(st) && depth < 32) {
      if (!walk(e.path(), files, err, depth + 1)) return false;
    } else if (fs::is_regular_file(st)) {
      files.push_back(e.path());
    }
  }
  return true;
}

}  // namespace

// The answer is an object with the single member "message", which the handlers use for refusals as
// well as for plain confirmations.
void answerMessage(server::Response& res, int status, std::string_view text) {
  res.json(status, nlohmann::json{{"message", text}});
}

namespace {
// JSON answers keep the settings' member order.
void answerJSON(server::Response& res, int status, const nlohmann::ordered_json& j) {
  // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // and the request would get no JSON at all.
  res.text(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json; charset=utf-8");
}
// Wraps the settings as {"data": {...}}. GetVyrOvpn and PatchOvpnSetting send the same object bare
// through answerJSON, so the two shapes are not interchangeable for a client.
void answerData(server::Response& res, const OvpnConfig& c) {
  answerJSON(res, 200, nlohmann::ordered_json{{"data", nlohmann::ordered_json(c)}});
}
}  // namespace

// Builds the zip in memory: libarchive hands each finished piece to appendTo, which extends `out`.
// Nothing is returned to the caller; errors go to the logger and `out` holds whatever was written
// until then. `out` has to outlive the close below, which still writes to it.
void PackLogFile(const base::Logger& log, std::string& out, const std::string& archiveName) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  // Zero turns off libarchive's output blocking, so the archive is not padded up to a block size.
  archive_write_set_bytes_per_block(a, 0);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    log.Errorf("pack openvpn log failed: %v", archive_error_string(a));
    archive_write_free(a);
    return;
  }
  std::vector<fs::path> files;
  std::string walkErr;
  // A failed walk is logged but does not stop the packing: the files found before the error still
  // go into the archive.
  if (!walk(seam::path(LogDir), files, walkErr)) log.Errorf("pack openvpn log failed: %v", walkErr);
  std::vector<char> buf(64 * 1024);
  for (const auto& path : files) {
    // Opened before it is measured, so a file that cannot be read is skipped before any header for
    // it is written.
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    archive_entry* entry = archive_entry_new();
    // Just the file name goes below `archiveName`; the subfolder a file came from does not show in
    // the archive.
    archive_entry_set_pathname(entry, (archiveName + "/" + path.filename().string()).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is declared before the data, so the loops below have to deliver exactly this many
    // bytes although the log may be written to meanwhile.
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    // The entry carries the time of packing, not the time the log was last changed.
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    int rc = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) continue;
    bool failed = false;
    // The entry holds what the file held when it was measured.
    std::uint64_t left = size;
    // `left` caps each read. A file measured at 100000 bytes is read as 65536 and then 34464;
    // lines appended after the measurement stay out.
    while (left > 0 && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left)));
      auto n = in.gcount();
      if (n <= 0) break;
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
        log.Errorf("pack openvpn log failed: %v", archive_error_string(a));
        failed = true;
        break;
      }
      left -= static_cast<std::uint64_t>(n);
    }
    // A file that shrank meanwhile is padded so the entry keeps its size.
    for (; !failed && left > 0;) {
      // Say 100000 bytes were measured but the file now ends at 40000: the first read returns
      // 40000 and sets the end-of-file state, `left` is 60000, and one round here writes 60000
      // zero bytes.
      std::fill(buf.begin(), buf.end(), 0);
      auto n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left));
      if (archive_write_data(a, buf.data(), n) < 0) failed = true;
      left -= n;
    }
    // The entry is finished even after a failed write. Such a failure concerns the whole output,
    // so the remaining files are then given up.
    archive_write_finish_entry(a);
    if (failed) break;
  }
  // Closing writes the zip's central directory through appendTo; without it the entries in `out`
  // would not form a readable archive.
  archive_write_close(a);
  archive_write_free(a);
}

// ---------------------------------------------------------------------------
// Handlers.

void OpenVPN::GetOvpnSetting(server::Request& req, server::Response& res) {
  const auto& log = manager->Logger();
  // The mere presence of the `event` parameter selects the event stream; its value is not looked
  // at.
  if (!req.queryValue("event")) {
    auto [c, err] = manager->GetSetting();
    // `err` converts to true on success, so `!err` is the failure case. The settings are answered
    // with 200 even then, since `c` still holds a state worth showing.
    if (!err) log.WithError(err.error()).Debug("get setting error");
    answerData(res, c);
    return;
  }
  server::SseStream stream(req, res);
  stream.headers().set("Cache-Control", "no-cache");
  stream.headers().set("Connection", "keep-alive");
  stream.headers().set("Content-Type", "text/event-stream");
  // Tells an nginx proxy in front not to buffer the answer, as buffering would hold events back.
  stream.headers().set("X-Accel-Buffering", "no");
  // Each round queries the state, sends it as one event and waits. The id is the round's number,
  // and a round whose query fails sends nothing, so ids may have gaps: 1, 2, 4. The handler
  // occupies its thread until send or wait returns false.
  for (long long pass = 1;; ++pass) {
    auto [c, err] = manager->GetSetting();
    if (!err) {
      log.WithError(err.error()).Debug("get setting error");
    } else if (!stream.send(server::SseEvent{.id = std::to_string(pass), .event = "data", .data = htmlSafeJSON(c)})) {
      break;
    }
    if (!stream.wait(std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(10s)))) break;
  }
  log.Debug("runtime streaming handler exit");
}

namespace {
// A refusal of the input is 400; a save that did not happen 507 or 500.
int saveStatus(const base::Error& e) {
  // The choice rests on the message text: an error has to begin with "save " to be treated as a
  // storage failure. Rewording such a message where it is made changes the HTTP status here.
  return e.message().starts_with("save ") ? util::SaveErrorCode(e) : 400;
}
}  // namespace

void OpenVPN::ImportOvpnProfile(server::Request& req, server::Response& res) {
  // A copy taken before anything changes; its `profile` is the old name that the rollback and the
  // clean-up below depend on.
  auto c = manager->Config();
  if (c.enable || !c.ready) return answerMessage(res, 400, "please disable service before upload");
  const server::FormFile* file = nullptr;
  try {
    // form() or file() may throw HttpError; `file` then stays null and the check below answers
    // "invalid input".
    file = req.form().file("filename");
  } catch (const server::HttpError&) {
  }
  // The null test has to come first, as the others read the file's name. The cloud's own profile
  // name is refused, so a user's upload cannot replace that profile.
  if (!file || extOf(file->filename) != ".ovpn" || file->filename == CloudProfile || !plainName(file->filename) ||
      !ProfileNameOk(file->filename))
    return answerMessage(res, 400, "invalid input");
  const std::string name = file->filename;
  if (auto r = manager->imExport().HttpUpload(*file, name, true); !r)
    return answerMessage(res, saveStatus(r.error()), r.error().message());
  // Takes the path of the stored file, so it runs after the upload. If it fails, SetProfile has
  // not run yet and the old profile is still the one in use.
  if (auto ok = updateVPNIfaceToRoute(manager->confDir() + "/" + name, true); !ok)
    return answerMessage(res, 400, ok.error().message());
  manager->SetProfile(name);
  // The settings name the new profile before the old one goes: a failed
  // save keeps the old profile in use.
  if (auto ok = SaveConfig(); !ok) {
    // Undoes the change in memory. The uploaded file is removed only if its name differs from the
    // old profile's, otherwise the file that the settings still name would be deleted.
    manager->SetProfile(c.profile);
    if (c.profile != name) {
      std::error_code ec;
      std::filesystem::remove(manager->confDir() + "/" + name, ec);
    }
    return answerMessage(res, saveStatus(ok.error()), "save settings failed, err:" + ok.error().message());
  }
  // With an unchanged name the upload has already replaced the old file, and deleting it here
  // would remove the new profile. A failed deletion is only logged, since the new profile is
  // already saved.
  if (!c.profile.empty() && c.profile != name) {
    if (auto ok = manager->DelClientConfig(c.profile); !ok)
      manager->Logger().Warnf("delete old profile failed: %s", ok.error());
    manager->SetProfile(name);  // the deletion forgets the profile in use
  }
  answerMessage(res, 200, "Upload config successfully");
}

void OpenVPN::ExportOvpnProfile(server::Request& req, server::Response& res) {
  auto c = manager->Config();
  if (!c.ready) return answerMessage(res, 400, "please disable service before download");
  std::string name, disposition;
  if (req.query("name") == "sample") {
    auto tm = localNow();
    name = std::string(SampleProfile);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 125 and 0 print as
    // "2025-01".
    disposition = base::sprintf("attachment; filename=sample-%d-%02d-%02d-%02d-%02d.ovpn", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  } else {
    name = c.profile;
    disposition = base::sprintf("attachment; filename=%s", name);
  }
  std::string body;
  // The headers are set after the download has succeeded, so an error answer does not carry an
  // attachment header.
  if (auto ok = manager->imExport().HttpDownload(name, body); !ok) return answerMessage(res, 400, ok.error().message());
  res.headers.set("Content-Disposition", disposition);
  res.text(200, std::move(body), "multipart/form-data");
}

void OpenVPN::DelOvpnProfile(server::Request&, server::Response& res) {
  auto c = manager->Config();
  if (c.enable || !c.ready) return answerMessage(res, 400, "please disable service before delete");
  // Done while the profile's file still exists, because the path is passed along. A failure here
  // does not stop the deletion.
  if (auto ok = updateVPNIfaceToRoute(manager->confDir() + "/" + c.profile, false); !ok)
    manager->Logger().Warnf("delete vpn interface failed: %s", ok.error());
  (void)manager->DelClientConfig(c.profile);
  if (auto ok = SaveConfig(); !ok)
    return answerMessage(res, saveStatus(ok.error()), "save settings failed, err:" + ok.error().message());
  answerMessage(res, 201, "Delete config successfully");
}

// Refreshes and saves the settings in the background, so the request that caused it need not wait.
// Each task's `done` flag is shared by the list and the thread, and either may let go of it first.
void OpenVPN::statusSaveTask() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  // Erasing a finished task joins its jthread. The flag is set as the thread's last step, so the
  // join does not hold tasksMu_ for long.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{done, std::jthread([this, done, ctx = tasksCtx_] {
                          // A true result from the wait skips the work. Otherwise the state is
                          // queried first, so that SaveConfig stores what the query has just
                          // updated.
                          if (!ctx.wait_for(seam::scaled(1s))) {
                            (void)manager->GetSetting();
                            (void)SaveConfig();
                          }
                          done->store(true);
                        })});
}

void OpenVPN::UpdateOvpnStatus(server::Request& req, server::Response& res) {
  // The report is checked before the manager sees it, and both refusals end before a save is
  // scheduled.
  if (auto ok = CheckStatusReport(req.body); !ok) return answerMessage(res, 400, ok.error().message());
  if (auto ok = manager->UpdateStatusEvent(req.body); !ok) return answerMessage(res, 400, ok.error().message());
  res.empty(200);
  statusSaveTask();
}

void OpenVPN::ExportOvpnLog(server::Request&, server::Response& res) {
  if (manager->GetProfile().empty()) return answerMessage(res, 400, "invalid operation");
  auto tm = localNow();
  // The same name serves as the download's file name and as the folder inside the zip. The time
  // part is padded to two digits: 7, 5 and 9 print as "T070509".
  std::string name = base::sprintf("OpenVPN-Log-%d-%02d-%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  res.status = 200;
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=" + name + ".zip");
  res.body.clear();
  PackLogFile(manager->Logger(), res.body, name);
}

void OpenVPN::GetVyrOvpn(server::Request&, server::Response& res) {
  auto [c, err] = manager->GetSetting();
  // Here a failed query is answered with 400, whereas GetOvpnSetting sends the settings anyway.
  if (!err) return answerMessage(res, 400, err.error().message());
  answerJSON(res, 200, nlohmann::ordered_json(c));
}

void OpenVPN::PatchVyrOvpn(server::Request& req, server::Response& res) {
  // This change needs a manager that is not ready, the reverse of the profile handlers above,
  // which need one that is.
  if (manager->GetReady()) return answerMessage(res, 400, "invalid input");
  if (auto ok = manager->UpdateVyrSetting(req.body); !ok) return answerMessage(res, 400, ok.error().message());
  auto [c, err] = manager->GetSetting();
  if (!err) return answerMessage(res, 400, err.error().message());
  if (auto ok = SaveConfig(); !ok)
    return answerMessage(res, saveStatus(ok.error()), "save settings failed, err:" + ok.error().message());
  answerData(res, c);
}

void OpenVPN::PatchOvpnSetting(server::Request& req, server::Response& res) {
  // Copied before UpdateSetting, which may change both the profile and the switch; the rollback
  // reads them from here.
  const auto before = manager->Config();
  if (auto ok = manager->UpdateSetting(req.body); !ok) return answerMessage(res, 400, ok.error().message());
  auto [c, err] = manager->GetSetting();
  if (!err) return answerMessage(res, 400, err.error().message());
  if (auto ok = SaveConfig(); !ok) {
    // Not saved: the profile and the switch go back to what they were.
    manager->SetProfile(before.profile);
    // apply runs only if the switch really changed, so a failed save does not disturb a tunnel
    // whose state was right already.
    if (manager->GetEnable() != before.enable) (void)manager->apply(before.enable);
    return answerMessage(res, saveStatus(ok.error()), "save settings failed, err:" + ok.error().message());
  }
  answerJSON(res, 200, nlohmann::ordered_json(c));
}

void OpenVPN::UploadVYRProfile(server::Request& req, server::Response& res) {
  // The name comes from a request header and the body is the profile in base64. Replacing an
  // existing one needs `override` to be exactly "true".
  std::string name = req.header("filename");
  if (!plainName(name) || extOf(name) != ".ovpn" || !ProfileNameOk(name))
    return answerMessage(res, 400, "filename is required");
  if (auto ok = manager->imExport().Base64Upload(name, req.body, req.query("override") == "true"); !ok)
    return answerMessage(res, saveStatus(ok.error()), ok.error().message());
  answerMessage(res, 201, "Upload config successfully");
}

void InitRoutes(server::RouteGroup& group, std::shared_ptr<OpenVPN> vpn) {
  using Method = void (OpenVPN::*)(server::Request&, server::Response&);
  // One row per route: method, path below the group, handler. A new handler needs the same
  // signature to fit the table.
  const std::tuple<const char*, const char*, Method> routes[] = {
      {"GET", "", &OpenVPN::GetOvpnSetting},         {"POST", "/profile", &OpenVPN::ImportOvpnProfile},
      {"GET", "/profile", &OpenVPN::ExportOvpnProfile}, {"DELETE", "/profile", &OpenVPN::DelOvpnProfile},
      {"PUT", "/status", &OpenVPN::UpdateOvpnStatus},  {"GET", "/log", &OpenVPN::ExportOvpnLog},
      {"GET", "/vyr", &OpenVPN::GetVyrOvpn},           {"PATCH", "/vyr", &OpenVPN::PatchVyrOvpn},
  };
  for (const auto& [method, path, fn] : routes) {
    // Each handler holds its own shared_ptr, so the OpenVPN object lives as long as the group
    // keeps its routes. A missing object or manager is found per request and answered with 400.
    group.handle(method, path, [vpn, fn](server::Request& req, server::Response& res) {
      if (!vpn || !vpn->manager) return answerMessage(res, 400, "OpenVpn instance not found");
      ((*vpn).*fn)(req, res);
    });
  }
}

}  // namespace openvpn
