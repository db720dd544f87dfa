/*
 * Keeps the user-defined tags in a map from topic to entry, in step with one JSON file. Loading
 * fills the map once. Add, Update and Delete change it under the lock and then call store, which
 * joins the entries' ready-made texts into the whole file. An entry without a tag is one left out
 * at load: lookups treat it as absent, yet its text goes into each save.
 */
#include "zne-core/internal/base/json.hpp"
#include "zne-core/taghub/virtual/virtual.hpp"

#include <malloc.h>

#include "zne-core/pkg/basics/basics.hpp"
#include "zne-core/taghub/routekit/routekit.hpp"

namespace taghub::virtualtag {

namespace {

// The key of both the map and the file: "virtual", "s" and "t" give "virtual/s/t".
std::string topicOf(const model::Tag& t) { return t.PrvdName + "/" + t.SrcName + "/" + t.TagName; }

}  // namespace

std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log) {
  // The static's initialiser runs once, even when several threads make the first call; a log
  // passed on a later call has no effect.
  static std::shared_ptr<Virtual> one = [&] {
    auto v = std::shared_ptr<Virtual>(new Virtual());
    v->log_ = log ? *log : basics::Logger().WithField("origin", "taghub/virtual");
    std::string bytes = routekit::Config().LoadWithDefault(kVirtualFile, core::Json::object(), [](const core::Json& j) {
      return j.is_object() || j.is_null();
    });
    core::Json j;
    // When parsing throws, j stays null and the manager starts with no entries.
    try {
      j = base::parseJsonOrThrow<core::Json>(bytes);
    } catch (...) {
    }
    if (!j.is_object()) return v;
    size_t beyond = 0, invalid = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
      Virtual::Entry e{std::nullopt, Virtual::memberText(it.key(), it.value())};
      auto t = model::TagFromJson(it.value());
      // Later calls find an entry by the topic built from the tag's names, so a tag stored under
      // another key could not be reached.
      if (t && topicOf(*t) != it.key()) t = base::fail("its names give the topic " + topicOf(*t));
      if (!t) {
        // A line for each of the first few; the count says the rest.
        if (++invalid <= 5)
          v->log_.Errorf("virtual tag %s of %s is no valid tag, left out (kept in the file): %s", it.key(),
                         kVirtualFile, t.error().message());
      } else if (v->served_ >= kMaxVirtualTags) {
        ++beyond;
      } else {
        e.tag = std::move(*t);
        ++v->served_;
      }
      v->entries_.emplace(it.key(), std::move(e));
    }
    // With 7 invalid entries the log gets five single lines and then this one with the total of 7.
    if (invalid > 5)
      v->log_.Errorf("%d entries of %s are no valid tag and left out (kept in the file)", invalid, kVirtualFile);
    if (beyond > 0)
      v->log_.Errorf("%d virtual tags of %s are beyond the maximum of %d and left out (kept in the file)", beyond,
                     kVirtualFile, kMaxVirtualTags);
    // The parsed tree is freed first, since the trim can only return memory no longer in use.
    j = core::Json();
#ifdef __GLIBC__
    ::malloc_trim(0);  // the parsed file's memory goes back to the system, not only to the heap
#endif
    return v;
  }();
  return one;
}

// Marshal indents as if the value stood alone, so one more space after each line break moves it a
// level deeper. Line breaks inside strings are escaped in JSON and are not touched.
std::string Virtual::memberText(const std::string& topic, const model::Json& value) {
  std::string out = " " + core::Marshal(model::Json(topic)) + ": ";
  for (char c : core::Marshal(value, 1)) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

// The map's order puts the members in topic order. A failed write is logged here and not passed to
// the caller.
void Virtual::store() {
  std::string text;
  for (const auto& [topic, e] : entries_) {
    text += text.empty() ? "{\n" : ",\n";
    text += e.text;
  }
  text += text.empty() ? "{}" : "\n}";
  if (auto r = routekit::Config().UpdateDBText(kVirtualFile, std::move(text)); !r)
    log_.Errorf("update configuration failed: %v", r.error().message());
}

base::Status Virtual::Add(const model::Tag& t) {
  if (t.PrvdName == "system") return base::fail(t.PrvdName + " key is preserved for internal use");
  std::lock_guard lk(mu_);
  std::string topic = topicOf(t);
  auto it = entries_.find(topic);
  // Tested before the bound, so adding a served tag again reports "tag existed" even when the hub
  // is full.
  if (it != entries_.end() && it->second.tag) return base::fail("tag existed");
  if (served_ >= kMaxVirtualTags)
    return base::fail("at most " + std::to_string(kMaxVirtualTags) + " virtual tags");
  // A member of the file that was left out gives way to the new definition.
  entries_[topic] = Entry{t, memberText(topic, model::ToJson(t))};
  ++served_;
  store();
  return {};
}

// The names form the topic, so they cannot be changed here; served_ stays as it is.
base::Status Virtual::Update(const model::Tag& t) {
  std::lock_guard lk(mu_);
  std::string topic = topicOf(t);
  auto it = entries_.find(topic);
  if (it == entries_.end() || !it->second.tag) return base::fail("tag not exist");
  it->second = Entry{t, memberText(topic, model::ToJson(t))};
  store();
  return {};
}

base::Status Virtual::Delete(const model::Tag& t) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(topicOf(t));
  if (it == entries_.end() || !it->second.tag) return base::fail("tag not exist");
  entries_.erase(it);
  // The freed place goes to the next Add; entries left out at load stay left out.
  --served_;
  store();
  return {};
}

std::vector<model::Tag> Virtual::GetTagList() {
  std::lock_guard lk(mu_);
  std::vector<model::Tag> out;
  out.reserve(served_);
  for (const auto& [topic, e] : entries_)
    if (e.tag) out.push_back(*e.tag);
  return out;
}

// An unknown topic and a left-out entry both give nullopt.
std::optional<model::Tag> Virtual::Get(const std::string& topic) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(topic);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tag;
}

size_t Virtual::Len() {
  std::lock_guard lk(mu_);
  return served_;
}

}  // namespace taghub::virtualtag
