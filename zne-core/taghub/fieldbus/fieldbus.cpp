/*
 * Keeps a registry of protocol services and forwards tag listings, direct reads and direct writes
 * to them over HTTP. ProtocolCtrl holds the registrations behind one shared mutex: files fill it
 * at construction, RegisterProtocol and RemoveProtocol change it later. FieldbusCtrl matches a
 * request's provider to a protocol, looks up the route and joins it to the domain; reads and
 * writes without a route go to the local app origin instead. Posted registrations pass
 * RegistrationFromJson for shape and ValidateRegistration for content, file entries only the
 * former, so SafeUrlPart runs again on each joined address.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/fieldbus/fieldbus.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "zne-core/internal/base/fileio.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/taghub/helper/helper.hpp"

namespace taghub::fieldbus {

namespace {

using model::Json;

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For example, ("Providers", "min") gives "Key: 'ProtocolRegistration.Providers' Error:Field
// validation for 'Providers' failed on the 'min' tag".
base::Error fieldError(std::string_view field, std::string_view tag) {
  return base::Error("Key: 'ProtocolRegistration." + std::string(field) + "' Error:Field validation for '" +
                     std::string(field) + "' failed on the '" + std::string(tag) + "' tag");
}

// Callers pass the text as it was received, sign and prefix included, so the message quotes the
// whole input and not the stripped digits.
base::Error parseError(std::string_view fn, const std::string& text, bool range) {
  return base::Error("strconv." + std::string(fn) + ": parsing \"" + text + "\": " +
                     (range ? "value out of range" : "invalid syntax"));
}

// A Go-style integer literal: sign, base prefix (0x, 0o, 0b, leading 0 octal), "_" between digits.
template <class T>
base::Result<T> parseInteger(const std::string& text, const char* fn) {
  // Strips sign, then prefix, then underscores, and only then converts; `text` stays intact for
  // the error messages. Every failure is a syntax error except a magnitude that does not fit,
  // which is a range error.
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // An unsigned type takes no sign at all, so "+1" fails just as "-1" does.
    if constexpr (std::is_unsigned_v<T>) return base::fail(parseError(fn, text, false));
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // Lowercasing two characters lets "0X10" match as well. The length test in the last branch keeps
  // a lone "0" decimal; "017" loses its zero and is read in base 8, giving 15.
  std::string l = lower(s.substr(0, 2));
  if (l == "0x") base = 16, s.erase(0, 2);
  else if (l == "0o") base = 8, s.erase(0, 2);
  else if (l == "0b") base = 2, s.erase(0, 2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.erase(0, 1);
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    // An underscore needs a digit position on both sides: "1_000" becomes "1000", while "_1", "1_"
    // and "1__0" are refused.
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return base::fail(parseError(fn, text, false));
      continue;
    }
    digits += s[i];
  }
  // Catches empty input and a bare sign or prefix such as "-" or "0x".
  if (digits.empty()) return base::fail(parseError(fn, text, false));
  // The magnitude is read unsigned so that 2^63, the size of INT64_MIN, still fits. A second sign
  // as in "--5" fails here, because from_chars takes no minus for an unsigned type.
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (r.ec == std::errc::result_out_of_range) return base::fail(parseError(fn, text, true));
  // The end pointer must reach the last digit; otherwise "12ab" in base 10 would pass as 12.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return base::fail(parseError(fn, text, false));
  if constexpr (std::is_unsigned_v<T>) {
    return mag;
  } else {
    if (neg) {
      // One more than INT64_MAX is allowed on the negative side. For "-9223372036854775808" mag is
      // 2^63, and the unsigned 0 - mag wraps to 2^63, which the cast turns into INT64_MIN without
      // signed overflow.
      if (mag > uint64_t{1} << 63) return base::fail(parseError(fn, text, true));
      return static_cast<int64_t>(0 - mag);
    }
    if (mag > uint64_t(INT64_MAX)) return base::fail(parseError(fn, text, true));
    return static_cast<int64_t>(mag);
  }
}

std::string join(const std::string& domain, const std::string& route) { return domain + "/" + route; }

}  // namespace

bool SafeUrlPart(std::string_view part) {
  if (!model::PrintAscii(part) || part.find(' ') != std::string_view::npos) return false;
  if (part.find('\\') != std::string_view::npos || part.find("://") != std::string_view::npos ||
      part.starts_with("//") || part.find('@') != std::string_view::npos)
    return false;
  // Percent escapes may use either case, so the search runs on a lowercased copy: "%2E" and "%2e"
  // are both caught. These escapes stand for a dot, a slash and a backslash, which would otherwise
  // get past the segment check below.
  std::string l = lower(std::string(part));
  for (const char* enc : {"%2e", "%2f", "%5c"})
    if (l.find(enc) != std::string::npos) return false;
  // Compares whole segments: "a/../b" is refused for its middle one, while "a..b" is a single
  // ordinary segment and passes. A trailing slash leaves an empty last segment, which is accepted.
  size_t start = 0;
  while (true) {
    size_t slash = part.find('/', start);
    std::string_view seg = part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks JSON types only; empty names and an empty provider list are left for ValidateRegistration
// to refuse.
base::Result<ProtocolRegistration> RegistrationFromJson(const Json& j) {
  if (!j.is_object()) return base::fail("json: cannot unmarshal into Go value of type fieldbus.ProtocolRegistration");
  ProtocolRegistration r;
  auto name = model::TextMember(j, "protocolName", "ProtocolRegistration");
  if (!name) return base::fail(name.error());
  auto domain = model::TextMember(j, "domainName", "ProtocolRegistration");
  if (!domain) return base::fail(domain.error());
  r.ProtocolName = *name;
  r.DomainName = *domain;
  // A missing or null list leaves Providers empty, but a null inside the array fails the string
  // check and rejects the whole registration. "methods" below is handled the same way.
  if (const Json* p = model::FindKey(j, "providers"); p && !p->is_null()) {
    if (!p->is_array()) return base::fail("json: cannot unmarshal into Go struct field ProtocolRegistration.providers of type []string");
    for (const auto& e : *p) {
      if (!e.is_string()) return base::fail("json: cannot unmarshal into Go struct field ProtocolRegistration.providers of type string");
      r.Providers.push_back(e.get<std::string>());
    }
  }
  if (const Json* m = model::FindKey(j, "methods"); m && !m->is_null()) {
    if (!m->is_object()) return base::fail("json: cannot unmarshal into Go struct field ProtocolRegistration.methods of type map[string]string");
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string()) return base::fail("json: cannot unmarshal into Go struct field ProtocolRegistration.methods of type string");
      r.Methods[it.key()] = it->get<std::string>();
    }
  }
  return r;
}

Json ToJson(const ProtocolRegistration& r) {
  return Json{{"protocolName", r.ProtocolName}, {"domainName", r.DomainName}, {"providers", r.Providers},
              {"methods", r.Methods}};
}

// Stops at the first broken rule and names it, so the empty tests come first: an empty name
// reports "required" rather than "tagname".
base::Status ValidateRegistration(const ProtocolRegistration& r) {
  if (r.ProtocolName.empty()) return base::fail(fieldError("ProtocolName", "required"));
  if (!model::PrintAscii(r.ProtocolName) || !model::ValidateName(r.ProtocolName))
    return base::fail(fieldError("ProtocolName", "tagname"));
  if (r.DomainName.empty()) return base::fail(fieldError("DomainName", "required"));
  if (!model::PrintAscii(r.DomainName)) return base::fail(fieldError("DomainName", "printascii"));
  // A "?" or "#" in the domain would turn the route joined after it into a query or fragment:
  // "d?x" plus "read" gives "d?x/read", whose path is just "d".
  if (r.DomainName.find_first_of("\t!@#?") != std::string::npos) return base::fail(fieldError("DomainName", "excludesall"));
  if (!SafeUrlPart(r.DomainName)) return base::fail(fieldError("DomainName", "safepath"));
  if (r.Providers.empty()) return base::fail(fieldError("Providers", "min"));
  for (const auto& p : r.Providers)
    if (!model::PrintAscii(p) || !model::ValidateName(p)) return base::fail(fieldError("Providers[]", "tagname"));
  // Method names are not restricted, only their paths are. Providers may be registered without any
  // methods, in which case direct reads and writes use the fallback URLs.
  for (const auto& [name, path] : r.Methods)
    if (!SafeUrlPart(path) || path.find_first_of("?#") != std::string::npos)
      return base::fail(fieldError("Methods[" + name + "]", "safepath"));
  return {};
}

// ---- registry ----

ProtocolCtrl::ProtocolCtrl(base::Logger log) : log_(std::move(log)) {
  namespace fs = std::filesystem;
  // Runs without the lock, since no other thread can hold the object yet. A missing folder just
  // leaves the registry empty, and a file that cannot be read or parsed is logged and skipped so
  // the others still load.
  std::string folder = seam::path(kProtocolFolder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory(ec)) files.push_back(it->path().string());
  // Directory iteration has no defined order. Sorting makes protocolList_ come out the same on
  // each start, which matters because protocolFor picks the first protocol that serves a provider.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    log_.Debugf("load protocol registration file:%s", path);
    // A regular file of at most 4 MiB: a FIFO or a device is never waited on.
    auto bytes = base::readFile(path);
    if (!bytes) {
      log_.Errorf("read protocols file:%s failed: %v", path, bytes.error().message());
      continue;
    }
    Json j;
    try {
      j = base::parseJsonOrThrow<Json>(*bytes);
    } catch (const std::exception& e) {
      log_.Errorf("unmarshal protocols file:%s failed: %v", path, e.what());
      continue;
    }
    auto r = RegistrationFromJson(j);
    if (!r) {
      log_.Errorf("unmarshal protocols file:%s failed: %v", path, r.error().message());
      continue;
    }
    // The name has to be copied into the list before the next statement moves the registration
    // away. DomainName is stored as the file gives it, without the kAppOrigin prefix that
    // SetProtocolConfig adds.
    protocolList_.push_back(r->ProtocolName);
    sourceList_[r->ProtocolName] = std::move(*r);
  }
}

// Must not take mu_ itself: its callers already hold it exclusively, and std::shared_mutex is not
// recursive.
void ProtocolCtrl::logConfig() {
  Json all{{"ProtocolList", protocolList_}, {"SourceList", Json::object()}};
  for (const auto& [n, r] : sourceList_) all["SourceList"][n] = ToJson(r);
  log_.Info("update protocol configuration, " + core::Marshal(all));
}

// Returns a copy, so callers can walk the names without holding the lock while they make further
// registry calls or slow HTTP requests.
std::vector<std::string> ProtocolCtrl::GetProtocols() {
  std::shared_lock lk(mu_);
  return protocolList_;
}

// An unknown protocol and an unknown method both give an empty string, which callers read as "no
// route".
std::string ProtocolCtrl::GetProtocolMethod(const std::string& protocol, const std::string& method) {
  std::shared_lock lk(mu_);
  auto it = sourceList_.find(protocol);
  if (it == sourceList_.end()) return {};
  auto m = it->second.Methods.find(method);
  return m == it->second.Methods.end() ? std::string() : m->second;
}

std::string ProtocolCtrl::GetProtocolDomain(const std::string& protocol) {
  std::shared_lock lk(mu_);
  auto it = sourceList_.find(protocol);
  return it == sourceList_.end() ? std::string() : it->second.DomainName;
}

bool ProtocolCtrl::CheckProtocolProvider(const std::string& protocol, const std::string& provider) {
  std::shared_lock lk(mu_);
  auto it = sourceList_.find(protocol);
  if (it == sourceList_.end()) return false;
  return std::find(it->second.Providers.begin(), it->second.Providers.end(), provider) != it->second.Providers.end();
}

std::vector<std::string> ProtocolCtrl::ProvidersOf(const std::string& protocol) {
  std::shared_lock lk(mu_);
  auto it = sourceList_.find(protocol);
  return it == sourceList_.end() ? std::vector<std::string>{} : it->second.Providers;
}

// Goes through the map, so the result follows protocol name order rather than registration order,
// and a provider served by two protocols appears twice.
std::vector<std::string> ProtocolCtrl::GetProtocolProviders() {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, r] : sourceList_) out.insert(out.end(), r.Providers.begin(), r.Providers.end());
  return out;
}

void ProtocolCtrl::SetProtocolConfig(const ProtocolRegistration& reg) {
  std::unique_lock lk(mu_);
  if (std::find(protocolList_.begin(), protocolList_.end(), reg.ProtocolName) == protocolList_.end())
    protocolList_.push_back(reg.ProtocolName);
  ProtocolRegistration r = reg;
  r.DomainName = std::string(kAppOrigin) + "/" + reg.DomainName;
  sourceList_[r.ProtocolName] = std::move(r);
  logConfig();
}

// Erases from both containers under one lock so they keep naming the same protocols. Nothing is
// deleted on disk, so a protocol loaded from a file is back once a new ProtocolCtrl is built.
base::Status ProtocolCtrl::DelProtocolConfig(const std::string& protocol) {
  std::unique_lock lk(mu_);
  auto it = std::find(protocolList_.begin(), protocolList_.end(), protocol);
  if (it == protocolList_.end()) return base::fail("protocol not found");
  protocolList_.erase(it);
  sourceList_.erase(protocol);
  logConfig();
  return {};
}

// ---- provider ----

FieldbusCtrl::FieldbusCtrl(std::optional<base::Logger> log)
    : log_(log ? *log : basics::Logger().WithField("origin", "taghub/fieldbus")),
      protocol_(std::make_shared<ProtocolCtrl>(log_)) {}

std::shared_ptr<FieldbusCtrl> NewFieldbusCtrl(std::optional<base::Logger> log) {
  return std::make_shared<FieldbusCtrl>(std::move(log));
}

// A protocol that fails at any step is logged and skipped, so the result holds the tags of those
// that answered. The calls run one after another, and a slow service delays the rest.
std::vector<model::Tag> FieldbusCtrl::GetProtocolTags(const ProviderFilter& wanted) {
  std::vector<model::Tag> out;
  for (const auto& p : protocol_->GetProtocols()) {
    // The filter runs before any request, so protocols it turns down cost no network call.
    if (wanted && !wanted(protocol_->ProvidersOf(p))) continue;
    std::string route = protocol_->GetProtocolMethod(p, "tag-list");
    // Each registry call locks on its own; a protocol removed since GetProtocols returned has an
    // empty route here and is passed over.
    if (route.empty()) continue;
    std::string domain = protocol_->GetProtocolDomain(p);
    std::string addr = join(domain, route);
    if (!SafeUrlPart(addr)) {
      log_.Warnf("get protocol tags bad request: %s", addr);
      continue;
    }
    // The flag limits the core token to loopback hosts; a file registration may name a remote one.
    auto r = helper::HttpGet(addr, helper::IsLoopbackAddress(addr));
    if (!r.error.empty()) {
      log_.Warnf("get protocol tags bad request: %s (%s)", addr, r.error);
      continue;
    }
    if (r.status != 200) {
      log_.Warnf("get protocol tags bad request: %s", addr);
      continue;
    }
    // Parse errors, a missing or null "data" and malformed tags all end in the one handler below.
    // Tags are appended only once the whole answer has been converted, so a bad answer adds none.
    try {
      auto j = base::parseJsonOrThrow<Json>(r.body);
      const Json* data = model::FindKey(j, "data");
      if (!data || data->is_null()) throw std::runtime_error("Key: 'Tags.List' Error:Field validation for 'List' failed on the 'required' tag");
      auto tags = model::TagsFromJson(*data);
      if (!tags) throw std::runtime_error(tags.error().message());
      out.insert(out.end(), tags->begin(), tags->end());
    } catch (const std::exception& e) {
      log_.Warnf("unmarshal tags error (%s)", e.what());
    }
  }
  return out;
}

// The registry is touched only after parsing, shape and content checks have all passed, so a
// refused body leaves any earlier registration of that name in force.
base::Status FieldbusCtrl::RegisterProtocol(std::string_view body) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(body);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  auto r = RegistrationFromJson(j);
  if (!r) return base::fail(r.error());
  if (auto st = ValidateRegistration(*r); !st) return st;
  protocol_->SetProtocolConfig(*r);
  return {};
}

base::Status FieldbusCtrl::RemoveProtocol(std::string_view body) {
  Json j;
  try {
    j = base::parseJsonOrThrow<Json>(body);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  if (!j.is_object()) return base::fail("delete message content error");
  auto it = j.find("protocolName");
  if (it == j.end()) return base::fail("delete message content error");
  // Checked before get<std::string>, which would throw out of this function for any other type.
  if (!it->is_string()) return base::fail("protocolName must be a text");
  return protocol_->DelProtocolConfig(it->get<std::string>());
}

// Sets `fail` only when it returns nullopt. The "system" test comes before the lookup, so a
// protocol that registers that provider is never chosen, for reads as well as writes.
std::optional<std::string> FieldbusCtrl::protocolFor(const model::AccessData& data, Answer& fail) {
  if (data.Prvd == "system") {
    fail.err = base::Error("system tags are reserved, read only currently.");
    return std::nullopt;
  }
  for (const auto& p : protocol_->GetProtocols())
    if (protocol_->CheckProtocolProvider(p, data.Prvd)) return p;
  fail.err = base::Error("no matched source in target provider");
  return std::nullopt;
}

// With a route, the request is a PUT of the whole access data to the protocol's service; without
// one, it is a GET on the app's monitor path.
Answer FieldbusCtrl::DirectRead(const model::AccessData& data) {
  Answer a;
  auto p = protocolFor(data, a);
  if (!p) return a;
  std::string payload = core::Marshal(model::ToJson(data));
  std::string route = protocol_->GetProtocolMethod(*p, "direct-read");
  helper::HttpReply r;
  if (!route.empty()) {
    std::string addr = join(protocol_->GetProtocolDomain(*p), route);
    if (!SafeUrlPart(addr)) return Answer{"", base::Error("invalid protocol route")};
    r = helper::HttpPut(addr, payload, helper::IsLoopbackAddress(addr));
    log_.Infof("[DIRECT_READ] URL: %s, PAYLOAD: %s, DATA: %s", addr, payload, r.body);
  } else {
    // Each name is escaped separately, so a "/" or "&" inside one cannot start a new path segment
    // or query parameter.
    std::string addr = std::string(kAppOrigin) + "/tags/monitor/" + httpc::escape(data.Prvd) + "/" +
                       httpc::escape(data.Source) + "?tags=" + httpc::escape(data.Tag);
    r = helper::HttpGet(addr);
  }
  // Only 200 counts as success; any other status, other 2xx codes included, becomes an error whose
  // text is the reply body.
  if (r.status == 200) return Answer{r.body, std::nullopt};
  return Answer{r.body, base::Error(r.body)};
}

// Sends the value as given: callers that need the text turned into a number or boolean go through
// DirectProtocolMethod2.
Answer FieldbusCtrl::DirectWrite(const model::AccessData& data) {
  Answer a;
  auto p = protocolFor(data, a);
  if (!p) return a;
  std::string payload = core::Marshal(model::ToJson(data));
  std::string route = protocol_->GetProtocolMethod(*p, "direct-write");
  std::string addr;
  helper::HttpReply r;
  if (!route.empty()) {
    addr = join(protocol_->GetProtocolDomain(*p), route);
    if (!SafeUrlPart(addr)) return Answer{"", base::Error("invalid protocol route")};
    r = helper::HttpPut(addr, payload, helper::IsLoopbackAddress(addr));
  } else {
    addr = std::string(kAppOrigin) + "/tags/publish";
    r = helper::HttpPost(addr, payload);
  }
  // Success returns the JSON that was sent, not the service's reply, so the caller sees the value
  // as converted.
  if (r.status == 200) return Answer{payload, std::nullopt};
  log_.Infof("[DIRECT_WRITE] fail code=%v, URL: %s, PAYLOAD: %s, DATA: %s\n", r.status, addr, payload, r.body);
  return Answer{r.body, base::Error(r.body)};
}

// Turns the text in DataValue into the JSON type that DataType names, in place, so "0x10" with
// "int16" becomes the number 16.
base::Status StandardizeDataValue(model::AccessData& data) {
  const std::string& t = data.DataType;
  bool isInt = t == "int" || t == "int8" || t == "int16" || t == "int32" || t == "int64";
  bool isUint = t == "uint" || t == "uint8" || t == "uint16" || t == "uint32" || t == "uint64";
  bool isFloat = t == "double" || t == "float";
  bool isBool = t == "boolean";
  // Other types, such as "string" or "raw", are left untouched whatever their value holds.
  if (!isInt && !isUint && !isFloat && !isBool) return {};
  if (!data.DataValue.is_string()) return base::fail("dataValue of type " + t + " must be a text");
  std::string text = data.DataValue.get<std::string>();
  if (isInt) {
    auto v = parseInteger<int64_t>(text, "ParseInt");
    if (!v) return base::fail(v.error());
    data.DataValue = *v;
  } else if (isUint) {
    auto v = parseInteger<uint64_t>(text, "ParseUint");
    if (!v) return base::fail(v.error());
    data.DataValue = *v;
  } else if (isFloat) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // The end pointer must sit at the end of the text, so "1.5x" is refused. The empty test is
    // needed because strtod leaves `end` at the start, which would match for "".
    if (text.empty() || end != text.c_str() + text.size()) return base::fail(parseError("ParseFloat", text, false));
    // ERANGE is also raised on underflow, so only an infinite result counts as out of range:
    // "1e400" fails, while "1e-400" is kept as zero or a tiny value.
    if (errno == ERANGE && std::isinf(d)) return base::fail(parseError("ParseFloat", text, true));
    data.DataValue = d;
  } else {
    static const std::vector<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::vector<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(yes.begin(), yes.end(), text) != yes.end()) {
      data.DataValue = true;
    } else if (std::find(no.begin(), no.end(), text) != no.end()) {
      data.DataValue = false;
    } else {
      // Unlike the numeric branches, a failed boolean overwrites the original text with false
      // before the error is returned.
      data.DataValue = false;
      return base::fail(parseError("ParseBool", text, false));
    }
  }
  return {};
}

Answer FieldbusCtrl::DirectProtocolMethod(std::string_view body) {
  auto j = core::ParseKeepNumbers(body);
  if (!j) return Answer{"", j.error()};
  auto m = model::AccessMethodFromJson(*j);
  if (!m) return Answer{"", m.error()};
  return DirectProtocolMethod2(m->Method, std::move(m->Data));
}

// Takes `data` by value, so the conversion changes this copy and not the caller's. A value that
// cannot be converted ends the write before any request is sent.
Answer FieldbusCtrl::DirectProtocolMethod2(const std::string& method, model::AccessData data) {
  if (method == "direct-read") return DirectRead(data);
  if (method == "direct-write") {
    if (auto st = StandardizeDataValue(data); !st) return Answer{"", st.error()};
    return DirectWrite(data);
  }
  return Answer{"", base::Error("invalid method for protocol")};
}

}  // namespace taghub::fieldbus
