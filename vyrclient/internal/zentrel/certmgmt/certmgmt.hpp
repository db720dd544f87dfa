#pragma once
// The daemon's certificates and private keys in the platform's
// secret-management service, and TLS client configurations built from PEM
// files.
//
//   auto ids = certmgmt::ImportCert({.DisplayName = "VYR device Enroll", .SourceName = "Brenvo VYR Client",
//                                    .CertName = "dev.crt", .CertPem = pem, ...});
//   certmgmt::TLSCertificate files{.RootCaPath = ca, .CertPath = crt, .KeyPath = key, .Passphrase = pass};
//   auto cfg = files.GetTLS(8883, "broker.example.com", "1.2", false);
//   SSL_CTX* ctx = cfg->NewContext();   // verifies the chain and the host name
//
// TLS is never offered below 1.2: the version texts "1.0" and "1.1" give
// TLS 1.2 as well.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/internal/base/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace certmgmt {

struct CertImportParams {
  std::string Folder;       // not used here
  std::string DisplayName;  // given to every stored item
  std::string SourceName;   // given to every stored item
  std::string CertName, CertPem;
  std::string CaName, CaPem;
  std::string KeyName, KeyPem;
};

struct ImportedIDs {
  std::string KeyID, CertID, CaID;  // "" for a part that was not given
};

// A certificate-and-key pair for a TLS client: the certificate chain and
// the (decrypted) private key, both as PEM text.
struct KeyPair {
  std::string CertChainPem;
  std::string KeyPem;
};

// A TLS client configuration.
struct TLSConfig {
  bool SystemRoots = true;                 // the system's trusted roots are in the pool
  std::vector<std::string> ExtraRootsPem;  // further trusted CA certificates
  std::optional<KeyPair> Certificate;      // the client certificate, if any
  int MinVersion = 0, MaxVersion = 0;      // TLS1_2_VERSION, TLS1_3_VERSION
  std::string ServerName;                  // the name the server's certificate must carry

  // A new OpenSSL client context with these settings (peer verification on,
  // host name checked); nullptr with the reason in `err` on failure. The
  // caller owns it (SSL_CTX_free).
  SSL_CTX* NewContext(std::string* err = nullptr) const;
};

struct TLSCertificate {
  std::string RootCaPath;
  std::string CertPath;
  std::string KeyPath;
  std::optional<std::string> Passphrase;

  // The port and the flag do not change the result.
  base::Result<TLSConfig> GetTLS(int port, std::string_view host, std::string_view version, bool flag) const;
  // Pairs a certificate PEM with a key PEM; with a passphrase, the key is
  // decrypted first (legacy encrypted PEM, "Proc-Type"/"DEK-Info").
  base::Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                    std::string_view passphrase) const;
};

// The TLS version of a version text: "1.3" -> TLS 1.3, anything else -> 1.2.
int TLSVersion(std::string_view version);

base::Result<std::string> GetCert(std::string_view id);
base::Result<std::string> GetKey(std::string_view id);
base::Result<ImportedIDs> ImportCert(const CertImportParams& params);
base::Status DeleteCertByID(std::string_view sourceName, std::string_view displayName, std::string_view id);
base::Status DeleteKeyByID(std::string_view sourceName, std::string_view displayName, std::string_view id);

}  // namespace certmgmt
