// Enrolment and registration with the cloud's device-registration service.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "zne-core/internal/base/sslerror.hpp"
#include "zne-core/internal/base/json.hpp"
#include "remoteagent/httpwrap/httpwrap.hpp"
#include "remoteagent/remoteagent.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace remoteagent {

namespace {

using Json = nlohmann::json;

// The system's trusted roots, when they can be read.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// BIO_new_mem_buf reads the caller's bytes in place, so the text must outlive this object. It must
// not be copied, as both copies would free b.
struct Bio {
  BIO* b;
  explicit Bio(std::string_view text) : b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  ~Bio() { BIO_free(b); }
};

// Client TLS material for a registration: trusted roots (the system's plus
// the CA text) and the client pair, checked to load and to match.
struct TlsMaterial {
  std::string roots;
  std::string cert, key;
  bool skipVerify = false;
};

// An unreadable system store is only reported on stderr, and the roots are then the CA text alone.
// The one error returned is a client pair that does not load or match.
base::Result<TlsMaterial> getTLS(const std::string& cert, const std::string& key, const std::string& ca, bool skip) {
  TlsMaterial t;
  std::ifstream f(seam::path(kSystemRoots), std::ios::binary);
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    t.roots = ss.str();
  } else {
    std::fprintf(stderr, "load system cert pool err, msg: open %s: no such file or directory\n", kSystemRoots);
  }
  // The newline keeps the first BEGIN line of the CA apart from the last END line of the system
  // roots when that file does not end in one.
  if (!ca.empty()) t.roots += "\n" + ca;
  t.skipVerify = skip;
  // A certificate without its key, or a key without its certificate, counts as no client pair:
  // both fields stay empty and no error is raised.
  if (!cert.empty() && !key.empty()) {
    if (auto ok = httpwrap::CheckKeyPair(cert, key); !ok) return std::unexpected(ok.error());
    t.cert = cert;
    t.key = key;
  }
  return t;
}

}  // namespace

// Returns the first common name of the certificate's subject as UTF-8. A subject without one gives
// an empty text, not an error.
base::Result<std::string> DeviceIDFromCertificate(const std::string& pem) {
  Bio b(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read and its label is not checked, so in a chain the device's own
  // certificate must come first.
  if (PEM_read_bio(b.b, &name, &header, &data, &len) != 1) {
    // OpenSSL keeps errors in a per-thread queue; one left here could be taken for the failure of
    // a later call.
    ERR_clear_error();
    return base::fail("failed to decode device certificate");
  }
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a copy and data
  // still points at the start for OPENSSL_free.
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!x) return base::fail(base::sslError("failed to parse device certificate"));
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(x);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    // The entry's string belongs to x and is not freed here. The UTF-8 copy is a new allocation,
    // and a negative length means the conversion failed, which leaves cn empty.
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n > 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_free(x);
  return cn;
}

namespace {

// Walks nested objects by key and returns null as soon as a step is missing or not an object. The
// result points into j, so it is valid only while j lives unchanged.
const Json* at(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    // The check must come before the lookup, because operator[] on a const object has no defined
    // result for an absent key.
    if (!cur->is_object() || !cur->contains(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

// Absent and non-text values both come back empty, so callers can compare or test the result
// without looking at the JSON's shape.
std::string textAt(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = at(j, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Members present overwrite the fields; problems are not reported.
void decodeService(const Json& s, RegisterOut& out) {
  auto text = [&](const Json& o, const char* k, std::string& into) {
    if (o.contains(k) && o[k].is_string()) into = o[k].get<std::string>();
  };
  text(s, "protocol", out.Protocol);
  text(s, "hostName", out.HostName);
  // Only a JSON integer counts: a port sent as the text "8883" leaves out.Port as it was. The
  // range is not checked here.
  if (s.contains("port") && s["port"].is_number_integer()) out.Port = s["port"].get<std::int64_t>();
  text(s, "authType", out.AuthType);
  if (s.contains("authData") && s["authData"].is_object()) {
    const auto& a = s["authData"];
    text(a, "psk", out.AuthData.PSK);
    text(a, "ca", out.AuthData.CA);
    text(a, "certificate", out.AuthData.Certificate);
    text(a, "privateKey", out.AuthData.PrivateKey);
  }
}

}  // namespace

// The first sparkplugb service fills out itself and the later ones become Backups, in answer
// order. If the answer has no such service, out keeps what it held, the earlier Backups included.
void DecodeRegisterOut(const Json& answer, RegisterOut& out) {
  const Json* services = at(answer, {"data", "services"});
  if (!services || !(services->is_array() || services->is_object())) return;
  bool first = true;
  for (const auto& s : *services) {
    if (!s.is_object() || !s.contains("protocol") || s["protocol"] != "sparkplugb") continue;
    if (first) {
      decodeService(s, out);
      out.Backups.clear();
      first = false;
      continue;
    }
    // The 1 counts the main broker, which is not in Backups: with a limit of 3, the loop stops
    // once two backups are stored.
    if (out.Backups.size() + 1 >= kMaxBrokers) break;
    // Starting from a copy of the main broker lets a backup inherit what it leaves out. With a
    // main broker on port 8883, a backup entry giving just hostName also gets 8883 and the same
    // credentials.
    RegisterOut b = out;
    decodeService(s, b);
    // A backup without a usable address is skipped and does not use up a place, so a later entry
    // can still take it.
    if (b.HostName.empty() || b.Port < 1 || b.Port > 65535) continue;
    out.Backups.push_back(BackupBroker{b.HostName, b.Port, b.AuthData});
  }
}

std::string EnrollRequest::MarshalJSON() const {
  Json j = Json::object();
  j["modelName"] = ModelName;
  j["serialNumber"] = SerialNumber;
  // Extra is written last, so an entry named modelName or serialNumber replaces the field's value.
  for (const auto& [k, v] : Extra) j[k] = v;
  return j.dump();
}

EnrollRequest NewEnrollRequest(std::string target, std::string path, std::string token, bool verifySkip,
                               std::string ca, std::string modelName, std::string serialNumber,
                               std::map<std::string, nlohmann::json> extra) {
  return EnrollRequest{std::move(target), std::move(path),      std::move(token),        verifySkip,
                       std::move(ca),     std::move(modelName), std::move(serialNumber), std::move(extra)};
}

// All three named members must be texts, or the whole answer is refused. Whatever else the object
// holds is kept in Extra with its JSON type.
base::Result<EnrollResponse> EnrollResponse::UnmarshalJSON(std::string_view text) {
  Json j = base::parseJson<Json>(text);
  if (j.is_discarded() || !j.is_object()) return base::fail("enroll output: not a JSON object");
  EnrollResponse r;
  for (auto [key, into] : {std::pair{"enrollmentId", &r.ID}, std::pair{"enrollmentCert", &r.EnrollCert},
                           std::pair{"enrollmentPK", &r.EnrollPK}}) {
    if (!j.contains(key) || !j[key].is_string()) return base::fail(base::sprintf("enroll output: %s missing or not a text", key));
    *into = j[key].get<std::string>();
    // Taking the member out of j keeps the loop below from copying it, the private key included,
    // into Extra.
    j.erase(key);
  }
  for (auto& [k, v] : j.items()) r.Extra[k] = v;
  return r;
}

// Repeats the whole exchange while the service answers 408 or 429, with no limit on attempts but
// ctx. Other failures, a failed save among them, end it at once.
base::Result<EnrollResponse> RemoteAgent::Enroll(const EnrollRequest& req, const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    std::string body;
    Json answer;
    util::Jobs jobs;
    jobs.Steps = {
        {"setup enroll input",
         [&]() -> base::Status {
           body = req.MarshalJSON();
           log_.Debugf("enroll payload: %+v", body);
           return {};
         }},
        {"enroll to vyr",
         [&]() -> base::Status {
           if (req.VerifySkip)
             log_.Warnf("enroll: the certificate of %s is not verified (verifySkip is set)", req.Target);
           auto r = httpwrap::HTTPRequest("POST", base::sprintf("https://%s%s", req.Target, req.Path), body,
                                          {{"authorization", "Bearer " + req.Token}}, !req.VerifySkip,
                                          req.CACertiticate);
           // HTTPRequest sets Err for each status outside 200 to 299 and reports a failed
           // connection as 400. A refused connection therefore takes the general error below and
           // is not retried, while 408 and 429 get the fixed texts the loop looks for.
           if (!r.Err) {
             if (r.Status == 408) return base::fail(ErrRequestTimeout);
             if (r.Status == 429) return base::fail(ErrTooManyRequests);
             return base::fail(base::sprintf("failed to enroll to vyr: %s", r.Err.error()));
           }
           log_.Debugf("enroll response: %+v", httpwrap::LoggableBody(r.Body));
           answer = base::parseJson<Json>(r.Body);
           return {};
         }},
        {"setup enroll output",
         [&]() -> base::Status {
           // Without a data member an empty text is passed on, which UnmarshalJSON refuses, so a
           // 2xx answer of the wrong shape still fails the step.
           const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
           auto out = EnrollResponse::UnmarshalJSON(data ? data->dump() : std::string());
           if (!out) return std::unexpected(out.error());
           // The member is set before saveEnrollFiles, which takes no arguments. The log line
           // between them leaves out EnrollPK on purpose: it is a private key.
           enrollOut_ = std::move(*out);
           log_.Debugf("enroll output: {ID:%s EnrollCert:%s Extra:%v}", enrollOut_.ID, enrollOut_.EnrollCert,
                       Json(enrollOut_.Extra).dump());
           return saveEnrollFiles();
         }},
    };
    jobs.Run(log_, true);
    if (!jobs.Err) return enrollOut_;
    const auto& err = *jobs.Err;
    // Errors are told apart by their exact text, so adding words to either message in the step
    // above would turn a retry into a final failure.
    if (err.message() != ErrTooManyRequests && err.message() != ErrRequestTimeout) {
      log_.Errorf("enroll failed: %v", err);
      return std::unexpected(err);
    }
    log_.Warnf("enroll failed: %v", err);
    // The waits run 10 s, 30 s, then 60 s for each later attempt. The count is local, so a new
    // call starts again at 10 s.
    auto wait = failures == 0 ? std::chrono::seconds(10) : failures == 1 ? std::chrono::seconds(30) : std::chrono::seconds(60);
    if (failures < 2) ++failures;  // stays at the 60 s step
    if (ctx.wait_for(seam::scaled(wait))) return base::fail(ctx.errText());
  }
}

// Makes one attempt and leaves retrying to the caller, which can tell the known refusals apart by
// their fixed error texts. Results go into registerOut_, or into enrollOut_ when the service hands
// out a new pair.
base::Status RemoteAgent::Register() {
  TlsMaterial tls;
  Json answer;
  std::string url;
  util::Jobs jobs;
  jobs.Steps = {
      {"setup register tls config",
       [&]() -> base::Status {
         auto t = getTLS(registerIn_.EnrollCert, registerIn_.EnrollPK, registerIn_.EnrollCA, registerIn_.VerifySkip);
         if (!t) return base::fail(base::sprintf("failed to setup register tls config: %s", t.error()));
         tls = std::move(*t);
         return {};
       }},
      {"create register request",
       [&]() -> base::Status {
         // Target is pasted in front of Path, so it must be a bare host with an optional port.
         // With "host/x" and the path "/v1" the request would go to /x/v1 on host.
         if (registerIn_.Target.empty() || registerIn_.Target.find_first_of("/?# ") != std::string::npos)
           return base::fail(base::sprintf("failed to register to vyr: invalid target %q", registerIn_.Target));
         url = base::sprintf("https://%s%s", registerIn_.Target, registerIn_.Path);
         return {};
       }},
      {"register to vyr",
       [&]() -> base::Status {
         if (tls.skipVerify)
           log_.Warnf("register: the certificate of %s is not verified (verifySkip is set)", registerIn_.Target);
         httpc::Options o;
         o.timeout = std::chrono::seconds(30);
         o.caPem = tls.roots;
         o.certPem = tls.cert;
         o.keyPem = tls.key;
         o.insecure = tls.skipVerify;
         o.closeConnection = true;
         // No headers or body are sent: apart from the URL, the client pair in o is what
         // identifies the device.
         auto r = httpc::request("POST", url, {}, {}, o);
         if (!r) return base::fail(base::sprintf("failed to perform register to vyr: %s", r.error().text));
         std::string loggable = httpwrap::LoggableBody(r->body);
         log_.Debugf("register response: %s", loggable);
         // answer is declared outside the steps because the later ones read the services from it.
         // A body that is not JSON makes textAt return empty, so a 400 then matches no known
         // message and ends in the general error below.
         answer = base::parseJson<Json>(r->body);
         if (r->status == 400) {
           std::string msg = textAt(answer, {"error", "message"});
           if (msg == "unauthorized") return base::fail(ErrUnauthorized);
           if (msg == "renew_certificate") {
             log_.Debug("qov service response: Renewing Certificate");
             std::string cert = textAt(answer, {"error", "enrollmentCert"});
             std::string key = textAt(answer, {"error", "enrollmentPK"});
             // A renewal without both texts keeps the stored pair: an
             // ordinary failure, retried after the usual wait.
             if (cert.empty() || key.empty()) return base::fail("renew certificate: answer without the new pair");
             // The new pair goes into enrollOut_ only. registerIn_, which getTLS reads, is not
             // changed in this step, so the returned ErrRenewCertificate is the caller's signal to
             // use the new pair.
             enrollOut_.EnrollCert = std::move(cert);
             enrollOut_.EnrollPK = std::move(key);
             return base::fail(ErrRenewCertificate);
           }
           if (msg == "enrollment_deleted") return base::fail(ErrEnrollmentDeleted);
           if (msg == "enrollment_not_approved") {
             log_.Debug("qov service response: Enrollment is not approved");
             return base::fail(ErrEnrollmentNotApproved);
           }
           if (msg == "invalid_request_payload") return base::fail(ErrInvalidRequestPayload);
         } else if (r->status == 403) {
           log_.Debug("qov servicxe response: certificate expired");
           return base::fail(ErrCertificateExpired);
         } else if (r->status == 429) {
           log_.Debug("qov service response: too many concurrent request");
           return base::fail(ErrTooManyConcurrent);
         }
         if (r->status >= 200 && r->status <= 299) return {};
         return base::fail(base::sprintf("failed, http:{code:%d, payload:%s, err:%v}", r->status, loggable, "<nil>"));
       }},
      {"check services info",
       [&]() -> base::Status {
         // DecodeRegisterOut returns silently when services is absent, which would pass off values
         // of an earlier registration as new ones; this step turns that into an error.
         if (!at(answer, {"data", "services"})) return base::fail("failed to get services info");
         return {};
       }},
      {"setup RegisterOut",
       [&]() -> base::Status {
         DecodeRegisterOut(answer, registerOut_);
         return {};
       }},
      {"get device ID from CN of cert",
       [&]() -> base::Status {
         // Must follow the decoding step, which fills in the certificate. The ID comes from the
         // main broker's certificate; those of the backups are not looked at.
         auto cn = DeviceIDFromCertificate(registerOut_.AuthData.Certificate);
         if (!cn) return std::unexpected(cn.error());
         registerOut_.DeviceID = *cn;
         return {};
       }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

}  // namespace remoteagent
