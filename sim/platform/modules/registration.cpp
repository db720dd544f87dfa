// The cloud's device-registration service (service "cloud"), on one loopback
// HTTPS port, serving enrolment and registration on one host.
//
// It listens only when its TLS material is in /run/zne/sim/cloud (under the
// root): server.crt and server.key for the listener, ca.crt and ca.key of
// the CA that signs the pairs it issues and that client certificates must
// chain to. Tests make these with openssl before starting the stand-in.
//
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
//        certificate -> 400 unauthorized
//
//   PUT  /files/<name>   keeps the body (bytes) under the path -> 200 {"data":"stored"}
//   GET  /files/<name>   the kept bytes (application/octet-stream; a stored
//        {"bytes": text} put through the control API serves too), 404 when none
//   (the export and import transfers; scripts give other statuses)
//
// Control: POST /sim/cloud {"token","state","hostName","port","deviceId",
// "services"} sets what is given ("services": "sparkplugb", "behind" (after
// another protocol), "none" (no sparkplugb entry), "missing" (no
// "data.services")); GET /sim/cloud shows it with the enrolments.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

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

// Signs a fresh P-256 key with the CA under the given common name.
std::optional<Pair> issue(const std::string& caCertPem, const std::string& caKeyPem, const std::string& cn) {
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
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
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
  std::string deviceId;
  std::string services = "sparkplugb";
  int next = 1;
  std::map<std::string, std::string> enrolments;  // certificate subject -> enrolment id

  Json view() const {
    Json e = Json::object();
    for (const auto& [subject, id] : enrolments) e[subject] = id;
    return Json{{"state", state}, {"hostName", hostName}, {"port", port}, {"deviceId", deviceId},
                {"services", services}, {"tokenSet", !token.empty()}, {"enrolments", e}};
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

  platform.route("cloud", "POST", "/api/v1/devices/enrollments", [cloud](const Exchange& e) {
    std::lock_guard lk(cloud->mu);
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
    return Answer::data(Json{{"services", services}});
  });

  platform.route("cloud", "PUT", "/files/*", [&platform](const Exchange& e) {
    platform.store().put("cloud", e.path, Json{{"bytes", e.body}, {"contentType", e.header("content-type")}});
    return Answer::data("stored");
  });
  platform.route("cloud", "GET", "/files/*", [&platform](const Exchange& e) {
    auto v = platform.store().get("cloud", e.path);
    if (!v || !v->is_object() || !(*v)["bytes"].is_string()) return Answer::error(404, "no such file: " + e.path);
    Answer a;
    a.contentType = "application/octet-stream";
    a.body = (*v)["bytes"].get<std::string>();
    return a;
  });

  platform.route(sim::kControl, "POST", "/sim/cloud", [cloud](const Exchange& e) {
    Json j = Json::parse(e.body, nullptr, false);
    if (!j.is_object()) return Answer::error(400, "invalid input, err: body is not a JSON object");
    std::lock_guard lk(cloud->mu);
    for (auto [key, into] : {std::pair{"token", &cloud->token}, std::pair{"state", &cloud->state},
                             std::pair{"hostName", &cloud->hostName}, std::pair{"deviceId", &cloud->deviceId},
                             std::pair{"services", &cloud->services}})
      if (j.contains(key) && j[key].is_string()) *into = j[key].get<std::string>();
    if (j.contains("port") && j["port"].is_number_integer()) cloud->port = j["port"].get<int>();
    return Answer::data(cloud->view());
  });
  platform.route(sim::kControl, "GET", "/sim/cloud", [cloud](const Exchange&) {
    std::lock_guard lk(cloud->mu);
    return Answer::data(cloud->view());
  });
}
