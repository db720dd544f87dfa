/*
 * Joins the tag bus, the value cache and Redis into one hub. NewTaghubd picks a bus callback by
 * mode; the callback wakes listeners, fills the cache, or fills the cache and queues Redis
 * commands. Publish turns JSON into a typed value, sends it to the bus and, in the caching modes,
 * updates the cache at once. Timers only queue jobs for the service's worker, which Run starts and
 * later stops. Callbacks, hooks and jobs hold weak pointers, so none of them keeps a hub alive.
 */
#include "zne-core/taghub/hubd/hubd.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zne-core/internal/seam/seam.hpp"

namespace taghub::hubd {

namespace {

using namespace std::chrono_literals;

// Persistence takes a stamp up to and including this limit as milliseconds and multiplies it by
// 1000; larger ones are taken as microseconds already.
constexpr uint64_t kMillisecondsBelow = dx::kMillisecondStamps;

// Parses base-10 text the way a strict integer parser does: a syntax error
// gives 0, a value beyond the width gives the nearest limit.
int64_t parseSigned(std::string text, int bits) {
  // std::from_chars accepts a minus sign but no plus sign.
  if (text.starts_with("+")) text.erase(0, 1);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // For 8 bits this gives 127, and `lo` becomes -128, so "-1000" ends as -128. 64 bits is handled
  // apart because the shift would not leave room for the sign.
  const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t lo = -hi - 1;
  if (r.ec == std::errc::result_out_of_range) return text.starts_with("-") ? lo : hi;
  // The whole text must be consumed: "1e+06" stops at the "e" and so gives 0, not 1.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return 0;
  return std::clamp(v, lo, hi);
}

uint64_t parseUnsigned(const std::string& text, int bits) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits the limit is
  // 255, so "300" becomes 255.
  const uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (r.ec == std::errc::result_out_of_range) return hi;
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return 0;
  return std::min(v, hi);
}

template <class F>
F parseFloat(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  F v;
  if constexpr (std::is_same_v<F, float>)
    v = std::strtof(text.c_str(), &end);
  else
    v = std::strtod(text.c_str(), &end);
  // Trailing characters make the whole text count as 0, as in the integer parsers.
  if (end != text.c_str() + text.size()) return 0;
  return v;
}

// Codes 1 to 4 are the signed and 5 to 8 the unsigned integers, each in rising width; 4 and 8
// reach the default.
int widthOf(int code) {
  switch (code) {
    case 1: case 5: return 8;
    case 2: case 6: return 16;
    case 3: case 7: return 32;
    default: return 64;
  }
}

std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t b = 0;
    auto r = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    // The end pointer is checked as well, because a pair such as "0g" parses its first digit
    // without an error.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

}  // namespace

// The JSON kind is tested first and the type code second. A known code that does not suit the kind
// is refused here, while an unknown code passes through so that the tag library can refuse it.
// Null reaches the last line and is a misfit.
base::Result<taglib::Value> Translate(const core::Json& value, int code, const std::string& typeName) {
  auto misfit = [&] { return base::fail("publish data does not fit type " + typeName); };
  if (value.is_array() || value.is_object()) return misfit();
  bool known = code >= 0 && code <= taglib::kMaxTypeCode;
  if (core::IsNumber(value)) {
    std::string text = core::NumberString(value);
    if (code >= 1 && code <= 4) return taglib::NewValue(parseSigned(text, widthOf(code)));
    if (code >= 5 && code <= 8) return taglib::NewValue(parseUnsigned(text, widthOf(code)));
    if (code == taglib::kFloat) return taglib::NewValue(parseFloat<float>(text));
    if (code == taglib::kDouble) return taglib::NewValue(parseFloat<double>(text));
    if (known) return misfit();  // boolean, string, bytearray, raw
    return taglib::NewValue(parseFloat<double>(text));  // the tag library refuses the type
  }
  if (value.is_boolean()) {
    // Booleans are accepted for the numeric codes too; only string and the codes above it refuse
    // them.
    if (known && code >= taglib::kString) return misfit();
    return taglib::NewValue(value.get<bool>());
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Raw text that is valid hex becomes bytes, so "0aff" gives 0x0a and 0xff. Text of odd length
    // or with other characters is passed on as a string.
    if (code == taglib::kRaw) {
      if (auto bytes = unhex(s)) return taglib::NewValue(std::move(*bytes));
      return taglib::NewValue(s);
    }
    if (known && code < taglib::kString) return misfit();
    return taglib::NewValue(s);
  }
  return misfit();
}

base::Result<std::shared_ptr<Taghubd>> NewTaghubd(const std::string& mode, taglib::Tagf* client) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Taghubd> h(new Taghubd());
  h->mode_ = mode;
  h->service_ = core::NewService();
  bool cached = mode == "cache" || mode == "persistence";
  h->dxMgmt_ = dx::NewDXServer(h->service_->GetContext(), !cached, client);
  h->service_->AddChild("dx", h->dxMgmt_);
  auto exec = core::Timer::New(h->service_->GetContext(), "executer", seam::scaled(1s));
  h->executer_ = *exec;
  // The hub owns both the timer and the stored callback; a shared pointer captured in either would
  // form a cycle and the hub would never be destroyed.
  std::weak_ptr<Taghubd> weak = h;
  h->executer_->OnTimerHook([weak](int64_t now) {
    if (auto self = weak.lock()) self->timerHandle(now);
  });
  h->service_->AddChild("executer", h->executer_);

  if (mode == "dx" || mode == "none") {
    h->listener_ = [weak](const std::string& p, const std::string& s, const std::string& t, taglib::Value, uint16_t,
                          uint64_t) {
      if (auto self = weak.lock()) self->tagToNotify(p, s, t);
    };
  } else if (mode == "cache") {
    (void)h->dxMgmt_->Subscribe("+", "+", "+");
    h->listener_ = [weak](const std::string& p, const std::string& s, const std::string& t, taglib::Value v,
                          uint16_t type, uint64_t ts) {
      if (auto self = weak.lock()) self->tagToCache(p, s, t, v, type, ts);
    };
  } else if (mode == "persistence") {
    (void)h->dxMgmt_->Subscribe("+", "+", "+");
    h->rediser_ = dx::NewRediser(h->service_->GetContext());
    if (!h->rediser_) {
      // The service already has children here, so it is stopped before the half-built hub is given
      // up.
      h->service_->Stop();
      return base::fail("taghubd create redis client failed");
    }
    h->service_->AddChild("rediser", h->rediser_);
    h->listener_ = [weak](const std::string& p, const std::string& s, const std::string& t, taglib::Value v,
                          uint16_t type, uint64_t ts) {
      if (auto self = weak.lock()) self->tagToPersistence(p, s, t, v, type, ts);
    };
  }
  h->Attach();
  return h;
}

void Taghubd::Attach() {
  // Modes outside the table have no callback, and then the client's present one is left alone.
  if (listener_) dxMgmt_->AddListener(listener_);
}

void Taghubd::Run(int64_t ttlMs) {
  bool persistence = mode_ == "persistence";
  if (persistence) {
    // Milliseconds become microseconds, the unit of the stored scores: 60000 gives 60,000,000. It
    // must be set before the first pass below, since a zero here would put the cut-off at the scan
    // time itself.
    expiry_ = ttlMs * 1000;
    auto scanner = core::Timer::New(service_->GetContext(), "scanner", seam::scaled(std::chrono::milliseconds(ttlMs)));
    if (scanner) {
      scanner_ = *scanner;
      std::weak_ptr<Taghubd> weak = weak_from_this();
      scanner_->OnTimerHook([weak](int64_t now) {
        if (auto self = weak.lock()) self->redisRecycleTimerHandle(now);
      });
      service_->AddChild("scanner", scanner_);
    } else {
      // The hub still runs without the scanner, but then only the single expiry pass below takes
      // place.
      core::Log().Errorf("taghubd scanner not started: %s", scanner.error().message());
    }
  }
  service_->StartChildren();
  // The first expiry pass once the worker runs, so a long key list cannot
  // hold the start on a full queue.
  if (persistence) redisRecycleTimerHandle(core::NowUs());
  // Blocks until the service's context ends; the children are stopped before the service itself
  // shuts down.
  service_->GetContext().wait();
  service_->StopChildren();
  service_->GracefulShutDown();
}

void Taghubd::Stop() { service_->Stop(); }

base::Status Taghubd::Publish(const dx::HubData& data) {
  if (!dxMgmt_) return base::fail("publish is not ready");
  if (data.Value.is_null()) return base::fail("publish nil data");
  std::string topic = dx::GetTopic(data.Module, data.Source, data.Name);
  int code = dx::GetDataTypeIdByName(data.DataType);
  auto v = Translate(data.Value, code, data.DataType);
  if (!v) return base::fail(v.error());
  // A zero stamp means now, in microseconds.
  uint64_t ts = data.AtMs != 0 ? data.AtMs : static_cast<uint64_t>(core::NowUs());
  auto st = dxMgmt_->Publish(topic, &*v, code, ts);
  // A publish answered is seen by the next read: the cache takes the value
  // now, not only when the bus tells it back.
  if (st && (mode_ == "cache" || mode_ == "persistence")) {
    // Scaled only after the bus has the value, so the bus keeps the caller's stamp while the cache
    // gets the same unit as tagToPersistence gives it: 1,700,000,000,000 becomes
    // 1,700,000,000,000,000.
    if (mode_ == "persistence" && ts <= kMillisecondsBelow) ts *= 1000;
    std::string bytes = dx::Serialize(topic, &*v, code, ts);
    if (!bytes.empty()) dxMgmt_->UpdatePublished(topic, std::move(bytes), ts);
  }
  return st;
}

dx::HubData Taghubd::Read(const std::string& topic) { return dxMgmt_->ReadValue(topic); }
std::vector<dx::HubData> Taghubd::ReadBulk(const std::vector<std::string>& topics) {
  return dxMgmt_->BulkReadValue(topics);
}
std::vector<dx::HubData> Taghubd::ReadBySource(const std::string& prv, const std::string& src) {
  return dxMgmt_->ReadSourceValue(prv + "/" + src);
}
std::vector<std::string> Taghubd::Keys(const std::string& prv, const std::string& src) {
  return dxMgmt_->GetKeys(prv + "/" + src);
}
int Taghubd::ReadType(const std::string& topic) { return dxMgmt_->ReadType(topic); }
dx::Listener Taghubd::TagOnChangedListener(const base::Context& ctx, const std::vector<std::string>& topics) {
  return dxMgmt_->ListenOnChange(ctx, topics);
}
base::Status Taghubd::SetKey(const std::string& topic, int type, int access) {
  return dxMgmt_->SetKey(topic, type, access);
}
base::Status Taghubd::DelKey(const std::string& topic) { return dxMgmt_->DelKey(topic); }

void Taghubd::tagToNotify(const std::string& prv, const std::string& src, const std::string& tag) {
  dxMgmt_->Notify(dx::GetTopic(prv, src, tag));
}

// Keeps the stamp as the bus delivered it, without the scaling used for persistence.
void Taghubd::tagToCache(const std::string& prv, const std::string& src, const std::string& tag,
                         const taglib::Value& v, uint16_t type, uint64_t ts) {
  std::string topic = dx::GetTopic(prv, src, tag);
  std::string bytes = dx::Serialize(topic, &v, type, ts);
  if (!bytes.empty()) dxMgmt_->UpdateFromBus(topic, std::move(bytes), ts, false);
}

void Taghubd::tagToPersistence(const std::string& prv, const std::string& src, const std::string& tag,
                               const taglib::Value& v, uint16_t type, uint64_t ts) {
  std::string topic = dx::GetTopic(prv, src, tag);
  // Done before serializing, so that the record, the Redis score and the cache entry agree on one
  // stamp.
  if (ts <= kMillisecondsBelow) ts *= 1000;
  std::string bytes = dx::Serialize(topic, &v, type, ts);
  if (bytes.empty()) return;
  // Must come before the cache update, which moves `bytes` away. The score is a double, exact for
  // whole numbers up to 2^53, about 9.0e15, which leaves room for present microsecond stamps near
  // 1.7e15.
  rediser_->AppendAddCmd(topic, bytes, static_cast<double>(ts));
  dxMgmt_->UpdateFromBus(topic, std::move(bytes), ts, true);
}

// The timer exists in every mode, so the others return here. The Redis batch is sent from the
// worker, not from the timer's hook.
void Taghubd::timerHandle(int64_t now) {
  if (mode_ != "persistence" || !rediser_) return;
  std::weak_ptr<Taghubd> weak = weak_from_this();
  service_->AddJobToWorkerQueue(core::Job{core::Content{"", {}, now}, [weak](const core::Content&) {
                                            if (auto self = weak.lock()) self->rediser_->ExecCmds();
                                          }});
}

// Lists the keys on the calling thread and queues one job per three-part topic, each carrying its
// key and the time of the scan.
void Taghubd::redisRecycleTimerHandle(int64_t now) {
  if (!rediser_) return;
  std::weak_ptr<Taghubd> weak = weak_from_this();
  for (auto& key : rediser_->GetKeys("*/*/*")) {
    service_->AddJobToWorkerQueue(core::Job{core::Content{key, {}, now}, [weak](const core::Content& c) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              // The cut-off counts from the scan time, not from
                                              // when the job runs: a scan at 1,700,000,060,000,000
                                              // with a 60 s expiry gives 1,700,000,000,000,000.
                                              self->rediser_->AppendRecycleCmd(
                                                  c.Key, static_cast<double>(c.Timestamp - self->expiry_.load()));
                                            }});
    // Checked after each key so that a long list does not delay a stop.
    if (service_->GetContext().done()) return;
  }
}

}  // namespace taghub::hubd
