/*
 * Turns a cloud command into a checked platform request, sent again once after a 401. A
 * pass-through payload runs through APIV1Validator, NormalizePath and checkBlackList in that
 * order, and platformCall gets the normalized path, not the one in the payload. The blacklist is
 * parsed from kDefaultConf in New and then kept in conf_. A reboot command skips these checks and
 * leaves a countdown task in tasks_. Both kinds of call run under ctx_, so cancel_ ends either
 * one.
 */
#include "vyrclient/plugin/apiv1/apiv1.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/log.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace apiv1 {

// An entry without "method" refuses every method, one with it refuses just that method. Entry
// paths are split and lowered but not percent-decoded, so write them unencoded. A test expects 11
// entries, so adding or removing one must change that number too.
const char* const kDefaultConf = R"({
  "blackList": [
    {"path": "/auth"},
    {"path": "/devicedb"},
    {"path": "/modbusmaster-tcp/import"},
    {"path": "/modbusmaster-tcp/export"},
    {"path": "/tags/monitor/enable"},
    {"path": "/taghub/enable"},
    {"path": "/taghub/disable"},
    {"path": "/device/route"},
    {"path": "/azure-iotedge", "method": "POST"},
    {"path": "/azure-iotedge/modules/*", "method": "POST"},
    {"path": "/azure-iotedge/certificate", "method": "POST"}
  ]
})";

namespace {

using Headers = std::vector<std::vector<std::pair<std::string, std::string>>>;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up can be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Empty pieces are dropped, so "//tags/x/" gives "tags" and "x", while "" and "/" give an empty
// vector. Both sides of the blacklist comparison are cut with this one function.
std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // With i equal to the size, find returns npos, j equals i and nothing is added, so a trailing
  // "/" ends the loop cleanly.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segment as the platform reads it; "" with ok=false when an escape is broken.
std::string decode(const std::string& seg, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%') {
      // Both digits must lie inside the segment: "%61" has size 3 and passes 0 + 2 < 3, while "%6"
      // at the end counts as broken.
      int hi = i + 2 < seg.size() ? hexval(seg[i + 1]) : -1;
      int lo = i + 2 < seg.size() ? hexval(seg[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        ok = false;
        return {};
      }
      // For "%61" this is 6 * 16 + 1 = 97, the letter "a"; the loop then skips the two digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += seg[i];
    }
  }
  return out;
}

// A null list counts as no headers and a null element as an empty group. On failure err holds the
// text, and out may already hold the groups before the bad one.
bool decodeHeaders(const nlohmann::json& h, Headers& out, std::string& err) {
  if (h.is_null()) return true;
  if (!h.is_array()) {
    err = std::string("json: cannot unmarshal ") + h.type_name() + " into Go struct field APIv1Entry.headers";
    return false;
  }
  for (const auto& e : h) {
    std::vector<std::pair<std::string, std::string>> members;
    if (e.is_null()) {
      out.push_back(members);
      continue;
    }
    if (!e.is_object()) {
      err = std::string("json: cannot unmarshal ") + e.type_name() + " into Go struct field APIv1Entry.headers";
      return false;
    }
    for (auto& [k, v] : e.items()) {
      if (!v.is_string()) {
        err = std::string("json: cannot unmarshal ") + v.type_name() + " into Go struct field APIv1Entry.headers";
        return false;
      }
      members.emplace_back(k, v.get<std::string>());
    }
    out.push_back(std::move(members));
  }
  return true;
}

// Types of both fields are checked before either is stored. A null or absent field leaves the
// entry's value as it was, so a fresh entry keeps it empty and APIV1Validator can report it as
// required.
base::Status decodeEntry(const nlohmann::json& j, APIv1Entry& e) {
  if (!j.is_object()) return base::fail(std::string("json: cannot unmarshal ") + j.type_name() + " into APIv1Entry");
  for (const char* k : {"path", "method"}) {
    if (j.contains(k) && !j[k].is_null() && !j[k].is_string())
      return base::fail(std::string("json: cannot unmarshal ") + j[k].type_name() +
                        " into Go struct field APIv1Entry." + k + " of type string");
  }
  if (j.contains("path") && j["path"].is_string()) e.Path = j["path"].get<std::string>();
  if (j.contains("method") && j["method"].is_string()) e.Method = j["method"].get<std::string>();
  std::string err;
  if (j.contains("headers") && !decodeHeaders(j["headers"], e.Headers, err)) return base::fail(err);
  return {};
}

// The pair "Path" and "required" gives "Key: 'APIv1Entry.Path' Error:Field validation for 'Path'
// failed on the 'required' tag".
std::string fieldError(const char* field, const char* tag) {
  return base::sprintf("Key: 'APIv1Entry.%s' Error:Field validation for '%s' failed on the '%s' tag", field, field,
                       tag);
}

// One platform call under the plug-in's context (the daemon's stop ends it),
// with the platform client's connect and stall limits and answer size bound;
// once more after a 401 with a renewed token.
api::Reply platformCall(const base::Context& ctx, const std::string& method, const std::string& path,
                        const std::string& body) {
  // The token is read for each request, not kept, so that the second one picks up what
  // RefreshToken stored. A second 401 is returned to the caller as it is.
  auto r = api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), method, path, body);
  if (r.status == 401) {
    util::RefreshToken();
    r = api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), method, path, body);
  }
  return r;
}

}  // namespace

// One entry that does not decode fails the whole text, so a blacklist is never taken over in part.
// A text without "blackList" gives an empty list.
base::Result<Conf> ParseConf(std::string_view text) {
  auto j = base::parseJson<nlohmann::json>(text);
  if (j.is_discarded()) return base::fail("invalid character in configuration");
  Conf c;
  if (!j.is_object()) return base::fail("json: cannot unmarshal configuration");
  if (j.contains("blackList") && j["blackList"].is_array())
    for (const auto& e : j["blackList"]) {
      APIv1Entry entry;
      if (auto s = decodeEntry(e, entry); !s) return base::fail(s.error());
      c.blackList.push_back(std::move(entry));
    }
  return c;
}

// Errors of Path and Method are collected and reported together, one per line; headers are looked
// at once both are right. On failure req may be partly filled and must not be used.
base::Status APIV1Validator(std::string_view payload, APIv1Entry& req) {
  auto j = base::parseJson<nlohmann::json>(payload);
  if (j.is_discarded()) {
    // The first parse tells only that the text is broken. Parsing again with the throwing variant
    // yields the message for the reply.
    try {
      (void)base::parseJsonOrThrow<nlohmann::json>(payload);
    } catch (const std::exception& e) {
      return base::fail(e.what());
    }
  }
  if (auto s = decodeEntry(j, req); !s) return s;
  std::vector<std::string> errs;
  if (req.Path.empty()) errs.push_back(fieldError("Path", "required"));
  // The comparison is exact, so "get" is refused. checkBlackList compares methods exactly too and
  // relies on the upper-case form enforced here.
  static const char* kMethods[] = {"PATCH", "POST", "PUT", "GET", "DELETE"};
  if (req.Method.empty())
    errs.push_back(fieldError("Method", "required"));
  else if (std::find(std::begin(kMethods), std::end(kMethods), req.Method) == std::end(kMethods))
    errs.push_back(fieldError("Method", "oneof"));
  if (!errs.empty()) {
    std::string text;
    for (std::size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i];
    return base::fail(text);
  }
  for (const auto& h : req.Headers)
    for (const auto& [k, v] : h)
      if (k.empty() || v.empty()) return base::fail("invalid headers input");
  return {};
}

// Rebuilds the path from its segments and appends the query unchanged: "tags//x/?a=1" becomes
// "/tags/x?a=1". Normalizing a result again gives the same text, which lets checkBlackList repeat
// it.
base::Result<std::string> NormalizePath(std::string_view raw) {
  // What the client or the platform would cut or read otherwise (a fragment,
  // NUL, control bytes), plain or percent-encoded, anywhere in the text.
  auto unsafe = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '#'; };
  // The scan covers the raw text before the query is cut off, so the query is held to this rule as
  // well. A broken escape is passed over here; in the path part decode refuses it below.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (unsafe(static_cast<unsigned char>(raw[i])))
      return base::fail("invalid path: fragment or control character");
    if (raw[i] == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0 &&
        unsafe(static_cast<unsigned char>(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2]))))
      return base::fail("invalid path: encoded fragment or control character");
  }
  std::string_view path = raw;
  std::string query;
  // The query starts at the first "?" and keeps it. The segment rules below do not apply to it, so
  // "?x=%2F" passes.
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    path = raw.substr(0, q);
    query = std::string(raw.substr(q));
  }
  std::string out;
  for (const auto& seg : split(path)) {
    bool ok = true;
    std::string d = decode(seg, ok);
    if (!ok) return base::fail("invalid path: broken escape");
    // The decoded form is compared, so a dot segment is found however its dots are written.
    if (d == "." || d == "..") return base::fail("invalid path: dot segment");
    // Lowering the raw segment lets one search find both "%2F" and "%2f". An encoded dot is
    // refused anywhere in a segment, also in "a%2eb".
    std::string low = lower(seg);
    if (low.find("%2f") != std::string::npos || low.find("%5c") != std::string::npos ||
        low.find("%2e") != std::string::npos || d.find('\\') != std::string::npos || d.find('/') != std::string::npos)
      return base::fail("invalid path: encoded separator or dot");
    // The segment is added as it was written, not decoded, so "a%20b" is forwarded with its
    // escape.
    out += "/" + seg;
  }
  if (out.empty()) out = "/";
  return out + query;
}

// Fails closed: a path that cannot be normalized is refused like a listed one. The query is cut
// off first, so "/auth?x=1" is compared as "/auth".
base::Status checkBlackList(const std::vector<APIv1Entry>& blackList, const std::string& path,
                            const std::string& method, const Headers&) {
  auto norm = NormalizePath(path);
  if (!norm) return base::fail("request is not allowed");
  std::string p = *norm;
  if (auto q = p.find('?'); q != std::string::npos) p.resize(q);
  std::vector<std::string> segs;
  for (const auto& s : split(p)) {
    bool ok = true;
    // ok needs no test here, because NormalizePath has already refused broken escapes.
    segs.push_back(lower(decode(s, ok)));
  }
  for (const auto& e : blackList) {
    auto want = split(e.Path);
    // A request shorter than the entry cannot lie at or below it: "/device" has one segment,
    // "/device/route" two.
    if (want.size() > segs.size()) continue;
    bool match = true;
    // Only the entry's segments are compared, which makes it a prefix rule: "/auth" refuses
    // "/auth/x" but not "/authx", since whole segments must be equal.
    for (std::size_t i = 0; i < want.size() && match; ++i) match = want[i] == "*" || lower(want[i]) == segs[i];
    if (!match) continue;
    // When the method differs the search goes on, as a later entry may still refuse the request.
    if (e.Method.empty() || e.Method == method) return base::fail("request is not allowed");
  }
  return {};
}

Plugin::Plugin(base::Context ctx, remote::RemoteWorker* worker, Conf conf)
    : worker_(worker), log_(util::LogNew().WithField("origin", "apiV1")), conf_(std::move(conf)) {
  // A context of its own lets Stop end this plug-in's calls without cancelling the daemon's
  // context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

// Does the work of Stop without its deadline check, so the reboot task is joined even if Stop was
// not called or gave up.
Plugin::~Plugin() {
  cancel_();
  tasks_.stop();
}

std::shared_ptr<remote::Plugin> New(base::Context ctx, remote::RemoteWorker* worker) {
  auto conf = ParseConf(kDefaultConf);
  if (!conf) {
    util::LogNew().WithField("origin", "apiV1").Errorf("load default conf context failed, %v", conf.error());
    return nullptr;
  }
  return std::make_shared<Plugin>(std::move(ctx), worker, std::move(*conf));
}

base::Status Plugin::Stop(base::Context ctx) {
  // A context that is already done returns before anything is cancelled; the countdown and calls
  // then run on until the destructor or a later Stop.
  if (ctx.done()) return base::fail("stop timeout");
  // Calls in flight (a command's, a reboot's) end now; the reboot task is joined.
  cancel_();
  tasks_.stop();
  return {};
}

// The handlers hold a plain pointer to the plug-in and must not be called after it is gone. An
// unknown command gets an empty handler, which tests as false.
remote::CommandHandler Plugin::GetCommandHandler(std::string_view command) {
  if (command == "zentrel-api-v1")
    return [this](const std::string& id, const std::string& n, const std::string& p) { return DoZentrelAPIv1(id, n, p); };
  if (command == "system-reboot")
    return [this](const std::string& id, const std::string& n, const std::string& p) {
      return DoSystemRebootCommand(id, n, p);
    };
  return {};
}

remote::CommandResult Plugin::DoZentrelAPIv1(const std::string&, const std::string&, const std::string& payload) {
  APIv1Entry req;
  if (auto s = APIV1Validator(payload, req); !s) return {400, s.error().message(), s};
  // A path without a leading "/" is accepted: "auth" is checked as "/auth".
  auto norm = NormalizePath(req.Path.starts_with("/") ? req.Path : "/" + req.Path);
  if (!norm) {
    // The exact reason goes to the log only; the caller gets the same text as for a blacklist
    // refusal.
    log_.Warnf("refused path %q: %v", req.Path, norm.error());
    return {400, "request is not allowed", base::fail("request is not allowed")};
  }
  if (auto s = checkBlackList(conf_.blackList, *norm, req.Method, req.Headers); !s)
    return {400, "request is not allowed", s};

  std::string body;
  // The validator has parsed this same payload successfully, so the throwing variant is not
  // expected to throw here.
  auto j = base::parseJsonOrThrow<nlohmann::json>(payload);
  if (j.contains("requestBody") && !j["requestBody"].is_null()) {
    const auto& b = j["requestBody"];
    // A string is sent as its content, any other value as its JSON text: the object {"a":1} goes
    // out as {"a":1}, without added quotes. Absent or null leaves the body empty.
    body = b.is_string() ? b.get<std::string>() : b.dump();
  }
  auto r = platformCall(ctx_, req.Method, *norm, body);
  // A failure says why: the platform's body, or the reason when it sent none.
  if (r.err) return {r.status, r.body.empty() ? r.err->message() : r.body, base::fail(*r.err)};
  return {r.status, r.body, {}};
}

remote::CommandResult Plugin::DoSystemRebootCommand(const std::string&, const std::string&, const std::string&) {
  // The task gets copies of the logger and the context, so it does not reach into the plug-in.
  base::Logger log = log_;
  base::Context stop = ctx_;  // the daemon's stop or the plug-in's ends the wait and the call
  auto task = [log, stop] {
    log.Info("[reboot], Rebooting system after 5 sec....");
    // True means the context ended during the countdown, and then no reboot is requested.
    if (stop.wait_for(seam::scaled(std::chrono::seconds(5)))) return;  // the plug-in goes
    auto r = platformCall(stop, "PUT", "system/reboot", R"({"now":true})");
    if (r.err)
      log.Errorf("status:%d, response:%s, error:%v\n", r.status, r.body, *r.err);
    else
      log.Infof("status:%d, response:%s\n", r.status, r.body);
  };
  // spawn can fail to start a thread; the command then answers 500 instead of announcing a reboot
  // that will not come.
  try {
    tasks_.spawn(task);
  } catch (const std::system_error& e) {
    return {500, "reboot not started", base::fail(e.what())};
  }
  // This says only that the countdown has begun; the platform's answer shows up in the log alone.
  return {200, "rebooting", {}};
}

}  // namespace apiv1
