#pragma once
// Messages a cloud connection has published and whose delivery is not yet
// confirmed, by message id.
//
// Bounded twice: it holds at most Capacity - 1 entries (a further Put answers
// "full"), and once it holds more than half its capacity, RemoveOutOfDate
// drops the entries created more than one hour ago (Created is milliseconds
// since the Unix epoch). Every operation holds the table's lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyrclient/pkg/ipc/msg.pb.h"
#include "zne-core/internal/base/error.hpp"

namespace hashtable {

class Messagetable {
 public:
  explicit Messagetable(int capacity);
  Messagetable(const Messagetable&) = delete;
  Messagetable& operator=(const Messagetable&) = delete;

  // Fixed at creation.
  const int Capacity;

  // Stores the message under the id (replacing an entry of that id) when the
  // number of entries plus one is below Capacity; otherwise "full".
  base::Status Put(int64_t id, std::shared_ptr<ipc::MessageData> message);
  // The stored message, or null.
  std::shared_ptr<ipc::MessageData> Get(int64_t id) const;
  void Remove(int64_t id);
  // Drops every entry; returns the number left (0).
  int Reset();
  // When more than Capacity/2 entries are held, removes those created before
  // now minus one hour; returns how many and their ids.
  std::pair<int, std::vector<int64_t>> RemoveOutOfDate();
  // The same, measured against `now`.
  std::pair<int, std::vector<int64_t>> RemoveOutOfDate(std::chrono::system_clock::time_point now);
  int Size() const;

 private:
  const std::chrono::milliseconds ttl_;  // minus one hour
  mutable std::mutex lock_;
  std::unordered_map<int64_t, std::shared_ptr<ipc::MessageData>> items_;
};

// New(capacity).
inline std::unique_ptr<Messagetable> New(int capacity) { return std::make_unique<Messagetable>(capacity); }

}  // namespace hashtable
