/*
 * Keeps groups of system tags and runs one publisher thread per group for as long as at least one
 * of its topics is enabled. AddSystemTags files a group under its joined key; EnableTag and
 * DisableTag find it by searching the keys for the topic, update its set of wanted topics, and
 * start or stop the thread. GetProfile writes the definitions to the profile file, from which the
 * constructor fills the cache. One mutex covers all of this and stays locked while stop joins a
 * thread, so a hook must return when its context ends and must not call this object's locking
 * methods.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/device/device.hpp"

#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/taghub/dx/dx.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::device {

namespace {

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

// The key depends on the order of the tags, so a group can be replaced or removed only with its
// tags in the order they were added.
std::pair<std::string, std::vector<std::string>> GroupKey(const std::vector<model::SystemTag>& tags) {
  std::string key;
  std::vector<std::string> topics;
  for (const auto& t : tags) {
    std::string topic = t.tag.PrvdName + "/" + t.tag.SrcName + "/" + t.tag.TagName;
    key += topic + ")";
    topics.push_back(topic);
  }
  return {key, topics};
}

DevDB::DevDB(std::optional<base::Logger> log, taglib::Tagf* tagf)
    : log_(log ? *log : basics::Logger().WithField("origin", "taghub/device")), tag_(tagf) {
  std::string bytes = routekit::Config().LoadWithDefault(kProfileFile, core::Json::array(), [](const core::Json& j) {
    return j.is_array() || j.is_null();
  });
  // Text that cannot be turned into tags leaves cache_ empty, and construction goes on.
  try {
    if (auto tags = model::TagsFromJson(base::parseJsonOrThrow<core::Json>(bytes))) cache_ = std::move(*tags);
  } catch (...) {
  }
}

DevDB::~DevDB() { Close(); }

std::shared_ptr<DevDBIface> NewDevDBManager(std::optional<base::Logger> log, taglib::Tagf* tagf) {
  return std::make_shared<DevDB>(std::move(log), tagf);
}

void DevDB::AddSystemTags(const std::vector<model::SystemTag>& tags, SystemTagHookFunc hook) {
  auto [key, topics] = GroupKey(tags);
  std::lock_guard lk(mux_);
  for (const auto& t : tags) {
    // This topic starts with the fixed word "system", while the group key takes the provider's
    // name; they agree for tags whose provider is "system".
    std::string topic = "system/" + t.tag.SrcName + "/" + t.tag.TagName;
    db_[topic] = t;
    if (tag_) (void)tag_->NewTag(topic, dx::GetDataTypeIdByName(t.tag.DataType), 0);
  }
  auto h = std::make_unique<TagHook>();
  h->keys = topics;
  h->tags = tags;
  h->hook = std::move(hook);
  if (auto it = hooks_.find(key); it != hooks_.end()) {
    // The old thread must be joined before its TagHook is destroyed, since destroying a joinable
    // std::thread ends the process. The new group starts disabled with no wanted topics, so it has
    // to be enabled again.
    stop(*it->second);
    it->second = std::move(h);
  } else {
    hooks_[key] = std::move(h);
    log_.Info("added system tag[" + key + "] publish routine.");
  }
}

void DevDB::RmSystemTags(const std::vector<model::SystemTag>& tags) {
  std::lock_guard lk(mux_);
  for (const auto& t : tags) db_.erase("system/" + t.tag.SrcName + "/" + t.tag.TagName);
  auto [key, topics] = GroupKey(tags);
  if (auto it = hooks_.find(key); it != hooks_.end()) {
    stop(*it->second);
    hooks_.erase(it);
    log_.Info("remove system tag[" + key + "] publish routine.");
  } else {
    log_.Info("no hook in system tags, key: " + key);
  }
}

// Matches by substring: "system/cpu" finds the group "system/cpu/load)system/mem/used)". If
// several keys match, the first in map order wins. The key is set only on a hit.
DevDB::TagHook* DevDB::groupOf(const std::string& topic, std::string* key) {
  for (auto& [k, h] : hooks_)
    if (k.find(topic) != std::string::npos) {
      *key = k;
      return h.get();
    }
  return nullptr;
}

void DevDB::start(TagHook& h) {
  // Further watchers of a running group start no second thread.
  if (h.enable) return;
  h.enable = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  h.cancel = cancel;
  // The first tag's duration counts for the whole group; an empty group gets 0.
  uint64_t duration = h.tags.empty() ? 0 : h.tags[0].Duration;
  log_.Infof("system tags publisher is starting,duration:%d, tags: %v", duration, listText(h.keys));
  // The hook and keys are copied so the thread does not read the TagHook. It does use this object,
  // which is why the destructor joins through Close.
  h.task = std::thread([this, hook = h.hook, keys = h.keys, duration, ctx = ctx] {
    if (hook) hook(tag_, keys, duration, ctx);
    log_.Info("system tag publisher stopped, tags: " + listText(keys));
  });
}

void DevDB::stop(TagHook& h) {
  if (!h.enable) return;
  // Cancel has to come first, or the join would wait for a hook that is itself waiting for its
  // context to end.
  h.cancel();
  if (h.task.joinable()) h.task.join();
  h.enable = false;
}

base::Status DevDB::EnableTag(const std::string& topic, int64_t) {
  std::lock_guard lk(mux_);
  std::string key;
  TagHook* h = groupOf(topic, &key);
  if (!h) return base::fail("tag topic:" + topic + " is not found in db");
  // A set, not a counter: enabling the same text twice is undone by one DisableTag with exactly
  // that text.
  h->runningKeys.insert(topic);
  start(*h);
  return {};
}

base::Status DevDB::DisableTag(const std::string& topic) {
  std::lock_guard lk(mux_);
  std::string key;
  TagHook* h = groupOf(topic, &key);
  if (!h) return base::fail("tag topic:" + topic + " is not found in db");
  h->runningKeys.erase(topic);
  if (h->enable && h->runningKeys.empty()) stop(*h);
  return {};
}

bool DevDB::Running(const std::string& groupKey) {
  std::lock_guard lk(mux_);
  auto it = hooks_.find(groupKey);
  return it != hooks_.end() && it->second->enable;
}

std::vector<model::Tag> DevDB::GetProfile() {
  std::lock_guard lk(mux_);
  std::vector<model::Tag> defs;
  for (const auto& [topic, t] : db_) defs.push_back(t.tag);
  // With no tags added, the cache from the constructor is returned and the file stays untouched. A
  // failed write is only logged, and the cache is still renewed.
  if (!defs.empty()) {
    if (auto r = routekit::Config().UpdateDB(kProfileFile, model::ToJson(defs)); !r)
      log_.Warnf("update configuration failed: %v", r.error().message());
    cache_ = defs;
  }
  return cache_;
}

// Counts the cached definitions, so tags added since the last GetProfile are not included yet.
size_t DevDB::Len() {
  std::lock_guard lk(mux_);
  return cache_.size();
}

// Groups stay registered, and a second call does nothing to those already stopped.
void DevDB::Close() {
  std::lock_guard lk(mux_);
  for (auto& [k, h] : hooks_) stop(*h);
}

}  // namespace taghub::device
