/*
 * Reads audit events from a local HTTP stream, turns each "data:" line into a record and passes it
 * on unless its name occurs too often. A listener puts records into a queue shared by all
 * listeners of the Context; its sender takes them out, asks the shared back-off about each and
 * forwards those that pass, while suppressed ones are counted and leave later as one summary per
 * name. A sweeper drops names long unseen. One context ends all these threads: Stop cancels it
 * first and then joins them, since each loop watches nothing else.
 */
#include "vyrclient/internal/messages/events/events.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "vyrclient/internal/util/bind.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/util/token.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace events {

using namespace std::chrono_literals;

std::chrono::seconds levelDuration(int level) {
  switch (level) {
    case 1: return 300s;
    case 2: return 600s;
    case 3: return 1800s;
    case 4: return 3600s;
    default: return 0s;
  }
}

// Moves through normal, current window and next window. Occurrences at 0, 1, 2, 3 and 4 s open a
// window until 304; one at 100 schedules the next until 904; one at 700 makes that the current
// window and schedules another until 2704.
std::pair<bool, TimePoint> recordHandler::checkBackOffStatus(TimePoint now) {
  auto& t = recordTimes;
  // Keeps the list at four entries, so front() is the fourth latest occurrence before this one.
  auto shift = [&] {
    t.erase(t.begin());
    t.push_back(now);
  };
  auto nextLevel = [&] {
    if (backoffLevel < 4) ++backoffLevel;
  };
  const TimePoint zero{};
  if (t.size() < 4) {
    t.push_back(now);
    return {false, zero};
  }
  if (backoffTime == zero) {  // normal mode
    if (now - t.front() >= 300s) {
      shift();
      return {false, zero};
    }
    nextLevel();
    backoffTime = now + levelDuration(backoffLevel);
    shift();
    return {true, backoffTime};
  }
  if (backoffTime > now) {  // under back-off
    // Only the first occurrence in a window schedules the next; later ones leave level and times
    // alone, so a burst can't climb several levels at once.
    if (nextBackoffTime == zero) {
      nextLevel();
      nextBackoffTime = backoffTime + levelDuration(backoffLevel);
    }
    shift();
    return {true, backoffTime};
  }
  if (nextBackoffTime != zero && nextBackoffTime > now) {  // under the next back-off
    nextLevel();
    backoffTime = nextBackoffTime;
    nextBackoffTime = backoffTime + levelDuration(backoffLevel);
    shift();
    return {true, backoffTime};
  }
  *this = newRecorder(now);  // reset
  return {false, zero};
}

bool recordHandler::getIdleStatus(TimePoint now) const {
  return recordTimes.empty() || now - recordTimes.back() >= 10800s;
}

bool Backoff::recordCheck(const tagservice::TagfResponse& r, TimePoint now) {
  std::pair<bool, TimePoint> status{false, {}};
  {
    std::lock_guard lk(rLock);  // held across the check of one record
    auto it = recorder.find(r.TagName);
    if (it == recorder.end()) {
      recorder[r.TagName] = recordHandler::newRecorder(now);
      return true;
    }
    status = it->second.checkBackOffStatus(now);
  }
  if (!status.first) return true;
  std::lock_guard lk(eLock);
  auto it = pending.find(r.TagName);
  if (it != pending.end()) {
    it->second.tag = r;
    ++it->second.count;
  } else {
    pending[r.TagName] = backoffEvent{status.second, r, 1};
  }
  return false;
}

std::vector<tagservice::TagfResponse> Backoff::getBackoffEvents(TimePoint now) {
  std::vector<tagservice::TagfResponse> out;
  std::lock_guard lk(eLock);
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.sendAt < now) {
      auto rec = it->second.tag;
      std::string value = rec.Value.v.is_string() ? rec.Value.v.get<std::string>() : rec.Value.v.dump();
      rec.Value = tagservice::DataValue(fmt::format("{} (backoffed for {} times)", value, it->second.count));
      out.push_back(std::move(rec));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Backoff::rClear(TimePoint now) {
  std::lock_guard lk(rLock);
  std::erase_if(recorder, [&](const auto& kv) { return kv.second.getIdleStatus(now); });
}

std::size_t Backoff::names() const {
  std::lock_guard lk(rLock);
  return recorder.size();
}

std::optional<TimePoint> parseRFC3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  if (*rest == '.')
    for (++rest; std::isdigit(static_cast<unsigned char>(*rest));) ++rest;
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    // Exactly "+hh:mm" or "-hh:mm", two digits each; the checks stop at the
    // first character that does not fit, so a short offset is never read past.
    auto digit = [&](int i) { return std::isdigit(static_cast<unsigned char>(rest[i])) != 0; };
    if (!digit(1) || !digit(2) || rest[3] != ':' || !digit(4) || !digit(5)) return std::nullopt;
    int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = (hh * 3600L + mm * 60L) * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest) return std::nullopt;
  return Clock::from_time_t(timegm(&tm) - offset);
}

namespace {

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::optional<tagservice::TagfResponse> eventRecord(std::string_view payload, const std::string& connID,
                                                    TimePoint arrival, const base::Logger& log) {
  nlohmann::json j;
  if (auto s = util::BindJSONBytes(payload, j); !s || !j.is_object() ||
      (j.contains("id") && !j["id"].is_null() && !j["id"].is_number_integer())) {
    log.Errorf("get incorrect data:data:%s, json ummarshal failed", payload);
    return std::nullopt;
  }
  std::int64_t id = j.value("id", std::int64_t(0));
  tagservice::TagfResponse r;
  r.PrvdName = "events";
  r.SrcName = text(j, "category");
  r.TagName = text(j, "message");
  r.Value = tagservice::DataValue(text(j, "detail"));
  r.EventSeverity = text(j, "severity");
  r.EventUser = text(j, "source");
  if (id == 0 && connID.find("vyr") == std::string::npos) {
    log.Debugf("retrieve id=0 event:events,%s,%s, skip", r.SrcName, r.TagName);
    return std::nullopt;
  }
  auto created = text(j, "createdAt");
  auto t = parseRFC3339(created);
  if (!t) {
    log.Errorf("get incorrect event time data:%s", created);
    t = arrival;  // an unparsable time takes the arrival time
  }
  r.Ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count()) *
         1000000ULL;
  return r;
}

std::string getURL(const std::string& origin, const std::string& category, const std::vector<std::string>& names) {
  std::string url = origin + "/api/v1/audits?monitor=true";
  if (category.empty()) return url;
  url += "&categories=" + queryEscape(category);
  if (names.empty()) return url;
  url += "&names=";
  for (std::size_t i = 0; i < names.size(); ++i) url += (i ? "," : "") + queryEscape(names[i]);
  return url;
}

void Context::Run(std::int64_t) {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  auto it = tags_.find("events");
  if (it == tags_.end() || it->second.empty()) {
    tasks_.emplace_back([this] { process("$events", "", {}); });
    return;
  }
  for (const auto& [category, names] : it->second)
    tasks_.emplace_back([this, category, names] { process(category, category, names); });
}

void Context::Stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (!started_) return;
    cancel_();  // also aborts every stream request, answered or not
    tasks = std::move(tasks_);
  }
}

void Context::process(const std::string& key, const std::string& category, const std::vector<std::string>& names) {
  log_.Infof("event origin:%s listener start", key);
  std::string url = getURL(seam::origin("http://" + util::GetCloudSetting().AppmanIP), category, names);
  std::jthread sender([this] { sendControl(); });
  std::jthread sweeper([this] { recorderClear(); });
  std::string err;
  while (!ctx_.done()) {
    if (!err.empty()) {
      log_.Error(err);
      log_.Error("reconnect after 5 sec...");
      if (ctx_.wait_for(seam::scaled(std::chrono::seconds(5)))) break;
    }
    log_.Infof("listening events url:%s", url);
    int status = 0;
    httpc::Options o;
    o.stop = ctx_.token();
    o.onHeaders = [&](int st, const httpc::HeaderList&) {
      status = st;
      return st == 200;
    };
    o.onLine = [&](std::string_view line) {
      if (line.size() < 5 || !line.starts_with("data:")) return true;
      auto payload = line.substr(5);
      log_.Debugf("event in: %s", payload);
      auto rec = eventRecord(payload, connID_, Clock::now(), log_);
      if (rec) ch_.PushCtx(ctx_, std::move(*rec));
      return !ctx_.done();
    };
    auto send = [&] {
      return httpc::request("GET", url, {{"Authorization", "Bearer " + util::GetCloudSetting().APIToken.get()}}, "", o);
    };
    auto r = send();
    if (status == 401) {
      util::RefreshToken();
      status = 0;
      r = send();
    }
    if (ctx_.done()) break;
    if (status != 0 && status != 200) {
      err = fmt::format("event service got response status code {}", status);
    } else if (!r && status == 0) {
      err = "event service get failed, error:" + r.error().text;
    } else {
      err = "reader read bytes failed, error:" + (r ? std::string("EOF") : r.error().text);
    }
  }
  log_.Infof("event origin:%s listener exit", key);
}

void Context::sendControl() {
  auto period = seam::scaled(std::chrono::seconds(interval_ > 0 ? interval_ : 30));
  auto nextTick = std::chrono::steady_clock::now() + period;
  while (!ctx_.done()) {
    Records list;
    auto [tctx, tcancel] = base::WithDeadline(ctx_, nextTick);
    auto rec = ch_.Pop(tctx);
    tcancel();
    if (ctx_.done()) return;
    if (rec) {
      if (backoff_.recordCheck(*rec, Clock::now())) list.push_back(std::move(*rec));
    } else {
      nextTick += period;
      list = backoff_.getBackoffEvents(Clock::now());
    }
    if (!list.empty()) Outq_.PushCtx(ctx_, std::move(list));
  }
}

void Context::recorderClear() {
  while (!ctx_.wait_for(seam::scaled(std::chrono::seconds(7200)))) backoff_.rClear(Clock::now());
}

}  // namespace events
