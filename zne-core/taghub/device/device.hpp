#pragma once
// The system tag provider: groups of system tags ("system/<source>/<tag>"),
// each with a publisher that runs while a watcher wants one of its topics.
// The definitions are mirrored to /var/zentrel/tmp/tag/system/tags.json.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "taglib/tagf.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"
#include "zne-core/taghub/model/model.hpp"

namespace taghub::device {

inline constexpr const char* kProfileFile = "/var/zentrel/tmp/tag/system/tags.json";

// Publishes a group's tags until the context ends.
using SystemTagHookFunc =
    std::function<void(taglib::Tagf* tagf, const std::vector<std::string>& topics, uint64_t duration,
                       const base::Context& ctx)>;

class DevDBIface {
 public:
  virtual ~DevDBIface() = default;
  virtual void AddSystemTags(const std::vector<model::SystemTag>& tags, SystemTagHookFunc hook) = 0;
  virtual base::Status DisableTag(const std::string& topic) = 0;
  virtual base::Status EnableTag(const std::string& topic, int64_t interval) = 0;
  virtual std::vector<model::Tag> GetProfile() = 0;
  virtual size_t Len() = 0;
  virtual void RmSystemTags(const std::vector<model::SystemTag>& tags) = 0;
  virtual void Close() = 0;
};

// Group key: "<p>/<s>/<t>)" per tag, concatenated; and the group's topics.
std::pair<std::string, std::vector<std::string>> GroupKey(const std::vector<model::SystemTag>& tags);

class DevDB : public DevDBIface {
 public:
  DevDB(std::optional<base::Logger> log, taglib::Tagf* tagf);
  ~DevDB() override;
  void AddSystemTags(const std::vector<model::SystemTag>& tags, SystemTagHookFunc hook) override;
  base::Status DisableTag(const std::string& topic) override;
  base::Status EnableTag(const std::string& topic, int64_t interval) override;
  std::vector<model::Tag> GetProfile() override;
  size_t Len() override;
  void RmSystemTags(const std::vector<model::SystemTag>& tags) override;
  void Close() override;
  void Enable() {}
  bool Running(const std::string& groupKey);

 private:
  struct TagHook {
    bool enable = false;
    std::vector<std::string> keys;
    std::vector<model::SystemTag> tags;
    SystemTagHookFunc hook;
    base::CancelFunc cancel;
    std::thread task;
    std::set<std::string> runningKeys;
  };
  void start(TagHook& h);
  static void stop(TagHook& h);
  TagHook* groupOf(const std::string& topic, std::string* key);

  base::Logger log_;
  taglib::Tagf* tag_;
  std::mutex mux_;  // over db_, hooks_ and cache_
  std::map<std::string, model::SystemTag> db_;
  std::vector<model::Tag> cache_;
  std::map<std::string, std::unique_ptr<TagHook>> hooks_;
};

std::shared_ptr<DevDBIface> NewDevDBManager(std::optional<base::Logger> log, taglib::Tagf* tagf);

}  // namespace taghub::device
