/*
 * Keeps the service's settings record in memory and on disk, and decides from it whether the cloud
 * connection, the OpenVPN client or both may run. The constructor loads and repairs the record
 * through loadConf and checkConfCerts; Start then picks the sides to run, and StartVYR calls the
 * handler registered for the record's type. settingMu_ guards the record, connMu_ the connection
 * and its cancel function, and mu_ is held for a whole start. Memory changes reach the disk
 * through saveConf, which also removes the other type's files unless a load has forbidden it.
 */
#include "vyrclient/pkg/vyr/vyr.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "vyrclient/pkg/vyr/cert/cert.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/timefmt.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/timing.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A record lives in one of two files, chosen by its type in saveConf: vyr.json for the hosted
// service or no type, vyrv2.json for the others.
constexpr const char* kV1 = "vyr.json";
constexpr const char* kV2 = "vyrv2.json";
constexpr const char* kEnrollCrt = "enroll.crt";
constexpr const char* kEnrollKey = "enroll.key";

// The error_code form does not throw, so callers can list files that may not exist.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// One platform call with the daemon's token; a refused token is renewed and
// the call made once more.
api::Reply platformCall(api::OriginType origin, std::string_view method, std::string_view path, bool bounded) {
  // The token is fetched inside the lambda, so the second send picks up the renewed one.
  auto send = [&] {
    std::optional<base::Context> ctx;
    std::optional<base::CancelFunc> cancel;
    // A new 60 second limit is made for each send, so the repeat is not cut short by time the
    // first one used. Without bounded, the request gets no context at all.
    if (bounded) {
      auto [c, f] = base::WithTimeout(base::Context::Background(), 60s);
      ctx = c;
      cancel = f;
    }
    auto r = api::Request(ctx, origin, util::GetCloudSetting().APIToken.get(), method, path, "");
    if (cancel) (*cancel)();
    return r;
  };
  auto r = send();
  // The refusal may show as a status or just in the error text. There is one repeat: if that is
  // refused too, the caller gets the refusal.
  if (r.status == 401 || r.errText().find("401") != std::string::npos) {
    util::RefreshToken();
    r = send();
  }
  return r;
}

// Gives null for a body that does not parse, is not an object or has no "data", so callers test
// is_object() before they look up a member.
nlohmann::json dataOf(const std::string& body) {
  auto j = base::parseJson<nlohmann::json>(body);
  return j.is_object() && j.contains("data") ? j["data"] : nlohmann::json();
}

}  // namespace

// The chmod follows the creation because a folder that already exists may have a wider mode.
void makePrivateDir(const std::string& path) {
  (void)util::MakeDirs(path, 0700);
  ::chmod(path.c_str(), 0700);
}

std::chrono::nanoseconds Vyr::cloudCallLimit() const {
  return seam::scaled(std::chrono::seconds(util::GetCloudSetting().VYR.CloudCallTimeoutSec));
}

std::shared_ptr<remote::Service> New(base::Context, remote::RemoteWorker* worker) {
  return std::make_shared<Vyr>(worker);
}

// Order matters here: the folder must exist before loadConf, which may write a record into it, and
// the loaded record is in place before anything can ask for setting().
Vyr::Vyr(remote::RemoteWorker* worker) : worker_(worker), log_(util::LogNew().WithField("origin", "vyr")) {
  makePrivateDir(certFolder());
  // Left by saves a kill cut short.
  util::RemoveTempFiles(certFolder());
  util::RemoveTempFiles(onpremFolder());
  auto s = loadConf();
  // StartVYR looks up the connection handler by this type, and an empty one would find none.
  if (s.connectionStatus.vyrType.empty()) s.connectionStatus.vyrType = conf::TypeSaaS;
  setSetting(s);
  ovpn_ = openvpn::New(util::GetCloudSetting().ConfigFolderPath + "/openvpn");
  // These are defaults: a later setConnectionHandler with the same type replaces them.
  setConnectionHandler(conf::TypeSaaS, [](Vyr& v) { return v.awsconnectionHandler(); });
  setConnectionHandler(conf::TypeOnPremise, [](Vyr& v) { return v.g2connectionHandler(); });
  setTwinSettingJob([](Vyr& v) { return v.refreshTwinSetting(); });
}

Vyr::~Vyr() {
  // The update tasks use members declared after them: joined first.
  tasks_.stop();
  {
    // Cancelling tells work in flight to end. connMu_ is released again before the wait below, so
    // that work can still take it while finishing.
    std::lock_guard lk(connMu_);
    if (cancel_) (*cancel_)();
  }
  std::unique_lock lk(wgMu_);
  // Counted tasks use this object, so its members may not go away before the last one has
  // reported.
  wgCv_.wait(lk, [this] { return running_ == 0; });
}

std::string Vyr::certFolder() const { return seam::path(CertFolder); }
std::string Vyr::onpremFolder() const { return certFolder() + "/onprem"; }

// Returns a copy, so a change to the result has no effect on the service. Reading a copy and
// writing it back with setSetting could lose a change made in between; updateSetting does both
// under one lock.
conf::Setting Vyr::setting() const {
  std::lock_guard lk(settingMu_);
  return setting_;
}
void Vyr::setSetting(const conf::Setting& s) {
  std::lock_guard lk(settingMu_);
  setting_ = s;
}
// change runs with settingMu_ held, so it must stay short and must not call setting() or
// setSetting(), which take the same lock.
void Vyr::updateSetting(const std::function<void(conf::Setting&)>& change) {
  std::lock_guard lk(settingMu_);
  change(setting_);
}

std::optional<remote::ServiceInfo> Vyr::GetInfo() {
  remote::ServiceInfo info;
  info.Name = std::string(ServiceName);
  info.DisplayName = std::string(DisplayName);
  info.ConnectionID = {std::string(ConnectionID)};
  info.Path = util::GetCloudSetting().APIPrefix + "/" + std::string(ServiceName);
  info.Enable = setting().connection.enable;
  return info;
}

// ---------------------------------------------------------------------------
// Settings files

bool Vyr::readRecord(const char* name, conf::Setting& s, bool& damaged) {
  // There are three outcomes: true with the record in s; false with damaged untouched when there
  // is no such file; false with damaged set when the file exists but could not be used.
  const std::string path = certFolder() + "/" + name;
  std::error_code ec;
  // The entry itself is examined, not what a link points to, so a dangling link counts as a
  // present but unreadable record and is set aside.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return false;
  auto text = base::readFile(path);
  conf::Setting read = s;  // a record that fails part-way leaves s as it was
  base::Status ok = text ? conf::Decode(*text, read) : base::fail(text.error());
  if (ok) {
    s = read;
    return true;
  }
  // Set here but not cleared on success, so one flag passed to both reads in loadConf remembers a
  // failure of either.
  damaged = true;
  auto aside = util::SetAside(path);
  log_.Errorf("load settings file %s failed, err:%s; %s", path, ok.error().message(),
              aside ? "kept as " + *aside : "left in place, " + aside.error().message());
  return false;
}

// vyrv2.json is tried first and counts just when it names a type; otherwise vyr.json is tried, and
// after that the default record is written.
conf::Setting Vyr::loadConf() {
  const std::string dir = certFolder();
  // A record that could not be read removes nothing at load: not the other
  // type's record, not its certificates.
  struct Keep {
    // keepAtLoad_ stops saveConf from cleaning up. The destructor lowers it on each way out of
    // loadConf, so that later saves clean again.
    bool& keep;
    ~Keep() { keep = false; }
  } keep{keepAtLoad_};
  conf::Setting s;
  bool damaged = false;
  if (readRecord(kV2, s, damaged) && !s.connectionStatus.vyrType.empty()) {
    log_.Info("loading config from vyrv2.json, vyrType:" + s.connectionStatus.vyrType);
    (void)check(s.certificates);
    // Run-time status from before the restart says nothing about this run, so it is dropped.
    s.connectionStatus.clearRun();
    std::error_code ec;
    if (fs::exists(dir + "/" + kV1, ec)) {
      log_.Warn("found legacy config while running v2, executing cleanData to maintain strict separation");
      cleanData(s.connectionStatus.vyrType);
    }
    return checkConfCerts(s);
  }
  // If vyrv2.json was damaged, a save further down must not remove the on-premise certificates
  // that belong to it.
  keepAtLoad_ = damaged;
  if (!readRecord(kV1, s, damaged)) {
    // No record: the default one is written, and nothing else removed (an
    // on-premise folder left by a record set aside keeps its certificates).
    keepAtLoad_ = true;
    // Tells a damaged record from an ordinary first start, which reaches this point with damaged
    // still false.
    if (damaged) log_.Error("no settings file could be read, the service starts not configured");
    s = conf::Default();
    (void)saveConf(s);
    return checkConfCerts(s);
  }
  keepAtLoad_ = damaged;
  if (s.connectionStatus.vyrType.empty()) {
    log_.Info("first upgrade from 1.3.x, defaulting vyrType to saas");
    s.connectionStatus.vyrType = conf::TypeSaaS;
    (void)saveConf(s);
  }
  // When the store no longer knows the certificate, the pair is imported again from the enrolment
  // files in the folder. If that fails the old ID stays, and checkConfCerts decides below what
  // becomes of the record.
  if (!s.certificates.caCertID.empty()) {
    if (!certmgmt::GetCert(s.certificates.caCertID)) {
      log_.Info("reload certificates");
      (void)loadEnrollCerts(s.certificates, dir + "/" + kEnrollCrt, dir + "/" + kEnrollKey);
    } else {
      (void)saveConf(s);
    }
  }
  (void)check(s.certificates);
  s.connectionStatus.clearRun();
  return checkConfCerts(s);
}

// Writes the record and then removes what belongs to the other type. The order is essential: after
// a failed write the old files must still be there.
base::Status Vyr::saveConf(const conf::Setting& s) {
  std::string text = conf::Text(s);
  log_.Info("latest configuration: " + text);
  const auto& type = s.connectionStatus.vyrType;
  // For example "" and "saas" go to vyr.json, and "on-premise" to vyrv2.json.
  std::string path = certFolder() + "/" + ((type.empty() || type == conf::TypeSaaS) ? kV1 : kV2);
  if (auto ok = util::WriteFile(path, text, 0644); !ok) {
    // The files of the record as it was stay, the other type's included.
    log_.Errorf("save[%s] error: %v", path, ok.error());
    return ok;
  }
  // An empty type is written to vyr.json but matches no branch in cleanData, so such a save
  // removes nothing.
  if (!keepAtLoad_) cleanData(type);
  return {};
}

// vyrType names the type to keep, except for "all", which drops the records of both. An unknown
// type removes nothing.
void Vyr::cleanData(std::string_view vyrType) {
  const std::string dir = certFolder();
  std::error_code ec;
  if (vyrType == conf::TypeSaaS) {
    removeQuietly(dir + "/" + kV2);
    // Takes the on-premise certificates along with the folder, not just the record.
    fs::remove_all(onpremFolder(), ec);
  } else if (vyrType == conf::TypeOnPremise) {
    for (const char* f : {kV1, kEnrollCrt, kEnrollKey}) removeQuietly(dir + "/" + f);
  } else if (vyrType == "all") {
    for (const char* f : {kV1, kV2, kEnrollCrt, kEnrollKey}) removeQuietly(dir + "/" + f);
    // For a missing folder is_empty reports an error through ec and returns false, so nothing is
    // attempted. A folder with content is left as it is.
    if (fs::is_empty(onpremFolder(), ec) && !ec) removeQuietly(onpremFolder());
  }
}

// Certificates and the enable switch are cleared together, so the next start does not try to
// connect without an identity, and the result is saved at once.
void Vyr::resetCertificates(conf::Setting& s, std::string_view why) {
  s.certificates = {};
  s.connection.enable = false;
  log_.Warn(why);
  (void)saveConf(s);
}

// Works on its own copy and returns the repaired record; the constructor puts it into the service
// afterwards. The rule it restores is that recorded file names and stored secrets exist together
// or not at all.
conf::Setting Vyr::checkConfCerts(conf::Setting s) {
  auto& c = s.certificates;
  // A file name with no IDs means the import was not completed, so an enabled connection has
  // nothing to present.
  if (c.caCertID.empty() && c.caPkID.empty() && s.connection.enable && !c.caCertFile.empty()) {
    resetCertificates(s, "connection enabled but no cert IDs found, resetting (possible power loss during enrollment)");
    return s;
  }
  std::string certText, keyText;
  if (!c.caCertID.empty() || !c.caPkID.empty()) {
    auto crt = certmgmt::GetCert(c.caCertID);
    if (!crt) {
      // With the connection disabled this is just logged and certText stays empty. If the record
      // still names a file, as with ID "gone" and "enroll.crt", the comparison further down resets
      // it.
      log_.Warn("cert not found in SMS:" + crt.error().message());
      if (s.connection.enable) {
        resetCertificates(s, "connection enabled but cert missing from SMS, resetting config");
        return s;
      }
    } else {
      certText = *crt;
    }
    auto key = certmgmt::GetKey(c.caPkID);
    if (!key) {
      log_.Warn("key not found in SMS:" + key.error().message());
      if (s.connection.enable) {
        resetCertificates(s, "connection enabled but key missing from SMS, resetting config");
        return s;
      }
    } else {
      keyText = *key;
    }
  }
  // A name is recorded but its secret could not be loaded, for the certificate or for the key.
  if ((certText.empty() && !c.caCertFile.empty()) || (keyText.empty() && !c.caPkFile.empty())) {
    resetCertificates(s, "reset certificates");
    return s;
  }
  // The opposite case: the secret is there but its name is missing. Nothing is lost, so the names
  // are filled in, the certificate facts read again and the record saved.
  if ((!certText.empty() && c.caCertFile.empty()) || (!keyText.empty() && c.caPkFile.empty())) {
    log_.Info("load exist certificates");
    c.caCertFile = kEnrollCrt;
    c.caPkFile = kEnrollKey;
    (void)check(c);
    (void)saveConf(s);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Certificates

base::Status Vyr::check(conf::Certificate& c) {
  // The certificate comes from the secret store by ID, not from a file in the folder.
  auto pem = certmgmt::GetCert(c.caCertID);
  if (!pem) {
    log_.WithError(pem.error()).Warn("get enroll certificate failed");
    return base::fail(pem.error());
  }
  // The previous facts go in as well, because Inspect keeps some of them when the certificate does
  // not carry its own. On failure certificateInfo stays unchanged.
  auto info = cert::Inspect(*pem, c.certificateInfo);
  if (!info) return base::fail(info.error());
  c.certificateInfo = *info;
  return {};
}

base::Status Vyr::importEnroll(conf::Certificate& c, const std::string& displayName, const std::string& certPath,
                               const std::string& keyPath) {
  // Both files are read before the record is touched, so a missing key file does not leave it half
  // changed.
  auto crt = base::readFile(certPath);
  if (!crt) return base::fail(crt.error());
  auto key = base::readFile(keyPath);
  if (!key) return base::fail(key.error());
  // From here on the record changes: the names are set even if the import then fails, while the
  // IDs wait for its result.
  c.caCertFile = kEnrollCrt;
  c.caPkFile = kEnrollKey;
  certmgmt::CertImportParams p;
  p.DisplayName = displayName;
  p.SourceName = std::string(SourceName);
  p.CertName = kEnrollCrt;
  p.CertPem = *crt;
  p.KeyName = kEnrollKey;
  p.KeyPem = *key;
  auto ids = certmgmt::ImportCert(p);
  if (!ids) return base::fail(ids.error());
  // An empty ID in the result does not overwrite one the record already has.
  if (!ids->CertID.empty()) c.caCertID = ids->CertID;
  if (!ids->KeyID.empty()) c.caPkID = ids->KeyID;
  return {};
}

base::Status Vyr::loadEnrollCerts(conf::Certificate& c, const std::string& certPath, const std::string& keyPath) {
  return importEnroll(c, "VYR device Enroll", certPath, keyPath);
}

base::Status Vyr::loadOnpremEnrollCerts(conf::Certificate& c, const std::string& certPath, const std::string& keyPath) {
  return importEnroll(c, "VYR On-premise Enroll", certPath, keyPath);
}

// Removes the enrolment secrets and then the whole certificate folder, settings records included,
// so a caller has to save a new record afterwards.
void Vyr::resetX509s() {
  auto c = setting().certificates;
  if (!c.caCertID.empty() || !c.caPkID.empty()) {
    // A failed delete is just logged, so that the key and the files are still removed.
    if (auto ok = certmgmt::DeleteCertByID(SourceName, "VYR device Enroll", c.caCertID); !ok)
      log_.Debug("del certificate failed, reason:" + ok.error().message());
    if (auto ok = certmgmt::DeleteKeyByID(SourceName, "VYR device Enroll", c.caPkID); !ok)
      log_.Debug("del key failed, reason:" + ok.error().message());
  }
  std::error_code ec;
  fs::remove_all(certFolder(), ec);
  // Both folders are made again at once, because later saves write into them.
  makePrivateDir(certFolder());
  makePrivateDir(onpremFolder());
}

// ---------------------------------------------------------------------------
// Platform facts

std::pair<std::string, std::string> Vyr::getEth1Mac() {
  // The result is the IP and the MAC in upper case. A failed call gives two empty strings, and a
  // member that is missing or not a string gives an empty one.
  auto r = platformCall(api::OriginApp, "GET", "device/ethernets/1", true);
  if (!r) {
    log_.Error("failed to get ethernets info, err:" + r.errText());
    return {"", ""};
  }
  auto d = dataOf(r.body);
  auto text = [&](const char* k) {
    return d.is_object() && d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : std::string();
  };
  std::string mac = text("mac");
  // The cast matters because toupper is undefined for negative char values.
  for (auto& ch : mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return {text("ip"), mac};
}

std::string Vyr::getVYRVersion() {
  // The built-in version is the answer when the call fails. When it succeeds but has no version
  // text, the result is empty.
  auto r = platformCall(api::OriginCore, "GET", "system/modules/vyrclient", false);
  if (!r) {
    log_.Errorf("failed to get modules info, err:%s", r.errText());
    return "3.1.0";
  }
  auto d = dataOf(r.body);
  return d.is_object() && d.contains("version") && d["version"].is_string() ? d["version"].get<std::string>() : "";
}

// ---------------------------------------------------------------------------
// Busy flag and status

bool Vyr::tryBusy() {
  // Test and set happen under one lock, so of several simultaneous callers one wins. The winner
  // has to call setBusy(false) when done.
  std::lock_guard lk(busyMu_);
  if (busy_ || std::chrono::steady_clock::now() < busyUntil_) return false;
  busy_ = true;
  return true;
}

void Vyr::setBusy(bool busy) {
  // Raising the flag here does not check whether it is up already; tryBusy is the call for that.
  // Lowering it starts a hold: with the default of 3 s, a flag lowered at second 10 still reads
  // busy until second 13.
  std::lock_guard lk(busyMu_);
  if (busy) {
    busy_ = true;
    return;
  }
  busy_ = false;
  busyUntil_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(seam::timing("vyr.busyHold", 3s));
}

bool Vyr::isBusy() const {
  std::lock_guard lk(busyMu_);
  return busy_ || std::chrono::steady_clock::now() < busyUntil_;
}

void Vyr::setConnectionHandler(std::string_view vyrType, ConnectionHandler h) {
  // The lock covers the table alone; StartVYR copies a handler out before it calls it.
  std::lock_guard lk(handlersMu_);
  connectionHandlers_[std::string(vyrType)] = std::move(h);
}

void Vyr::setTwinSettingJob(ConnectionHandler h) {
  std::lock_guard lk(handlersMu_);
  twinJob_ = std::move(h);
}

// ---------------------------------------------------------------------------
// Start and stop

void Vyr::ovpnApplyFalse() {
  if (ovpn_) (void)ovpn_->manager->apply(false);
}

base::Status Vyr::Start() {
  // Four situations follow: nothing enabled, just one side enabled, both with the cloud's profile,
  // and both with another profile. The last is a conflict in which the cloud side is switched off.
  openvpn::OvpnConfig oc;
  if (ovpn_) oc = ovpn_->manager->GetSetting().first;
  // Taken once, before the conflict branch. That branch switches OpenVPN off, but this value stays
  // true, so Enable below still brings the user's tunnel up.
  const bool ovpnOn = ovpnEnabled(oc);
  auto s = setting();
  if (!s.connection.enable && !ovpnOn) {
    updateSetting([](conf::Setting& x) { x.ready = true; });
    if (ovpn_) ovpn_->SetReady(true);
    log_.Infof("skip start, %v", s.connection.enable);
    return {};
  }
  if (s.connection.enable && ovpnOn && oc.profile != openvpn::CloudProfile) {
    log_.Error("invalid config, VYR and OpenVPN are both enable");
    // Saved as well, so the next start does not run into the same conflict.
    updateSetting([](conf::Setting& x) { x.connection.enable = false; });
    (void)saveConf(setting());
    ovpnApplyFalse();
  }
  if (ovpnOn) {
    // A failure is logged and does not end the start, so an enabled cloud connection still gets
    // its turn.
    if (auto ok = ovpn_->Enable(); !ok) {
      log_.Errorf("enable OpenVPN failed, error: %v", ok.error());
    } else if (oc.profile != openvpn::CloudProfile) {
      updateSetting([](conf::Setting& x) { x.ready = false; });
    }
  }
  // Read again and not taken from s, since the conflict branch may have switched the connection
  // off meanwhile.
  if (setting().connection.enable) {
    // While the cloud is in charge, the enable request is refused with "service is not ready".
    if (ovpn_) ovpn_->SetReady(false);
    StartVYR();
  }
  return {};
}

// The caller is not one of the counted tasks, so the stop waits for them down to zero.
base::Status Vyr::Stop(base::Context) { return stopService(0); }

base::Status Vyr::stopService(int ownTasks) {
  // ownTasks is how many of the counted tasks the caller itself is. A counted task that waited for
  // zero would wait for its own end.
  bool ovpnOn = ovpn_ && ovpn_->manager->GetEnable();
  bool enable = setting().connection.enable;
  if (!enable && !ovpnOn) {
    log_.Info("skip stop because service disable");
    return {};
  }
  log_.Info("stopping");
  if (ovpnOn) ovpnApplyFalse();
  if (enable) StopVYR();
  {
    std::unique_lock lk(wgMu_);
    // Comes after both sides were told to stop; tasks that had not been told might not finish.
    wgCv_.wait(lk, [&] { return running_ == ownTasks; });
  }
  log_.Info("stopped");
  return {};
}

void Vyr::StartVYR() {
  // The type is taken from one copy of the record, so the lookup and the steps below agree even if
  // the record changes meanwhile.
  auto s = setting();
  const std::string type = s.connectionStatus.vyrType;
  log_.Infof("StartVYR: connectionType = %s", type);
  if (!s.connection.enable) {
    log_.Infof("skip start, %v", s.connection.enable);
    return;
  }
  // Held until the steps have run. StopVYR therefore cancels through connMu_, which is held here
  // just briefly.
  std::lock_guard lk(mu_);
  {
    std::lock_guard c(connMu_);
    // Each start needs its own token, because a stop leaves the previous one cancelled.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  firstConnect_ = true;
  setup_ = false;
  // The record is not changed: updateSetting is used for its lock, which guards lastStat_ too.
  updateSetting([this](conf::Setting&) { lastStat_.clear(); });
  // Handlers are copied out so that handlersMu_ is not held while they run.
  ConnectionHandler start, twin;
  {
    std::lock_guard h(handlersMu_);
    if (auto it = connectionHandlers_.find(type); it != connectionHandlers_.end()) start = it->second;
    twin = twinJob_;
  }
  util::Jobs jobs;
  // A type other than these two gets no steps, so nothing is started.
  if (type == conf::TypeSaaS || type == conf::TypeOnPremise) {
    log_.Info(type == conf::TypeSaaS ? "using AWS connection" : "using G2 connection");
    // A missing handler becomes a failed step with a readable message; calling an empty
    // std::function would throw.
    auto missing = [](const char* what) { return base::Status(base::fail(std::string(what) + " is not available")); };
    jobs.Steps = {{"enable shadow env", [&] { return twin ? twin(*this) : missing("twin setting job"); }},
                  {"start connection", [&] { return start ? start(*this) : missing("connection handler"); }}};
  }
  jobs.Run(log_, false);
}

void Vyr::StopVYR() {
  // The connection is moved out of cloud_ under connMu_, so two stops at once cannot both get it.
  std::unique_ptr<cloud::Connection> c;
  {
    std::lock_guard lk(connMu_);
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
    }
    c = std::move(cloud_);
  }
  // A start that waits inside the connection (an on-premise enrolment
  // waiting for approval) ends when the connection stops, so the held
  // connection is stopped before the service lock is awaited. An attempt in
  // flight ends on the cancelled token; a connection it made is held by the
  // time the lock is free. Connections are freed only under the lock.
  std::optional<base::Status> stopped;
  if (c) stopped = c->Stop();
  // Waits for a start in progress to leave. If nothing was held before, that start may have stored
  // a connection since, so cloud_ is looked at once more.
  std::unique_lock held(mu_);
  if (!c) {
    {
      std::lock_guard lk(connMu_);
      c = std::move(cloud_);
    }
    if (c) stopped = c->Stop();
  }
  // No connection was found on either look, so there is no change of status to report.
  if (!c) return;
  // From here stopped has a value, because both ways of getting a connection also call Stop on it.
  if (!*stopped)
    log_.Error("connection stop failed, err:" + stopped->error().message());
  else
    log_.Info("connection stopped");
  c.reset();
  updateConnectionStatus("disconnect", std::nullopt);
}

void Vyr::deleteThing(bool) {
  std::this_thread::sleep_for(seam::scaled(1s));
  // Switched off first, so a StartVYR that begins during the removal returns at its own check.
  updateSetting([](conf::Setting& s) { s.connection.enable = false; });
  if (worker_) (void)worker_->DelPluginsOfConnection(std::string(ConnectionID));
  StopVYR();
  // Must come before the default record is set: it takes the secret IDs from the current one.
  resetX509s();
  // The folder removal ignores errors, so the two records are also removed by name.
  removeQuietly(certFolder() + "/" + kV1);
  removeQuietly(certFolder() + "/" + kV2);
  if (ovpn_) {
    // With the cloud gone, OpenVPN may be enabled by request again; it is left switched off and
    // saved that way.
    ovpn_->SetReady(true);
    ovpnApplyFalse();
    (void)ovpn_->SaveConfig();
  }
  // Both record files are gone by now, so this save puts the default record back on disk.
  setSetting(conf::Default());
  (void)saveConf(setting());
  // Reported last, when the files and the record in memory are already in their final state.
  conf::ConnectionStatus deleted;
  deleted.status = "deleted";
  event(deleted);
  log_.Info("thing deleted");
}

// Uses a background context, which nothing cancels, so the full delay passes before the stop.
void Vyr::retireDevice(bool) { retire(base::Context::Background(), false); }

// counted says whether the caller is one of the tasks in running_; if so, the stop leaves that one
// out of its wait.
void Vyr::retire(const base::Context& ctx, bool counted) {
  // A service torn down meanwhile does not retire: its next start is told again.
  if (ctx.wait_for(seam::scaled(3s))) return;
  (void)stopService(counted ? 1 : 0);
  // The platform is told after the service has stopped. A failure is logged and not returned.
  auto r = platformCall(api::OriginApp, "PUT", "system/decommission", true);
  if (!r) log_.Error("decommission device failed, error:" + r.errText());
}

// ---------------------------------------------------------------------------
// Routes

base::Status Vyr::InitAPIs(server::Router& router) {
  // A plain pointer with no ownership: the router has to outlive its use here.
  route_ = &router;
  auto service = router.group(util::GetCloudSetting().APIPrefix + "/vyr");
  initStatusRoutes(service);
  auto group = router.group(util::GetCloudSetting().APIPrefix + "/openvpn");
  openvpn::InitRoutes(group, ovpn_);
  // The handler captures this, so requests must not be dispatched to it once the object is gone.
  group.put("", [this](server::Request& req, server::Response& res) { crtlOvpnSetting(req, res); });
  initRoutes(router);
  return {};
}

void Vyr::crtlOvpnSetting(server::Request& req, server::Response& res) {
  // Checked before the flag is raised, so this answer does not start a hold.
  if (!ovpn_) return openvpn::answerMessage(res, 400, "OpenVpn instance not found");
  if (!tryBusy()) throw server::HttpError(400, "service is busy, please try again later.");
  // Lowers the flag on return and on throw alike. It is created after tryBusy has succeeded, so a
  // refused request cannot lower the flag of the one still running.
  struct Lower {
    Vyr* v;
    ~Lower() { v->setBusy(false); }
  } lower{this};
  auto j = base::parseJson<nlohmann::json>(req.body);
  // Refusals go from coarse to fine: an empty body gives "EOF", "{}" gives "input invalid", and
  // {"enable":"yes"} gives "not a boolean".
  if (j.is_discarded()) throw server::HttpError(400, req.body.empty() ? "EOF" : "invalid character in JSON text");
  if (!j.is_object() || !j.contains("enable")) throw server::HttpError(400, "input invalid");
  if (!j["enable"].is_boolean()) throw server::HttpError(400, "json: cannot unmarshal enable: not a boolean");
  auto& m = *ovpn_->manager;
  if (j["enable"].get<bool>()) {
    // Start clears this flag when it starts the cloud side, so a user's tunnel is not switched on
    // beside it.
    if (!m.GetSetting().first.ready) throw server::HttpError(400, "service is not ready, is VYR service running?");
    // The cloud's profile is not for this switch; the user has to have chosen another one.
    if (m.GetSetting().first.profile == openvpn::CloudProfile) throw server::HttpError(400, "invalid profile");
    if (auto ok = ovpn_->Enable(); !ok) throw server::HttpError(400, ok.error().message());
    if (auto ok = ovpn_->SaveConfig(); !ok) {  // not saved: off again, as it was
      (void)m.apply(false);
      throw server::HttpError(util::SaveErrorCode(ok.error()), "save settings failed, err:" + ok.error().message());
    }
    // The same mark Start sets when it brings up a user's profile.
    updateSetting([](conf::Setting& s) { s.ready = false; });
    return openvpn::answerMessage(res, 200, "enable openvpn client");
  }
  // Read before apply(false) changes it, because a failed save has to restore this state.
  const bool was = m.GetEnable();
  (void)m.apply(false);
  if (auto ok = ovpn_->SaveConfig(); !ok) {  // not saved: as it was
    if (was) (void)ovpn_->Enable();
    throw server::HttpError(util::SaveErrorCode(ok.error()), "save settings failed, err:" + ok.error().message());
  }
  updateSetting([](conf::Setting& s) { s.ready = true; });
  openvpn::answerMessage(res, 200, "disable openvpn client");
}

}  // namespace vyr
