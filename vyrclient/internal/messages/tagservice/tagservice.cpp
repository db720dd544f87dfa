/*
 * Feeds tag values into a group's queue, either by polling the platform over HTTP or by
 * subscribing on the bus. Run does its work on the calling thread and blocks until Stop, called
 * from another thread, cancels the shared context. The mutex guards the started and stopped flags
 * and the bus client, so that a Stop at any point of the start-up either finds the client or keeps
 * it from being used. Platform failures are logged and do not end the loop.
 */
#include "vyrclient/internal/messages/tagservice/tagservice.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/pkg/api/api.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace tagservice {

using namespace std::chrono_literals;

// The high half of each byte comes first: the bytes 0x0a, 0xff give "0aff".
std::string TagBytes2Str(const std::vector<std::uint8_t>& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

// Integers of every width are stored as 64-bit values, so only the returned name still tells an
// int8 from an int64. Float stays marked as single precision, which keeps its short written form.
// An unknown code gives "int64" with 0, not an error.
std::pair<std::string, DataValue> typeConvert(int type, const taglib::Value& v) {
  switch (type) {
    case 0: return {"boolean", DataValue(taglib::GetBoolean(&v))};
    case 1: return {"int8", DataValue(taglib::GetInt(&v))};
    case 2: return {"int16", DataValue(taglib::GetInt(&v))};
    case 3: return {"int32", DataValue(taglib::GetInt(&v))};
    case 4: return {"int64", DataValue(taglib::GetInt(&v))};
    case 5: return {"uint8", DataValue(taglib::GetUint(&v))};
    case 6: return {"uint16", DataValue(taglib::GetUint(&v))};
    case 7: return {"uint32", DataValue(taglib::GetUint(&v))};
    case 8: return {"uint64", DataValue(taglib::GetUint(&v))};
    case 9: return {"float", DataValue(taglib::GetFloat(&v))};
    case 10: return {"double", DataValue(taglib::GetDouble(&v))};
    case 11: return {"string", DataValue(taglib::GetStr(&v))};
    case 12: return {"bytearray", DataValue(TagBytes2Str(taglib::GetBytes(&v)))};
    case 13: return {"raw", DataValue(TagBytes2Str(taglib::GetRaw(&v)))};
    default: return {"int64", DataValue(std::int64_t(0))};
  }
}

namespace {

// The parameter is unsigned because isalnum is undefined for negative values, which bytes above
// 0x7f would be in a signed char.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Percent-encoding of everything but the unreserved characters ("." and ".."
// as whole segments are encoded too, so no segment can climb).
std::string escape(std::string_view s, bool segment) {
  if (segment && (s == "." || s == "..")) return s == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One platform call with the daemon's token and a 30 s limit of its own;
// after a 401 one new token and one repeat.
api::Reply platformCall(const base::Context& parent, const std::string& method, const std::string& path,
                        const std::string& body) {
  // The token is fetched inside the lambda, so the repeat picks up the refreshed one. Each attempt
  // also gets a fresh time limit, so a call with a repeat can take about twice the limit plus the
  // refresh.
  auto once = [&] {
    auto [ctx, cancel] = base::WithTimeout(parent, seam::scaled(30s));
    auto r = api::Request(ctx, api::OriginApp, util::GetCloudSetting().APIToken.get(), method, path, body);
    cancel();
    return r;
  };
  auto r = once();
  if (r.status == 401) {
    util::RefreshToken();
    r = once();
  }
  return r;
}

}  // namespace

// Commas inside a name are encoded while the separators stay plain, so names cannot run together:
// "p", "a/b" and {"x,y", "z"} give tags/monitor/p/a%2Fb?tags=x%2Cy,z.
std::string pollingPath(const std::string& prvd, const std::string& src, const std::vector<std::string>& names) {
  std::string path = "tags/monitor/" + escape(prvd, true) + "/" + escape(src, true) + "?tags=";
  for (std::size_t i = 0; i < names.size(); ++i) path += (i ? "," : "") + escape(names[i], false);
  return path;
}

// Stop signals Run but does not wait for it, so the thread in Run must be joined before the object
// is destroyed.
TagsEntry::~TagsEntry() { Stop(); }

void TagsEntry::Run(std::int64_t interval) {
  {
    std::lock_guard lk(mu_);
    // An entry runs once: a second Run, or a Run after Stop, returns at once. The cancel function
    // is set under the same lock as started_, so a Stop that sees started_ can call it.
    if (started_ || stopped_) return;
    started_ = true;
    interval_ = interval;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  }
  TagControl(true);
  if (interval > 0) poll(interval);
  else subscribe();
}

void TagsEntry::Stop() {
  bool wasStarted;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    wasStarted = started_;
  }
  if (!wasStarted) return;
  // The disable requests run on the caller's thread before the cancel, so Stop can last as long as
  // they take.
  TagControl(false);
  cancel_();
  std::unique_ptr<taglib::Tagf> tf;
  {
    std::lock_guard lk(mu_);
    // Taking the client out under the lock leaves tf_ null, which subscribe checks before it uses
    // it.
    tf = std::move(tf_);
  }
  if (tf) tf->Delete();  // ends its delivery task: not under the lock
}

void TagsEntry::TagControl(bool enable) {
  auto it = tags_.find("system");
  if (it == tags_.end()) return;
  for (const auto& [src, names] : it->second) SystagControl(src, names, enable);
}

void TagsEntry::SystagControl(const std::string& src, const std::vector<std::string>& names, bool enable) {
  std::string path = std::string("tags/monitor/") + (enable ? "enable" : "disable");
  std::string id = origin_;
  // Colons in the origin become underscores, so "a:b" is sent as "a_b".
  for (auto& c : id)
    if (c == ':') c = '_';
  nlohmann::ordered_json body;
  body["id"] = id;
  body["list"]["system"] = nlohmann::ordered_json::object();
  if (!names.empty()) body["list"]["system"][src] = names;
  std::string text = body.dump();
  log_.Debugf("system tags control :%s", path);
  log_.Debugf("system tags payload :%s", text);
  // Uses a fresh context instead of ctx_, so cancelling the run does not cut off an enable or
  // disable request. A failure is only logged.
  auto r = platformCall(base::Context(), "POST", path, text);
  if (!r) log_.Errorf("system tags control[%s, %s], err:%s", path, text, r.errText());
  else log_.Debugf("system tags control[%s, %s], response[%d]:%s", path, text, r.status, r.body);
}

// Every failure ends in an empty list, so one source that cannot be read does not keep the others
// out of the round.
Records TagsEntry::hubPolling(const std::string& path) {
  auto r = platformCall(ctx_, "GET", path, "");
  if (!r) {
    log_.Warn(r.errText());
    return {};
  }
  if (r.body.empty()) {
    log_.Warnf("error code: %d,\nmessage: %s,\nerror: %v\n", r.status, r.body, "<nil>");
    return {};
  }
  auto j = base::parseJson<nlohmann::json>(r.body);
  Records out;
  std::string err;
  if (j.is_discarded() || !j.is_object()) {
    err = "invalid character in taghub response";
  } else if (auto d = j.find("data"); d != j.end() && d->is_array()) {
    for (const auto& e : *d) {
      auto rec = FromJSON(e);
      if (!rec) {
        err = rec.error().message();
        // One bad record voids the whole answer: of three records with a faulty second, none is
        // delivered.
        break;
      }
      out.push_back(std::move(*rec));
    }
  }
  if (!err.empty()) {
    log_.Warnf("fail to decode taghub response: %d,\nmessage: %s,\nerror: %v\n", r.status, r.body, err);
    return {};
  }
  if (out.empty()) log_.Warnf("invalid taghub response(empty), %s", r.body);
  return out;
}

void TagsEntry::poll(std::int64_t interval) {
  // The paths are built once, before the loop, since the selection stays the same during the run.
  std::vector<std::pair<std::string, std::string>> pollings;  // key, path
  for (const auto& [prvd, sources] : tags_) {
    if (prvd == "events") continue;
    for (const auto& [src, names] : sources) {
      if (names.empty()) {
        log_.Warnf("tagNames array len == 0. (%s/%s)", prvd, src);
        continue;
      }
      std::string list;
      for (std::size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + names[i];
      pollings.emplace_back(fmt::format("{}:{}:[{}]", prvd, src, list), pollingPath(prvd, src, names));
    }
  }
  auto period = seam::scaled(std::chrono::seconds(interval));
  while (!ctx_.done()) {
    auto begin = std::chrono::steady_clock::now();
    Records list;
    for (const auto& [key, path] : pollings) {
      log_.Debugf("taghub polling >%s", key);
      auto recs = hubPolling(path);
      // A stop in the middle of a round drops the records gathered so far.
      if (ctx_.done()) return;
      list.insert(list.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
    }
    q_.PushCtx(ctx_, std::move(list));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // The wait is what remains of the period, with the time spent in the push counted too. With a
    // 10 s period, a round of 3 s is followed by 7 s of waiting, and one of 12 s by the next round
    // at once.
    if (period < elapsed) {
      log_.Warnf("polling interval(%s) <= cost(%s)", fmt::format("{}s", interval),
                 fmt::format("{:.3f}s", std::chrono::duration<double>(elapsed).count()));
      continue;
    }
    if (ctx_.wait_for(period - elapsed)) return;
  }
}

void TagsEntry::subscribe() {
  for (;;) {
    auto c = taglib::Tagf::NewClient("vyrclient");
    if (c) {
      std::lock_guard lk(mu_);
      // Checked under the same lock that stores the client: if Stop has already passed, it found
      // no client to delete, so this one must be deleted here.
      if (stopped_) {
        (*c)->Delete();
        return;
      }
      tf_ = std::move(*c);
      break;
    }
    log_.Error("tagf client init failed.");
    if (ctx_.wait_for(seam::scaled(5s))) return;
  }
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !tf_) return;  // a Stop came between: it has taken the client
    // The callback gets its own copy of the context, so it does not read the member from the
    // delivery task.
    auto ctx = ctx_;
    tf_->SubscribeCallback([this, ctx](const std::string& prv, const std::string& src, const std::string& tag,
                                       taglib::Value value, uint16_t type, uint64_t ts) {
      auto [name, v] = typeConvert(type, value);
      TagfResponse r{prv, src, tag, std::move(v), ts, name, "", ""};
      if (log_.Enabled(base::Level::Debug))
        log_.Debugf("tag[%s:%s:%s:%v:%v:%v] in", prv, src, tag, ts, name, r.Value.v.dump());
      q_.PushCtx(ctx, Records{std::move(r)});
    });
    // The lock is held through all subscriptions, so Stop cannot take and delete the client
    // halfway.
    for (const auto& [prvd, sources] : tags_) {
      if (prvd == "events") continue;
      for (const auto& [src, names] : sources)
        for (const auto& n : names) {
          log_.Debugf("subscribe > %s:%s:%s", prvd, src, n);
          tf_->Subscribe(prvd, src, n);
        }
    }
  }
  // Values now arrive through the callback; this only keeps Run from returning before Stop
  // cancels.
  ctx_.wait();
}

}  // namespace tagservice
