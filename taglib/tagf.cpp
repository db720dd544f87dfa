#include "taglib/tagf.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "taglib/bridge.h"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace taglib {

namespace {

const char* const kNoClient = "tag client not found";

std::string topicOf(std::string_view prv, std::string_view src, std::string_view tag) {
  return fmt::format("{}/{}/{}", prv, src, tag);
}

}  // namespace

// The delivery task of one client. The notification walk adds each value to
// the waiting batch (a newer value of a tag still waiting replaces it in
// place) and wakes the task once at the walk's end; the task takes the whole
// batch, reads the callback once, and runs it for each value in order.
class Tagf::Delivery : public std::enable_shared_from_this<Tagf::Delivery> {
 public:
  explicit Delivery(Tagf* owner) : owner_(owner) {}

  void start() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // On the notification walk.
  void add(Change c) {
    std::lock_guard g(mu_);
    if (stop_) return;  // a walk still running while the client ends
    auto [at, fresh] = index_.try_emplace(c.topic, pending_.size());
    if (fresh) pending_.push_back(std::move(c));
    else pending_[at->second] = std::move(c);
  }
  // Wakes the task while holding the lock, so the task cannot have taken
  // the batch, ended and been destroyed before the signal is given.
  void walkEnd() {
    std::lock_guard g(mu_);
    if (!pending_.empty()) cv_.notify_one();
  }

  // Delivers what is waiting, then ends the task (when called from the
  // callback itself, the task ends after that callback returns). The owner
  // is not used afterwards.
  void stop() {
    {
      std::lock_guard g(mu_);
      if (owner_) last_ = owner_->callback();
      owner_ = nullptr;
      stop_ = true;
    }
    cv_.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Stopped from inside the callback: the rest of this batch is not
      // delivered, so nothing of the owner's is called once it may be gone.
      selfStopped_.store(true, std::memory_order_release);
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void run() {
    std::vector<Change> batch;
    for (;;) {
      std::shared_ptr<const OnTagCallback> cb;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !pending_.empty() || stop_; });
        if (pending_.empty()) return;
        batch.swap(pending_);
        index_.clear();
        cb = owner_ ? owner_->callback() : last_;
      }
      if (cb && *cb)
        for (auto& c : batch) {
          if (selfStopped_.load(std::memory_order_acquire)) return;
          (*cb)(c.prv, c.src, c.tag, std::move(c.value), c.type, c.ts);
        }
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> pending_;
  std::unordered_map<std::string, size_t> index_;  // topic -> its place in pending_
  Tagf* owner_;                                    // null once stopped
  std::shared_ptr<const OnTagCallback> last_;      // the callback at stop
  bool stop_ = false;
  std::atomic<bool> selfStopped_{false};  // stopped from inside the callback
  std::thread thread_;
};

::dx* Tagf::openHandle() const {
  // A consumer without a name passes none at all; a provider passes the empty text.
  const char* arg = consumer_ && name_.empty() ? nullptr : name_.c_str();
  return dx_new(arg, notify_ ? new_tag_notify : nullptr);
}

base::Result<std::unique_ptr<Tagf>> Tagf::create(std::string_view name, bool consumer, bool notify) {
  std::unique_ptr<Tagf> t(new Tagf());
  t->name_ = name;
  t->consumer_ = consumer;
  t->notify_ = notify;
  t->busFolder_ = seam::path("/dev/shm/bv-dx");
  t->watchPeriod_ = seam::scaled(kBusWatchPeriod);
  ::dx* handle = t->openHandle();
  if (!handle) return base::fail("create data exchange client failed");
  t->client_.store(handle, std::memory_order_release);
  t->busId_ = t->busIdentity();
  if (notify) t->ensureDelivery();
  dx_set_user_data(handle, t.get());
  if (notify) dx_set_new_tag_notify(handle, true);
  t->watch_ = std::jthread([self = t.get()](std::stop_token stop) { self->watchBus(stop); });
  return t;
}

Tagf::Delivery* Tagf::ensureDelivery() {
  std::call_once(deliveryOnce_, [this] {
    if (deleted_.load()) return;
    delivery_ = std::make_shared<Delivery>(this);
    delivery_->start();
    deliveryPtr_.store(delivery_.get(), std::memory_order_release);
  });
  return deliveryPtr_.load(std::memory_order_acquire);
}

base::Result<std::unique_ptr<Tagf>> Tagf::NewClient(std::string_view name) { return create(name, true, true); }
base::Result<std::unique_ptr<Tagf>> Tagf::NewClientProv(std::string_view name, bool notify) {
  return create(name, false, notify);
}

Tagf::~Tagf() { (void)Delete(); }

base::Result<ReadResult> Tagf::ReadTag(std::string_view topic) {
  std::vector<uint8_t> buffer(kValueBufferSize, 0);
  uint32_t size = 0;
  dx_tag_value_type type = 0;
  uint64_t ts = 0;
  std::string t(topic);
  std::shared_lock lk(clientMu_);
  // The size is checked here too: the bridge may be another build.
  if (get_topic(client(), t.c_str(), buffer.data(), kValueBufferSize, &size, &type, &ts) != 0 ||
      size > buffer.size())
    return base::fail("get_value fail");
  lk.unlock();
  auto v = DecodeDxValue(buffer.data(), size, type);
  if (!v) return base::fail(v.error());
  return ReadResult{std::move(*v), type, ts};
}

int32_t Tagf::GetTagType(std::string_view topic) {
  std::string t(topic);
  dx_tag_value_type type = 0;
  std::shared_lock lk(clientMu_);
  if (get_topic_type(client(), t.c_str(), &type) != 0) return -1;
  return type;
}

std::vector<std::string> Tagf::GetAllTags() {
  std::vector<std::string> out;
  char* text = get_topic_list();
  if (!text) return out;
  std::string_view all(text);
  while (!all.empty()) {
    auto nl = all.find('\n');
    out.emplace_back(all.substr(0, nl));
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  free_topic_list(text);
  return out;
}

std::optional<Tag> Tagf::Get(std::string_view, std::string_view, std::string_view) { return std::nullopt; }
std::vector<Tag> Tagf::TagList() { return {}; }

base::Status Tagf::SetTagType(std::string_view topic, int type, int32_t access) {
  std::string t(topic);
  std::shared_lock lk(clientMu_);
  int ret = set_topic_type(client(), t.c_str(), type, access);
  if (ret != 0) return base::fail(fmt::format("set_topic_type fail, ret={}", ret));
  std::lock_guard r(recordMu_);
  provided_[t] = {type, access};
  return {};
}

base::Status Tagf::NewTag(std::string_view topic, int type, int32_t access) { return SetTagType(topic, type, access); }

base::Status Tagf::DelTag(std::string_view topic) {
  std::string t(topic);
  std::shared_lock lk(clientMu_);
  int ret = del_topic(client(), t.c_str());
  if (ret != 0) return base::fail(fmt::format("del_topic fail, ret={}", ret));
  std::lock_guard r(recordMu_);
  provided_.erase(t);
  return {};
}

base::Status Tagf::Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value* value,
                           int type, uint64_t ts) {
  std::shared_lock lk(clientMu_);
  if (!client()) return base::fail(kNoClient);
  if (prv.empty() || src.empty() || tag.empty()) return base::fail("invalid mod/src/tag name");
  if (!value) return base::fail("invalid tag value");
  std::string topic = topicOf(prv, src, tag);
  Encoded enc;
  if (EncodeDxValue(*value, type, enc) == 0) return base::fail("EncodeDxValue fail");
  if (ts == 0) ts = dx_get_timestamp_us();
  int ret = pub_topic(client(), topic.c_str(), enc.data, static_cast<uint32_t>(enc.size), type, ts);
  FreeDxValue(enc, type);
  if (ret == -2) return base::fail("pub_topic fail, tag type mismatch");
  if (ret != 0) return base::fail(fmt::format("pub_topic fail, ret={}", ret));
  return {};
}

base::Status Tagf::Subscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  std::shared_lock lk(clientMu_);
  if (!client()) return base::fail(kNoClient);
  std::string topic = topicOf(prv, src, tag);
  if (dx_sub_topic(client(), topic.c_str()) != 0) return base::fail(fmt::format("dx_sub_topic({}) fail", topic));
  std::lock_guard r(recordMu_);
  subscribed_.insert(topic);
  return {};
}

base::Status Tagf::UnSubscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  std::shared_lock lk(clientMu_);
  if (!client()) return base::fail(kNoClient);
  std::string topic = topicOf(prv, src, tag);
  if (dx_unsub_topic(client(), topic.c_str()) != 0) return base::fail(fmt::format("dx_unsub_topic({}) fail", topic));
  std::lock_guard r(recordMu_);
  subscribed_.erase(topic);
  return {};
}

base::Status Tagf::SubscribeCallback(OnTagCallback cb) {
  if (!client()) return base::fail(kNoClient);
  ontag_.store(cb ? std::make_shared<const OnTagCallback>(std::move(cb)) : nullptr);
  return {};
}

void Tagf::OnBusRestart(std::function<void()> hook) {
  std::lock_guard r(recordMu_);
  restartHook_ = std::move(hook);
}

base::Status Tagf::Delete() {
  // The first call ends the client; a second one (from the callback while
  // the owner deletes, say) finds it gone.
  if (deleted_.exchange(true)) return base::fail(kNoClient);
  watch_.request_stop();
  if (watch_.joinable() && watch_.get_id() != std::this_thread::get_id()) watch_.join();
  {
    std::unique_lock lk(clientMu_);
    ::dx* c = client_.exchange(nullptr);
    if (!c) return base::fail(kNoClient);
    dx_tags_destroy(c);
    dx_destroy(c);
  }
  // A delivery task being made right now is finished first; none is made later.
  std::call_once(deliveryOnce_, [] {});
  // No notification comes any more: deliver what was read and end the task.
  // The task itself stays with the client until it is destroyed, for a walk
  // that may still be ending on it.
  if (Delivery* delivery = deliveryPtr_.load(std::memory_order_acquire)) delivery->stop();
  return {};
}

void Tagf::DumpDict(std::string_view label) {
  std::shared_lock lk(clientMu_);
  if (!client()) return;
  base::plainlog::print(fmt::format("=== {} START ===", label));
  dx_dump_dict(client());
  base::plainlog::print(fmt::format("=== {} END ===", label));
}

std::optional<Tagf::BusId> Tagf::busIdentity() const {
  struct statx st{};
  if (statx(AT_FDCWD, busFolder_.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return std::nullopt;
  BusId id;
  id.dev = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
  id.ino = st.stx_ino;
  // The birth time tells a folder made anew from one whose inode number it reuses.
  if (st.stx_mask & STATX_BTIME) {
    id.birthSec = st.stx_btime.tv_sec;
    id.birthNsec = st.stx_btime.tv_nsec;
  }
  return id;
}

void Tagf::watchBus(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lk, stop, watchPeriod_, [] { return false; });
    if (stop.stop_requested()) return;
    // A missing folder is a bus away: wait for it to come back.
    auto id = busIdentity();
    if (!id || id == busId_) continue;
    if (!reopen()) continue;  // tried again next round
    busId_ = id;
    std::function<void()> hook;
    {
      std::lock_guard r(recordMu_);
      hook = restartHook_;
    }
    if (hook) hook();
    deliverCurrentValues();
  }
}

// A new handle on the restarted bus takes the old one's place, with the
// same tags provided and the same subscriptions; then the old one ends.
bool Tagf::reopen() {
  std::unique_lock lk(clientMu_);
  ::dx* old = client();
  if (!old) return false;
  ::dx* fresh = openHandle();
  if (!fresh) return false;
  dx_set_user_data(fresh, this);
  {
    std::lock_guard r(recordMu_);
    for (const auto& [topic, how] : provided_) (void)set_topic_type(fresh, topic.c_str(), how.first, how.second);
    for (const auto& topic : subscribed_) (void)dx_sub_topic(fresh, topic.c_str());
  }
  if (notify_) dx_set_new_tag_notify(fresh, true);
  client_.store(fresh, std::memory_order_release);
  // The old handle's tags lie on the bus that went away; what the new bus
  // holds under the same names belongs to others and stays.
  dx_tags_destroy(old);
  dx_destroy(old);
  return true;
}

namespace {

// A topic matches a subscription of the same name, or a pattern of as many
// names in which "+" stands for any one name.
bool matches(std::string_view sub, std::string_view topic) {
  for (;;) {
    auto a = sub.find('/');
    auto b = topic.find('/');
    if ((a == std::string_view::npos) != (b == std::string_view::npos)) return false;
    std::string_view x = sub.substr(0, a), y = topic.substr(0, b);
    if (x != "+" && x != y) return false;
    if (a == std::string_view::npos) return true;
    sub.remove_prefix(a + 1);
    topic.remove_prefix(b + 1);
  }
}

}  // namespace

// After a bus restart: the current value of every subscribed topic on the
// new bus goes to the callback as one batch (what was published there before
// the new subscriptions were in place would not be heard otherwise).
void Tagf::deliverCurrentValues() {
  std::vector<std::string> subs;
  {
    std::lock_guard r(recordMu_);
    subs.assign(subscribed_.begin(), subscribed_.end());
  }
  if (subs.empty() || !notify_) return;
  std::vector<uint8_t> buffer(kValueBufferSize, 0);
  for (const auto& topic : GetAllTags()) {
    if (std::none_of(subs.begin(), subs.end(), [&](const std::string& s) { return matches(s, topic); })) continue;
    uint32_t size = 0;
    dx_tag_value_type type = 0;
    uint64_t ts = 0;
    std::shared_lock lk(clientMu_);
    if (!client()) return;
    if (get_topic(client(), topic.c_str(), buffer.data(), kValueBufferSize, &size, &type, &ts) != 0 ||
        size > buffer.size() || type < 0 || type > kMaxTypeCode)
      continue;
    onNotification(topic.c_str(), buffer.data(), size, static_cast<uint16_t>(type), ts);
  }
  onWalkEnd();
}

void Tagf::onNotification(const char* topic, const void* value, uint32_t size, uint16_t type, uint64_t ts) {
  auto cb = callback();
  if (!cb || !*cb) return;
  Delivery* delivery = ensureDelivery();
  if (!delivery) return;
  std::string_view t(topic);
  Change c;
  c.topic = topic;
  std::string* parts[3] = {&c.prv, &c.src, &c.tag};
  for (int i = 0; i < 3; ++i) {
    auto slash = t.find('/');
    if (slash == std::string_view::npos) {
      if (i < 2) return;  // fewer than three names
      *parts[i] = t;
      break;
    }
    *parts[i] = t.substr(0, slash);
    t.remove_prefix(slash + 1);
  }
  auto decoded = DecodeDxValue(value, size, type);
  if (!decoded) return;
  c.value = std::move(*decoded);
  c.type = type;
  c.ts = ts;
  delivery->add(std::move(c));
}

void Tagf::onWalkEnd() {
  if (Delivery* delivery = deliveryPtr_.load(std::memory_order_acquire)) delivery->walkEnd();
}

}  // namespace taglib

extern "C" void dxSubCallback(void* user_data, const char* topic, const void* value, uint32_t size, uint16_t type,
                              uint64_t timestamp_us) {
  if (!user_data || !topic) return;
  static_cast<taglib::Tagf*>(user_data)->onNotification(topic, value, size, type, timestamp_us);
}

extern "C" void dxSubWalkEnd(void* user_data) {
  if (user_data) static_cast<taglib::Tagf*>(user_data)->onWalkEnd();
}

extern "C" void taglib_bus_folder(char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  std::string folder = seam::path("/dev/shm/bv-dx");
  fmt::format_to_n(out, out_size - 1, "{}", folder);
  out[std::min(folder.size(), out_size - 1)] = '\0';
}
