#pragma once
// The gateway's OpenVPN client: its folders and files, the settings file
// "configuration.json" (with ".backup" and ".factory" copies), one supervised
// `openvpn` process with a bounded restart loop, hourly log rotation, the
// tunnel state from openvpn's management socket and from the up and down
// scripts, the mirror of the settings in the platform's device database, the
// profile store and the HTTP routes of the group <apiPrefix>/openvpn.
//
//   auto vpn = openvpn::New(cfg.ConfigFolderPath + "/openvpn");   // null when it cannot be built
//   vpn->manager->SetProfile("site.ovpn");
//   vpn->Enable();                                                 // starts openvpn
//   auto [settings, err] = vpn->manager->GetSetting();             // state from the management socket
//   vpn->SaveConfig();
//   vpn->Disable();
//
// Locking: one mutex guards the manager's state and is never held across a
// management-socket query or a process wait; starts and stops are
// serialised by a second one.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/server/server.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace openvpn {

// ---------------------------------------------------------------------------
// Fixed names and paths (production paths; relocated through the seam).

inline constexpr std::string_view CloudProfile = "vyr.ovpn";
inline constexpr std::string_view SampleProfile = "sample.ovpn";
inline constexpr std::string_view RunDir = "/var/run/openvpn";
inline constexpr std::string_view PidFile = "/var/run/openvpn/zn-ovpn.pid";
// The management socket lives in a folder only the daemon may enter
// (openvpn makes the socket itself world-writable).
inline constexpr std::string_view MgmtDir = "/var/run/openvpn/mgmt";
inline constexpr std::string_view MgmtSocket = "/var/run/openvpn/mgmt/openvpn.sock";
inline constexpr std::string_view LogDir = "/var/log/openvpn";
inline constexpr std::string_view LogFile = "/var/log/openvpn/openvpn.log";
inline constexpr std::string_view RotateRule = "/etc/logrotate.d/openvpn";

// Texts written at construction and start.
std::string SampleProfileText();
// The up and down scripts for a reporter program (the daemon's own
// executable) and an `ip` program; the seam's variables are exported in them
// when set.
std::string UpScriptText(std::string_view reporter, std::string_view ip);
std::string DownScriptText(std::string_view reporter, std::string_view ip);
// The rotation rule for the relocated log path.
std::string RotateRuleText(std::string_view logPath);

// The program the scripts run as "<program> report -d <json>": the daemon's
// own executable unless set (tests).
void SetReporterProgram(std::string path);
std::string ReporterProgram();

// ---------------------------------------------------------------------------
// Settings record.

struct OvpnNetwork {
  std::string remoteIp, localIp, netmask, gateway;
};

struct OvpnConfig {
  std::string type = "openvpn";
  std::string version;
  bool enable = false;
  bool connected = false;
  std::string status;
  // Why the client is not up: how the last run ended, or why the program
  // cannot be run (not kept in the settings file; "" when there is nothing
  // to tell, and then left out of the record).
  std::string message;
  bool ready = false;
  std::string profile;
  OvpnNetwork network;
};
void to_json(nlohmann::ordered_json& j, const OvpnConfig& c);
void to_json(nlohmann::json& j, const OvpnConfig& c);
// Members missing or of another type keep their current value; a member that
// is present with the wrong type is reported (the rest is still read).
base::Status decodeConfig(const nlohmann::json& j, OvpnConfig& c);
// JSON text with tab indentation (the settings file's form).
std::string configText(const OvpnConfig& c);

// ---------------------------------------------------------------------------
// Package functions.

// The usable text of a settings file (main, then backup, then factory, then
// the defaults written as factory) and the word telling which.
std::pair<std::string, std::string> LoadPkgConfig(std::string_view name, const std::string& path,
                                                  const OvpnConfig& defaults);
base::Status SavePkgConfig(std::string_view name, const std::string& path, std::string_view bytes);
// A JSON object, or an array whose elements are objects or null.
base::Status isJSON(std::string_view text);
base::Status createFileIfNotFound(const std::string& path, std::string_view text, mode_t mode);
// Runs a program (each argument one word, never split) with its output
// collected: (error, output, exit status; -1 when it did not run or exit).
std::tuple<base::Status, std::string, int> DoCmd(std::string_view prefix, const std::vector<std::string>& argv,
                                                 bool verbose = false);

// ---------------------------------------------------------------------------
// Profiles.

// Reads the profile as openvpn reads it (each physical line on its own) and
// refuses every directive but those a client profile needs: nothing that
// names a local file or folder, runs a program or loads code; key material
// and credentials only inline. "forbidden directive detected at: <line>",
// or the line too long, a NUL byte, an inline block without its end tag.
base::Status ValidateProfile(std::string_view text);
// Profile file names: a letter or digit first (no hidden names), at most
// kMaxProfileName bytes (the save's temporary name must fit the folder).
inline constexpr std::size_t kMaxProfileName = 200;
bool ProfileNameOk(std::string_view name);
// The values of a state report of the scripts (PUT /status): the addresses
// in "network" IPv4 or empty, "dev" an interface name or empty. A body that
// is no JSON object passes (the report's own decoding answers it).
base::Status CheckStatusReport(std::string_view body);
// The tunnel interface a profile asks for ("tun" -> "tun0", "tap" -> "tap0").
base::Result<std::string> getVpnIface(const std::string& profilePath);
// The same over profile text, and over a stream of it.
base::Result<std::string> getVpnIfaceText(std::string_view text);
base::Result<std::string> vpnIfaceOf(std::istream& in);
// Enters the profile's interface in (or removes it from) the platform
// firewall's source-NAT list "openvpnClient".
base::Status updateVPNIfaceToRoute(const std::string& profilePath, bool add);

class ImportExport {
 public:
  explicit ImportExport(std::string configPath) : configPath_(std::move(configPath)) {}
  base::Status Base64Upload(const std::string& name, std::string_view text, bool override);
  base::Result<std::size_t> HttpUpload(const server::FormFile& file, const std::string& name, bool override);
  // Appends the profile's bytes to `out`.
  base::Status HttpDownload(const std::string& name, std::string& out);
  const std::string& configPath() const { return configPath_; }

 private:
  base::Status write(const std::string& name, std::string_view content, bool override);
  std::string configPath_;
};

// ---------------------------------------------------------------------------
// Management socket and device database.

// The first line of a management reply with at least seven commas ("" when
// none); lines of real-time messages (">...") are skipped.
std::string ParseStateReply(std::string_view reply);
// True once the reply holds its closing "END" line.
bool ReplyComplete(std::string_view reply);

struct StatusQuery {
  std::string line;                // the state line ("" when none)
  std::optional<base::Error> err;  // failure of the query
  int sysErr = 0;                  // errno of a failed connect (ECONNREFUSED, ENOENT, ...)
};

class OvpnStatus {
 public:
  explicit OvpnStatus(std::string socketPath) : socket_(std::move(socketPath)) {}
  // One "state" exchange on the management socket, read until "END" within 3 s.
  StatusQuery Report() const;
  // POSTs the body to the platform's device database (token fetched per
  // call, refreshed once after 401).
  base::Status UpdateDeviceDB(std::string_view body) const;
  const std::string& socketPath() const { return socket_; }

 private:
  std::string socket_;
};

base::Result<std::string> getDevNetmask(std::string_view dev);

// ---------------------------------------------------------------------------
// Process supervision.

// One supervised `openvpn` process: started again after a clean exit and
// after a death by a signal (seven runs at most), never after a non-zero
// exit status or when the program cannot be run; killed when its scope ends.
class OvpnClient {
 public:
  OvpnClient(const base::Context& parent, std::vector<std::string> argv);
  ~OvpnClient();
  OvpnClient(const OvpnClient&) = delete;
  OvpnClient& operator=(const OvpnClient&) = delete;

  // The runs allowed: the first and six restarts.
  static constexpr int kMaxRuns = 7;

  struct State {
    bool running = false;  // a process runs now
    bool ended = false;    // supervision is over: no process now or later
    int runs = 0;
    // What ended supervision: a failed run ("openvpn exited with status 1"),
    // a program that cannot be run ("openvpn program not found: ..."), or the
    // last death by a signal once no run is left.
    std::optional<base::Error> err;
    // How the last run that did not end cleanly ended ("" when none did).
    std::string lastFailure;
    std::chrono::steady_clock::time_point runStarted;  // of the current (last) run
  };

  void start();
  // Cancels the scope and waits for the supervision task.
  void Stop();
  State state() const;
  std::optional<base::Error> err() const { return state().err; }
  int runs() const { return runs_.load(); }

 private:
  void supervise();
  // Watches an openvpn that detached from the run that just ended cleanly,
  // until it ends (false) or the scope ends (true); false at once when none.
  bool watchDetached();
  std::string argAfter(std::string_view option) const;
  std::vector<std::string> argv_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
  base::Logger log_;
  mutable std::mutex mu_;
  State state_;
  std::string stdout_, stderr_;
  int restarts_ = 0;
  std::atomic<int> runs_{0};
};

class OvpnManager {
 public:
  static base::Result<std::shared_ptr<OvpnManager>> NewManager(const std::string& folder);
  ~OvpnManager();

  base::Status Start(const std::string& profile);
  base::Status Stop();
  base::Status apply(bool enable);
  std::pair<OvpnConfig, base::Status> GetSetting();
  base::Status UpdateStatusEvent(std::string_view body);
  base::Status DelClientConfig(const std::string& name);
  base::Status UpdateVyrSetting(std::string_view body);
  base::Status UpdateSetting(std::string_view body);

  std::string GetProfile() const;
  void SetProfile(const std::string& name);
  bool GetEnable() const;
  bool GetReady() const;
  void SetReady(bool ready);
  // A copy of the settings in memory (no state query).
  OvpnConfig Config() const;
  const base::Logger& Logger() const { return log_; }
  int Validate(std::string_view) const { return 0; }

  const std::string& base() const { return base_; }
  const std::string& confDir() const { return imExport_.configPath(); }
  ImportExport& imExport() { return imExport_; }
  const OvpnStatus& statUpdate() const { return statUpdate_; }
  // The supervised process (null when none); tests look at its runs.
  std::shared_ptr<OvpnClient> client() const;

 private:
  OvpnManager(std::string base, std::string confDir, OvpnConfig config);
  base::Status getStatus(int* sysErr);
  base::Status startLocked(const std::string& profile);
  void stopLocked();
  void clearNetwork();

  std::string base_;
  base::Logger log_;
  OvpnStatus statUpdate_;
  ImportExport imExport_;

  mutable std::mutex mu_;  // the state below
  OvpnConfig config_;
  std::string userProfile_;
  std::map<std::string, std::shared_ptr<OvpnClient>> clients_;

  std::mutex runMu_;  // serialises start and stop; taken before mu_, never under it
  base::CancelFunc runCancel_;
  std::jthread rotate_;
};

// The object the service holds.
class OpenVPN {
 public:
  std::string name = "openvpn";
  std::string configPath;  // <base>/configuration.json
  std::shared_ptr<OvpnManager> manager;

  base::Status SaveConfig();
  base::Status Enable();
  void Disable();
  void Close();
  void SetReady(bool ready);
  OvpnConfig GetConfig();

  // Handlers of the route group (the enable switch belongs to the service).
  void GetOvpnSetting(server::Request& req, server::Response& res);
  void ImportOvpnProfile(server::Request& req, server::Response& res);
  void ExportOvpnProfile(server::Request& req, server::Response& res);
  void DelOvpnProfile(server::Request& req, server::Response& res);
  void UpdateOvpnStatus(server::Request& req, server::Response& res);
  void ExportOvpnLog(server::Request& req, server::Response& res);
  void GetVyrOvpn(server::Request& req, server::Response& res);
  void PatchVyrOvpn(server::Request& req, server::Response& res);
  // Bound to no route.
  void PatchOvpnSetting(server::Request& req, server::Response& res);
  void UploadVYRProfile(server::Request& req, server::Response& res);

  OpenVPN();
  ~OpenVPN();

 private:
  // Status-save tasks of the script reports (ended and joined with the object).
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void statusSaveTask();
  // One save at a time, each writing what it read: a status save racing a
  // route's change must not put an older settings text back over it.
  std::mutex saveMu_;
  base::Context tasksCtx_;
  base::CancelFunc tasksCancel_;
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// Builds the object for the base folder; null (and the error printed) when
// the folders, files or settings cannot be set up.
std::shared_ptr<OpenVPN> New(const std::string& folder);

// Writes the zip archive of the log folder into `out` (never fails; problems
// are logged).
void PackLogFile(const base::Logger& log, std::string& out, const std::string& archiveName);

// Binds the handlers above to the group (the group is <apiPrefix>/openvpn).
// Without an object every route answers 400 "OpenVpn instance not found".
void InitRoutes(server::RouteGroup& group, std::shared_ptr<OpenVPN> vpn);

// {"message": text} with status 400, as the group's handlers answer failures.
void answerMessage(server::Response& res, int status, std::string_view text);

}  // namespace openvpn
