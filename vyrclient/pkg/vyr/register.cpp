// Hosted service: login, project list, enrolment, registration with the
// enrolment certificate and the start of the AWS IoT Core connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "vyrclient/connections/aws/aws.hpp"
#include "vyrclient/internal/jq/jq.hpp"
#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/http.hpp"
#include "vyrclient/internal/util/jobs.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "vyrclient/internal/zentrel/zentrel.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace vyr {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxLinkBytes = 64 * 1024;
// 1 << 20 is 1048576 bytes, the most that httpsCall() collects of one answer.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr auto kAPICallLimit = 30s;

// Follows the keys from object to object. An absent key, a parent that is not an object, or a
// final value that is not a string gives "", so it can be used directly on discarded JSON. A
// numeric id also gives "": {"projectId": 7} is not turned into "7".
std::string text(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &j;
  for (const char* k : path) {
    if (!at->is_object() || !at->contains(k)) return "";
    at = &(*at)[k];
  }
  return at->is_string() ? at->get<std::string>() : "";
}

// The answer of one HTTPS call; `sent` is false when no answer came (the
// request could not be built or sent, status 400 then), so that an answer
// 400 with an empty body is told from it.
struct HttpsReply : api::Reply {
  bool sent = true;
};

// One HTTPS call with the daemon's conventions: 2xx is success, any other
// status the error "code:%d, msg:%s".
HttpsReply httpsCall(std::string_view method, const std::string& url, std::string_view body, httpc::HeaderList headers,
                     httpc::Options o) {
  headers.push_back({"Content-Type", "application/json"});
  // The system's trust file is only the default. connect() passes its own `caPem`, which holds the
  // system's certificates and the target's bundle, and this line must not replace it.
  if (o.caFile.empty() && o.caPem.empty()) o.caFile = systemTrustFile();
  std::size_t got = 0;
  std::string out;
  o.onChunk = [&](std::string_view c) {
    got += c.size();
    // The size is tested before the append, so `out` stays within the cap; false tells the
    // transfer to stop.
    if (got > kMaxAnswerBytes) return false;
    out.append(c);
    return true;
  };
  HttpsReply r;
  auto res = httpc::request(method, url, headers, body, o);
  // No answer arrived, so there is no real status: 400 is filled in and `sent` marks the
  // difference.
  if (!res) {
    r.status = 400;
    r.err = base::Error(res.error().text);
    r.sent = false;
    return r;
  }
  r.status = res->status;
  // The body is kept for error statuses too, because connect() reads the service's error code from
  // it.
  r.body = std::move(out);
  if (r.status < 200 || r.status > 299) r.err = base::Error(base::sprintf("code:%d, msg:%s", r.status, r.body));
  return r;
}

// Passing a context makes the call end when that context is stopped. The calls of login and
// enrolment pass none and rely on the time limit alone.
httpc::Options limited(std::chrono::seconds limit, const base::Context* ctx = nullptr) {
  httpc::Options o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(limit));
  if (ctx) o.stop = ctx->token();
  return o;
}

// For keys and records that only the owner may read. The mode is set by path once more after the
// write, so a file that existed before with wider bits is narrowed as well.
base::Status writePrivate(const std::string& path, std::string_view data) {
  auto ok = util::WriteFile(path, data, 0600);
  if (ok) ::chmod(path.c_str(), 0600);
  return ok;
}

// A download of at most 64 KiB from an https link into a private file.
base::Status download(const std::string& url, const std::string& path) {
  // The link comes out of a service answer, so its scheme is checked before any connection is
  // made.
  if (auto ok = util::HttpsOnly(url); !ok) return ok;
  httpc::Options o = limited(kAPICallLimit);
  o.caFile = systemTrustFile();
  std::string out;
  bool tooBig = false;
  o.onChunk = [&](std::string_view c) {
    // The assignment sets the flag and its negation returns false, which refuses the chunk. With
    // 60000 bytes held, a chunk of 6000 makes 66000, more than 65536, and is not appended.
    if (out.size() + c.size() > kMaxLinkBytes) return !(tooBig = true);
    out.append(c);
    return true;
  };
  auto r = httpc::request("GET", url, {}, {}, o);
  // Tested before `r`, so an oversized file is reported as such however the stopped transfer is
  // reported. Nothing is written until size, transfer and status have all passed.
  if (tooBig) return base::fail("file exceeds 64 KiB");
  if (!r) return base::fail(r.error().text);
  if (r->status < 200 || r->status > 299) return base::failf("code:%d", r->status);
  return writePrivate(path, out);
}

// Whether the private key belongs to the first certificate of the PEM text.
base::Status pairMatches(const std::string& crtPem, const std::string& keyPem) {
  // The memory BIO reads the string's own bytes without copying them, so the PEM text has to
  // outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(crtPem.data(), static_cast<int>(crtPem.size())),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  // The short circuit keeps null pointers away from the comparison; which part was missing is
  // sorted out below.
  bool ok = x && k && X509_check_private_key(x.get(), k.get()) == 1;
  // Failed PEM reads leave entries in OpenSSL's error queue of this thread. They are cleared so
  // that a later, unrelated call does not find them.
  ERR_clear_error();
  if (!x) return base::fail("the downloaded certificate cannot be read");
  if (!k) return base::fail("the downloaded key cannot be read");
  if (!ok) return base::fail("the downloaded certificate and key do not match");
  return {};
}

// Puts a checked pair of new files in place of the enrolment pair, key
// first; when the certificate cannot follow, the old key goes back. Until
// the first rename, nothing of the old pair has changed.
base::Status replacePair(const std::string& newCrt, const std::string& newKey, const std::string& crt,
                         const std::string& key) {
  // The old key is kept under a second name as a hard link, which leaves the key in use in place
  // until the rename. A leftover link of an earlier run has to go first, since link() fails when
  // the target name exists.
  const std::string oldKey = key + ".old";
  ::unlink(oldKey.c_str());
  bool hadKey = ::link(key.c_str(), oldKey.c_str()) == 0;
  // ENOENT means that there was no key yet, as on a first enrolment, and is no error. Any other
  // failure stops here, because there would be no way back after the rename.
  if (!hadKey && errno != ENOENT) return std::unexpected(base::errnoError("link " + key, oldKey, errno));
  // Removes the backup name on every return below. After a rollback the name is already gone and
  // the unlink does nothing.
  struct Drop {
    const std::string& path;
    ~Drop() { ::unlink(path.c_str()); }
  } drop{oldKey};
  // rename() replaces the target in one step, so a reader finds either the old or the new key.
  // Both names lie in the same folder, which rename() needs in so far as it cannot cross file
  // systems.
  if (::rename(newKey.c_str(), key.c_str()) != 0) return std::unexpected(base::errnoError("rename " + newKey, key, errno));
  if (::rename(newCrt.c_str(), crt.c_str()) != 0) {
    // The error is built before the rollback, whose own system calls may change errno.
    auto e = base::errnoError("rename " + newCrt, crt, errno);
    // With a former key the backup takes its place again; without one the new key is removed, so
    // no key is left behind without its certificate.
    if (hadKey) (void)::rename(oldKey.c_str(), key.c_str());
    else ::unlink(key.c_str());
    return std::unexpected(e);
  }
  return {};
}

// Whether the first certificate of `crtPem` chains to a CA of `trustPem`;
// further certificates of `crtPem` may serve as intermediates. Validity
// times are not looked at: a gateway's clock may not be set yet.
base::Status chainsTo(const std::string& crtPem, const std::string& trustPem) {
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
  using Chain = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
  auto freeChain = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
  Store store(X509_STORE_new(), X509_STORE_free);
  Bio tb(BIO_new_mem_buf(trustPem.data(), static_cast<int>(trustPem.size())), BIO_free);
  while (X509* ca = PEM_read_bio_X509(tb.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, which is why `ca` is freed right after.
    X509_STORE_add_cert(store.get(), ca);  // a duplicate is no failure
    X509_free(ca);
  }
  Bio cb(BIO_new_mem_buf(crtPem.data(), static_cast<int>(crtPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  // The leaf was read first, so the reads that follow yield the remaining certificates of the same
  // text. sk_X509_push() hands each one to `more`, whose deleter frees the certificates together
  // with the list.
  Chain more(sk_X509_new_null(), freeChain);
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(more.get(), x);
  // The read loops end with a failed read at the end of the text, which leaves an error in the
  // queue.
  ERR_clear_error();
  if (!leaf) return base::fail("the certificate cannot be read");
  // Declared last on purpose: the context points to the store, the leaf and the list, and is
  // destroyed before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), more.get()) != 1)
    return base::fail("the certificate chain cannot be checked");
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  int ok = X509_verify_cert(ctx.get());
  // The reason has to be fetched while the context still exists; it goes into the message below.
  int why = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) return base::failf("the certificate does not chain to a trusted CA (%s)", X509_verify_cert_error_string(why));
  return {};
}

// A file that cannot be read gives "", which the callers treat like an empty one; pairMatches()
// then reports an unreadable certificate or key.
std::string readAll(const std::string& path) {
  auto t = base::readFile(path);
  return t ? *t : std::string();
}

// The subject common name of the first certificate of a PEM text.
base::Result<std::string> commonName(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (pem.find("-----BEGIN") == std::string::npos) return base::fail("decode device cert failed");
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) return base::fail("parse device cert failed, err:x509: malformed certificate");
  // The buffer starts zeroed and takes at most 255 bytes of the name. A certificate without a
  // common name therefore gives an empty string, not an error.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  return std::string(cn);
}

// The files of a new enrolment pair beside the pair in use, removed on
// every way out (after their move into place nothing is left to remove).
struct NewPair {
  std::string crt, key;
  explicit NewPair(const std::string& folder) : crt(folder + "/enroll.crt.new"), key(folder + "/enroll.key.new") {}
  ~NewPair() {
    ::unlink(crt.c_str());
    ::unlink(key.c_str());
  }
  // A copy would remove the same two files a second time, possibly while the original still needs
  // them.
  NewPair(const NewPair&) = delete;
  NewPair& operator=(const NewPair&) = delete;
};

// The renewed enrolment pair of a registration answer (code 105) put in
// place of the pair in use, once it is checked: both parts present, the key
// that of the certificate, the certificate chaining to `trustPem` (the
// trust of the registration call), and both imported into the secret
// store. Until the files are moved, the pair in use, its ids and the record
// stay as they were.
base::Status renewEnrollment(Vyr& v, const std::string& crtPem, const std::string& keyPem, const std::string& trustPem) {
  // text() gives "" for an absent part, so this catches answers that carry only half of a pair.
  if (crtPem.empty() || keyPem.empty()) return base::fail("the answer holds no new certificate or no new key");
  if (auto ok = pairMatches(crtPem, keyPem); !ok) return ok;
  if (auto ok = chainsTo(crtPem, trustPem); !ok) return ok;
  const std::string folder = v.certFolder();
  const NewPair next(folder);
  if (auto ok = util::WriteFile(next.crt, crtPem, 0644); !ok)
    return base::failf("generate device cert file failed, err:%v", ok.error());
  if (auto ok = writePrivate(next.key, keyPem); !ok)
    return base::failf("generate device cert file failed, err:%v", ok.error());
  // Works on a copy: loadEnrollCerts() fills `c`, and the setting takes it over only after the
  // files are in place.
  conf::Certificate c = v.setting().certificates;
  if (auto ok = v.loadEnrollCerts(c, next.crt, next.key); !ok)
    return base::failf("import certificate failed, err:%v", ok.error());
  // By now both parts have been checked and imported, so what can still fail is the move, and
  // replacePair() then puts the old key back.
  if (auto ok = replacePair(next.crt, next.key, folder + "/enroll.crt", folder + "/enroll.key"); !ok)
    return base::failf("save certificate failed, err:%v", ok.error());
  v.log().Info("reload certificates");
  (void)v.check(c);
  // Only the certificates are assigned, so changes made meanwhile to other parts of the setting
  // survive.
  v.updateSetting([&](conf::Setting& x) { x.certificates = c; });
  (void)v.saveConf(v.setting());  // a failure is logged; the next start reloads the pair
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

base::Status RegistrationRequest::Valid() const {
  // Returns the first rule that is broken, so a request with several faults names one at a time.
  // DecodeRequest() checks only types; presence, length and the rules between fields are checked
  // here.
  if (email.empty()) return base::fail("email is required");
  if (email.size() > 512) return base::fail("email must not exceed 512 characters");
  if (password.empty()) return base::fail("password is required");
  if (password.size() > 512) return base::fail("password must not exceed 512 characters");
  if (vyrType.empty()) return base::fail("vyrType is required");
  if (vyrType != conf::TypeSaaS && vyrType != conf::TypeOnPremise)
    return base::failf("vyrType must be '%s' or '%s'", conf::TypeSaaS, conf::TypeOnPremise);
  // An absent and an empty address count alike; for the SaaS type the field is not looked at.
  if (vyrType == conf::TypeOnPremise && (!onpremUrl || onpremUrl->empty()))
    return base::failf("onpremUrl is required when vyrType is '%s'", conf::TypeOnPremise);
  if (verifyServer && rootCaCertFile.empty()) return base::fail("rootCaCert is required when verifyServer is true");
  return {};
}

// The result contains the password in plain text: register_() sends it as the login body, so it
// must not go into a log.
void to_json(nlohmann::ordered_json& j, const RegistrationRequest& r) {
  j = nlohmann::ordered_json{{"email", r.email}, {"password", r.password}, {"vyrType", r.vyrType}};
  // An unset address leaves the key out altogether instead of sending null.
  if (r.onpremUrl) j["onpremUrl"] = *r.onpremUrl;
  j["verifyServer"] = r.verifyServer;
  j["rootCaCertFile"] = r.rootCaCertFile;
}

// Fills `r` from JSON text. An absent or null key leaves the value that `r` already had, and
// unknown keys are ignored. On a type error the fields decoded before it stay set, so the caller
// must not use `r` after a failure.
base::Status DecodeRequest(std::string_view body, RegistrationRequest& r) {
  auto j = base::parseJson<nlohmann::json>(body);
  if (j.is_discarded()) return base::fail(body.empty() ? "EOF" : "invalid character in JSON text");
  if (!j.is_object()) return base::fail("json: cannot unmarshal value into registrationRequest");
  // Pairs each key with the address of its field, so the four strings share one set of checks.
  for (auto [key, into] : {std::pair{"email", &r.email}, std::pair{"password", &r.password},
                           std::pair{"vyrType", &r.vyrType}, std::pair{"rootCaCertFile", &r.rootCaCertFile}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return base::failf("json: cannot unmarshal %s: not a string", key);
    *into = j[key].get<std::string>();
  }
  if (j.contains("onpremUrl") && !j["onpremUrl"].is_null()) {
    if (!j["onpremUrl"].is_string()) return base::fail("json: cannot unmarshal onpremUrl: not a string");
    r.onpremUrl = j["onpremUrl"].get<std::string>();
  }
  if (j.contains("verifyServer") && !j["verifyServer"].is_null()) {
    if (!j["verifyServer"].is_boolean()) return base::fail("json: cannot unmarshal verifyServer: not a boolean");
    r.verifyServer = j["verifyServer"].get<bool>();
  }
  return {};
}

void to_json(nlohmann::ordered_json& j, const RegistrationResponse& r) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : r.projectList) list.push_back({{"name", p.name}, {"id", p.id}});
  j = nlohmann::ordered_json{{"token", r.token}, {"projectList", list}};
}

std::string systemTrustFile() { return seam::path("/etc/ssl/certs/ca-certificates.crt"); }

// Resolves the stored target name into addresses and extra trust. Any name other than "stage" or
// "develop", an empty one included, means "prod". A name without an entry in the settings leaves
// both addresses unset.
Target targetOf(std::string_view qovTarget) {
  const auto& v = util::GetCloudSetting().VYR;
  Target t;
  t.name = (qovTarget == "stage" || qovTarget == "develop") ? std::string(qovTarget) : "prod";
  if (auto it = v.Targets.find(t.name); it != v.Targets.end()) {
    t.api = seam::origin(it->second.API);
    t.registration = seam::origin(it->second.Register);
  }
  // "stage" and "develop" share one bundle. If the file cannot be read, `caBundle` is empty and
  // only the system's certificates count.
  const std::string& bundle = t.name == "prod" ? v.ProdCAFile : v.StageCAFile;
  if (!bundle.empty()) t.caBundle = readAll(bundle);
  return t;
}

// The type is appended as it stands, so it has to be fit for a URL already. The list is asked for
// newest first, which confEnroll() depends on when two projects share a name.
std::string getProjectsURL(std::string_view qovTarget, std::string_view projectType) {
  return targetOf(qovTarget).api + "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=" + std::string(projectType);
}

base::Result<TLSConfig> NewTLSConfig(const std::string& caBundle, const std::string& cert, const std::string& key) {
  TLSConfig c;
  auto system = base::readFile(systemTrustFile());
  // An unreadable system store is reported but does not end the set-up: the trust then consists of
  // `caBundle` alone.
  if (!system) {
    std::cerr << "load system cert pool err, msg: " << system.error().message() << "\n";
  } else {
    c.caPem = *system;
  }
  // The line break keeps the BEGIN line of the bundle apart from the END line before it when the
  // system's text has no final newline.
  if (!caBundle.empty()) c.caPem += "\n" + caBundle;
  // The client pair is used only when both halves are given; with one of them missing the result
  // holds the trust alone.
  if (!cert.empty() && !key.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
    if (!k) return base::fail("tls: failed to find any PEM data in key input");
    // Called just to prove that the certificate can be parsed; the name itself is not used.
    // Whether key and certificate belong together is not compared here.
    auto cn = commonName(cert);
    if (!cn) return base::fail("tls: failed to find any PEM data in certificate input");
    c.certPem = cert;
    c.keyPem = key;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Login and enrolment (the request's own task)

base::Result<RegistrationResponse> Vyr::register_(const RegistrationRequest& req, const std::string& projectType) {
  // Read once, so that login and project list go to the same service even if the setting changes
  // in between.
  const std::string target = setting().connection.qovTarget;
  RegistrationResponse out;
  util::Jobs jobs;
  // The steps share `out` by reference: the first stores the token that the second sends as
  // bearer, so their order matters. The first error ends up in `jobs.Err` and the partly filled
  // `out` is then not returned.
  jobs.Steps = {
      {"login to vyr",
       [&]() -> base::Status {
         nlohmann::ordered_json body = req;
         auto r = httpsCall("POST", targetOf(target).api + "/api/v1/login", body.dump(), {}, limited(kAPICallLimit));
         if (!r) return base::failf("perform login request failed, err:%s", r.errText());
         // An answer without a token leaves an empty string here and the step still succeeds.
         out.token = text(base::parseJson<nlohmann::json>(r.body), {"data", "token"});
         return {};
       }},
      {"get project list",
       [&]() -> base::Status {
         auto r = httpsCall("GET", getProjectsURL(target, projectType), "", {{"Authorization", "Bearer " + out.token}},
                            limited(kAPICallLimit));
         if (!r) return base::failf("get project request failed, err:%s", r.errText());
         auto j = base::parseJson<nlohmann::json>(r.body);
         // A list that is absent or of another type gives no projects and no error; an entry
         // without a name or id gets an empty string for it.
         if (j.is_object() && j.contains("data") && j["data"].is_array())
           for (const auto& p : j["data"]) out.projectList.push_back({text(p, {"name"}), text(p, {"projectId"})});
         return {};
       }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return out;
}

base::Result<std::string> AppVersion() {
  util::CloudSetting& s = util::GetCloudSetting();
  const std::string url = seam::origin("http://" + s.AppmanIP) + "/api/v1/apps/vyrclient";
  // The token is read inside the lambda, so the second run sends the one that the refresh stored.
  // Each run has its own limit of 10 s.
  auto once = [&]() -> base::Result<std::string> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seam::scaled(10s));
    httpc::HeaderList headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.APIToken.get()}};
    api::Exchange x = api::Send("GET", url, headers, "", httpc::Options{}, &ctx);
    cancel();
    if (x.stage != api::Exchange::Stage::Ok) return base::fail(x.error);
    if (x.status < 200 || x.status > 299) return base::failf("code:%d, msg:%s", x.status, x.body);
    auto d = base::parseJson<nlohmann::json>(x.body);
    std::string v = text(d, {"data", "version"});
    // The version is looked for under "data" first and then at the top level.
    if (v.empty()) v = text(d, {"version"});
    // Cuts at the first hyphen: "2.1.0-45" becomes "2.1.0". Without a hyphen find() gives npos and
    // the whole text is kept.
    return v.substr(0, v.find('-'));
  };
  auto r = once();
  if (!r) {
    // Whatever went wrong (a token refused with 401 or otherwise): a new token, once more.
    util::RefreshToken();
    r = once();
  }
  return r;
}

// Chains login, enrolment and switching the connection on. `reg` carries the token and the project
// list from the first step to the second; the connection is enabled only as the last step, after a
// pair is in place.
base::Status Vyr::confEnroll(const LoginInfo& info, const std::string& projectType) {
  RegistrationResponse reg;
  util::Jobs jobs;
  jobs.Steps = {
      {"registration",
       [&]() -> base::Status {
         auto r = register_(info.request, projectType);
         if (!r) return base::fail(r.error());
         reg = *r;
         return {};
       }},
      {"enrollment",
       [&]() -> base::Status {
         // Looks up the id by the project's name and takes the first match, the newest project if
         // the service follows the requested order. Without a match the id stays empty and is
         // passed on like that.
         std::string id;
         for (const auto& p : reg.projectList)
           if (p.name == info.project) {
             id = p.id;
             break;
           }
         return enroll(reg.token, id, info.project);
       }},
      {"setup",
       [&]() -> base::Status {
         // The flag's former value is remembered, so a failed save leaves memory as it was before
         // and not enabled without a stored record.
         const bool was = setting().connection.enable;
         updateSetting([](conf::Setting& s) { s.connection.enable = true; });
         if (auto ok = saveConf(setting()); !ok) {
           updateSetting([was](conf::Setting& s) { s.connection.enable = was; });
           return base::failf("save settings failed, err:%v", ok.error());
         }
         return {};
       }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return base::fail(*jobs.Err);
  return {};
}

// Sends the device's data to the service and fetches the enrolment pair it links to. The four
// strings are filled by the first step and sent by the second.
base::Status Vyr::enroll(const std::string& token, const std::string& projectID, const std::string& projectName) {
  std::string sn, model, firmware, mac;
  util::Jobs jobs;
  jobs.Steps = {
      {"prepare enroll parameters",
       [&]() -> base::Status {
         auto r = zentrel::HTTPRequest(
             "GET", "/device/general", "",
             std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(10))));
         if (!r) return base::failf("get system info failed, err:%s", r.errText());
         auto d = base::parseJson<nlohmann::json>(r.body);
         sn = text(d, {"serialNumber"});
         model = text(d, {"modelName"});
         firmware = text(d, {"firmwareVersion"});
         mac = getEth1Mac().second;
         // The service gets the address without separators: "00:11:22:aa:bb:cc" is sent as
         // "001122aabbcc".
         std::erase(mac, ':');
         std::cout << "mac: " << mac << "\nsn: " << sn << "\nmodelName: " << model
                   << "\nfirmwareVersion: " << firmware << "\n";
         return {};
       }},
      {"enroll",
       [&]() -> base::Status {
         std::string version;
         if (auto v = AppVersion(); !v) {
           // A missing version does not stop the enrolment; the field is then sent empty.
           log_.Error("get version failed:" + v.error().message());
         } else {
           version = *v;
         }
         const auto& v = util::GetCloudSetting().VYR;
         nlohmann::ordered_json body{{"modelName", model},       {"mac", mac},
                                     {"serialNumber", sn},       {"projectId", projectID},
                                     {"vyrClientName", v.ClientName}, {"vyrProfileEdition", v.Edition},
                                     {"vyrClientVersion", version},   {"vyrClientOSType", "Linux"},
                                     {"vyrClientFirmwareVersion", firmware}};
         auto r = httpsCall("POST", targetOf(setting().connection.qovTarget).api + "/api/v1/projects/enroll",
                            body.dump(), {{"Authorization", "Bearer " + token}}, limited(kAPICallLimit));
         if (!r) {
           std::string e = r.errText();
           // Reduces the error to the service's own message. The marker ", msg:" is six characters
           // long, so "code:409, msg:full" becomes "full". A second marker ends the text:
           // "code:400, msg:a, msg:b" gives "a". An error without the marker is passed on whole.
           if (auto at = e.find(", msg:"); at != std::string::npos) {
             e = e.substr(at + 6);
             e = e.substr(0, e.find(", msg:"));
           }
           return base::fail(e);
         }
         auto d = base::parseJson<nlohmann::json>(r.body);
         // Both files are downloaded beside the pair in use and checked
         // against each other; the pair in use changes only after that.
         const std::string crt = certFolder() + "/enroll.crt", key = certFolder() + "/enroll.key";
         // Lives until the step ends, so the new files are removed on each early return below; the
         // two references point into it.
         const NewPair next(certFolder());
         const std::string &newCrt = next.crt, &newKey = next.key;
         if (auto ok = download(text(d, {"data", "enrollCertLink"}), newCrt); !ok)
           return base::failf("download cert failed, err:%v", ok.error());
         if (auto ok = download(text(d, {"data", "enrollPKLink"}), newKey); !ok)
           return base::failf("download key failed, err:%v", ok.error());
         if (auto ok = pairMatches(readAll(newCrt), readAll(newKey)); !ok)
           return base::failf("download cert failed, err:%v", ok.error());
         // A snapshot of the whole setting, put back below if the changed one cannot be saved.
         const conf::Setting before = setting();
         // The pair is imported before the record changes, so a refusal
         // leaves the stored certificates as they were.
         conf::Certificate c = before.certificates;
         if (auto ok = loadEnrollCerts(c, newCrt, newKey); !ok) throw server::HttpError(400, ok.error().message());
         // The files move only after the import has succeeded, since a refused pair must not
         // replace the one in use.
         if (auto ok = replacePair(newCrt, newKey, crt, key); !ok)
           return base::failf("save certificate failed, err:%v", ok.error());
         (void)check(c);
         // Certificates and project go into the setting in a single update, because they belong to
         // the same enrolment.
         updateSetting([&](conf::Setting& x) {
           x.certificates = c;
           x.connectionStatus.projectName = projectName;
           x.connectionStatus.projectID = projectID;
         });
         if (auto ok = saveConf(setting()); !ok) {
           setSetting(before);
           return base::failf("save settings failed, err:%v", ok.error());
         }
         return {};
       }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return base::fail(*jobs.Err);
  return {};
}

// ---------------------------------------------------------------------------
// Registration and connection (the supervision task, under the service lock)

base::Status Vyr::connect() {
  // One attempt from a cleared state to a running connection. The steps hand their results on
  // through the locals: `target` leads to `body` and `tls`, these to `answer`, and that to the
  // device files, host and name which awsConnect() reads. A step's error is returned to the
  // caller.
  const base::Context ctx = attemptContext();
  const auto limit = std::chrono::seconds(util::GetCloudSetting().VYR.CloudCallTimeoutSec);
  Target target;
  std::string body;
  TLSConfig tls;
  nlohmann::json answer;
  util::Jobs jobs;
  jobs.Steps = {
      {"reset connection state",
       [&]() -> base::Status {
         // Clears what the last attempt left, so a failure in a later step does not show the
         // former project beside the new state.
         updateSetting([](conf::Setting& s) {
           auto& st = s.connectionStatus;
           st.projectName.clear();
           st.projectID.clear();
           st.message.clear();
           st.status = "disconnect";
         });
         return {};
       }},
      {"setup register parameters",
       [&]() -> base::Status {
         auto s = setting();
         target = targetOf(s.connection.qovTarget);
         // targetOf() maps unknown and empty names to "prod"; writing the result back makes the
         // setting agree with the target actually used.
         if (target.name == "prod") updateSetting([](conf::Setting& x) { x.connection.qovTarget = "prod"; });
         const auto& info = s.certificates.certificateInfo;
         body = nlohmann::ordered_json{{"mac", info.macAddress},
                                       {"serialNumber", info.serialNumber},
                                       {"modelName", info.modelName}}
                    .dump();
         log_.Infof("register target: %s", target.name);
         log_.Infof("register device: %s", body);
         return {};
       }},
      {"check certificate",
       [&]() -> base::Status {
         auto c = setting().certificates;
         auto crt = certmgmt::GetCert(c.caCertID);
         // The key is fetched only when the certificate was found. Otherwise the certificate's
         // error is carried over, so that the first cause is the one reported.
         auto key = crt ? certmgmt::GetKey(c.caPkID) : base::Result<std::string>(std::unexpected(crt.error()));
         if (!crt || !key) {
           log_.Info("register need import device cert and key");
           return base::fail(!crt ? crt.error() : key.error());
         }
         auto t = NewTLSConfig(target.caBundle, *crt, *key);
         if (!t) return base::failf("create tls config failed, err:%s", t.error().message());
         tls = *t;
         return {};
       }},
      {"register",
       [&]() -> base::Status {
         // Bounded by the configured limit and also tied to the attempt's context, so a stop does
         // not have to wait for the service.
         httpc::Options o = limited(limit, &ctx);
         o.caPem = tls.caPem;
         o.certPem = tls.certPem;
         o.keyPem = tls.keyPem;
         o.closeConnection = true;
         auto r = httpsCall("POST", target.registration + "/api/v1/register", body, {}, o);
         // Only a call without any answer ends here. An error status goes on, because its body may
         // carry the code that decides what happens next.
         if (!r.sent) return base::failf("perform register request failed, err:%s", r.errText());
         answer = base::parseJson<nlohmann::json>(r.body);
         // Anything that is not an object becomes an empty one, so the lookups below find nothing
         // instead of failing.
         if (!answer.is_object()) answer = nlohmann::json::object();
         // Kept for the record without the private keys it may carry.
         nlohmann::json kept = answer;
         // The keys are erased from the copy alone; `answer` still needs them for the renewal and
         // for the device files. A failed write of this record is logged and does not stop the
         // registration.
         if (kept.contains("registerCA") && kept["registerCA"].is_object()) kept["registerCA"].erase("registerPK");
         if (kept.contains("newEnrollCA") && kept["newEnrollCA"].is_object()) kept["newEnrollCA"].erase("enrollPK");
         if (auto ok = writePrivate(certFolder() + "/vyr_register_response.json", kept.dump()); !ok)
           log_.Errorf("generate register record file failed, err:%v", ok.error());
         // Stays 0 when the answer has no integer code. The codes are tested before the HTTP
         // status, so they take effect with a 2xx answer too.
         int code = 0;
         std::string message;
         if (answer.contains("error") && answer["error"].is_object()) {
           const auto& e = answer["error"];
           if (e.contains("code") && e["code"].is_number_integer()) code = e["code"].get<int>();
           message = text(e, {"message"});
         }
         if (code == 105) {
           log_.Info("qov service response: Renewing certificate");
           // The new pair is checked against the same trust that this registration call used.
           if (auto ok = renewEnrollment(*this, text(answer, {"newEnrollCA", "enrollCert"}),
                                         text(answer, {"newEnrollCA", "enrollPK"}), tls.caPem);
               !ok) {
             // The pair in use stays: a later registration may renew again.
             log_.Errorf("renewed enrolment pair refused, the pair in use stays, err:%s", ok.error().message());
             return base::failf("Renewing certificate refused, err:%s", ok.error().message());
           }
           // Set only after the new pair is in place. The step still returns an error, because
           // this answer brought no connection data: the attempt ends here, and registering with
           // the new pair takes another one.
           renewCerts_ = true;
           return base::fail("Renewing certificate");
         }
         if (code == 110) {
           log_.Info("Device is already deleted(code:110)");
           return base::fail("Device is already deleted(code:110)");
         }
         if (code == 118) {
           log_.Info("Device is already retired(code:118)");
           return base::fail("Device is already retired(code:118)");
         }
         // Reached when none of the codes above applied; from here the HTTP status alone decides.
         if (r.status >= 200 && r.status <= 299) return {};
         return base::failf("failed, http:{code:%d, payload:%s, err:%v}; qov service:{code:%d, message:%s}", r.status,
                            r.body, "<nil>", code, message);
       }},
      {"setup target connection parameters",
       [&]() -> base::Status {
         std::string host = text(answer, {"data", "hostname"});
         // The project's name and id are read at the top level of the answer, the host name under
         // "data". Absent values give empty strings, which overwrite the setting as well.
         std::string pname = text(answer, {"projectName"}), pid = text(answer, {"projectId"});
         updateSetting([&](conf::Setting& x) {
           x.connectionStatus.projectName = pname;
           x.connectionStatus.projectID = pid;
         });
         log_.Info("projectName:" + pname);
         log_.Info("projectId:" + pid);
         std::string crt = text(answer, {"registerCA", "registerCert"}), key = text(answer, {"registerCA", "registerPK"});
         // Tested before the first write, so an incomplete answer does not overwrite the device
         // files of an earlier registration.
         if (crt.empty() || key.empty()) return base::fail("get empty device cert/key content");
         if (auto ok = util::WriteFile(certFolder() + "/vyr_device.crt", crt, 0644); !ok)
           return base::failf("generate device cert file failed, err:%v", ok.error());
         if (auto ok = writePrivate(certFolder() + "/vyr_device.key", key); !ok)
           return base::failf("generate device cert file failed, err:%v", ok.error());
         // The name in the device certificate becomes the device id of the connection.
         auto cn = commonName(crt);
         if (!cn) return base::fail(cn.error());
         // For the groups' jq programs ($ENV); the process environment is not written after start-up.
         jq::SetEnv("VYR_PROJECT_NAME", pname);
         jq::SetEnv("VYR_PROJECT_ID", pid);
         jq::SetEnv("VYR_DEVICE_SN", setting().certificates.certificateInfo.serialNumber);
         // Set at the end of the step, when files and certificate are known to be good; the next
         // step reads both.
         awsHost_ = host;
         deviceCN_ = *cn;
         return {};
       }},
      {"connect to target", [&] { return awsConnect(); }},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return base::fail(*jobs.Err);
  return {};
}

// Builds the connection from the files and members that the steps of connect() left, so it depends
// on their having run. The held connection is dropped before the new one is made.
base::Status Vyr::awsConnect() {
  dropHeldConnection();
  aws::Connection rec;
  rec.Host = awsHost_;
  rec.Port = 8883;
  rec.DeviceID = deviceCN_;
  // These two paths have to match those written by connect().
  rec.CertPath = certFolder() + "/vyr_device.crt";
  rec.KeyPath = certFolder() + "/vyr_device.key";
  rec.RetrySec = setting().connection.retryDelaySec;
  rec.KeepAlive = 60;
  rec.SupportTwin = true;
  rec.ConnectionID = std::string(ConnectionID);
  rec.Origin = std::string(DisplayName);
  rec.Category = "vyr";
  rec.Shadows = {{"applications", {"applications", "application-vyr-dashboard"}}};
  const base::Context ctx = attemptContext();
  auto entry = aws::New(rec);
  // The start waits for the hub and the broker at most the cloud-call limit,
  // and no longer than the task.
  entry->SetStartLimit(ctx, cloudCallLimit());
  std::unique_ptr<cloud::Connection> c = std::move(entry);
  // Registered before the start, so that status changes during the start are reported as well.
  c->SetOnStatusChangeCallback([this](int code) { connectionStatusCallback(code); });
  auto ok = c->Start();
  // Taken only after the start has returned, so that others needing `connMu_` do not wait for hub
  // and broker. The stop test and the hand-over happen under the same lock.
  std::lock_guard lk(connMu_);
  if (ctx.done()) {
    // Stopped meanwhile: this attempt's connection must not outlive the stop.
    (void)c->Stop();
    return base::fail("connection stopped");
  }
  // The connection is kept even when the start reported an error; `ok` tells the caller about it,
  // and the next awsConnect() begins by dropping the held one.
  cloud_ = std::move(c);
  return ok;
}

}  // namespace vyr
