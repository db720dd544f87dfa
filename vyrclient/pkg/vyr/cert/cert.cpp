/*
 * Reads the facts the settings record needs out of a PEM certificate with OpenSSL. Inspect decodes
 * the first PEM block, takes names and dates through the small helpers, and then treats one
 * special subject attribute as JSON for the device facts. Results go into a copy of the caller's
 * record, so a failed call changes nothing there.
 */
#include "vyrclient/pkg/vyr/cert/cert.hpp"
#include "zne-core/internal/base/json.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cert {

namespace {

// OpenSSL allocates the UTF-8 buffer, so it is copied and then released with OPENSSL_free. A
// negative length means the conversion failed and there is no buffer to free.
std::string entryText(X509_NAME_ENTRY* e) {
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The first value of an attribute (nid) of a name; "" when absent.
std::string firstOf(X509_NAME* name, int nid) {
  // Starting from -1 makes the search include entry 0.
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  return i < 0 ? "" : entryText(X509_NAME_get_entry(name, i));
}

bool isText(const ASN1_STRING* s) {
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// tm_mon counts from 0 and tm_year from 1900, so month 2, day 5, year 124 gives "Mar  5, 2024";
// the day is padded with a space to two places. A missing or unreadable time gives "".
std::string dateText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {:>2}, {:04} {:02}:{:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string getPersonalSignature(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The flag 1 accepts only the dotted numeric form. If no object can be made, the loop below does
  // not run.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(PersonalSignatureOID, 1),
                                                                ASN1_OBJECT_free);
  std::string found;
  for (int i = 0; oid && i < X509_NAME_entry_count(subject); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(e), oid.get()) != 0) continue;
    // A value of a non-text type is passed over, so it does not displace a text value found
    // earlier.
    if (!isText(X509_NAME_ENTRY_get_data(e))) continue;
    found = entryText(e);
  }
  return found;
}

base::Result<conf::CertificateInfo> Inspect(std::string_view pem, const conf::CertificateInfo& current) {
  // Text ahead of the first BEGIN marker is skipped. The BIO reads the caller's bytes in place,
  // without a copy.
  auto begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return base::fail("no PEM block found");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return base::fail("no PEM block found");
  }
  // d2i_X509 moves the pointer it is given, so a second one is used and der still points to the
  // start for OPENSSL_free.
  const unsigned char* p = der;
  X509* raw = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!raw) {
    ERR_clear_error();
    return base::fail("x509: malformed certificate");
  }
  std::unique_ptr<X509, decltype(&X509_free)> c(raw, X509_free);
  X509_NAME* subject = X509_get_subject_name(c.get());
  std::string org = firstOf(subject, NID_organizationName);
  if (org.empty()) return base::fail("certificate subject has no organization");
  conf::CertificateInfo info = current;
  info.organization = org;
  info.issuerCN = firstOf(X509_get_issuer_name(c.get()), NID_commonName);
  info.notBefore = dateText(X509_get0_notBefore(c.get()));
  info.notAfter = dateText(X509_get0_notAfter(c.get()));
  info.deviceID = firstOf(subject, NID_commonName);
  std::string sig = getPersonalSignature(c.get());
  // Without a signature the three device facts keep the values from current. With one they are all
  // overwritten: {"mac":"aa","serial_number":7} sets macAddress to "aa" and empties the other two,
  // because the number is not a string and model_name is absent.
  if (!sig.empty()) {
    auto j = base::parseJson<nlohmann::json>(sig);
    auto field = [&](const char* key) {
      return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    info.modelName = field("model_name");
    info.macAddress = field("mac");
    info.serialNumber = field("serial_number");
  }
  return info;
}

}  // namespace cert
