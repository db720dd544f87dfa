#pragma once
// The tag hub's core: one Taghubd decides by its mode how tag values reach
// the hub's readers.
//
//   "dx", "none"    readers read the bus; changes only wake listeners
//   "cache"         every tag on the bus is subscribed ("+/+/+"); the latest
//                   reading of each is kept in the cache
//   "persistence"   as cache, and every reading is also added to a Redis
//                   sorted set per topic (sent once a second); entries older
//                   than the time to live are removed by a scan every ttl
//   other texts     read the bus, no change callback
//
//   auto hub = hubd::NewTaghubd("persistence", tagf);   // error when Redis is unreachable
//   std::thread([&] { (*hub)->Run(60 * 1000); });       // time to live in ms
//   (*hub)->Read("p/s/t");  ...  (*hub)->Stop();
#include <memory>
#include <string>
#include <vector>

#include "taglib/tagf.hpp"
#include "zne-core/taghub/core/core.hpp"
#include "zne-core/taghub/dx/dx.hpp"
#include "zne-core/taghub/dx/rediser.hpp"

namespace taghub::hubd {

class Taghubd : public std::enable_shared_from_this<Taghubd> {
 public:
  // Blocks: prepares persistence, then runs the hub's service until Stop.
  void Run(int64_t ttlMs);
  void Stop();

  base::Status Publish(const dx::HubData& data);
  dx::HubData Read(const std::string& topic);
  std::vector<dx::HubData> ReadBulk(const std::vector<std::string>& topics);
  std::vector<dx::HubData> ReadBySource(const std::string& prv, const std::string& src);
  std::vector<std::string> Keys(const std::string& prv, const std::string& src);
  int ReadType(const std::string& topic);
  dx::Listener TagOnChangedListener(const base::Context& ctx, const std::vector<std::string>& topics);
  base::Status SetKey(const std::string& topic, int type, int access);
  base::Status DelKey(const std::string& topic);

  // Makes this core's change callback (if its mode has one) the bus client's
  // again. The client has one callback, which the last core built took: a
  // manager calls this when the core becomes the running one.
  void Attach();

  const std::string& Mode() const { return mode_; }
  int64_t Expiry() const { return expiry_; }

  // Change callbacks (given to the tag library client) and timer and worker work.
  void tagToNotify(const std::string& prv, const std::string& src, const std::string& tag);
  void tagToCache(const std::string& prv, const std::string& src, const std::string& tag, const taglib::Value& v,
                  uint16_t type, uint64_t ts);
  void tagToPersistence(const std::string& prv, const std::string& src, const std::string& tag,
                        const taglib::Value& v, uint16_t type, uint64_t ts);
  void timerHandle(int64_t now);
  void redisRecycleTimerHandle(int64_t now);

 private:
  friend base::Result<std::shared_ptr<Taghubd>> NewTaghubd(const std::string& mode, taglib::Tagf* client);
  Taghubd() = default;

  std::atomic<int64_t> expiry_{0};
  std::string mode_;
  std::shared_ptr<core::Service> service_;
  std::shared_ptr<core::Timer> scanner_;
  std::shared_ptr<core::Timer> executer_;
  std::shared_ptr<dx::Rediser> rediser_;
  std::shared_ptr<dx::DXMgmt> dxMgmt_;
  taglib::OnTagCallback listener_;  // set once by NewTaghubd
};

// Fails with "taghubd create redis client failed" in persistence mode when
// the Redis server does not answer.
base::Result<std::shared_ptr<Taghubd>> NewTaghubd(const std::string& mode, taglib::Tagf* client);

// The tag library value of a published JSON value for a type code, as the
// hub's translate rule makes it; a value that does not fit the type is refused.
base::Result<taglib::Value> Translate(const core::Json& value, int code, const std::string& typeName);

}  // namespace taghub::hubd
