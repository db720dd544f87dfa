#pragma once
// The tag hub's value store: readings as serialized `Tag` records (taghub.proto)
// in an in-memory cache filled from the bus, or read straight from the tag
// library in dx mode; change listeners; publishing and tag types on the bus.
//
//   auto store = dx::NewDXServer(svc->GetContext(), /*dxMode=*/false, tagf);
//   store->Update(topic, dx::Serialize(topic, &value, type, ts));
//   dx::HubData h = store->ReadValue(topic);   // {"prvdName": ..., "dataValue": ...}
//   auto ch = store->ListenOnChange(ctx, {topic});   // topic names, room for 128
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "taglib/tagf.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/taghub/core/core.hpp"
#include "zne-core/taghub/core/json.hpp"
#include "zne-core/taghub/dx/taghub.pb.h"

namespace taghub::dx {

using Json = core::Json;

// ---- topics, types, values ----

std::string GetTopic(std::string_view prv, std::string_view src, std::string_view tag);
// The parts of a topic split at every "/", or nullopt (after printing
// "invalid topic: <topic>") for fewer than three.
std::optional<std::vector<std::string>> BreakTopic(std::string_view topic);

// "r" 1, "w" 2, anything else 0.
int GetDxAccessType(std::string_view access);
// The code of a type name; "int" 4, "uint" 8, anything else 241.
int GetDataTypeIdByName(std::string_view name);
constexpr int kUnknownType = 241;
// The name of a type code, "" outside 0..13.
std::string_view TypeName(int code);

// One reading as the API returns it.
struct HubData {
  std::string Module;  // "prvdName"
  std::string Source;  // "srcName"
  std::string Name;    // "tagName"
  uint64_t AtMs = 0;   // "ts", microseconds
  std::string Unit;    // "dataUnit", left out when empty
  std::string DataType;        // "dataType"
  Json Value;                  // "dataValue"
  Json Exception;              // "exception", left out when null
};
Json ToJson(const HubData& h);
// Reads the keys above; numbers are expected as kept texts or plain numbers.
HubData HubDataFromJson(const Json& j);

// The bytes of a Tag record, or "" when no value is given.
std::string Serialize(std::string_view topic, const taglib::Value* v, int type, uint64_t ts);
// Fills DataType, Value and Exception from a decoded record.
void GetValue(const pb::Tag& rec, HubData& out);

// Stamps up to this are milliseconds (the persistence mode stores them as microseconds).
constexpr uint64_t kMillisecondStamps = 9'999'999'999'999ULL;

// ---- cache ----

// A listener's channel of changed topic names.
using Listener = std::shared_ptr<core::Chan>;
constexpr size_t kListenerCapacity = 128;

class Cache {
 public:
  std::optional<std::string> Get(const std::string& topic) const;
  std::vector<std::string> BulkGet(const std::vector<std::string>& topics) const;
  // Stores the record, then offers the topic to its listeners without waiting.
  void Set(const std::string& topic, std::string bytes);
  // A value this hub published (stamped `ts`): stored at once, so a read
  // after the publish sees it, and remembered until the bus tells it back.
  void SetPublished(const std::string& topic, std::string bytes, uint64_t ts);
  // A value the bus told (stamped `ts`). While a published value of the topic
  // waits to be told back, one of another stamp may be older than it (told
  // late): the record then comes from `current`, the bus's value now (when it
  // has one). So the cache never goes back behind a published value.
  void SetFromBus(const std::string& topic, std::string bytes, uint64_t ts,
                  const std::function<std::optional<std::string>()>& current);
  void Notify(const std::string& topic);
  std::vector<std::string> Keys() const;
  // Adds (or removes) listener `id` on each topic; with a client, the first
  // listener of a topic subscribes it and the last one unsubscribes it.
  void UpdateNotifyList(int64_t id, const std::vector<std::string>& topics, bool add, const Listener& ch,
                        taglib::Tagf* client);
  size_t ListenerCount(const std::string& topic) const;

 private:
  void notifyLocked(const std::string& topic);
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> register_;
  std::map<std::string, std::map<int64_t, Listener>> notifyList_;
  std::map<std::string, uint64_t> published_;  // topic -> stamp not yet told back
};

// ---- the store ----

class DXMgmt : public core::ChildProcess {
 public:
  DXMgmt(const base::Context& owner, bool dxMode, taglib::Tagf* tagf);
  ~DXMgmt() override;

  // Blocks until the store is stopped.
  void Start() override;
  // Stops the store and waits for every operation and listener in progress.
  void Stop() override;

  HubData ReadValue(const std::string& topic);
  std::vector<HubData> BulkReadValue(const std::vector<std::string>& topics);
  std::vector<HubData> ReadSourceValue(const std::string& text);
  std::vector<std::string> GetKeys(const std::string& text);
  int ReadType(const std::string& topic);
  // Changed topic names until `ctx` or the store ends; the channel is then closed.
  Listener ListenOnChange(const base::Context& ctx, const std::vector<std::string>& topics);

  base::Status Publish(const std::string& topic, const taglib::Value* v, int type, uint64_t ts);
  base::Status Subscribe(const std::string& prv, const std::string& src, const std::string& tag);
  base::Status SetKey(const std::string& topic, int type, int access);
  base::Status DelKey(const std::string& topic);
  void AddListener(taglib::OnTagCallback cb);
  void Update(const std::string& topic, std::string bytes) { cache_.Set(topic, std::move(bytes)); }
  // The cache's part of a value this hub published, and of one the bus told
  // (ts as cached; `usStamps`: the bus's millisecond stamps read as
  // microseconds, as the persistence mode caches them).
  void UpdatePublished(const std::string& topic, std::string bytes, uint64_t ts) {
    cache_.SetPublished(topic, std::move(bytes), ts);
  }
  void UpdateFromBus(const std::string& topic, std::string bytes, uint64_t ts, bool usStamps);
  void Notify(const std::string& topic) { cache_.Notify(topic); }

  Cache& cache() { return cache_; }
  bool DxMode() const { return dxMode_; }

 private:
  // Counts an operation; false once the store is stopping.
  bool enter();
  void leave();
  std::optional<std::string> recordOf(const std::string& topic);

  base::Context ctx_;
  base::CancelFunc cancel_;
  Cache cache_;
  taglib::Tagf* tagf_;
  bool dxMode_;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int inFlight_ = 0;
  bool stopping_ = false;
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Runner> listeners_;  // change listeners' threads, under wgMu_
};

std::shared_ptr<DXMgmt> NewDXServer(const base::Context& owner, bool dxMode, taglib::Tagf* tagf);

// The store's part of process start: its record types registered with the
// Protocol Buffers runtime, "TAG_REDIS_HOST" and "TAG_REDIS_PORT" read.
struct RedisAddress {
  std::string host;
  std::string port;
};
RedisAddress ProcessInit();

}  // namespace taghub::dx
