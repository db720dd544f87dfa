/*
 * Stores keys and certificates in the platform's secret service by name, and turns PEM files into
 * client settings for TLS and then into an OpenSSL context. An import looks up each name first and
 * updates the item it finds or uploads a new one. On the TLS side, GetTLS reads the files and has
 * X509KeyPair decrypt and match the key; the resulting TLSConfig holds plain PEM text, and
 * NewContext parses it again for each context. OpenSSL objects are held by owning pointers within
 * a function, and the finished context is handed to the caller.
 */
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vyrclient/internal/util/log.hpp"
#include "zne-core/internal/base/sslerror.hpp"
#include "zne-core/pkg/api/sms.hpp"

namespace certmgmt {

namespace {

base::Logger log() { return util::LogNew().WithField("origin", "certificate mgmt"); }

const base::Context background;

// Reads the whole file unchanged. Failure to open it is an error that names the path; an empty
// file is a success with an empty string.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::fail(base::errnoError("open", path, errno));
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from the given text and does not copy it, so the text must outlive the
// BIO.
BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> readCerts(BIO* bio) {
  // Blocks of other types are skipped. Reading stops at the end of the text or at the first
  // certificate that cannot be parsed, and those read before it are kept.
  std::vector<X509Ptr> out;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c, X509_free);
  // Reaching the end of the text leaves an error in OpenSSL's queue; it is removed so that a later
  // sslError does not report it as the cause of something else.
  ERR_clear_error();
  return out;
}

// The text is copied out because the data pointer refers to memory that the BIO frees on return.
std::string certPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// No cipher is given, so the key is written unencrypted. That is what lets NewContext read it
// later without a pass phrase.
std::string keyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Hands OpenSSL the pass phrase that `u` points to, as bytes with a length and no terminator.
// Returning -1 makes the read fail; without this callback OpenSSL would ask for a pass phrase on
// the terminal.
int passCallback(char* buf, int size, int, void* u) {
  const std::string* pass = static_cast<const std::string*>(u);
  if (!pass || pass->empty()) return -1;  // an encrypted key needs a pass phrase
  int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

// Pairs the certificates of a PEM text with a key (the first certificate
// must match it).
base::Result<KeyPair> pair(BIO* certs, EVP_PKEY* key) {
  auto chain = readCerts(certs);
  if (chain.empty()) return base::fail("tls: failed to find any PEM data in certificate input");
  // The first certificate has to be the client's own, with intermediates after it. A chain in
  // another order fails here.
  if (X509_check_private_key(chain[0].get(), key) != 1) {
    ERR_clear_error();
    return base::fail("tls: private key does not match public key");
  }
  KeyPair kp;
  // Writing the certificates out again drops text between the blocks, such as readable dumps or a
  // key that shared the file.
  for (auto& c : chain) kp.CertChainPem += certPem(c.get());
  kp.KeyPem = keyPem(key);
  return kp;
}

// Uploads when `found` is empty and updates the item with that id otherwise; T is the reply type
// and must have a UUID. The same test picks the error text: a refused upload of a new certificate
// gives "post cert fail, error: " plus the service's message, a refused update "put cert fail,
// error: ".
template <class T, class Upload, class Update>
base::Result<std::string> store(const std::string& found, std::string_view name, Upload upload, Update update,
                                const char* putErr, const char* postErr, const char* newLine, const char* idLine) {
  base::Result<T> r = found.empty() ? (log().Debug(newLine), upload()) : update(found);
  if (!r) return base::failf(found.empty() ? postErr : putErr, r.error().message());
  log().Debug(std::string(idLine) + " " + r->UUID);
  return r->UUID;
}

// Returns the id of the first key with this name. An empty result stands for both no match and a
// failed listing, and in either case store uploads a new item.
std::string findKey(std::string_view name) {
  auto keys = api::SecretsGetAllKeys(background, api::OriginCore);
  if (!keys) {
    log().Info("failed to get keys from the sms, error: " + keys.error().message());
    return {};
  }
  for (const auto& k : *keys)
    if (k.Name == name) return k.UUID;
  return {};
}

// Works on a list fetched beforehand, so one listing serves both the certificate and the CA. A
// failed listing counts as no match.
std::string findCert(const base::Result<std::vector<api::SecretsCrt>>& certs, std::string_view name) {
  if (!certs) return {};
  for (const auto& c : *certs)
    if (c.Name == name) return c.UUID;
  return {};
}

// Logs a failed listing but passes the result on, so the import goes ahead and treats the names as
// new.
base::Result<std::vector<api::SecretsCrt>> listCerts() {
  auto certs = api::SecretsGetAllCerts(background, api::OriginCore);
  if (!certs) log().Info("faileed to get certificates from the sms, error: " + certs.error().message());
  return certs;
}

}  // namespace

int TLSVersion(std::string_view version) { return version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION; }

// Builds the context in steps; a failure after its creation goes through failWith, which frees the
// half-built context and returns nullptr.
SSL_CTX* TLSConfig::NewContext(std::string* err) const {
  auto failWith = [err](std::string text, SSL_CTX* ctx) -> SSL_CTX* {
    if (err) *err = std::move(text);
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return failWith(base::sslError("SSL_CTX_new"), nullptr);
  // The unset value 0 is raised to TLS 1.2, and the maximum is then raised to the minimum. A
  // default TLSConfig with 0 and 0 therefore allows TLS 1.2 alone.
  int min = std::max(MinVersion, static_cast<int>(TLS1_2_VERSION));
  int max = std::max(MaxVersion, min);
  SSL_CTX_set_min_proto_version(ctx, min);
  SSL_CTX_set_max_proto_version(ctx, max);
  if (SystemRoots) SSL_CTX_set_default_verify_paths(ctx);
  X509_STORE* st = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : ExtraRootsPem) {
    BioPtr b = memBio(pem);
    // The store takes its own reference, so the certificate may be released at the end of the
    // loop. A text without certificates adds nothing and is no error.
    for (auto& c : readCerts(b.get())) X509_STORE_add_cert(st, c.get());
  }
  if (Certificate) {
    BioPtr cb = memBio(Certificate->CertChainPem);
    auto chain = readCerts(cb.get());
    BioPtr kb = memBio(Certificate->KeyPem);
    PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (chain.empty() || !key) return failWith(base::sslError("client certificate"), ctx);
    if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
      return failWith(base::sslError("client certificate"), ctx);
    // Starts at 1 because entry 0 is the client's own certificate, set above. The add1 form takes
    // its own reference, so `chain` can still free its entries.
    for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // A wildcard has to fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The name becomes part of chain verification, so a server with a valid chain but another name
  // fails the handshake itself.
  if (X509_VERIFY_PARAM_set1_host(param, ServerName.c_str(), ServerName.size()) != 1)
    return failWith(base::sslError("server name"), ctx);
  return ctx;
}

base::Result<KeyPair> TLSCertificate::X509KeyPair(std::string_view certPemText, std::string_view keyPemText,
                                                  std::string_view passphrase) const {
  std::string pass(passphrase);
  // Without a pass phrase, key and certificates are read from separate buffers. The callback gets
  // no pass phrase here, so an encrypted key fails and does not prompt.
  if (pass.empty()) {
    BioPtr kb = memBio(keyPemText);
    PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, passCallback, nullptr), EVP_PKEY_free);
    if (!key) return base::fail(base::sslError("tls: failed to parse private key"));
    BioPtr cb = memBio(certPemText);
    return pair(cb.get(), key.get());
  }
  // The key first, then the certificates: the first block is the key.
  std::string both = std::string(keyPemText) + std::string(certPemText);
  // Reading the key leaves the BIO just behind the key's block, and pair reads the certificates
  // from there on. `both` has to stay alive until then.
  BioPtr b = memBio(both);
  PKeyPtr key(PEM_read_bio_PrivateKey(b.get(), nullptr, passCallback, &pass), EVP_PKEY_free);
  if (!key) return base::fail(base::sslError("x509: decryption password incorrect"));
  return pair(b.get(), key.get());
}

// Treats its files differently: an unreadable root CA is logged and left out, while an unreadable
// certificate or key makes the whole call fail.
base::Result<TLSConfig> TLSCertificate::GetTLS(int, std::string_view host, std::string_view version, bool) const {
  TLSConfig cfg;
  {
    // A throwaway store that just tests whether the system's default locations can be set;
    // NewContext loads them into its own store later.
    X509_STORE* probe = X509_STORE_new();
    if (X509_STORE_set_default_paths(probe) != 1) {
      log().Infof("load system cert pool err, msg: %s\n", base::sslError("default paths"));
      cfg.SystemRoots = false;
    }
    X509_STORE_free(probe);
  }
  if (!RootCaPath.empty()) {
    auto pem = readFile(RootCaPath);
    if (!pem)
      log().Infof("get cert err, msg: %s\n", pem.error().message());
    else
      cfg.ExtraRootsPem.push_back(*pem);
  }
  if (!CertPath.empty() && !KeyPath.empty()) {
    auto crt = readFile(CertPath);
    if (!crt) log().Infof("get cert err, msg: %s\n", crt.error().message());
    auto key = readFile(KeyPath);
    if (!key) log().Infof("get key err, msg: %s\n", key.error().message());
    // An unreadable file is passed on as empty text, so the error comes from X509KeyPair, and the
    // log lines above tell which file was the cause.
    auto kp = X509KeyPair(crt.value_or(""), key.value_or(""), Passphrase.value_or(""));
    if (!kp) return base::fail(kp.error());
    cfg.Certificate = std::move(*kp);
  }
  // Equal bounds pin one version: "1.3" allows TLS 1.3 alone, with no fallback to 1.2.
  cfg.MinVersion = cfg.MaxVersion = TLSVersion(version);
  cfg.ServerName = std::string(host);
  return cfg;
}

base::Result<std::string> GetCert(std::string_view id) {
  auto r = api::SecretsGetCertByID(background, api::OriginCore, id);
  if (!r) {
    log().Info("the cert in the sms does not exist " + r.error().message());
    log().Debug("failed to download crt from sms, message: ");
    return base::fail(r.error());
  }
  return *r;
}

// The reply carries body and error side by side: the body is the key on success, and on failure it
// goes to the debug log while the error is returned.
base::Result<std::string> GetKey(std::string_view id) {
  api::Reply r = api::SecretsGetKeyByID(background, api::OriginCore, id);
  if (r.err) {
    log().Info("the key in the sms does not exist " + r.err->message());
    log().Debug("failed to download key from sms, message: " + r.body);
    return base::fail(*r.err);
  }
  return r.body;
}

// Stores key, certificate and CA in that order and stops at the first failure. Items stored before
// it stay in the service, and the caller gets the error without their ids. A part with empty PEM
// text is skipped and its id stays empty.
base::Result<ImportedIDs> ImportCert(const CertImportParams& p) {
  ImportedIDs ids;
  const auto& c = background;
  if (!p.KeyPem.empty()) {
    auto id = store<api::SecretsKey>(
        findKey(p.KeyName), p.KeyName,
        [&] { return api::SecretsUploadKeyByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.KeyName, p.KeyPem); },
        [&](const std::string& found) {
          return api::SecretsUpdateKeyByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.KeyName, found, p.KeyPem);
        },
        "put keys fail, error: %s", "post keys fail, error: %s", "import new private key to sms",
        "new sms private key id:");
    if (!id) return base::fail(id.error());
    ids.KeyID = *id;
  }
  if (p.CertPem.empty() && p.CaPem.empty()) return ids;
  // Fetched once, before anything is stored, so both lookups below see the same list. An import of
  // a key alone does not get this far.
  auto certs = listCerts();
  if (!p.CertPem.empty()) {
    auto id = store<api::SecretsCrt>(
        findCert(certs, p.CertName), p.CertName,
        [&] {
          // The false marks an ordinary certificate; the CA below is sent with true.
          return api::SecretsUploadCertByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.CertName, false,
                                              p.CertPem);
        },
        [&](const std::string& found) {
          return api::SecretsUpdateCertByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.CertName, found,
                                              false, p.CertPem);
        },
        "put cert fail, error: %s", "post cert fail, error: %s", "import new cert to sms", "new sms cert id:");
    if (!id) return base::fail(id.error());
    ids.CertID = *id;
  }
  if (!p.CaPem.empty()) {
    auto id = store<api::SecretsCrt>(
        findCert(certs, p.CaName), p.CaName,
        [&] {
          return api::SecretsUploadCertByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.CaName, true, p.CaPem);
        },
        [&](const std::string& found) {
          return api::SecretsUpdateCertByName(c, api::OriginCore, p.SourceName, p.DisplayName, p.CaName, found, true,
                                              p.CaPem);
        },
        "put ca fail, error: %s", "post ca fail, error: %s", "import new rootca to sms", "new sms ca id:");
    if (!id) return base::fail(id.error());
    ids.CaID = *id;
  }
  return ids;
}

// Goes straight to the service by id, with no lookup by name, and hands its status back unchanged.
base::Status DeleteCertByID(std::string_view sourceName, std::string_view displayName, std::string_view id) {
  return api::SecretsDeleteCertByID(background, api::OriginCore, sourceName, displayName, id);
}

base::Status DeleteKeyByID(std::string_view sourceName, std::string_view displayName, std::string_view id) {
  return api::SecretsDeleteKeyByID(background, api::OriginCore, sourceName, displayName, id);
}

}  // namespace certmgmt
