#pragma once
// Facts read from the enrolment certificate.
#include <string>
#include <string_view>

#include "vyrclient/pkg/vyr/conf/conf.hpp"
#include "zne-core/internal/base/error.hpp"

typedef struct x509_st X509;

namespace cert {

// Object identifier of the subject attribute that carries the device's
// model name, MAC address and serial number as JSON text.
inline constexpr const char* PersonalSignatureOID = "0.9.2342.19200300.100.1.53";

// Issuer common name, validity bounds ("Mar  5, 2024 07:04:09", UTC), the
// subject's common name (device id) and first organisation, and the
// personal-signature facts, from the first PEM block. Errors: "no PEM
// block found", "x509: ..." when it is not a certificate, "certificate
// subject has no organization".
base::Result<conf::CertificateInfo> Inspect(std::string_view pem, const conf::CertificateInfo& current);

// The text of the last personal-signature attribute of the subject; "" when
// there is none.
std::string getPersonalSignature(X509* certificate);

}  // namespace cert
