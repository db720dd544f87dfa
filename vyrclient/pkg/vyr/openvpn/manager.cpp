// The client's state, its supervised process and log rotation.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cerrno>
#include <filesystem>

#include "vyrclient/internal/util/bind.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/znlog/znlog.hpp"
#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/proc/proc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace openvpn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kClientName = "openvpn";
constexpr std::string_view kAuditClient = "OpenVPN Client";
constexpr std::string_view kAuditServer = "OpenVPN Server";
// How long after a start a missing management socket is still expected
// (openvpn's own start-up time, not scaled).
constexpr auto kStartGrace = std::chrono::seconds(3);

base::Status makeDir(const std::string& path, mode_t mode) {
  if (auto ok = util::MakeDirs(path, mode); !ok) return ok;
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::errnoError("chmod", path, errno).message());
  return {};
}

std::string getVersion() {
  auto r = proc::Exec(base::Context::Background(), {seam::program("openvpn"), "--version"},
                      {.timeout = std::chrono::seconds(5), .separateStderr = true, .maxOutput = 64 * 1024});
  if (r.output.empty()) {
    util::LogNew().WithField("origin", "OpenVPN").Info("get OpenVPN version command fail");
    return "";
  }
  std::string first = r.output.substr(0, r.output.find('\n'));
  std::vector<std::string> words;
  std::size_t pos = 0;
  for (;;) {
    auto sp = first.find(' ', pos);
    words.push_back(first.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (words.size() > 3) return words[1];
  util::LogNew().WithField("origin", "OpenVPN").Info("get OpenVPN version parse fail");
  return "";
}

// The pid in the pid file when that process is an openvpn serving `sock`
// (a pid of an ended process may have been reused by another).
pid_t ourOpenvpn(const std::string& pidFile, const std::string& sock) {
  auto text = base::readFile(pidFile);
  if (!text) return -1;
  char* end = nullptr;
  long pid = std::strtol(text->c_str(), &end, 10);
  if (pid <= 1 || pid > INT32_MAX) return -1;
  auto cmdline = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->find(std::string(sock) + '\0') == std::string::npos) return -1;
  return static_cast<pid_t>(pid);
}

// Asks the openvpn serving the management socket to end ("signal SIGTERM"),
// within one second; false when nothing answers there.
bool signalOverManagement(const std::string& sock) {
  if (sock.size() >= sizeof(sockaddr_un::sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  constexpr std::string_view kSignal = "signal SIGTERM\n";
  return ::send(fd, kSignal.data(), kSignal.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kSignal.size());
}

// After the started process was ended: an openvpn that left its parent (a
// profile's "daemon" stored before such profiles were refused) would keep
// the tunnel up. It is asked to end over its management socket and, when it
// has not ended within 5 s, killed by the pid it wrote.
void endDetached(const std::string& sock, const std::string& pidFile, const base::Logger& log) {
  // The pid file is written by the detached copy too (the profile cannot
  // change where): without a live openvpn on our socket there, none runs.
  pid_t pid = ourOpenvpn(pidFile, sock);
  if (pid < 0) return;
  bool asked = signalOverManagement(sock);
  log.Warnf("openvpn runs apart from its parent (pid %d), ending it", static_cast<int>(pid));
  auto alive = [&] { return ourOpenvpn(pidFile, sock) > 0; };
  if (!asked) ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (alive()) {
    log.Warnf("openvpn (pid %d) did not end, killing it", static_cast<int>(pid));
    ::kill(pid, SIGKILL);
  }
}

// Why a program cannot be run, from the errno of its start.
base::Error cannotRun(const std::string& program, int err, const std::string& text) {
  if (err == ENOENT) return base::Error("openvpn program not found: " + program);
  if (err == EACCES || err == ENOEXEC) return base::Error("openvpn program is not executable: " + program);
  return base::Error("openvpn program cannot be run: " + text);
}

// Whether the program can be started: the file (a name without "/" looked
// up on PATH) exists and may be executed.
base::Status runnable(const std::string& program) {
  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t pos = 0; pos <= path.size();) {
      auto colon = path.find(':', pos);
      std::string dir(path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  }
  std::optional<std::string> denied;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return {};
    if (!denied) denied = c;
  }
  if (denied) return base::fail(cannotRun(*denied, EACCES, ""));
  return base::fail(cannotRun(program, ENOENT, ""));
}

// Member of a JSON object by name without regard to case (first match).
const nlohmann::json* findFold(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(name)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& k = it.key();
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &*it;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// OvpnClient

OvpnClient::OvpnClient(const base::Context& parent, std::vector<std::string> argv)
    : argv_(std::move(argv)), log_(util::LogNew().WithField("origin", "OpenVPN")) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

OvpnClient::~OvpnClient() { Stop(); }

void OvpnClient::start() {
  {
    std::lock_guard lk(mu_);
    state_.runStarted = std::chrono::steady_clock::now();
  }
  task_ = std::jthread([this] { supervise(); });
}

void OvpnClient::supervise() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      state_.running = true;
      state_.runStarted = std::chrono::steady_clock::now();
      state_.runs = runs_.fetch_add(1) + 1;
    }
    auto r = proc::Exec(ctx_, argv_, {.separateStderr = true, .maxOutput = 64 * 1024});
    // A run our own stop ended is no failure.
    const bool stopped = ctx_.done();
    std::optional<base::Error> fatal;
    std::string failure;
    if (!stopped && r.startErrno) {
      fatal = cannotRun(argv_.front(), r.startErrno, r.errText());
    } else if (!stopped && r.killed) {
      failure = r.signal ? base::sprintf("openvpn was ended by signal %d (%s)", r.signal, ::strsignal(r.signal))
                         : std::string("openvpn was ended by a signal");
    } else if (!stopped && r.err) {
      fatal = base::Error(base::sprintf("openvpn exited with status %d", r.exitCode));
    }
    {
      std::lock_guard lk(mu_);
      state_.running = false;
      stdout_ = std::move(r.output);
      stderr_ = std::move(r.errors);
      if (fatal) state_.err = fatal;
      if (!failure.empty()) state_.lastFailure = failure;
    }
    if (fatal) log_.Errorf("%s, not started again", fatal->message());
    if (fatal || stopped) break;
    // A clean exit that left a detached openvpn on our socket (a stored
    // profile's "daemon"): that one runs on and is watched, not started
    // again; the stop ends it.
    if (failure.empty() && watchDetached()) break;
    // Clean exits and deaths by a signal are restarted: seven runs at most.
    if (restarts_ + 1 >= kMaxRuns) {
      if (!failure.empty()) {
        std::lock_guard lk(mu_);
        state_.err = base::Error(base::sprintf("%s; not started again after %d runs", failure, kMaxRuns));
        log_.Error(state_.err->message());
      }
      break;
    }
    ++restarts_;
    if (!failure.empty())
      log_.Warnf("%s, starting it again (run %d of at most %d)", failure, restarts_ + 1, kMaxRuns);
    if (ctx_.wait_for(seam::scaled(5s))) break;
  }
  {
    std::lock_guard lk(mu_);
    state_.ended = true;
  }
  cancel_();
}

std::string OvpnClient::argAfter(std::string_view option) const {
  for (std::size_t i = 0; i + 1 < argv_.size(); ++i)
    if (argv_[i] == option) return argv_[i + 1];
  return "";
}

bool OvpnClient::watchDetached() {
  const std::string sock = argAfter("--management"), pidFile = argAfter("--writepid");
  if (sock.empty() || pidFile.empty()) return false;
  // The detached copy writes its pid file a moment after its parent ended.
  pid_t pid = -1;
  for (auto until = std::chrono::steady_clock::now() + 1s; pid < 0 && std::chrono::steady_clock::now() < until;) {
    pid = ourOpenvpn(pidFile, sock);
    if (pid < 0 && ctx_.wait_for(50ms)) return true;
  }
  if (pid < 0) return false;
  while (ourOpenvpn(pidFile, sock) == pid)
    if (ctx_.wait_for(200ms)) return true;
  return ctx_.done();
}

void OvpnClient::Stop() {
  cancel_();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

OvpnClient::State OvpnClient::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// ---------------------------------------------------------------------------
// OvpnManager

OvpnManager::OvpnManager(std::string base, std::string confDir, OvpnConfig config)
    : base_(std::move(base)),
      log_(util::LogNew().WithField("origin", "OpenVPN")),
      statUpdate_(seam::path(MgmtSocket)),
      imExport_(std::move(confDir)),
      config_(std::move(config)) {}

OvpnManager::~OvpnManager() { Stop(); }

base::Result<std::shared_ptr<OvpnManager>> OvpnManager::NewManager(const std::string& folder) {
  std::error_code ec;
  auto abs = fs::absolute(folder, ec);
  if (ec) return base::fail(ec.message());
  std::string base = abs.lexically_normal().string();
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (auto ok = makeDir(seam::path(RunDir), 0755); !ok) return base::fail(ok.error());
  // Profiles carry inline keys: the folder is the daemon's alone.
  std::string confDir = base + "/conf.d";
  if (auto ok = makeDir(confDir, 0700); !ok) return base::fail(ok.error());
  if (auto ok = createFileIfNotFound(confDir + "/" + std::string(SampleProfile), SampleProfileText(), 0644); !ok)
    return base::fail(ok.error());
  if (auto ok = makeDir(confDir, 0700); !ok) return base::fail(ok.error());
  std::string scriptDir = base + "/script.d";
  if (auto ok = makeDir(scriptDir, 0755); !ok) return base::fail(ok.error());
  // Left by saves a kill cut short.
  for (const auto& dir : {base, confDir, scriptDir}) util::RemoveTempFiles(dir);
  std::string reporter = ReporterProgram();
  std::string ip = seam::program("ip");
  if (ip.find('/') == std::string::npos) ip = "/usr/sbin/ip";
  for (const auto& [name, text] : {std::pair{std::string("/ovpn-up.sh"), UpScriptText(reporter, ip)},
                                   std::pair{std::string("/ovpn-down.sh"), DownScriptText(reporter, ip)}}) {
    fs::remove(scriptDir + name, ec);
    if (auto ok = util::WriteFile(scriptDir + name, text, 0755); !ok) return base::fail(ok.error());
  }
  if (auto ok = createFileIfNotFound(seam::path(LogFile), "", 0644); !ok) return base::fail(ok.error());

  OvpnConfig defaults;
  auto [bytes, source] = LoadPkgConfig("openvpn", base + "/configuration.json", defaults);
  OvpnConfig config = defaults;
  auto j = base::parseJson<nlohmann::json>(bytes);
  base::Status decoded = j.is_discarded() ? base::fail("unexpected end of JSON input") : decodeConfig(j, config);
  if (!decoded)
    base::plainlog::print("load configuration " + base + "/configuration.json error: " + decoded.error().message() +
                          ", use default config");

  std::shared_ptr<OvpnManager> m(new OvpnManager(base, confDir, config));
  m->config_.version = getVersion();
  if (m->config_.profile != CloudProfile) m->userProfile_ = m->config_.profile;
  m->clearNetwork();
  return m;
}

void OvpnManager::clearNetwork() {
  config_.connected = false;
  config_.status = "disconnected";
  config_.message.clear();
  config_.network = {};
}

std::shared_ptr<OvpnClient> OvpnManager::client() const {
  std::lock_guard lk(mu_);
  auto it = clients_.find(std::string(kClientName));
  return it == clients_.end() ? nullptr : it->second;
}

base::Status OvpnManager::Start(const std::string& profile) {
  std::lock_guard run(runMu_);
  return startLocked(profile);
}

base::Status OvpnManager::startLocked(const std::string& profile) {
  if (profile.empty()) return base::fail("missing profile name");
  std::error_code ec;
  std::string profilePath = confDir() + "/" + profile;
  if (!fs::exists(profilePath, ec)) return base::fail("target profile is not found");
  stopLocked();

  std::string sock = statUpdate_.socketPath();
  if (sock.size() >= sizeof(sockaddr_un::sun_path))
    return base::fail("management socket path is too long: " + sock);
  if (auto ok = makeDir(seam::path(MgmtDir), 0700); !ok) return ok;
  fs::remove(sock, ec);

  // A program that cannot be run is told now, not left to a start that
  // fails unseen.
  const std::string program = seam::program("openvpn");
  if (auto ok = runnable(program); !ok) {
    log_.Errorf("start OpenVPN client failed: %v", ok.error());
    std::lock_guard lk(mu_);
    config_.status = "connect failed";
    config_.message = ok.error().message();
    return ok;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runCancel_ = cancel;
  std::vector<std::string> argv = {program,
                                   "--management", sock, "unix",
                                   "--config", profilePath,
                                   "--up", base_ + "/script.d/ovpn-up.sh",
                                   "--down", base_ + "/script.d/ovpn-down.sh",
                                   "--writepid", seam::path(PidFile),
                                   "--log-append", seam::path(LogFile),
                                   "--script-security", "2",
                                   "--up-delay", "--up-restart"};
  auto client = std::make_shared<OvpnClient>(ctx, std::move(argv));
  client->start();
  {
    std::lock_guard lk(mu_);
    clients_[std::string(kClientName)] = client;
    config_.status = "connecting";
  }
  rotate_ = std::jthread([this, ctx] {
    const std::string rule = seam::path(RotateRule);
    (void)util::MakeDirs(fs::path(rule).parent_path().string(), 0755);
    if (auto ok = util::WriteFile(rule, RotateRuleText(seam::path(LogFile)), 0644); !ok) {
      log_.Errorf("set logrotate config failed: %v", ok.error());
      return;
    }
    for (;;) {
      auto r = proc::Exec(ctx, {seam::program("logrotate"), rule}, {.maxOutput = 64 * 1024});
      if (!r.ok()) {
        if (ctx.done()) break;
        log_.Error("rotate log file failed: " + r.output);
        log_.Errorf("rotate log file failed: %v", r.errText());
      } else {
        log_.Debug("rotate log file success");
      }
      if (ctx.wait_for(seam::scaled(std::chrono::seconds(3600)))) break;
    }
    log_.Debug("close rotate");
  });
  return {};
}

base::Status OvpnManager::Stop() {
  std::lock_guard run(runMu_);
  stopLocked();
  return {};
}

void OvpnManager::stopLocked() {
  std::shared_ptr<OvpnClient> c;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(std::string(kClientName));
    if (it != clients_.end()) {
      c = it->second;
      clients_.erase(it);
    }
  }
  if (c) {
    log_.Info("stop vpn");
    c->Stop();
    endDetached(statUpdate_.socketPath(), seam::path(PidFile), log_);
  }
  {
    std::lock_guard lk(mu_);
    clearNetwork();
  }
  std::error_code ec;
  fs::remove(seam::path(PidFile), ec);
  runCancel_();
  if (rotate_.joinable()) rotate_.join();
}

base::Status OvpnManager::apply(bool enable) {
  std::string profile;
  {
    std::lock_guard lk(mu_);
    config_.enable = enable;
    profile = config_.profile;
  }
  if (enable) return Start(profile);
  return Stop();
}

base::Status OvpnManager::getStatus(int* sysErr) {
  auto c = client();
  if (!c) return {};
  const auto st = c->state();
  // No process: one that failed for good, or one that is about to be
  // started again. Nothing to ask; the state says why.
  const bool over = st.ended || st.err;
  if (!st.running && (st.err || !over)) {
    bool wasConnected;
    {
      std::lock_guard lk(mu_);
      wasConnected = config_.connected;
      config_.connected = false;
      config_.network.remoteIp.clear();
      config_.network.localIp.clear();
      config_.status = over ? "connect failed" : "connecting";
      config_.message = over ? st.err->message() : st.lastFailure;
      if (!over && !st.lastFailure.empty())
        config_.message += base::sprintf("; starting it again (run %d of at most %d)", st.runs + 1, OvpnClient::kMaxRuns);
    }
    // Ended without its down script (killed): the tunnel is gone.
    if (wasConnected) znlog::PostAppClientConnectionConnect(kAuditClient, kAuditServer, "disconnect");
    return {};
  }
  if (!st.lastFailure.empty()) {
    std::lock_guard lk(mu_);
    if (!config_.connected)
      config_.message = base::sprintf("%s; started again (run %d of at most %d)", st.lastFailure, st.runs,
                                      OvpnClient::kMaxRuns);
  }
  auto q = statUpdate_.Report();
  // openvpn opens its management socket early but not at once: right after
  // a start a missing or refusing socket means "still starting", not a
  // process to restart.
  if (q.err && (q.sysErr == ENOENT || q.sysErr == ECONNREFUSED) &&
      std::chrono::steady_clock::now() - st.runStarted < kStartGrace) {
    std::lock_guard lk(mu_);
    config_.connected = false;
    config_.status = "connecting";
    return {};
  }
  *sysErr = q.sysErr;
  std::vector<std::pair<std::string, std::string>> audits;  // (server, state), posted after the lock
  base::Status out;
  {
    std::lock_guard lk(mu_);
    if (q.err) {
      config_.connected = false;
      config_.status = "connect failed";
      log_.Info(q.err->message());
      return base::fail(*q.err);
    }
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
      auto comma = q.line.find(',', pos);
      fields.push_back(q.line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    config_.network.remoteIp.clear();
    config_.network.localIp.clear();
    if (fields.size() < 7) {
      audits.emplace_back(kAuditServer, "disconnect");
      config_.connected = false;
      config_.status = "connect failed";
      out = base::fail(q.line);
    } else if (fields[1] == "CONNECTED") {
      if (!config_.connected) {
        audits.emplace_back(fields[4], "connected");
        config_.connected = true;
        config_.status = "connected";
      }
      config_.message.clear();
      config_.network.localIp = fields[3];
      config_.network.remoteIp = fields[4];
    } else if (config_.connected) {
      audits.emplace_back(kAuditServer, "disconnect");
      config_.connected = false;
      config_.status = "disconnected";
    }
  }
  for (const auto& [server, state] : audits) znlog::PostAppClientConnectionConnect(kAuditClient, server, state);
  return out;
}

std::pair<OvpnConfig, base::Status> OvpnManager::GetSetting() {
  base::Status err;
  if (GetEnable()) {
    int sysErr = 0;
    err = getStatus(&sysErr);
    if (!err) {
      log_.Info(err.error().message());
      if (sysErr == ECONNREFUSED) {
        log_.Info("connecting " + statUpdate_.socketPath() + " is not read");
        std::lock_guard lk(mu_);
        config_.status = "connecting";
        config_.connected = false;
      } else if (sysErr == ENOENT) {
        log_.Info("restart OpenVPN client");
        (void)Start(GetProfile());
      }
    }
  }
  return {Config(), err};
}

base::Status OvpnManager::UpdateStatusEvent(std::string_view body) {
  nlohmann::json j;
  if (auto ok = util::BindJSONBytes(body, j); !ok) return ok;
  if (!j.is_object()) return base::fail("invalid json: body is not an object");
  const auto* connected = findFold(j, "connected");
  if (!connected || connected->is_null()) return base::fail("request body missing property `connected`");
  if (!connected->is_boolean()) return base::fail("invalid json: member connected is not a boolean");
  bool isUp = connected->get<bool>();
  std::string dev;
  if (const auto* d = findFold(j, "dev"); d && d->is_string()) dev = d->get<std::string>();
  std::string remote;
  bool wantMask = false;
  {
    std::lock_guard lk(mu_);
    if (const auto* net = findFold(j, "network"); net && net->is_object()) {
      auto take = [&](const char* key, std::string& into) {
        auto it = net->find(key);
        if (it != net->end() && it->is_string()) into = it->get<std::string>();
      };
      take("remoteip", config_.network.remoteIp);
      take("localip", config_.network.localIp);
      take("gateway", config_.network.gateway);
      take("netmask", config_.network.netmask);
    }
    wantMask = isUp && config_.network.netmask.empty() && !config_.network.gateway.empty();
    remote = config_.network.remoteIp;
  }
  if (wantMask) {
    log_.Warn("get netmask failed from up srcipt");
    auto mask = getDevNetmask(dev);
    if (!mask) log_.Errorf("get netmask failed; error: %s", mask.error());
    std::lock_guard lk(mu_);
    config_.network.netmask = mask ? *mask : "";
  }
  znlog::PostAppClientConnectionConnect(kAuditClient, remote, isUp ? "connected" : "disconnect");
  std::lock_guard lk(mu_);
  config_.connected = isUp;
  config_.status = isUp ? "connected" : "disconnected";
  return {};
}

base::Status OvpnManager::DelClientConfig(const std::string& name) {
  std::error_code ec;
  if (!name.empty()) fs::remove(confDir() + "/" + name, ec);
  std::lock_guard lk(mu_);
  config_.profile.clear();
  userProfile_.clear();
  return {};
}

base::Status OvpnManager::UpdateVyrSetting(std::string_view body) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded() || !j.is_object()) return base::fail("invalid json: body is not a JSON object");
  if (auto it = j.find("profile"); it != j.end()) {
    if (!it->is_string()) return base::fail("invalid json: member profile is not a text");
    if (auto ok = imExport_.Base64Upload(std::string(CloudProfile), it->get<std::string>(), true); !ok) return ok;
  }
  auto en = j.find("enable");
  if (en == j.end()) return {};
  if (!en->is_boolean()) return base::fail("invalid json: member enable is not a boolean");
  bool enable = en->get<bool>();
  {
    std::lock_guard lk(mu_);
    config_.profile = enable ? std::string(CloudProfile) : userProfile_;
  }
  return apply(enable);
}

base::Status OvpnManager::UpdateSetting(std::string_view body) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded() || !j.is_object()) return base::fail("invalid json: body is not a JSON object");
  if (auto it = j.find("profile"); it != j.end()) {
    if (!it->is_string()) return base::fail("invalid json: member profile is not a text");
    std::string name = it->get<std::string>();
    std::error_code ec;
    if (name.empty() || name != fs::path(name).filename().string() || !fs::exists(confDir() + "/" + name, ec))
      return base::fail("target profile is not found");
    SetProfile(name);
  }
  if (auto en = j.find("enable"); en != j.end()) {
    if (!en->is_boolean()) return base::fail("invalid json: member enable is not a boolean");
    return apply(en->get<bool>());
  }
  return {};
}

std::string OvpnManager::GetProfile() const {
  std::lock_guard lk(mu_);
  return config_.profile;
}
void OvpnManager::SetProfile(const std::string& name) {
  std::lock_guard lk(mu_);
  config_.profile = name;
  userProfile_ = name;
}
bool OvpnManager::GetEnable() const {
  std::lock_guard lk(mu_);
  return config_.enable;
}
bool OvpnManager::GetReady() const {
  std::lock_guard lk(mu_);
  return config_.ready;
}
void OvpnManager::SetReady(bool ready) {
  std::lock_guard lk(mu_);
  config_.ready = ready;
}
OvpnConfig OvpnManager::Config() const {
  std::lock_guard lk(mu_);
  return config_;
}

// ---------------------------------------------------------------------------
// OpenVPN

std::shared_ptr<OpenVPN> New(const std::string& folder) {
  auto m = OvpnManager::NewManager(folder);
  if (!m) {
    base::plainlog::print(m.error().message());
    return nullptr;
  }
  auto vpn = std::make_shared<OpenVPN>();
  vpn->manager = *m;
  vpn->configPath = (*m)->base() + "/configuration.json";
  return vpn;
}

OpenVPN::OpenVPN() { std::tie(tasksCtx_, tasksCancel_) = base::WithCancel(base::Context::Background()); }

OpenVPN::~OpenVPN() {
  tasksCancel_();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

base::Status OpenVPN::SaveConfig() {
  if (!manager) return base::fail("OpenVpn instance not found");
  std::lock_guard lk(saveMu_);
  std::string text = configText(manager->Config());
  if (text.empty()) return base::fail("config content is empty");
  if (auto ok = SavePkgConfig("openvpn", configPath, text); !ok) return ok;
  (void)manager->statUpdate().UpdateDeviceDB("[" + text + "]");
  return {};
}

base::Status OpenVPN::Enable() {
  if (manager->GetProfile().empty()) return base::fail("invalid profile");
  return manager->apply(true);
}

void OpenVPN::Disable() { (void)manager->apply(false); }
void OpenVPN::Close() { (void)manager->Stop(); }
void OpenVPN::SetReady(bool ready) { manager->SetReady(ready); }
OvpnConfig OpenVPN::GetConfig() { return manager->GetSetting().first; }

}  // namespace openvpn
