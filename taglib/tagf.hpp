#pragma once
// Tagf: one client of the data-exchange bus plus one change callback. Reads
// tag values, provides and publishes tags, and subscribes to value changes of
// tags that others provide.
//
// Delivery of changes: the library's notification walk reads every changed
// tag and hands the walk's values, as one batch, to the client's delivery
// task (one thread per receiving client, made with the client), then returns
// at once. The task runs the callback for each value in turn. A tag that
// changes again before its previous value reached the callback keeps only the
// newer value (the bus itself keeps only a tag's latest value), so a slow
// callback holds at most one waiting value per tag; no value is dropped for
// any other reason.
//
// A restarted bus: every client watches the bus folder ("/dev/shm/bv-dx")
// every two seconds. When the bus went away and came back (the folder is
// made anew), the client opens a new handle on it, provides its tags again
// (same type and access), subscribes again to what it had subscribed, and
// hands the callback the current value of every subscribed topic on the new
// bus; then it goes on as before. Values published on the old bus after it
// went away are lost with it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "taglib/value.hpp"
#include "zne-core/internal/base/error.hpp"

struct dx;

namespace taglib {

// Receives one change: provider, source and tag name, the new value (owned by
// the callback), its type code and its timestamp in microseconds. Runs on the
// client's delivery task, one change after another, never on the library's
// notification thread.
using OnTagCallback = std::function<void(const std::string& prv, const std::string& src, const std::string& tag,
                                         Value value, uint16_t type, uint64_t ts)>;

// Type code of a failed read.
constexpr int kReadFailedType = 1000;

// How often a client looks whether the bus was restarted (scaled by the seam).
constexpr std::chrono::seconds kBusWatchPeriod{2};

// Result record of Get and TagList (which return no tags in this version).
struct Tag {
  std::string prv;
  std::string src;
  std::string tag;
  Value val;
  int32_t valType = 0;
  uint64_t ts = 0;
  std::string unit;
};

struct ReadResult {
  Value value;
  int type = kReadFailedType;
  uint64_t ts = 0;
};

class Tagf {
 public:
  // A consumer client that receives change notifications.
  static base::Result<std::unique_ptr<Tagf>> NewClient(std::string_view name);
  // A provider client; notification stays off unless `notify` is set, in
  // which case the client also receives change notifications.
  static base::Result<std::unique_ptr<Tagf>> NewClientProv(std::string_view name, bool notify = false);

  ~Tagf();
  Tagf(const Tagf&) = delete;
  Tagf& operator=(const Tagf&) = delete;

  // Reading. A failed read gives its error; its record would be the empty
  // value, type kReadFailedType and timestamp 0 (ReadResult's defaults).
  base::Result<ReadResult> ReadTag(std::string_view topic);
  int32_t GetTagType(std::string_view topic);
  std::vector<std::string> GetAllTags();
  std::optional<Tag> Get(std::string_view prv, std::string_view src, std::string_view tag);
  std::vector<Tag> TagList();

  // Providing.
  base::Status SetTagType(std::string_view topic, int type, int32_t access);
  base::Status NewTag(std::string_view topic, int type, int32_t access);
  base::Status DelTag(std::string_view topic);
  base::Status Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value* value,
                       int type, uint64_t ts);

  // Subscribing.
  base::Status Subscribe(std::string_view prv, std::string_view src, std::string_view tag);
  base::Status UnSubscribe(std::string_view prv, std::string_view src, std::string_view tag);
  // Makes `cb` the receiver of change notifications. May be replaced at any
  // time: a notification already handed to the old callback still runs it,
  // later ones run the new one.
  base::Status SubscribeCallback(OnTagCallback cb);

  // Ends the client: all its tags, then the client itself. Later operations
  // answer "tag client not found". Not to be called from the bus-restart hook.
  base::Status Delete();
  // Called on the client's watch task each time the client has followed a
  // restarted bus (made anew, tags provided and subscriptions made again),
  // before the current values are handed to the callback. Set it before the
  // bus can restart (right after the constructor).
  void OnBusRestart(std::function<void()> hook);
  void DumpDict(std::string_view label);

  // The library's client handle (null until created and after Delete; a new
  // one after a bus restart).
  ::dx* client() const { return client_.load(std::memory_order_acquire); }

  // Called by the bridge layer's notification function: one value, then the
  // end of the walk that read it.
  void onNotification(const char* topic, const void* value, uint32_t size, uint16_t type, uint64_t ts);
  void onWalkEnd();

  // The callback as notifications see it (read once per delivered batch).
  std::shared_ptr<const OnTagCallback> callback() const { return ontag_.load(); }

  // One changed value on its way to the callback.
  struct Change {
    std::string topic;  // as the bus names it: the key of per-tag coalescing
    std::string prv, src, tag;
    Value value;
    uint16_t type = 0;
    uint64_t ts = 0;
  };
  class Delivery;

 private:
  Tagf() = default;
  static base::Result<std::unique_ptr<Tagf>> create(std::string_view name, bool consumer, bool notify);

  // Makes the delivery task once: with a client that receives notifications,
  // else at the first notification walked for it. Null after Delete.
  Delivery* ensureDelivery();

  // A new library handle with this client's name and notification function.
  ::dx* openHandle() const;
  // The watch task: follows a restarted bus (see the file's comment).
  void watchBus(std::stop_token stop);
  bool reopen();
  void deliverCurrentValues();

  // The identity of the bus folder (device, inode, birth time), or none
  // while it is missing.
  struct BusId {
    uint64_t dev = 0, ino = 0;
    int64_t birthSec = 0;
    uint32_t birthNsec = 0;
    bool operator==(const BusId&) const = default;
  };
  std::optional<BusId> busIdentity() const;

  std::string name_;
  bool consumer_ = false;
  bool notify_ = false;
  std::string busFolder_;                        // taken at creation
  std::chrono::nanoseconds watchPeriod_{};       // taken at creation
  std::optional<BusId> busId_;                   // the bus the handle is on; watch task only

  // Operations hold it shared while they use the handle; Delete and the
  // change of handle after a bus restart hold it exclusively. The
  // notification walk never takes it.
  mutable std::shared_mutex clientMu_;
  std::atomic<::dx*> client_{nullptr};
  std::atomic<bool> deleted_{false};

  // What the client did on the bus, to be done again on a new bus.
  std::mutex recordMu_;
  std::set<std::string> subscribed_;                        // topics and "+" patterns
  std::map<std::string, std::pair<int, int32_t>> provided_;  // topic -> type code, access
  std::function<void()> restartHook_;

  std::atomic<std::shared_ptr<const OnTagCallback>> ontag_;
  std::once_flag deliveryOnce_;
  std::shared_ptr<Delivery> delivery_;        // kept until the client is destroyed
  std::atomic<Delivery*> deliveryPtr_{nullptr};  // published once delivery_ is set
  std::jthread watch_;
};

}  // namespace taglib
