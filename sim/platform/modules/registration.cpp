// The cloud's device-registration service (service "cloud"), on one loopback
// HTTPS port, serving enrolment and registration on one host.
//
// It listens only when its TLS material is in /run/zne/sim/cloud (under the
// root): server.crt and server.key for the listener, ca.crt and ca.key of
// the CA that signs the pairs it issues and that client certificates must
// chain to. Tests make these with openssl before starting the stand-in.
//
//   POST /api/vyr/login {"email","password"} -> {"data":{"token"}} for the
//        set e-mail and password (the set token, "onprem-token" when none is
//        set), else 401
//   POST /api/v1/devices/enrollments    bearer token = the set token;
//        body {"modelName","serialNumber",...} -> 200 {"data":{"enrollmentId",
//        "enrollmentCert","enrollmentPK","status"}}, a fresh pair per call
//   POST /api/v1/devices/registrations  the enrolment is found by the
//        verified client certificate; the state decides the answer:
//        approved -> 200 {"data":{"services":[{"protocol":"sparkplugb",
//                    "hostName","port","authType":"x509","authData":{"ca",
//                    "certificate","privateKey"}}]}} (the device pair's CN is
//                    the device id)
//        pending -> 400 enrollment_not_approved, deleted -> 400
//        enrollment_deleted, expired -> 403, busy -> 429, invalid -> 400
//        invalid_request_payload, other -> 400 another message, renew -> 400
//        renew_certificate with a new enrolment pair (once; then approved),
//        renew-empty -> 400 renew_certificate without the pair; an unknown
//        certificate -> 400 unauthorized; with a backup port set, a second
//        "sparkplugb" entry follows for "backupHostName" (the host when
//        none is set) and "backupPort", with the same credentials
//
//   PUT  /files/<name>   keeps the body (bytes) under the path -> 200 {"data":"stored"}
//   GET  /files/<name>   the kept bytes (application/octet-stream; a stored
//        {"bytes": text} put through the control API serves too), 404 when none
//   (the export and import transfers; scripts give other statuses)
// The hosted service on the same port:
//   POST /api/v1/login {"email","password",...} -> {"data":{"token"}}
//   GET  /api/v1/projects (bearer) -> {"data":[{"name","projectId"}]}
//   POST /api/v1/projects/enroll (bearer; exactly the nine enrolment keys,
//        a known projectId) -> {"data":{"enrollCertLink","enrollPKLink"}},
//        links to GET /files/<name> of an enrolment pair whose CN is the
//        device id and whose personal signature holds model, MAC, serial
//   POST /api/v1/register  refused (401) without a verified enrolment
//        certificate; "hostedMode" "ok" -> {"data":{"hostname"},
//        "projectName","projectId","registerCA":{"registerCert",
//        "registerPK"}} (the device pair's CN is the device id), "105" ->
//        200 with error 105 and "newEnrollCA" (once, then "ok"; "105-garbage",
//        "105-nokey", "105-mismatch", "105-foreign" send a broken pair: a
//        certificate that does not parse, no key, the key of another pair, a
//        pair of an untrusted CA), "110" /
//        "118" -> 400 with that error code, "refuse" -> 503 without "error";
//        "registerDelayMs" holds each answer
//
// Control: POST /sim/cloud {"token","state","hostName","port","deviceId",
// "services", "email", "password", "awsHost", "hostedMode",
// "registerDelayMs", "backupHostName", "backupPort" (0: none)} sets what is given ("services": "sparkplugb", "behind" (after
// another protocol), "none" (no sparkplugb entry), "missing" (no
// "data.services")); GET /sim/cloud shows it with the enrolments and the
// client certificate subject of each registration ("registerSubjects").
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "sim/platform/platform.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace {

using sim::Answer;
using sim::Exchange;
using sim::Json;

constexpr const char* kDir = "/run/zne/sim/cloud";

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Pair {
  std::string cert, key, subject;
};

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Signs a fresh P-256 key with the CA under the given common name (and the
// organisation "zne-sim cloud").
std::optional<Pair> issue(const std::string& caCertPem, const std::string& caKeyPem, const std::string& cn,
                          const std::string& signature = "") {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(caCertPem.data(), static_cast<int>(caCertPem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(caKeyPem.data(), static_cast<int>(caKeyPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!ca || !caKey || !key || !x) return std::nullopt;
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2L * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  // The cloud's certificates name their organisation (the device reads it).
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("zne-sim cloud"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (!signature.empty()) {
    // The personal-signature attribute carries the device facts as JSON.
    ASN1_OBJECT* oid = OBJ_txt2obj("0.9.2342.19200300.100.1.53", 1);
    X509_NAME_add_entry_by_OBJ(name, oid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(signature.c_str()), -1,
                               -1, 0);
    ASN1_OBJECT_free(oid);
  }
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
  if (X509_sign(x.get(), caKey.get(), EVP_sha256()) <= 0) return std::nullopt;
  Pair p;
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), x.get());
  p.cert = bioText(out.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kout(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  p.key = bioText(kout.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> sub(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(sub.get(), name, 0, XN_FLAG_RFC2253);
  p.subject = bioText(sub.get());
  return p;
}

struct Cloud {
  std::mutex mu;
  std::string caCert, caKey;
  std::string token;
  std::string state = "pending";
  std::string hostName = "127.0.0.1";
  int port = 8883;
  std::string backupHostName;
  int backupPort = 0;  // a second broker entry when set
  std::string deviceId;
  std::string services = "sparkplugb";
  int next = 1;
  std::map<std::string, std::string> enrolments;  // certificate subject -> enrolment id

  // The hosted service.
  std::string email = "user@example.com", password = "secret";
  std::vector<std::pair<std::string, std::string>> projects{{"Factory", "prj-1"}};
  std::map<std::string, std::string> files;                 // download name -> content
  std::map<std::string, std::string> hostedDevices;         // enrolment subject -> device id
  std::string awsHost = "127.0.0.1";
  std::string hostedMode = "ok";  // "ok", "105" (once, then "ok"), "110", "118", "refuse"
  int registerDelayMs = 0;
  int logins = 0, enrolls = 0, registers = 0;
  int onpremLogins = 0, onpremEnrolls = 0, onpremRegisters = 0;  // the on-premise routes
  Json lastEnroll;
  std::vector<std::string> registerSubjects;  // client certificate of each registration

  Json view() const {
    Json e = Json::object();
    for (const auto& [subject, id] : enrolments) e[subject] = id;
    return Json{{"state", state}, {"hostName", hostName}, {"port", port}, {"backupHostName", backupHostName},
                {"backupPort", backupPort}, {"deviceId", deviceId},
                {"services", services}, {"tokenSet", !token.empty()}, {"enrolments", e},
                {"hostedMode", hostedMode}, {"logins", logins}, {"enrolls", enrolls}, {"registers", registers},
                {"lastEnroll", lastEnroll}, {"registerSubjects", registerSubjects},
                {"onpremLogins", onpremLogins}, {"onpremEnrolls", onpremEnrolls},
                {"onpremRegisters", onpremRegisters}};
  }
};

}  // namespace

SIM_MODULE(registration) {
  auto cloud = std::make_shared<Cloud>();
  std::string dir = seam::path(kDir);
  namespace fs = std::filesystem;
  std::error_code ec;
  bool ready = fs::exists(dir + "/server.crt", ec) && fs::exists(dir + "/server.key", ec) &&
               fs::exists(dir + "/ca.crt", ec) && fs::exists(dir + "/ca.key", ec);
  if (ready) {
    cloud->caCert = readFile(dir + "/ca.crt");
    cloud->caKey = readFile(dir + "/ca.key");
    platform.tlsService("cloud", dir + "/server.crt", dir + "/server.key", dir + "/ca.crt");
  }

  platform.route("cloud", "POST", "/api/vyr/login", [cloud](const Exchange& e) {
    Json body = Json::parse(e.body, nullptr, false);
    std::lock_guard lk(cloud->mu);
    ++cloud->onpremLogins;
    if (!body.is_object() || body.value("email", "") != cloud->email || body.value("password", "") != cloud->password)
      return Answer::error(401, "invalid email or password");
    if (cloud->token.empty()) cloud->token = "onprem-token";
    return Answer::data(Json{{"token", cloud->token}});
  });

  platform.route("cloud", "POST", "/api/v1/devices/enrollments", [cloud](const Exchange& e) {
    std::lock_guard lk(cloud->mu);
    ++cloud->onpremEnrolls;
    if (cloud->token.empty() || e.header("authorization") != "Bearer " + cloud->token)
      return Answer::error(401, "unauthorized");
    Json body = Json::parse(e.body, nullptr, false);
    if (!body.is_object() || !body.contains("modelName") || !body["modelName"].is_string() ||
        !body.contains("serialNumber") || !body["serialNumber"].is_string())
      return Answer::error(400, "invalid_request_payload");
    std::string id = "enr-" + std::to_string(cloud->next++);
    auto pair = issue(cloud->caCert, cloud->caKey, "enroll " + body["serialNumber"].get<std::string>() + " " + id);
    if (!pair) return Answer::error(500, "cannot issue a certificate");
    cloud->enrolments[pair->subject] = id;
    return Answer::data(Json{{"enrollmentId", id}, {"enrollmentCert", pair->cert}, {"enrollmentPK", pair->key},
                             {"status", "pending"}});
  });

  platform.route("cloud", "POST", "/api/v1/devices/registrations", [cloud](const Exchange& e) {
    std::lock_guard lk(cloud->mu);
    ++cloud->onpremRegisters;
    auto it = cloud->enrolments.find(e.peerSubject);
    if (e.peerSubject.empty() || it == cloud->enrolments.end()) return Answer::error(400, "unauthorized");
    const std::string& s = cloud->state;
    if (s == "pending") return Answer::error(400, "enrollment_not_approved");
    if (s == "deleted") return Answer::error(400, "enrollment_deleted");
    if (s == "expired") return Answer::error(403, "certificate expired");
    if (s == "busy") return Answer::error(429, "too many concurrent request");
    if (s == "invalid") return Answer::error(400, "invalid_request_payload");
    if (s == "other") return Answer::error(400, "device_quota_reached");
    if (s == "renew-empty") return Answer::json(400, Json{{"error", {{"code", 400}, {"message", "renew_certificate"}}}});
    if (s == "renew") {
      auto pair = issue(cloud->caCert, cloud->caKey, "enroll renewed " + it->second);
      if (!pair) return Answer::error(500, "cannot issue a certificate");
      cloud->enrolments[pair->subject] = it->second;
      cloud->state = "approved";
      return Answer::json(400, Json{{"error",
                                     {{"code", 400},
                                      {"message", "renew_certificate"},
                                      {"enrollmentCert", pair->cert},
                                      {"enrollmentPK", pair->key}}}});
    }
    if (s != "approved") return Answer::error(500, "unknown state " + s);
    if (cloud->services == "missing") return Answer::data(Json{{"devices", Json::array()}});
    std::string device = cloud->deviceId.empty() ? "device-" + it->second : cloud->deviceId;
    auto pair = issue(cloud->caCert, cloud->caKey, device);
    if (!pair) return Answer::error(500, "cannot issue a certificate");
    Json spb{{"protocol", "sparkplugb"},
             {"hostName", cloud->hostName},
             {"port", cloud->port},
             {"authType", "x509"},
             {"authData", {{"ca", cloud->caCert}, {"certificate", pair->cert}, {"privateKey", pair->key}}}};
    Json other{{"protocol", "https"}, {"hostName", "files.example"}, {"port", 443}, {"authType", "psk"},
               {"authData", {{"psk", "not-for-logs"}}}};
    Json services = Json::array();
    if (cloud->services == "sparkplugb") services.push_back(spb);
    else if (cloud->services == "behind") services = Json::array({other, spb});
    else services.push_back(other);  // "none"
    if (cloud->backupPort != 0 && cloud->services != "none") {
      Json backup = spb;
      backup["hostName"] = cloud->backupHostName.empty() ? cloud->hostName : cloud->backupHostName;
      backup["port"] = cloud->backupPort;
      services.push_back(backup);
    }
    return Answer::data(Json{{"services", services}});
  });

  platform.route("cloud", "PUT", "/files/*", [&platform](const Exchange& e) {
    platform.store().put("cloud", e.path, Json{{"bytes", e.body}, {"contentType", e.header("content-type")}});
    return Answer::data("stored");
  });
  // ---- The hosted service: API, downloads and registration on the same port.
  platform.route("cloud", "POST", "/api/v1/login", [cloud](const Exchange& e) {
    Json body = Json::parse(e.body, nullptr, false);
    std::lock_guard lk(cloud->mu);
    ++cloud->logins;
    if (!body.is_object() || body.value("email", "") != cloud->email || body.value("password", "") != cloud->password)
      return Answer::error(401, "invalid email or password");
    if (cloud->token.empty()) cloud->token = "hosted-token";
    return Answer::data(Json{{"token", cloud->token}});
  });
  platform.route("cloud", "GET", "/api/v1/projects", [cloud](const Exchange& e) {
    std::lock_guard lk(cloud->mu);
    if (cloud->token.empty() || e.header("authorization") != "Bearer " + cloud->token)
      return Answer::error(401, "unauthorized");
    Json list = Json::array();
    for (const auto& [name, id] : cloud->projects) list.push_back({{"name", name}, {"projectId", id}, {"type", e.param("type")}});
    return Answer::data(list);
  });
  platform.route("cloud", "POST", "/api/v1/projects/enroll", [cloud](const Exchange& e) {
    std::lock_guard lk(cloud->mu);
    if (cloud->token.empty() || e.header("authorization") != "Bearer " + cloud->token)
      return Answer::error(401, "unauthorized");
    Json body = Json::parse(e.body, nullptr, false);
    static const char* keys[] = {"modelName", "mac", "serialNumber", "projectId", "vyrClientName",
                                 "vyrProfileEdition", "vyrClientVersion", "vyrClientOSType",
                                 "vyrClientFirmwareVersion"};
    if (!body.is_object() || body.size() != 9) return Answer::error(400, "invalid enrollment payload");
    for (const char* k : keys)
      if (!body.contains(k) || !body[k].is_string()) return Answer::error(400, std::string("missing ") + k);
    bool known = false;
    for (const auto& p : cloud->projects) known = known || p.second == body["projectId"].get<std::string>();
    if (!known) return Answer::error(404, "project not found");
    ++cloud->enrolls;
    cloud->lastEnroll = body;
    std::string device = cloud->deviceId.empty() ? "dev-" + std::to_string(cloud->next++) : cloud->deviceId;
    Json sig{{"model_name", body["modelName"]}, {"mac", body["mac"]}, {"serial_number", body["serialNumber"]}};
    auto pair = issue(cloud->caCert, cloud->caKey, device, sig.dump());
    if (!pair) return Answer::error(500, "cannot issue a certificate");
    cloud->hostedDevices[pair->subject] = device;
    std::string base = "https://" + e.header("host") + "/files/";
    std::string id = std::to_string(cloud->files.size());
    cloud->files["enroll-" + id + ".crt"] = pair->cert;
    cloud->files["enroll-" + id + ".key"] = pair->key;
    return Answer::data(Json{{"enrollCertLink", base + "enroll-" + id + ".crt"},
                             {"enrollPKLink", base + "enroll-" + id + ".key"}});
  });
  // Enrolment pairs first, then what was put (the export and import transfers).
  platform.route("cloud", "GET", "/files/*", [cloud, &platform](const Exchange& e) {
    Answer a;
    a.contentType = "application/octet-stream";
    {
      std::lock_guard lk(cloud->mu);
      auto it = cloud->files.find(e.path.substr(std::string("/files/").size()));
      if (it != cloud->files.end()) {
        a.body = it->second;
        return a;
      }
    }
    auto v = platform.store().get("cloud", e.path);
    if (!v || !v->is_object() || !(*v)["bytes"].is_string()) return Answer::error(404, "no such file: " + e.path);
    a.body = (*v)["bytes"].get<std::string>();
    return a;
  });
  platform.route("cloud", "POST", "/api/v1/register", [cloud](const Exchange& e) {
    std::unique_lock lk(cloud->mu);
    ++cloud->registers;
    cloud->registerSubjects.push_back(e.peerSubject);
    auto it = cloud->hostedDevices.find(e.peerSubject);
    if (e.peerSubject.empty() || it == cloud->hostedDevices.end())
      return Answer::error(401, "a verified client certificate is required");
    Answer a;
    a.delay = std::chrono::milliseconds(cloud->registerDelayMs);
    const std::string device = it->second;
    if (cloud->hostedMode == "110" || cloud->hostedMode == "118") {
      a = Answer::json(400, Json{{"error", {{"code", std::stoi(cloud->hostedMode)}, {"message", "device gone"}}}});
      a.delay = std::chrono::milliseconds(cloud->registerDelayMs);
      return a;
    }
    if (cloud->hostedMode == "refuse") {
      a = Answer::json(503, Json{{"message", "maintenance"}});
      a.delay = std::chrono::milliseconds(cloud->registerDelayMs);
      return a;
    }
    if (cloud->hostedMode.rfind("105", 0) == 0) {
      const std::string bad = cloud->hostedMode.substr(3);
      cloud->hostedMode = "ok";
      auto pair = issue(cloud->caCert, cloud->caKey, device);
      if (!pair) return Answer::error(500, "cannot issue a certificate");
      if (bad == "-foreign") {  // signed by a CA the device does not trust
        auto rogue = issue(cloud->caCert, cloud->caKey, "rogue ca");
        pair = rogue ? issue(rogue->cert, rogue->key, device) : std::nullopt;
        if (!pair) return Answer::error(500, "cannot issue a certificate");
      }
      if (bad.empty() || bad == "-foreign") cloud->hostedDevices[pair->subject] = device;
      if (bad == "-garbage") pair->cert = "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n";
      if (bad == "-nokey") pair->key.clear();
      if (auto other = bad == "-mismatch" ? issue(cloud->caCert, cloud->caKey, device) : std::nullopt) pair->key = other->key;
      a = Answer::json(200, Json{{"error", {{"code", 105}, {"message", "Renewing certificate"}}},
                                 {"newEnrollCA", {{"enrollCert", pair->cert}, {"enrollPK", pair->key}}}});
      a.delay = std::chrono::milliseconds(cloud->registerDelayMs);
      return a;
    }
    auto pair = issue(cloud->caCert, cloud->caKey, device);
    if (!pair) return Answer::error(500, "cannot issue a certificate");
    std::string pname = cloud->projects.empty() ? "" : cloud->projects.front().first;
    std::string pid = cloud->projects.empty() ? "" : cloud->projects.front().second;
    a = Answer::json(200, Json{{"data", {{"hostname", cloud->awsHost}}},
                               {"projectName", pname},
                               {"projectId", pid},
                               {"registerCA", {{"registerCert", pair->cert}, {"registerPK", pair->key}}}});
    a.delay = std::chrono::milliseconds(cloud->registerDelayMs);
    return a;
  });

  platform.route(sim::kControl, "POST", "/sim/cloud", [cloud](const Exchange& e) {
    Json j = Json::parse(e.body, nullptr, false);
    if (!j.is_object()) return Answer::error(400, "invalid input, err: body is not a JSON object");
    std::lock_guard lk(cloud->mu);
    for (auto [key, into] : {std::pair{"token", &cloud->token}, std::pair{"state", &cloud->state},
                             std::pair{"hostName", &cloud->hostName}, std::pair{"deviceId", &cloud->deviceId},
                             std::pair{"backupHostName", &cloud->backupHostName},
                             std::pair{"services", &cloud->services}})
      if (j.contains(key) && j[key].is_string()) *into = j[key].get<std::string>();
    if (j.contains("port") && j["port"].is_number_integer()) cloud->port = j["port"].get<int>();
    if (j.contains("backupPort") && j["backupPort"].is_number_integer()) cloud->backupPort = j["backupPort"].get<int>();
    for (auto [key, into] : {std::pair{"email", &cloud->email}, std::pair{"password", &cloud->password},
                             std::pair{"awsHost", &cloud->awsHost}, std::pair{"hostedMode", &cloud->hostedMode}})
      if (j.contains(key) && j[key].is_string()) *into = j[key].get<std::string>();
    if (j.contains("registerDelayMs") && j["registerDelayMs"].is_number_integer())
      cloud->registerDelayMs = j["registerDelayMs"].get<int>();
    return Answer::data(cloud->view());
  });
  platform.route(sim::kControl, "GET", "/sim/cloud", [cloud](const Exchange&) {
    std::lock_guard lk(cloud->mu);
    return Answer::data(cloud->view());
  });
}
