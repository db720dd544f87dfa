/*
 * Keeps the latest serialized record of each topic, decodes records into HubData and tells
 * listeners which topics changed. In dx mode values are read from the Tagf client; otherwise they
 * come from the Cache, which UpdateFromBus fills. Reads, publishes and key changes are bracketed
 * by enter and leave, and each listener thread holds such a count for its whole life. Stop bars
 * new entries, cancels the context, waits for the count to reach zero and then joins the listener
 * threads. Listeners receive only topic names and read the value themselves.
 */
#include "zne-core/taghub/dx/dx.hpp"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "zne-core/internal/base/plainlog.hpp"

namespace taghub::dx {

namespace {

using namespace std::chrono_literals;

// Shared by all stores in the process, so a listener id is unique across them; the first one
// handed out is 1.
std::atomic<int64_t> listenerIds{0};

// A 32-bit float as the JSON number of its shortest decimal text (0.1f is 0.1).
Json floatJson(float f) {
  // Widening 0.1f directly would give 0.10000000149011612. Printing the shortest text that
  // identifies the float and reading that as a double gives 0.1. GetValue calls this only for
  // finite values.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

// Sets Value or Exception for a 64-bit test value.
bool nonFinite(double d, HubData& out) {
  // NaN needs a test of its own, since both comparisons below are false for it.
  if (std::isnan(d)) {
    out.Exception = "JSON unsupported value: NaN";
  } else if (d > std::numeric_limits<double>::max()) {
    out.Exception = "JSON unsupported value: +Inf";
  } else if (d < -std::numeric_limits<double>::max()) {
    out.Exception = "JSON unsupported value: -Inf";
  } else {
    // A finite number leaves out untouched, and the caller sets the value.
    return false;
  }
  out.Value = nullptr;
  return true;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte such as 0xab in a signed char would be negative and give a
  // negative index. Here it yields digits 10 and 11, "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// ---- topics, types, values ----

std::string GetTopic(std::string_view prv, std::string_view src, std::string_view tag) {
  return fmt::format("{}/{}/{}", prv, src, tag);
}

// Empty parts are kept, so "a//b" gives three parts and passes, while "a/b" is refused. A longer
// topic returns all its parts, of which the callers here use the first three.
std::optional<std::vector<std::string>> BreakTopic(std::string_view topic) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = topic.find('/', start);
    parts.emplace_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) {
    // A string_view need not end in NUL, so the length is passed along.
    std::printf("invalid topic: %.*s\n", static_cast<int>(topic.size()), topic.data());
    std::fflush(stdout);
    return std::nullopt;
  }
  return parts;
}

// Only the exact texts count; "rw" gives 0 like any other word.
int GetDxAccessType(std::string_view access) {
  if (access == "r") return 1;
  if (access == "w") return 2;
  return 0;
}

int GetDataTypeIdByName(std::string_view name) {
  // The two short names stand for the 64-bit types and are settled before the library's own table
  // is asked.
  if (name == "int") return taglib::kInt64;
  if (name == "uint") return taglib::kUint64;
  int code = taglib::TypeCodeOf(name);
  return code < 0 ? kUnknownType : code;
}

std::string_view TypeName(int code) { return taglib::TypeName(code); }

// Unit and exception are left out when empty or null, but dataValue is present even when it is
// null.
Json ToJson(const HubData& h) {
  Json j{{"prvdName", h.Module}, {"srcName", h.Source}, {"tagName", h.Name}, {"ts", h.AtMs},
         {"dataType", h.DataType}, {"dataValue", h.Value}};
  if (!h.Unit.empty()) j["dataUnit"] = h.Unit;
  if (!h.Exception.is_null()) j["exception"] = h.Exception;
  return j;
}

HubData HubDataFromJson(const Json& j) {
  HubData h;
  // A field that is missing or not a string becomes an empty string, so incomplete input gives a
  // partly filled result instead of an exception.
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  h.Module = text("prvdName");
  h.Source = text("srcName");
  h.Name = text("tagName");
  h.Unit = text("dataUnit");
  h.DataType = text("dataType");
  if (auto it = j.find("ts"); it != j.end()) {
    // Accepts a native number as well as one kept as text. A negative number, or one too large for
    // 64 bits, fails the conversion and leaves AtMs at its default.
    std::string n = core::NumberString(*it);
    uint64_t v = 0;
    if (!n.empty() && std::from_chars(n.data(), n.data() + n.size(), v).ec == std::errc()) h.AtMs = v;
  }
  if (auto it = j.find("dataValue"); it != j.end()) h.Value = *it;
  if (auto it = j.find("exception"); it != j.end()) h.Exception = *it;
  return h;
}

// The type code alone chooses which member of v is read, so the two must agree. A null v or a
// failed serialization gives an empty string, which callers take as no record. A code outside 0 to
// 13 sets no value but is still stored in the record.
std::string Serialize(std::string_view topic, const taglib::Value* v, int type, uint64_t ts) {
  if (!v) return {};
  pb::Tag rec;
  auto* val = rec.mutable_value();
  if (type >= 0 && type <= 4)
    val->set_int_value(v->i);
  else if (type >= 5 && type <= 8)
    val->set_uint_value(v->u);
  else if (type == 9)
    val->set_float_value(v->f);
  else if (type == 10)
    val->set_double_value(v->d);
  else if (type == 11)
    val->set_str_value(v->s);
  else if (type == 12 || type == 13)
    val->set_bytes_value(std::string(v->b.begin(), v->b.end()));
  rec.set_tag(std::string(topic));
  rec.set_at_ms(ts);
  rec.set_value_type(type);
  std::string out;
  if (!rec.SerializeToString(&out)) return {};
  return out;
}

void GetValue(const pb::Tag& rec, HubData& out) {
  int code = rec.value_type();
  out.DataType = std::string(TypeName(code));
  out.Value = nullptr;
  out.Exception = nullptr;
  // A code without a name ends here, with an empty type and a null value.
  if (out.DataType.empty()) return;
  const auto& v = rec.value();
  switch (code) {
    // Code 0 shares the integer field in the record but is a truth value in JSON, so 1 becomes
    // true.
    case 0: out.Value = v.int_value() != 0; break;
    case 1: case 2: case 3: case 4: out.Value = static_cast<int64_t>(v.int_value()); break;
    case 5: case 6: case 7: case 8: out.Value = static_cast<uint64_t>(v.uint_value()); break;
    case 9:
      // JSON has no NaN or infinity, so nonFinite puts a text in Exception and leaves the value
      // null.
      if (!nonFinite(static_cast<double>(v.float_value()), out)) out.Value = floatJson(v.float_value());
      break;
    case 10:
      if (!nonFinite(v.double_value(), out)) out.Value = v.double_value();
      break;
    case 11: out.Value = v.str_value(); break;
    // Byte values reach JSON as lower-case hex text.
    default: out.Value = hex(v.bytes_value()); break;
  }
}

// ---- cache ----

std::optional<std::string> Cache::Get(const std::string& topic) const {
  std::shared_lock lk(mu_);
  auto it = register_.find(topic);
  if (it == register_.end()) return std::nullopt;
  return it->second;
}

// Unknown topics are skipped, so the result can be shorter than the request and positions do not
// match. One lock for the whole list keeps writers out between the lookups.
std::vector<std::string> Cache::BulkGet(const std::vector<std::string>& topics) const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& t : topics)
    if (auto it = register_.find(t); it != register_.end()) out.push_back(it->second);
  return out;
}

// The caller must hold mu_. TrySend does not wait, so a slow listener cannot block the cache while
// the lock is held.
void Cache::notifyLocked(const std::string& topic) {
  auto it = notifyList_.find(topic);
  if (it == notifyList_.end()) return;
  for (auto& [id, ch] : it->second) ch->TrySend(topic);  // a full listener misses this one
}

void Cache::Set(const std::string& topic, std::string bytes) {
  std::unique_lock lk(mu_);
  // Stored before the notice and under the same lock, so a listener that reads after being told
  // finds these bytes or newer ones.
  register_[topic] = std::move(bytes);
  notifyLocked(topic);
}

void Cache::SetPublished(const std::string& topic, std::string bytes, uint64_t ts) {
  std::unique_lock lk(mu_);
  register_[topic] = std::move(bytes);
  // Remembers the stamp so that SetFromBus can tell this record's return from the bus apart from
  // other records.
  published_[topic] = ts;
  notifyLocked(topic);
}

// Say a record was published locally with stamp 100. If the bus then delivers stamp 100, it is
// that same record and is stored as it came. If it delivers 90, the bytes may be out of date, so
// current is asked for the present record, and the delivered bytes serve only if it has none. The
// callback runs with mu_ held and must not call into this cache.
void Cache::SetFromBus(const std::string& topic, std::string bytes, uint64_t ts,
                       const std::function<std::optional<std::string>()>& current) {
  std::unique_lock lk(mu_);
  if (auto p = published_.find(topic); p != published_.end()) {
    if (p->second != ts)
      if (auto now = current()) bytes = std::move(*now);
    // The mark serves for one bus record, matching or not; later ones are stored directly until
    // the next SetPublished.
    published_.erase(p);
  }
  register_[topic] = std::move(bytes);
  notifyLocked(topic);
}

void Cache::Notify(const std::string& topic) {
  std::unique_lock lk(mu_);
  notifyLocked(topic);
}

// Returns a copy, so callers can loop without the lock. Topics may be added in the meantime.
std::vector<std::string> Cache::Keys() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(register_.size());
  for (const auto& [k, v] : register_) out.push_back(k);
  return out;
}

size_t Cache::ListenerCount(const std::string& topic) const {
  std::shared_lock lk(mu_);
  auto it = notifyList_.find(topic);
  return it == notifyList_.end() ? 0 : it->second.size();
}

// Ties bus subscriptions to the listener list: the first listener of a topic subscribes, and
// removing the last one unsubscribes. With a null client only the list changes. A topic that does
// not split into three parts is still listed for notices, but the bus is not involved.
void Cache::UpdateNotifyList(int64_t id, const std::vector<std::string>& topics, bool add, const Listener& ch,
                             taglib::Tagf* client) {
  std::unique_lock lk(mu_);
  for (const auto& topic : topics) {
    auto parts = BreakTopic(topic);
    auto it = notifyList_.find(topic);
    std::map<int64_t, Listener> listeners;
    if (it != notifyList_.end()) {
      // The topic's listeners are moved out, changed, and then put back or erased, so no topic
      // stays in the list without listeners.
      listeners = std::move(it->second);
    } else if (client && parts) {
      (void)client->Subscribe((*parts)[0], (*parts)[1], (*parts)[2]);
    }
    if (add)
      listeners[id] = ch;
    else
      listeners.erase(id);
    if (!listeners.empty()) {
      notifyList_[topic] = std::move(listeners);
    } else {
      notifyList_.erase(topic);
      if (client && parts) (void)client->UnSubscribe((*parts)[0], (*parts)[1], (*parts)[2]);
    }
  }
}

// ---- the store ----

DXMgmt::DXMgmt(const base::Context& owner, bool dxMode, taglib::Tagf* tagf) : tagf_(tagf), dxMode_(dxMode) {
  // A child of the owner's context, so the store ends with its owner or by its own Stop.
  auto [c, cancel] = base::WithCancel(owner);
  ctx_ = c;
  cancel_ = cancel;
}

// Listener threads use this object, so they have to be joined before its members go away.
DXMgmt::~DXMgmt() { Stop(); }

std::shared_ptr<DXMgmt> NewDXServer(const base::Context& owner, bool dxMode, taglib::Tagf* tagf) {
  return std::make_shared<DXMgmt>(owner, dxMode, tagf);
}

// The test and the count share the mutex that Stop holds when it sets the flag, so nothing can
// enter once Stop has begun. Each true result must be paid back with exactly one leave.
bool DXMgmt::enter() {
  std::lock_guard lk(wgMu_);
  if (stopping_ || ctx_.done()) return false;
  ++inFlight_;
  return true;
}

void DXMgmt::leave() {
  std::lock_guard lk(wgMu_);
  // Notifying with the mutex held keeps Stop from returning, and the destructor from destroying
  // the condition variable, before the call is done.
  if (--inFlight_ == 0) wgCv_.notify_all();
}

void DXMgmt::Start() { ctx_.wait(); }

// A thread between enter and leave must not call this, as it would wait for its own leave. A
// second call finds the count at zero and the list empty.
void DXMgmt::Stop() {
  std::vector<Runner> listeners;
  {
    std::unique_lock lk(wgMu_);
    stopping_ = true;
    // Cancelling must precede the wait: listener threads are part of the count and leave only when
    // their context ends.
    cancel_();
    wgCv_.wait(lk, [&] { return inFlight_ == 0; });
    // The list is taken under the lock, so each thread has one owner that joins it.
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) l.thread.join();  // each has left: returns at once
}

// In dx mode the client's current value is serialized into the same form the cache holds, so the
// same decoding serves both modes. An empty serialization counts as no record.
std::optional<std::string> DXMgmt::recordOf(const std::string& topic) {
  if (!dxMode_) return cache_.Get(topic);
  if (!tagf_) return std::nullopt;
  auto r = tagf_->ReadTag(topic);
  if (!r) return std::nullopt;
  std::string bytes = Serialize(topic, &r->value, r->type, r->ts);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

namespace {

// The names come from the topic inside the record, not from the one asked for. A record that does
// not parse, or whose topic has fewer than three parts, gives nothing.
std::optional<HubData> decode(const std::string& bytes) {
  pb::Tag rec;
  if (!rec.ParseFromString(bytes)) return std::nullopt;
  auto parts = BreakTopic(rec.tag());
  if (!parts) return std::nullopt;
  HubData h;
  h.Module = (*parts)[0];
  h.Source = (*parts)[1];
  h.Name = (*parts)[2];
  h.AtMs = rec.at_ms();
  GetValue(rec, h);
  return h;
}

}  // namespace

HubData DXMgmt::ReadValue(const std::string& topic) {
  if (!enter()) return {};
  auto bytes = recordOf(topic);
  // Leaves before decoding, which needs only the copied bytes, so that Stop is not held up by it.
  // A stopped store and an unknown topic both give a default HubData.
  leave();
  if (!bytes) return {};
  return decode(*bytes).value_or(HubData{});
}

std::vector<HubData> DXMgmt::BulkReadValue(const std::vector<std::string>& topics) {
  std::vector<HubData> out;
  if (!enter()) return out;
  std::vector<std::string> records;
  // Dx mode asks the client for one topic after another, while the cache answers the whole list
  // under one lock. Topics without a usable record are left out.
  if (dxMode_) {
    for (const auto& t : topics)
      if (auto b = recordOf(t)) records.push_back(std::move(*b));
  } else {
    records = cache_.BulkGet(topics);
  }
  leave();
  for (const auto& b : records)
    if (auto h = decode(b)) out.push_back(std::move(*h));
  return out;
}

// The text may match anywhere in the topic, and an empty text selects all. The cache is searched
// in both modes.
std::vector<std::string> DXMgmt::GetKeys(const std::string& text) {
  std::vector<std::string> out;
  if (!enter()) return out;
  for (auto& k : cache_.Keys())
    if (text.empty() || k.find(text) != std::string::npos) out.push_back(std::move(k));
  leave();
  return out;
}

std::vector<HubData> DXMgmt::ReadSourceValue(const std::string& text) {
  std::vector<HubData> out;
  if (!enter()) return out;
  std::vector<std::string> records;
  // Keys and Get lock the cache separately, so the records may come from slightly different
  // moments.
  for (auto& k : cache_.Keys())
    if (text.empty() || k.find(text) != std::string::npos)
      if (auto b = cache_.Get(k)) records.push_back(std::move(*b));
  leave();
  for (const auto& b : records)
    if (auto h = decode(b)) out.push_back(std::move(*h));
  return out;
}

// A stopped store knows no type: -1, as for a record that does not decode.
int DXMgmt::ReadType(const std::string& topic) {
  if (!enter()) return -1;
  int type = -1;
  if (dxMode_) {
    // Without a client the type is unknown, which is also -1.
    type = tagf_ ? tagf_->GetTagType(topic) : -1;
  } else {
    pb::Tag rec;
    auto b = cache_.Get(topic);
    if (rec.ParseFromString(b.value_or(std::string()))) type = rec.value_type();
  }
  leave();
  return type;
}

Listener DXMgmt::ListenOnChange(const base::Context& ctx, const std::vector<std::string>& topics) {
  auto ch = std::make_shared<core::Chan>(kListenerCapacity);
  int64_t id = ++listenerIds;
  // Registered before the entry check, so changes are queued from this point on. If the store has
  // stopped, this is undone and the caller receives a channel that is already closed.
  cache_.UpdateNotifyList(id, topics, true, ch, nullptr);
  if (!enter()) {
    cache_.UpdateNotifyList(id, topics, false, ch, nullptr);
    ch->Close();
    return ch;
  }
  // Ends with the caller's context or the store; joined by the store (a
  // later listener joins those that have ended, Stop the rest).
  auto [lctx, lcancel] = base::WithCancel(ctx);
  // Shared by the thread and its Runner, so a later call can see that the thread is finished
  // without waiting for it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The count taken by enter above passes to this thread, whose leave at the end gives it back.
  std::thread t([this, ch, id, topics, ended, lctx = lctx, lcancel = lcancel] {
    {
      // Passes the store's end on to the listener's context; if the store has already ended, the
      // callback runs at once. The inner block removes the callback before the clean-up starts.
      std::stop_callback onStoreEnd(ctx_.token(), [lcancel] { lcancel(); });
      if (dxMode_) {
        // No cache is filled in dx mode: listeners are told to read again every 500 ms.
        while (!lctx.wait_for(500ms))
          for (const auto& t : topics) cache_.Notify(t);
      } else {
        lctx.wait();
      }
    }
    // The channel leaves the list before it is closed, so no notice is sent to it afterwards. The
    // leave comes last, so once Stop sees a count of zero this thread has no more work with the
    // store.
    cache_.UpdateNotifyList(id, topics, false, ch, nullptr);
    ch->Close();
    ended->store(true);
    leave();
  });
  std::vector<Runner> done;
  {
    std::lock_guard lk(wgMu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      // Finished threads are collected on each new call, which keeps the list from growing with
      // every listener that has ended.
      if (it->ended->load()) {
        done.push_back(std::move(*it));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    // A Stop that has already taken the list no longer sees this one: it
    // ends with the store's context, and is joined here.
    if (stopping_)
      done.push_back(Runner{std::move(t), std::move(ended)});
    else
      listeners_.push_back(Runner{std::move(t), std::move(ended)});
  }
  // Joined without wgMu_, because a thread that has set ended may still need that mutex for its
  // leave.
  for (auto& r : done) r.thread.join();
  return ch;
}

base::Status DXMgmt::Publish(const std::string& topic, const taglib::Value* v, int type, uint64_t ts) {
  // A stopped store publishes nothing and returns a default Status, as Subscribe, SetKey and
  // DelKey do.
  if (!enter()) return {};
  auto parts = BreakTopic(topic);
  base::Status st;
  if (!tagf_ || !parts) {
    st = base::fail("invalid tagf or names");
  } else {
    // A stamp of 0 asks for the current time, in microseconds.
    if (ts == 0) ts = static_cast<uint64_t>(core::NowUs());
    st = tagf_->Publish((*parts)[0], (*parts)[1], (*parts)[2], v, type, ts);
  }
  leave();
  return st;
}

void DXMgmt::UpdateFromBus(const std::string& topic, std::string bytes, uint64_t ts, bool usStamps) {
  // This callback runs inside the cache's lock, and only if a locally published record is pending
  // with a different stamp. It therefore reads from the client and does not touch the cache.
  cache_.SetFromBus(topic, std::move(bytes), ts, [&]() -> std::optional<std::string> {
    if (!tagf_) return std::nullopt;
    auto r = tagf_->ReadTag(topic);
    if (!r) return std::nullopt;
    // With usStamps set, a stamp at or below the limit is taken as milliseconds and scaled, so
    // 5000 within the limit becomes 5000000; larger stamps pass unchanged.
    uint64_t at = usStamps && r->ts <= kMillisecondStamps ? r->ts * 1000 : r->ts;
    std::string b = Serialize(topic, &r->value, r->type, at);
    if (b.empty()) return std::nullopt;
    return b;
  });
}

base::Status DXMgmt::Subscribe(const std::string& prv, const std::string& src, const std::string& tag) {
  if (!enter()) return {};
  auto st = tagf_ ? tagf_->Subscribe(prv, src, tag) : base::Status(base::fail("invalid tagf"));
  leave();
  return st;
}

base::Status DXMgmt::SetKey(const std::string& topic, int type, int access) {
  if (!enter()) return {};
  auto st = tagf_ ? tagf_->SetTagType(topic, type, access) : base::Status(base::fail("invalid tagf"));
  leave();
  return st;
}

base::Status DXMgmt::DelKey(const std::string& topic) {
  if (!enter()) return {};
  auto st = tagf_ ? tagf_->DelTag(topic) : base::Status(base::fail("invalid tagf"));
  leave();
  return st;
}

RedisAddress ProcessInit() {
  (void)pb::Value::descriptor();
  (void)pb::Tag::descriptor();
  (void)pb::Request::descriptor();
  (void)pb::Response::descriptor();
  const char* host = std::getenv("TAG_REDIS_HOST");
  const char* port = std::getenv("TAG_REDIS_PORT");
  // A variable that is set but empty counts as unset: the host stays empty and the port falls back
  // to 6379.
  return RedisAddress{host && *host ? host : "", port && *port ? port : "6379"};
}

void DXMgmt::AddListener(taglib::OnTagCallback cb) {
  // Without a client the callback is dropped without a report, and the result of subscribing is
  // not checked.
  if (tagf_ && tagf_->client()) (void)tagf_->SubscribeCallback(std::move(cb));
}

}  // namespace taghub::dx
