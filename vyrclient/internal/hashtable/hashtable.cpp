/*
 * Keeps messages in a hash map under one mutex and refuses new ones when full instead of evicting.
 * Put does not clean up by itself: room comes from Remove, Reset or RemoveOutOfDate, which callers
 * have to run.
 */
#include "vyrclient/internal/hashtable/hashtable.hpp"

namespace hashtable {

Messagetable::Messagetable(int capacity) : Capacity(capacity), ttl_(-std::chrono::hours(1)) {}

base::Status Messagetable::Put(int64_t id, std::shared_ptr<ipc::MessageData> message) {
  std::lock_guard g(lock_);
  // The size is tested before the id is looked up, so a full table refuses a replacement too.
  if (static_cast<long long>(items_.size()) + 1 < Capacity) {
    items_[id] = std::move(message);
    return {};
  }
  return base::fail("full");
}

std::shared_ptr<ipc::MessageData> Messagetable::Get(int64_t id) const {
  std::lock_guard g(lock_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

void Messagetable::Remove(int64_t id) {
  std::lock_guard g(lock_);
  items_.erase(id);
}

int Messagetable::Reset() {
  std::lock_guard g(lock_);
  items_ = {};
  return static_cast<int>(items_.size());
}

std::pair<int, std::vector<int64_t>> Messagetable::RemoveOutOfDate() {
  // Takes no lock here: the overload locks, and std::mutex is not recursive.
  return RemoveOutOfDate(std::chrono::system_clock::now());
}

std::pair<int, std::vector<int64_t>> Messagetable::RemoveOutOfDate(std::chrono::system_clock::time_point now) {
  std::lock_guard g(lock_);
  std::vector<int64_t> ids;
  if (static_cast<long long>(items_.size()) <= Capacity / 2) return {0, ids};
  // ttl_ is negative, so adding it puts the deadline in the past.
  const int64_t deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>((now + ttl_).time_since_epoch()).count();
  for (const auto& [id, m] : items_) {
    // A null message counts as created at 0 and so ages out.
    if ((m ? m->created() : 0) < deadline) ids.push_back(id);
  }
  for (auto id : ids) items_.erase(id);
  return {static_cast<int>(ids.size()), ids};
}

int Messagetable::Size() const {
  std::lock_guard g(lock_);
  return static_cast<int>(items_.size());
}

}  // namespace hashtable
