#include "taglib/tagf.hpp"


#include <fmt/format.h>

#include "taglib/bridge.h"
#include "taglib/tasks.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/seam/seam.hpp"

namespace taglib {

namespace {

const char* const kNoClient = "tag client not found";

std::string topicOf(std::string_view prv, std::string_view src, std::string_view tag) {
  return fmt::format("{}/{}/{}", prv, src, tag);
}

}  // namespace

base::Result<std::unique_ptr<Tagf>> Tagf::create(std::string_view name, bool consumer, bool notify) {
  std::unique_ptr<Tagf> t(new Tagf());
  std::string copy(name);
  // A consumer without a name passes none at all; a provider passes the empty text.
  const char* arg = consumer && copy.empty() ? nullptr : copy.c_str();
  t->client_ = dx_new(arg, notify ? new_tag_notify : nullptr);
  if (!t->client_) return base::fail("create data exchange client failed");
  dx_set_user_data(t->client_, t.get());
  if (notify) dx_set_new_tag_notify(t->client_, true);
  return t;
}

base::Result<std::unique_ptr<Tagf>> Tagf::NewClient(std::string_view name) { return create(name, true, true); }
base::Result<std::unique_ptr<Tagf>> Tagf::NewClientProv(std::string_view name, bool notify) {
  return create(name, false, notify);
}

Tagf::~Tagf() {
  if (client_) (void)Delete();
}

base::Result<ReadResult> Tagf::ReadTag(std::string_view topic) {
  std::vector<uint8_t> buffer(kValueBufferSize, 0);
  uint32_t size = 0;
  dx_tag_value_type type = 0;
  uint64_t ts = 0;
  std::string t(topic);
  if (get_topic(client_, t.c_str(), buffer.data(), kValueBufferSize, &size, &type, &ts) != 0)
    return base::fail("get_value fail");
  auto v = DecodeDxValue(buffer.data(), size, type);
  if (!v) return base::fail(v.error());
  return ReadResult{std::move(*v), type, ts};
}

int32_t Tagf::GetTagType(std::string_view topic) {
  std::string t(topic);
  dx_tag_value_type type = 0;
  if (get_topic_type(client_, t.c_str(), &type) != 0) return -1;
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
  int ret = set_topic_type(client_, t.c_str(), type, access);
  if (ret != 0) return base::fail(fmt::format("set_topic_type fail, ret={}", ret));
  return {};
}

base::Status Tagf::NewTag(std::string_view topic, int type, int32_t access) { return SetTagType(topic, type, access); }

base::Status Tagf::DelTag(std::string_view topic) {
  std::string t(topic);
  int ret = del_topic(client_, t.c_str());
  if (ret != 0) return base::fail(fmt::format("del_topic fail, ret={}", ret));
  return {};
}

base::Status Tagf::Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value* value,
                           int type, uint64_t ts) {
  if (!client_) return base::fail(kNoClient);
  if (prv.empty() || src.empty() || tag.empty()) return base::fail("invalid mod/src/tag name");
  if (!value) return base::fail("invalid tag value");
  std::string topic = topicOf(prv, src, tag);
  Encoded enc;
  if (EncodeDxValue(*value, type, enc) == 0) return base::fail("EncodeDxValue fail");
  if (ts == 0) ts = dx_get_timestamp_us();
  int ret = pub_topic(client_, topic.c_str(), enc.data, static_cast<uint32_t>(enc.size), type, ts);
  FreeDxValue(enc, type);
  if (ret == -2) return base::fail("pub_topic fail, tag type mismatch");
  if (ret != 0) return base::fail(fmt::format("pub_topic fail, ret={}", ret));
  return {};
}

base::Status Tagf::Subscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  if (!client_) return base::fail(kNoClient);
  std::string topic = topicOf(prv, src, tag);
  if (dx_sub_topic(client_, topic.c_str()) != 0) return base::fail(fmt::format("dx_sub_topic({}) fail", topic));
  return {};
}

base::Status Tagf::UnSubscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  if (!client_) return base::fail(kNoClient);
  std::string topic = topicOf(prv, src, tag);
  if (dx_unsub_topic(client_, topic.c_str()) != 0) return base::fail(fmt::format("dx_unsub_topic({}) fail", topic));
  return {};
}

base::Status Tagf::SubscribeCallback(OnTagCallback cb) {
  if (!client_) return base::fail(kNoClient);
  ontag_.store(cb ? std::make_shared<const OnTagCallback>(std::move(cb)) : nullptr);
  return {};
}

base::Status Tagf::Delete() {
  if (!client_) return base::fail(kNoClient);
  dx_tags_destroy(client_);
  dx_destroy(client_);
  client_ = nullptr;
  return {};
}

void Tagf::DumpDict(std::string_view label) {
  if (!client_) return;
  base::plainlog::print(fmt::format("=== {} START ===", label));
  dx_dump_dict(client_);
  base::plainlog::print(fmt::format("=== {} END ===", label));
}

void Tagf::onNotification(const char* topic, const void* value, uint32_t size, uint16_t type, uint64_t ts) {
  std::string_view t(topic);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    auto slash = t.find('/');
    if (slash == std::string_view::npos) {
      if (i < 2) return;  // fewer than three names
      parts[i] = t;
      break;
    }
    parts[i] = t.substr(0, slash);
    t.remove_prefix(slash + 1);
  }
  auto decoded = DecodeDxValue(value, size, type);
  if (!decoded) return;
  auto cb = ontag_.load();
  if (!cb || !*cb) return;
  bool started = runTask([cb, p = std::move(parts[0]), s = std::move(parts[1]), n = std::move(parts[2]),
                          v = std::move(*decoded), type, ts]() mutable { (*cb)(p, s, n, std::move(v), type, ts); });
  if (!started) base::plainlog::print(fmt::format("tag notification of {} dropped: no thread to run it", topic));
}

}  // namespace taglib

extern "C" void dxSubCallback(void* user_data, const char* topic, const void* value, uint32_t size, uint16_t type,
                              uint64_t timestamp_us) {
  if (!user_data || !topic) return;
  static_cast<taglib::Tagf*>(user_data)->onNotification(topic, value, size, type, timestamp_us);
}

extern "C" void taglib_bus_folder(char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  std::string folder = seam::path("/dev/shm/bv-dx");
  fmt::format_to_n(out, out_size - 1, "{}", folder);
  out[std::min(folder.size(), out_size - 1)] = '\0';
}
