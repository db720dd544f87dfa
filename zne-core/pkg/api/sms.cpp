/*
 * Talks to the secret service over its unix socket and turns the answers into keys, certificates
 * or errors. Each public call first checks the origin, so a refused caller never opens a
 * connection. Listing and downloading go through UnixHttp; uploads, updates and deletes call Send
 * directly with the options from smsOptions. The value at "data" is then decoded by decodeData,
 * which relies on the from_json functions. No state is kept between calls.
 */
#include "zne-core/pkg/api/sms.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/jsonpath.hpp"
#include "zne-core/internal/base/sprintf.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace api {

// Found by the JSON library through the namespace of SecretsKey, so it must stay in api for
// get<SecretsKey>() to work. Missing and null members leave the field at its default; a member of
// the wrong type throws, which decodeData turns into false.
void from_json(const nlohmann::json& j, SecretsKey& k) {
  // Without this check a string or number would pass as an empty key, because contains() is simply
  // false on anything but an object.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a key is an object", &j);
  if (j.contains("id") && !j["id"].is_null()) j["id"].get_to(k.ID);
  for (auto [key, field] : {std::pair{"uuid", &k.UUID}, {"name", &k.Name}, {"sourceName", &k.SourceName}, {"pem", &k.Pem}})
    if (j.contains(key) && !j[key].is_null()) j[key].get_to(*field);
}

// Follows the same rules as the key reader: null counts as missing, a wrong type throws. The
// fields differ only in that a certificate has a status where a key has its PEM text.
void from_json(const nlohmann::json& j, SecretsCrt& c) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a certificate is an object", &j);
  if (j.contains("id") && !j["id"].is_null()) j["id"].get_to(c.ID);
  for (auto [key, field] :
       {std::pair{"uuid", &c.UUID}, {"name", &c.Name}, {"sourceName", &c.SourceName}, {"status", &c.Status}})
    if (j.contains(key) && !j[key].is_null()) j[key].get_to(*field);
}

namespace {

constexpr const char* kNotCore = "this api requires core privileges";
constexpr const char* kBadKeys = "invalid keys response from sms";
constexpr const char* kBadCerts = "invalid certs response from sms";

bool isCore(OriginType origin) { return origin == OriginCore; }

std::string sock() { return seam::path(SmsSock); }

// The sms client: dials the socket, 10 s for the whole call, no idle connection.
httpc::Options smsOptions() {
  httpc::Options o;
  o.unixSocket = sock();
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seam::scaled(std::chrono::seconds(10)));
  o.closeConnection = true;
  return o;
}

// Decodes the value at "data" of a body; false when absent or not of that shape.
template <class T>
bool decodeData(std::string_view body, T& out) {
  auto v = base::jsonpath::get(body, "data");
  if (!v.exists()) return false;
  try {
    auto j = base::parseJsonOrThrow<nlohmann::json>(v.raw);
    if constexpr (requires { out.push_back(typename T::value_type{}); }) {
      if (!j.is_array()) return false;
      // Items are appended one by one, so after a failure out may hold those before the bad one.
      // Callers must discard it when the result is false.
      for (const auto& item : j) out.push_back(item.get<typename T::value_type>());
    } else {
      out = j.get<T>();
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The three failures keep their own texts: a refused origin, the error of the call itself, and
// `bad` for a 2xx answer whose "data" cannot be decoded.
template <class T>
base::Result<std::vector<T>> list(const base::Context& ctx, OriginType origin, const char* path, const char* bad) {
  if (!isCore(origin)) return base::fail(kNotCore);
  Reply r = UnixHttp(ctx, sock(), "GET", path, "");
  if (r.err) return base::fail(*r.err);
  std::vector<T> out;
  if (!decodeData(r.body, out)) return base::fail(bad);
  return out;
}

// Sends the upload form: sourceName, displayName, name, rootCA, then the
// file part named after the secret.
Reply sendForm(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view sourceName,
               std::string_view displayName, std::string_view name, bool rootCA, std::string_view bytes) {
  // The form travels in the options, so the body argument of Send stays empty. The secret's name
  // is sent twice, as the "name" field and as the file name of the last part.
  httpc::Options o = smsOptions();
  o.form = {httpc::FormPart::field("sourceName", std::string(sourceName)),
            httpc::FormPart::field("displayName", std::string(displayName)),
            httpc::FormPart::field("name", std::string(name)),
            httpc::FormPart::field("rootCA", rootCA ? "true" : "false"),
            httpc::FormPart::fileFromBytes("file", std::string(name), std::string(bytes), "application/octet-stream")};
  Exchange x = Send(method, "http://unix" + std::string(path), {}, {}, o, &ctx);
  Reply r;
  r.status = x.status;
  if (x.stage != Exchange::Stage::Ok) {
    // The same numbers as UnixHttp gives: 400 for an invalid request, 500 for a failed send or
    // read. The return leaves the body empty, so a partly read one is not passed on.
    r.status = x.stage == Exchange::Stage::Build ? 400 : 500;
    r.err = base::Error(x.error);
    return r;
  }
  r.body = std::move(x.body);
  // The body is stored before the status is judged, so a refused upload still carries the
  // service's answer. Test err for failure, not its text, which is empty when the body is.
  if (r.status < 200 || r.status > 299) r.err = base::Error(GetErrorMessage(r.status, r.body));
  return r;
}

// Key answers hold one object at "data", whereas certificate answers hold a list, hence the
// separate certAnswer.
base::Result<SecretsKey> keyAnswer(const Reply& r) {
  if (r.err) return base::fail(*r.err);
  SecretsKey k;
  if (!decodeData(r.body, k)) return base::fail(kBadKeys);
  return k;
}

// The name picks the entry, by exact match: for "web" and a list of "ca" and "web", the second is
// returned. If the list decodes but has no such name, the error ends in "(not found)", which tells
// it apart from an unreadable answer.
base::Result<SecretsCrt> certAnswer(const Reply& r, std::string_view name) {
  if (r.err) return base::fail(*r.err);
  std::vector<SecretsCrt> all;
  if (!decodeData(r.body, all)) return base::fail(kBadCerts);
  for (auto& c : all)
    if (c.Name == name) return c;
  return base::fail(std::string(kBadCerts) + " (not found)");
}

base::Status remove(const base::Context& ctx, OriginType origin, const char* kind, std::string_view sourceName,
                    std::string_view displayName, std::string_view id) {
  if (!isCore(origin)) return base::fail(kNotCore);
  // For key 7 with source "ui" and display name "my web" the path is
  // "/secrets/keys/7?sourceName=ui&displayName=my%20web".
  std::string path = base::sprintf("%s/%s?sourceName=%s&displayName=%s", kind, id, EscapePathValue(sourceName),
                                   EscapePathValue(displayName));
  // UnixHttp is not used here because it reports every 2xx answer as a success.
  Exchange x = Send("DELETE", "http://unix" + path, {}, {}, smsOptions(), &ctx);
  if (x.stage != Exchange::Stage::Ok) return base::fail(x.error);
  // Only 200 is a success here; any other answer (2xx included) fails with
  // the platform error text of its body.
  if (x.status != 200) return base::fail(GetErrorMessage(x.status, x.body));
  return {};
}

}  // namespace

std::string EscapePathValue(std::string_view value) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  // The unsigned type matters: isalnum needs a value that is not negative, and the shift below
  // must give an index from 0 to 15.
  for (unsigned char c : value) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      // The high four bits come first: a space is 0x20, giving 2 and 0, so "%20"; the byte 0xC3
      // gives "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Without a "/" the whole value is examined. "a:b" becomes "./a:b", since a relative path
  // starting that way would read as a URL scheme; "x/a:b" stays as it is.
  std::string_view first = value.substr(0, value.find('/'));
  if (first.find(':') != std::string_view::npos) out = "./" + out;
  return out;
}

base::Result<std::vector<SecretsKey>> SecretsGetAllKeys(const base::Context& ctx, OriginType origin) {
  return list<SecretsKey>(ctx, origin, "/secrets/keys", kBadKeys);
}

base::Result<std::vector<SecretsCrt>> SecretsGetAllCerts(const base::Context& ctx, OriginType origin) {
  return list<SecretsCrt>(ctx, origin, "/secrets/certificates", kBadCerts);
}

Reply SecretsGetKeyByID(const base::Context& ctx, OriginType origin, std::string_view id) {
  // This call returns a Reply instead of a Result, so the refusal has to be built by hand with a
  // status of its own.
  if (!isCore(origin)) return Reply{400, "", base::Error(kNotCore)};
  return UnixHttp(ctx, sock(), "GET", base::sprintf("/secrets/keys/%s?download=true", id), "");
}

base::Result<std::string> SecretsGetCertByID(const base::Context& ctx, OriginType origin, std::string_view id) {
  if (!isCore(origin)) return base::fail(kNotCore);
  // Unlike the key download, the answer is JSON and the certificate text is taken out of it, so
  // callers do not see the raw body or the status.
  Reply r = UnixHttp(ctx, sock(), "GET", base::sprintf("/secrets/certificates/%s?download=true", id), "");
  if (r.err) return base::fail(*r.err);
  return base::jsonpath::get(r.body, "data.content").str();
}

base::Result<SecretsKey> SecretsUploadKeyByName(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                                std::string_view displayName, std::string_view name,
                                                std::string_view key) {
  if (!isCore(origin)) return base::fail(kNotCore);
  // The form has the same fields for keys and certificates, so rootCA is sent as "false" for a
  // key.
  return keyAnswer(sendForm(ctx, "POST", "/secrets/keys", sourceName, displayName, name, false, key));
}

base::Result<SecretsKey> SecretsUpdateKeyByName(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                                std::string_view displayName, std::string_view name,
                                                std::string_view id, std::string_view key) {
  // An update differs from an upload in the method, PUT for POST, and in the id added to the path;
  // form and answer are handled alike.
  if (!isCore(origin)) return base::fail(kNotCore);
  return keyAnswer(
      sendForm(ctx, "PUT", base::sprintf("/secrets/keys/%s", id), sourceName, displayName, name, false, key));
}

base::Result<SecretsCrt> SecretsUploadCertByName(const base::Context& ctx, OriginType origin,
                                                 std::string_view sourceName, std::string_view displayName,
                                                 std::string_view name, bool rootCA, std::string_view cert) {
  if (!isCore(origin)) return base::fail(kNotCore);
  // The name is used twice: it goes into the form and then selects the stored entry from the list
  // that comes back.
  return certAnswer(sendForm(ctx, "POST", "/secrets/certificates", sourceName, displayName, name, rootCA, cert), name);
}

base::Result<SecretsCrt> SecretsUpdateCertByName(const base::Context& ctx, OriginType origin,
                                                 std::string_view sourceName, std::string_view displayName,
                                                 std::string_view name, std::string_view id, bool rootCA,
                                                 std::string_view cert) {
  if (!isCore(origin)) return base::fail(kNotCore);
  return certAnswer(sendForm(ctx, "PUT", base::sprintf("/secrets/certificates/%s", id), sourceName, displayName, name,
                             rootCA, cert),
                    name);
}

base::Status SecretsDeleteKeyByID(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                  std::string_view displayName, std::string_view id) {
  // The origin is checked inside remove, so it is not tested here.
  return remove(ctx, origin, "/secrets/keys", sourceName, displayName, id);
}

base::Status SecretsDeleteCertByID(const base::Context& ctx, OriginType origin, std::string_view sourceName,
                                   std::string_view displayName, std::string_view id) {
  return remove(ctx, origin, "/secrets/certificates", sourceName, displayName, id);
}

}  // namespace api
