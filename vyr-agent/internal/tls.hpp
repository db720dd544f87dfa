#pragma once
// TLS set-up of the broker connection: trusted roots, the client
// certificate (with legacy encrypted keys), the root-certificate check by
// `openssl verify` and the pinned protocol version.
#include <string>
#include <string_view>

#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "zne-core/internal/base/log.hpp"
#include "zne-core/internal/base/error.hpp"

namespace internal {

enum class TlsVersion { Tls12, Tls13 };

struct TlsSettings {
  // Extra trusted roots (PEM file) besides the system's; empty for none.
  std::string trustStore;
  // The system's trusted roots (OpenSSL's hashed certificate folder), given
  // beside `trustStore` so the file adds to them; empty when there is no
  // file (the TLS library then takes the system's roots itself) or the
  // system's folder cannot be read.
  std::string systemRoots;
  // Client certificate and key files; empty for none.
  std::string certFile;
  std::string keyFile;
  std::string keyPassword;
  TlsVersion version = TlsVersion::Tls12;
  // false: the broker's certificate is not checked at all.
  bool verify = true;
};

// The host part of "server": the text before the first ":".
std::string HostOf(std::string_view server);

// The pinned version for "tlsVersion": "1.3" selects TLS 1.3; "1.0" and
// "1.1" are raised to TLS 1.2 (with a warning); anything else is TLS 1.2.
TlsVersion PinnedVersion(std::string_view tlsVersion, base::Logger& log);

// The folder of the system's trusted roots: $SSL_CERT_DIR when set, else
// OpenSSL's default certificate folder.
std::string SystemRootsDir();

// Checks the certificate settings and prepares what the client needs.
// Fails when the client certificate or key cannot be loaded, the pass
// phrase is wrong, the two do not match, or `openssl verify` finds the
// root certificate's IP address not matching (both checks).
base::Result<TlsSettings> PrepareTls(const setting::MqttConfiguration& conf, base::Logger& log);

// Makes every TLS context created afterwards in this process use exactly
// that version: the MQTT client itself can only set a lowest version. The
// agent holds one broker connection per process, so this is its setting.
base::Status PinProcessTlsVersion(TlsVersion v);

}  // namespace internal
