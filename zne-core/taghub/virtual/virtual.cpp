#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/virtual/virtual.hpp"

#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::virtualtag {

namespace {

std::string topicOf(const model::Tag& t) { return t.PrvdName + "/" + t.SrcName + "/" + t.TagName; }

}  // namespace

std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log) {
  static std::shared_ptr<Virtual> one = [&] {
    auto v = std::shared_ptr<Virtual>(new Virtual());
    v->log_ = log ? *log : basics::Logger().WithField("origin", "taghub/virtual");
    std::string bytes = routekit::Config().LoadWithDefault(kVirtualFile, core::Json::object());
    try {
      auto j = base::parseJsonOrThrow<core::Json>(bytes);
      if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
          if (auto t = model::TagFromJson(it.value())) v->list_[it.key()] = std::move(*t);
    } catch (...) {
    }
    return v;
  }();
  return one;
}

void Virtual::store() {
  core::Json all = core::Json::object();
  for (const auto& [topic, t] : list_) all[topic] = model::ToJson(t);
  if (auto r = routekit::Config().UpdateDB(kVirtualFile, all); !r)
    log_.Errorf("update configuration failed: %v", r.error().message());
}

base::Status Virtual::Add(const model::Tag& t) {
  if (t.PrvdName == "system") return base::fail(t.PrvdName + " key is preserved for internal use");
  std::lock_guard lk(mu_);
  std::string topic = topicOf(t);
  if (list_.contains(topic)) return base::fail("tag existed");
  list_[topic] = t;
  store();
  return {};
}

base::Status Virtual::Update(const model::Tag& t) {
  std::lock_guard lk(mu_);
  auto it = list_.find(topicOf(t));
  if (it == list_.end()) return base::fail("tag not exist");
  it->second = t;
  store();
  return {};
}

base::Status Virtual::Delete(const model::Tag& t) {
  std::lock_guard lk(mu_);
  auto it = list_.find(topicOf(t));
  if (it == list_.end()) return base::fail("tag not exist");
  list_.erase(it);
  store();
  return {};
}

std::vector<model::Tag> Virtual::GetTagList() {
  std::lock_guard lk(mu_);
  std::vector<model::Tag> out;
  for (const auto& [topic, t] : list_) out.push_back(t);
  return out;
}

size_t Virtual::Len() {
  std::lock_guard lk(mu_);
  return list_.size();
}

}  // namespace taghub::virtualtag
