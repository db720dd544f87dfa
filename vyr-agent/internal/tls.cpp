/*
 * Turns the broker settings into checked TLS settings and fixes the protocol version for the whole
 * process. PrepareTls fills a TlsSettings with the version from PinnedVersion, the trusted roots,
 * and the client certificate and key once checkKeyPair has loaded and matched them. Certificates
 * and keys are parsed here only to check the files; the result carries file paths and the pass
 * phrase. PinProcessTlsVersion changes OpenSSL's process-wide configuration, so it has to run
 * before the TLS contexts it should govern are created.
 */
#include "vyr-agent/internal/tls.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "vyr-agent/internal/proc.hpp"
#include "zne-core/internal/base/sslerror.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace internal {

namespace {

// Deleters for std::unique_ptr, so that each early return below still frees the OpenSSL object it
// holds.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Pass-phrase callback: the configured phrase, never a terminal prompt.
int passphrase(char* buf, int size, int, void* u) {
  const auto* phrase = static_cast<const std::string*>(u);
  // -1 tells OpenSSL that there is no phrase, so an encrypted key without a configured phrase
  // fails to load. A plain key never gets here.
  if (!phrase || phrase->empty()) return -1;
  // OpenSSL's buffer holds `size` bytes and takes the returned length, so no terminator is
  // written. A longer phrase is cut to fit.
  int n = static_cast<int>(std::min<size_t>(phrase->size(), static_cast<size_t>(size)));
  std::memcpy(buf, phrase->data(), static_cast<size_t>(n));
  return n;
}

// Whether the file can be read and holds at least one PEM certificate.
bool hasCertificates(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // The error queue belongs to the thread and outlives this call. A file without certificates is
  // no error here, so its entries are dropped before a later failure could report them.
  ERR_clear_error();
  return cert != nullptr;
}

// Loads the certificate first, then the key, and compares their public parts. Only the first
// certificate in the file is read, so the client's own must come before any chain certificates.
base::Status checkKeyPair(const setting::TLSCertificate& c) {
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_file(c.caCertFile.c_str(), "r"));
  if (!certBio) return base::fail(base::sslError(base::sprintf("open %s", c.caCertFile)));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::fail(base::sslError(base::sprintf("tls: failed to find any PEM certificate in %s", c.caCertFile)));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(c.caPkFile.c_str(), "r"));
  if (!keyBio) return base::fail(base::sslError(base::sprintf("open %s", c.caPkFile)));
  // The callback's user pointer is a plain void*, so it gets a mutable copy, which must live until
  // the key has been read.
  std::string phrase = c.pkPassword;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passphrase, &phrase));
  if (!key) {
    std::string what = c.pkPassword.empty()
                           ? base::sprintf("tls: failed to load private key %s", c.caPkFile)
                           : base::sprintf("tls: failed to decrypt private key %s (wrong pass phrase?)", c.caPkFile);
    return base::fail(base::sslError(what));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return base::fail(base::sslError("tls: private key does not match public key"));
  return {};
}

}  // namespace

std::string SystemRootsDir() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return X509_get_default_cert_dir();
}

// Without a colon, find gives npos and the whole text is the host: "broker:1883" and "broker" both
// give "broker".
std::string HostOf(std::string_view server) { return std::string(server.substr(0, server.find(':'))); }

TlsVersion PinnedVersion(std::string_view v, base::Logger& log) {
  if (v == "1.3") return TlsVersion::Tls13;
  if (v == "1.0" || v == "1.1")
    log.Warn(base::sprintf("tlsVersion %s is no longer considered secure, TLS 1.2 is used instead", v));
  return TlsVersion::Tls12;
}

base::Result<TlsSettings> PrepareTls(const setting::MqttConfiguration& conf, base::Logger& log) {
  TlsSettings t;
  const auto& c = conf.certificate;
  t.version = PinnedVersion(conf.tlsVersion, log);
  t.verify = !conf.insecureSkipVerify;
  if (!t.verify) log.Warn("insecureSkipVerify is set: the broker's certificate is not verified");
  // Roots: the system's, plus the file's certificates when it has any. The
  // MQTT library loads a trust store file in place of the system's roots,
  // so the system's folder is named beside it.
  if (!c.rootCaCertFile.empty() && hasCertificates(c.rootCaCertFile)) {
    t.trustStore = c.rootCaCertFile;
    std::string dir = SystemRootsDir();
    std::error_code ec;
    // A missing system folder only causes a warning; the file's certificates are then the only
    // roots named.
    if (std::filesystem::is_directory(dir, ec))
      t.systemRoots = dir;
    else
      log.Warn(base::sprintf("load system cert pool err, msg: %s\n",
                              ec ? ec.message() : "no certificate folder " + dir));
  }
  // The client certificate is used only when both paths are set. The pair is checked before any of
  // its fields are filled in.
  if (!c.caCertFile.empty() && !c.caPkFile.empty()) {
    if (auto ok = checkKeyPair(c); !ok) return std::unexpected(ok.error());
    t.certFile = c.caCertFile;
    t.keyFile = c.caPkFile;
    t.keyPassword = c.pkPassword;
  }
  if (t.verify && !c.rootCaCertFile.empty()) {
    std::string host = HostOf(conf.server);
    bool mismatch = true;
    for (const char* flag : {"-verify_ip", "-verify_hostname"}) {
      auto out = RunCombined("openssl", {"verify", flag, host, c.rootCaCertFile});
      if (!out || out->find("IP address mismatch") == std::string::npos) mismatch = false;
    }
    if (mismatch) return base::fail("root ca certificate is invalid(Insecure)");
  }
  return t;
}

base::Status PinProcessTlsVersion(TlsVersion v) {
  const std::string proto = v == TlsVersion::Tls13 ? "TLSv1.3" : "TLSv1.2";
  // A chain of sections: openssl_conf names hop_init, which leads through ssl_conf and
  // system_default to hop_tls. OpenSSL applies system_default to each new context, and equal
  // lowest and highest versions leave just one to negotiate.
  const std::string text = "openssl_conf = hop_init\n[hop_init]\nssl_conf = hop_ssl\n"
                           "[hop_ssl]\nsystem_default = hop_tls\n[hop_tls]\nMinProtocol = " +
                           proto + "\nMaxProtocol = " + proto + "\n";
  // Initialising first lets OpenSSL load its default configuration now; done later, that load
  // could replace the settings applied below.
  OPENSSL_init_ssl(0, nullptr);
  // The memory BIO reads `text` in place without copying it, so `text` must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  CONF* conf = NCONF_new(nullptr);
  long line = 0;
  if (NCONF_load_bio(conf, bio.get(), &line) <= 0) {
    NCONF_free(conf);
    return base::fail(base::sslError("tls: cannot build the TLS version settings"));
  }
  // With no application name given, OpenSSL starts from the openssl_conf entry of the default
  // section.
  int rc = CONF_modules_load(conf, nullptr, 0);
  NCONF_free(conf);
  if (rc <= 0) return base::fail(base::sslError("tls: cannot apply the TLS version settings"));
  return {};
}

}  // namespace internal
