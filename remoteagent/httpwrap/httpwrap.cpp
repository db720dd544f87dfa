/*
 * Sends JSON requests for the agent and folds transport failures and non-2xx answers into one
 * Result. Bodies pass through LoggableBody before they reach an error text, and callers use the
 * same function for their own logs. CheckKeyPair stands apart and lets a caller test a client pair
 * before connecting.
 */
#include "zne-core/internal/base/json.hpp"
#include "remoteagent/httpwrap/httpwrap.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>

#include "zne-core/internal/base/log.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/httpc/httpc.hpp"

namespace remoteagent::httpwrap {

// Raises the first letter and each letter after a hyphen and lowers the rest: "x-request-ID"
// becomes "X-Request-Id".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

base::Status CheckKeyPair(std::string_view cert, std::string_view key) {
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  std::string err;
  // The order matters: X509_check_private_key runs only when both objects were parsed, so it is
  // not handed a null.
  if (!x) err = "tls: failed to find any PEM data in certificate input";
  else if (!k) err = "tls: failed to find any PEM data in key input";
  else if (X509_check_private_key(x, k) != 1) err = "tls: private key does not match public key";
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  ERR_clear_error();
  if (!err.empty()) return base::fail(err);
  return {};
}

// Names are compared exactly, case included. A new secret member in an answer must be added here
// to stay out of logs.
bool IsKeyMaterial(std::string_view key) {
  return key == "privateKey" || key == "psk" || key == "enrollmentPK";
}

// Drops key material at every depth: {"a":[{"psk":"x","port":1}]} becomes {"a":[{"port":1}]}.
// Objects are rebuilt, arrays are changed in place.
nlohmann::json StripSecrets(nlohmann::json v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, item] : v.items())
      if (!IsKeyMaterial(k)) out[k] = StripSecrets(std::move(item));
    return out;
  }
  if (v.is_array()) {
    for (auto& item : v) item = StripSecrets(std::move(item));
  }
  return v;
}

std::string LoggableBody(std::string_view body) {
  auto j = base::parseJson(body);
  if (j.is_discarded()) return base::maskSecrets(body);
  return StripSecrets(std::move(j)).dump();
}

Result HTTPRequest(std::string_view method, std::string_view url, std::string_view body,
                   const std::map<std::string, std::string>& headers, bool verify, std::string_view ca) {
  httpc::Options o;
  o.timeout = std::chrono::seconds(30);
  o.insecure = !verify;
  o.caPem = std::string(ca);  // empty: the system's roots
  o.closeConnection = true;
  httpc::HeaderList h{{"Content-Type", "application/json"}};
  for (const auto& [k, v] : headers) h.emplace_back(CanonicalHeader(k), v);
  Result r;
  auto resp = httpc::request(method, url, h, body, o);
  if (!resp) {
    // No answer arrived, so 400 stands in for a status; Err carries the transport's text and Body
    // stays empty.
    r.Status = 400;
    r.Err = base::fail(resp.error().text);
    return r;
  }
  r.Status = resp->status;
  r.Body = std::move(resp->body);
  // Body is kept on a failed status too, so callers can still read the server's answer.
  if (r.Status < 200 || r.Status > 299) r.Err = base::fail(base::sprintf("code:%d, msg:%s", r.Status, LoggableBody(r.Body)));
  return r;
}

}  // namespace remoteagent::httpwrap
