// Routes of the service group for the service's own settings: the
// enrolment certificate pair by hand (POST), the connection settings
// (PATCH, behind the busy flag), the device id and edition, delete,
// decommission and reset.
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/audit/client/client.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

namespace {

// Answered by the POST and PATCH handlers while the record's ready flag is down; kRemoteControl is
// for the other refusal, a running OpenVPN cloud profile.
constexpr const char* kNotReady = "service is not ready, is OpenVPN service running?";
constexpr const char* kRemoteControl = "service is not ready, is remote control running?";

// Turns each bad body into a 400 before a handler uses it. An empty body answers "EOF", and valid
// JSON of another kind names that kind: [1] answers "json: cannot unmarshal array into an object".
nlohmann::json parseObject(const std::string& body) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded()) throw server::HttpError(400, body.empty() ? "EOF" : "invalid character in JSON text");
  if (!j.is_object()) throw server::HttpError(400, "json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  return j;
}

// A member of `j` that must have the given kind when present.
template <class T>
std::optional<T> optionalMember(const nlohmann::json& j, const char* key, bool (nlohmann::json::*is)() const noexcept,
                                const char* kind, std::string_view errPrefix = {}) {
  // Absent and null members both mean "leave the setting alone". A `j` that is no object counts
  // the same, which lets the PATCH handler pass a null value when a whole section is missing.
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return std::nullopt;
  const auto& v = j[key];
  if (!(v.*is)())
    throw server::HttpError(400, std::string(errPrefix) + "json: cannot unmarshal " + key + ": not " + kind);
  // bool is an integral type too, so it has to be kept out of the range check. Unsigned values are
  // compared as unsigned because 18446744073709551615 read as int64 would become -1 and pass; for
  // an int field 3000000000 exceeds 2147483647 and answers 400.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // A number the field cannot hold is refused, never stored cut down.
    bool fits = v.is_number_unsigned()
                    ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : v.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                          v.get<std::int64_t>() <= std::numeric_limits<T>::max();
    if (!fits)
      throw server::HttpError(400, std::string(errPrefix) + "json: cannot unmarshal number " + v.dump() + " into " +
                                       key + ": out of range");
  }
  return v.get<T>();
}

}  // namespace

nlohmann::ordered_json Vyr::settingJSON() const { return nlohmann::ordered_json(setting()); }

// Without an OpenVPN service nothing can be running. Otherwise the profile must be both enabled
// and the cloud one; an enabled profile of another kind does not block changes here.
bool Vyr::cloudProfileRunning() {
  if (!ovpn_) return false;
  auto c = ovpn_->manager->GetSetting().first;
  return c.enable && c.profile == openvpn::CloudProfile;
}

// Check, save and restart after a change of the certificates or the
// connection settings, and tell the audit log.
// A save that fails puts back the record as it was before the request
// (`before`), starts the service as it was and answers the failure.
void Vyr::applyAndRestart(const server::Request& req, const conf::Setting& before) {
  // Works on a copy: the check's result is dropped, so it does not stop the save, and only
  // certificateInfo is written back. The other fields of the live record stay as they are.
  auto s = setting();
  (void)check(s.certificates);
  updateSetting([&](conf::Setting& x) { x.certificates.certificateInfo = s.certificates.certificateInfo; });
  // Read again so that what goes to disk is the live record with the new certificateInfo in it.
  s = setting();
  if (auto ok = saveConf(s); !ok) {
    // The callers have already stopped the service, so this path has to start it again too. The
    // old record goes back first, because the readiness and the start must follow the old
    // settings, and the throw comes last.
    setSetting(before);
    if (ovpn_) ovpn_->SetReady(!before.connection.enable);
    StartVYR();
    throw server::HttpError(util::SaveErrorCode(ok.error()), "save settings failed, err:" + ok.error().message());
  }
  // OpenVPN readiness is the inverse of this service's enable flag: turning the connection on
  // marks OpenVPN not ready, turning it off marks it ready.
  if (ovpn_) ovpn_->SetReady(!s.connection.enable);
  StartVYR();
  (void)client::PostByUser(&req, "CU01", {}, SourceName);
}

// Takes the pair either as a multipart form or as JSON. Both branches only collect the texts and
// the settings; the import, the save and the restart below are shared.
void Vyr::postConfiguration(server::Request& req, server::Response& res) {
  if (!setting().ready) throw server::HttpError(400, kNotReady);
  if (cloudProfileRunning()) throw server::HttpError(400, kRemoteControl);
  // Copied before anything changes, since applyAndRestart puts this record back when the save
  // fails.
  const conf::Setting before = setting();
  std::string certText, keyText;
  const std::string type = req.header("Content-Type");
  // Only the start is compared because the header goes on with the boundary parameter.
  if (type.rfind("multipart/form-data", 0) == 0) {
    auto form = server::parseMultipart(type, req.body);
    if (!form) throw server::HttpError(400, "wrong format: " + form.error());
    const auto* crt = form->file("caCertFile");
    const auto* key = form->file("caPkFile");
    if (crt) certText = crt->data;
    if (key) keyText = key->data;
    std::optional<int> retry;
    if (form->hasField("retryDelaySec")) {
      // A text that is no number counts as 0; a number too large to hold is refused.
      std::string v = form->field("retryDelaySec");
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
      // refuse a good number. "30" gives 30, "abc", "" and "-5" give 0, and "3000000000" answers
      // 400.
      errno = 0;
      long long n = std::strtoll(v.c_str(), &end, 10);
      bool number = !v.empty() && *end == '\0';
      if (number && (errno == ERANGE || n > INT32_MAX))
        throw server::HttpError(400, "invalid payload, retryDelaySec " + v.substr(0, 32) + ": out of range");
      retry = (number && n >= 0) ? static_cast<int>(n) : 0;
    }
    // Stopped only after the form has been read and the delay checked, so a request refused up to
    // here leaves the running connection untouched.
    StopVYR();
    updateSetting([&](conf::Setting& s) {
      if (crt) s.certificates.caCertFile = "enroll.crt";
      if (key) s.certificates.caPkFile = "enroll.key";
      // A field that is present turns the connection on only with the exact text "true"; any other
      // text turns it off. A missing field keeps the present value.
      if (form->hasField("enable")) s.connection.enable = form->field("enable") == "true";
      if (retry) s.connection.retryDelaySec = *retry;
    });
  } else {
    auto j = base::parseJson<nlohmann::json>(req.body);
    if (j.is_discarded() || !j.is_object())
      throw server::HttpError(400, std::string("invalid payload, ") +
                                       (req.body.empty() ? "unexpected end of JSON input" : "invalid character in JSON text"));
    const std::string prefix = "invalid payload, ";
    // A missing certificate or key becomes an empty text, while one of the wrong type answers 400
    // with the prefix. All four members are read before StopVYR for that reason.
    certText = optionalMember<std::string>(j, "cert", &nlohmann::json::is_string, "a string", prefix).value_or("");
    keyText = optionalMember<std::string>(j, "key", &nlohmann::json::is_string, "a string", prefix).value_or("");
    auto enable = optionalMember<bool>(j, "enable", &nlohmann::json::is_boolean, "a boolean", prefix);
    auto retry = optionalMember<int>(j, "retryDelaySec", &nlohmann::json::is_number_integer, "an integer", prefix);
    StopVYR();
    updateSetting([&](conf::Setting& s) {
      // Unlike the multipart branch, which sets a name only for a file that was sent, this one
      // sets both names.
      s.certificates.caCertFile = "enroll.crt";
      s.certificates.caPkFile = "enroll.key";
      if (enable) s.connection.enable = *enable;
      if (retry) s.connection.retryDelaySec = *retry;
    });
  }
  certmgmt::CertImportParams p;
  p.DisplayName = "VYR device Enroll";
  p.SourceName = std::string(SourceName);
  p.CertName = "enroll.crt";
  p.CertPem = certText;
  p.KeyName = "enroll.key";
  p.KeyPem = keyText;
  auto ids = certmgmt::ImportCert(p);
  if (!ids) throw server::HttpError(400, ids.error().message());
  // An empty id in the import's result keeps the id already in the record.
  updateSetting([&](conf::Setting& s) {
    if (!ids->CertID.empty()) s.certificates.caCertID = ids->CertID;
    if (!ids->KeyID.empty()) s.certificates.caPkID = ids->KeyID;
  });
  applyAndRestart(req, before);
  res.json(200, nlohmann::ordered_json{{"data", settingJSON()}});
}

void Vyr::patchConfiguration(server::Request& req, server::Response& res) {
  // An early look that changes nothing, so a busy service answers "busy" rather than "not ready".
  // tryBusy below is what takes the flag, as another request may have raised it in between.
  if (isBusy()) throw server::HttpError(400, "service is busy, please try again later.");
  if (!setting().ready) throw server::HttpError(400, kNotReady);
  if (!tryBusy()) throw server::HttpError(400, "service is busy, please try again later.");
  // Declared only after tryBusy succeeded, so a refused request cannot lower a flag held by
  // another. The destructor lowers it on every way out, including the throws below.
  struct Lower {
    Vyr* v;
    ~Lower() { v->setBusy(false); }
  } lower{this};
  if (cloudProfileRunning()) throw server::HttpError(400, kRemoteControl);
  auto j = parseObject(req.body);
  // A missing section becomes a null value, for which optionalMember returns nothing, so its
  // settings stay as they are.
  const auto conn = j.contains("connection") ? j["connection"] : nlohmann::json();
  const auto stat = j.contains("connectionStatus") ? j["connectionStatus"] : nlohmann::json();
  auto enable = optionalMember<bool>(conn, "enable", &nlohmann::json::is_boolean, "a boolean");
  auto retry = optionalMember<int>(conn, "retryDelaySec", &nlohmann::json::is_number_integer, "an integer");
  auto target = optionalMember<std::string>(conn, "qovTarget", &nlohmann::json::is_string, "a string");
  auto type = optionalMember<std::string>(stat, "vyrType", &nlohmann::json::is_string, "a string");
  // Taken once all members have passed their type checks and before the stop: a bad body never
  // interrupts the service, and a failed save has a record to return to.
  const conf::Setting before = setting();
  StopVYR();
  // Only members that were sent are written: {"connection":{"enable":false}} changes enable and
  // keeps the delay, the target and the type.
  updateSetting([&](conf::Setting& s) {
    if (enable) s.connection.enable = *enable;
    if (retry) s.connection.retryDelaySec = *retry;
    if (target) s.connection.qovTarget = *target;
    if (type) s.connectionStatus.vyrType = *type;
  });
  applyAndRestart(req, before);
  res.json(200, nlohmann::ordered_json{{"data", settingJSON()}});
}

void Vyr::getDeviceID(server::Request&, server::Response& res) {
  res.data(200, setting().certificates.certificateInfo.deviceID);
}

void Vyr::getEdition(server::Request&, server::Response& res) {
  res.data(200, nlohmann::json{{"edition", util::GetCloudSetting().VYR.Edition}});
}

void Vyr::controlThing(server::Request& req, server::Response& res) {
  auto j = parseObject(req.body);
  // A status that is missing or no string becomes an empty text, which matches neither command and
  // ends in the 400 below.
  std::string status = j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "";
  if (status == "delete") {
    deleteThing(true);
    return res.data(200, "delete device success");
  }
  if (status == "decommission") {
    retireDevice(true);
    return res.data(200, "retire device success");
  }
  throw server::HttpError(400, base::sprintf("request:%s is not support", status));
}

// "decommission" as a query action runs deleteThing, while the same word as a status in
// controlThing runs retireDevice. The two routes are not interchangeable.
void Vyr::triggerAction(server::Request& req, server::Response& res) {
  if (req.query("action") != "decommission") throw server::HttpError(400, "action is not support");
  deleteThing(true);
  res.data(200, "decommission success");
}

// Serves PUT /reset. The answer is built after the deletion, so the client gets the record as it
// stands then.
void Vyr::deleteRegistration(server::Request&, server::Response& res) {
  log_.Info("DeleteRegistration...");
  deleteThing(true);
  log_.Info("Registration or Enrollment canceled successfully");
  res.json(200, nlohmann::ordered_json{{"data", settingJSON()}});
}

// The routes of this file and of the update, message and command files.
void Vyr::initRoutes(server::Router& router) {
  const auto& cs = util::GetCloudSetting();
  auto g = router.group(cs.APIPrefix + "/" + std::string(ServiceName));
  using H = void (Vyr::*)(server::Request&, server::Response&);
  // The closures keep a plain `this`, so the service has to outlive the router that holds them.
  auto bind = [this](H h) { return [this, h](server::Request& req, server::Response& res) { (this->*h)(req, res); }; };
  g.put("", bind(&Vyr::triggerAction));
  g.post("", bind(&Vyr::postConfiguration));
  g.patch("", bind(&Vyr::patchConfiguration));
  g.get("/_/device", bind(&Vyr::getDeviceID));
  g.put("/registration", bind(&Vyr::putRegistration));
  g.put("/reset", bind(&Vyr::deleteRegistration));
  g.put("/enrollment", bind(&Vyr::putEnrollment));
  g.get("/edition", bind(&Vyr::getEdition));
  g.get("/general", bind(&Vyr::getGeneral));
  g.put("/control", bind(&Vyr::controlThing));
  g.get("/update", bind(&Vyr::getUpdates));
  g.put("/update", bind(&Vyr::execOSUpdate));
  for (const char* m : {"GET", "PUT", "POST"}) g.handle(m, "/messages", bind(&Vyr::messagesPolicy));
  for (const char* m : {"GET", "PUT", "DELETE"}) g.handle(m, "/messages/:id", bind(&Vyr::messagesPolicy));
  g.get("/dashboard", bind(&Vyr::getDashboard));
  g.put("/dashboard", bind(&Vyr::putDashboard));
  g.get("/apps", bind(&Vyr::appsInfo));
  for (const char* m : {"GET", "PUT"}) g.handle(m, "/store-and-forward", bind(&Vyr::storeHandler));

  // These two routes sit under the remote prefix, not in the service group. Leftovers are removed
  // before they are registered, so the clean-up cannot hit a transfer begun through them.
  auto cmd = router.group(cs.RemoteAPIPrefix + "/commands");
  removeTransferLeftovers();  // of a run that ended inside a transfer
  cmd.put("/vyr-export", bind(&Vyr::exportHandler));
  cmd.put("/vyr-import", bind(&Vyr::importHandler));
}

}  // namespace vyr
