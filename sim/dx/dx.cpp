// Development stand-in of the data-exchange library libbv-dx.so.3.
//
// The bus lives in a folder ("/dev/shm/bv-dx", put under $VYR_ROOT when that
// is set), shared by every process that opens a client:
//
//   <bus>/.bus            control block: a publication counter (futex word),
//                         the number of sleeping notification threads and one
//                         change counter per notification slot.
//   <bus>/<p>/<s>/<t>     one file per provided topic "p/s/t": a header and the
//                         value area, updated under a sequence lock.
//
// Publishing writes the value into the topic's file, bumps the change counter
// of the topic's slot and the publication counter, and wakes the sleeping
// notification threads. Each client with a notification function runs one
// thread that compares the slot counters with those it last saw and, for the
// slots that changed and hold subscribed tags, calls the notification function
// with the bitmap of those slots. The tags a slot holds are found with
// dx_lookup_head; dx_tag_need_read tells which ones changed since this client
// last read them.
#include "sim/dx/dx.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kTopicMagic = 0x58445642;  // "BVDX"
constexpr int kMaxType = 13;
constexpr uint32_t kMaxTopicLen = 3000;

struct BusBlock {
  std::atomic<uint32_t> word;     // publication counter, the futex word
  std::atomic<uint32_t> waiters;  // notification threads asleep on `word`
  std::atomic<uint32_t> slots[DX_SLOT_COUNT];
  std::atomic<uint32_t> topicsGen;  // bumped whenever a topic file is created
};

struct TopicHeader {
  uint32_t magic;
  uint32_t headerSize;
  int32_t type;
  int32_t access;
  uint32_t capacity;
  std::atomic<uint32_t> alive;  // 0 once the provider removed or replaced the topic
  std::atomic<uint64_t> seq;    // sequence lock: odd while written; 0 = never published
  uint32_t size;
  uint32_t status;
  uint64_t timestamp;
  int32_t providerPid;
  uint32_t reserved;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

uint64_t nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string busDir() {
  const char* r = std::getenv("VYR_ROOT");
  std::string root = r ? r : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root + "/dev/shm/bv-dx";
}

uint32_t slotOf(std::string_view topic) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : topic) {
    h ^= c;
    h *= 16777619u;
  }
  return h % DX_SLOT_COUNT;
}

// A topic is one or more names joined by "/", none of them empty, "." or "..",
// so that its file always lies below the bus folder.
bool validTopic(const char* topic) {
  if (!topic) return false;
  std::string_view t(topic);
  if (t.empty() || t.size() > kMaxTopicLen) return false;
  size_t start = 0;
  while (true) {
    size_t slash = t.find('/', start);
    std::string_view part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

uint32_t widthOf(int32_t type) {
  switch (type) {
    case 0: case 1: case 5: return 1;
    case 2: case 6: return 2;
    case 3: case 7: case 9: return 4;
    case 4: case 8: case 10: return 8;
    default: return 0;
  }
}

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutMs) {
  timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A mapped topic file.
struct Mapping {
  void* base = nullptr;
  size_t length = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  TopicHeader* hdr() const { return static_cast<TopicHeader*>(base); }
  uint8_t* data() const { return static_cast<uint8_t*>(base) + hdr()->headerSize; }
  bool alive() const { return hdr()->alive.load(std::memory_order_acquire) != 0; }
  ~Mapping() {
    if (base) munmap(base, length);
  }
};

std::unique_ptr<Mapping> mapFd(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < sizeof(TopicHeader))
    return nullptr;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto m = std::make_unique<Mapping>();
  m->base = p;
  m->length = static_cast<size_t>(st.st_size);
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  const TopicHeader* h = m->hdr();
  if (h->magic != kTopicMagic || h->headerSize < sizeof(TopicHeader) ||
      static_cast<size_t>(h->headerSize) + h->capacity > m->length)
    return nullptr;
  return m;
}

std::unique_ptr<Mapping> openTopic(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto m = mapFd(fd);
  close(fd);
  if (m && !m->alive()) return nullptr;
  return m;
}

// A consistent copy of a topic's value.
struct Snapshot {
  const void* tag = nullptr;
  uint64_t seq = 0;
  int32_t type = 0;
  uint32_t size = 0;
  uint32_t status = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> value;
};

bool takeSnapshot(const Mapping& m, Snapshot& out) {
  const TopicHeader* h = m.hdr();
  for (int attempt = 0; attempt < 100000; ++attempt) {
    uint64_t s1 = h->seq.load(std::memory_order_acquire);
    if (s1 & 1) {
      if (attempt > 100) sched_yield();
      continue;
    }
    uint32_t size = std::min(h->size, h->capacity);
    out.type = h->type;
    out.size = size;
    out.status = h->status;
    out.timestamp = h->timestamp;
    out.value.resize(size);
    if (size) std::memcpy(out.value.data(), m.data(), size);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h->seq.load(std::memory_order_relaxed) == s1) {
      out.seq = s1;
      if (s1 == 0) {  // never published
        out.size = 0;
        out.status = 0;
        out.value.clear();
      }
      return true;
    }
  }
  return false;
}

// Writes one value; false when the topic stays locked by a writer that never
// finished (a crashed process).
bool writeValue(Mapping& m, const void* data, uint32_t size, uint64_t ts) {
  TopicHeader* h = m.hdr();
  uint64_t s = h->seq.load(std::memory_order_relaxed);
  for (int attempt = 0;; ++attempt) {
    if (!(s & 1) && h->seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if (attempt > 1000000) return false;
    if (attempt > 100) sched_yield();
    s = h->seq.load(std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
  h->size = size;
  h->status = 1;
  h->timestamp = ts;
  if (size) std::memcpy(m.data(), data, size);
  h->seq.store(s + 2, std::memory_order_release);
  return true;
}

thread_local Snapshot tlSnapshot;

}  // namespace

struct dx_tag {
  dx_t* owner = nullptr;
  std::string topic;
  uint32_t slot = 0;
  bool provider = false;
  bool opened = false;      // opened for reading or providing (not only subscribed)
  bool subscribed = false;  // explicitly or through a pattern; written under the client's lock
  bool explicitSub = false;  // subscribed by its own name
  std::mutex mapMu;
  std::unique_ptr<Mapping> map;
  std::atomic<uint64_t> lastRead{0};
  dx_lookup_node_t node{};
};

struct dx {
  std::string name;
  std::string bus;
  dx_new_tag_notify_fn notify = nullptr;
  std::atomic<void*> user{nullptr};
  std::atomic<bool> notifyOn{false};
  std::atomic<bool> stop{false};

  void* busBase = nullptr;
  BusBlock* busBlock = nullptr;

  // Guards the dictionary and the slot lists. The notification thread holds it
  // shared while the notification function walks the slot lists.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<dx_tag>> tags;
  std::array<dx_lookup_node_t*, DX_SLOT_COUNT> slotHead{};
  std::array<uint32_t, DX_SLOT_COUNT> slotSubs{};
  // Subscribed patterns ("+" stands for any one name), and the topic
  // generation of the bus up to which they have been applied.
  std::vector<std::string> patterns;
  std::atomic<bool> hasPatterns{false};
  std::atomic<uint32_t> topicsSeen{0};

  std::mutex pubMu;  // publishing to topics this client does not hold
  std::unordered_map<std::string, std::unique_ptr<Mapping>> pubCache;

  // Slot counters as the notification thread last saw them; taken when the
  // client is made, so no change after dx_new is missed.
  std::array<uint32_t, DX_SLOT_COUNT> seen{};
  std::thread thread;
};

namespace {

std::string topicPath(const dx_t* dx, std::string_view topic) { return dx->bus + "/" + std::string(topic); }

void bumpSlot(dx_t* dx, uint32_t slot) {
  dx->busBlock->slots[slot].fetch_add(1, std::memory_order_seq_cst);
  dx->busBlock->word.fetch_add(1, std::memory_order_seq_cst);
  if (dx->busBlock->waiters.load(std::memory_order_seq_cst) > 0) futexWakeAll(&dx->busBlock->word);
}

bool mkdirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !mkdirs(dir.substr(0, slash))) return false;
  return mkdir(dir.c_str(), 0775) == 0 || errno == EEXIST;
}

bool openBus(dx_t* dx) {
  if (!mkdirs(dx->bus)) return false;
  std::string path = dx->bus + "/.bus";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < sizeof(BusBlock) && ftruncate(fd, sizeof(BusBlock)) != 0)) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, sizeof(BusBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  dx->busBase = p;
  dx->busBlock = static_cast<BusBlock*>(p);
  return true;
}

// Makes sure the tag's topic file is mapped and alive; a replaced topic is
// mapped anew and counts as unread.
bool ensureMapped(dx_tag* tag) {
  std::lock_guard lk(tag->mapMu);
  if (tag->map && tag->map->alive()) return true;
  if (tag->provider && tag->map) return false;  // our own topic was replaced by another provider
  auto m = openTopic(topicPath(tag->owner, tag->topic));
  if (!m) {
    tag->map.reset();
    return false;
  }
  tag->map = std::move(m);
  tag->lastRead.store(0);
  return true;
}

// Adds a tag to the dictionary; the caller holds the client's lock exclusively.
dx_tag* addTag(dx_t* dx, const std::string& topic) {
  auto tag = std::make_unique<dx_tag>();
  tag->owner = dx;
  tag->topic = topic;
  tag->slot = slotOf(topic);
  tag->node.tag = tag.get();
  tag->node.next = dx->slotHead[tag->slot];
  dx->slotHead[tag->slot] = &tag->node;
  dx_tag* raw = tag.get();
  dx->tags.emplace(topic, std::move(tag));
  return raw;
}

// Removes a provided topic's file when it is still ours, and tells the bus.
void withdrawTopic(dx_t* dx, dx_tag* tag) {
  std::lock_guard lk(tag->mapMu);
  if (!tag->map) return;
  std::string path = topicPath(dx, tag->topic);
  struct stat st{};
  bool ours = stat(path.c_str(), &st) == 0 && st.st_dev == tag->map->dev && st.st_ino == tag->map->ino;
  tag->map->hdr()->alive.store(0, std::memory_order_release);
  if (ours) {
    unlink(path.c_str());
    // Drop the provider and source folders once empty.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > dx->bus.size();
         slash = path.rfind('/')) {
      path.resize(slash);
      if (rmdir(path.c_str()) != 0) break;
    }
  }
  tag->map.reset();
  bumpSlot(dx, tag->slot);
}

// Removes a tag from the dictionary; the caller holds the client's lock exclusively.
void removeTag(dx_t* dx, dx_tag* tag) {
  if (tag->provider) withdrawTopic(dx, tag);
  if (tag->subscribed && dx->slotSubs[tag->slot] > 0) --dx->slotSubs[tag->slot];
  dx_lookup_node_t** link = &dx->slotHead[tag->slot];
  while (*link && *link != &tag->node) link = &(*link)->next;
  if (*link) *link = tag->node.next;
  dx->tags.erase(tag->topic);
}

std::vector<std::string_view> splitTopic(std::string_view t) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = t.find('/', start);
    parts.push_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool isPattern(std::string_view topic) {
  for (auto part : splitTopic(topic))
    if (part == "+") return true;
  return false;
}

bool patternMatches(std::string_view pattern, std::string_view topic) {
  auto p = splitTopic(pattern);
  auto t = splitTopic(topic);
  if (p.size() != t.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != "+" && p[i] != t[i]) return false;
  return true;
}

// Every topic currently provided on the bus, sorted.
std::vector<std::string> busTopics(const std::string& bus) {
  std::vector<std::string> topics;
  // Depth-first walk; names starting with "." are the bus's own files.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dir = rel.empty() ? bus : bus + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string child = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
      std::string full = bus + "/" + child;
      struct stat st{};
      if (stat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(child);
      } else if (S_ISREG(st.st_mode) && openTopic(full)) {
        topics.push_back(child);
      }
    }
    closedir(d);
  }
  std::sort(topics.begin(), topics.end());
  return topics;
}

// Sets a tag's subscribed state from its own flag and the client's patterns,
// keeping the slot counts in step; true when it became subscribed. The caller
// holds the client's lock exclusively.
bool refreshSubscription(dx_t* dx, dx_tag* tag) {
  bool want = tag->explicitSub;
  for (const auto& p : dx->patterns)
    if (!want && patternMatches(p, tag->topic)) want = true;
  if (want == tag->subscribed) return false;
  tag->subscribed = want;
  if (want)
    ++dx->slotSubs[tag->slot];
  else if (dx->slotSubs[tag->slot] > 0)
    --dx->slotSubs[tag->slot];
  return want;
}

// Only changes after this moment are notified for the tag.
void markCurrentRead(dx_tag* tag) {
  if (!ensureMapped(tag)) return;
  std::lock_guard mlk(tag->mapMu);
  if (tag->map) tag->lastRead.store(tag->map->hdr()->seq.load() & ~uint64_t{1});
}

// Subscribes the topics on the bus that match the client's patterns. Topics
// that are new to the client count as unread from their first value on; their
// slots are returned so the caller can look at them again.
std::vector<uint32_t> applyPatterns(dx_t* dx, const std::vector<std::string>& topics, bool onlyLater) {
  std::vector<uint32_t> slots;
  for (const auto& topic : topics) {
    bool match = false;
    for (const auto& p : dx->patterns)
      if (patternMatches(p, topic)) match = true;
    if (!match) continue;
    auto it = dx->tags.find(topic);
    dx_tag* tag = it != dx->tags.end() ? it->second.get() : addTag(dx, topic);
    if (!refreshSubscription(dx, tag)) continue;
    if (onlyLater)
      markCurrentRead(tag);
    else
      slots.push_back(tag->slot);
  }
  return slots;
}

// Drops tags that are neither opened nor subscribed any more.
void dropUnused(dx_t* dx) {
  std::vector<dx_tag*> unused;
  for (auto& [topic, tag] : dx->tags)
    if (!tag->opened && !tag->subscribed) unused.push_back(tag.get());
  for (auto* tag : unused) removeTag(dx, tag);
}

void notifyLoop(dx_t* dx) {
  auto& seen = dx->seen;
  uint8_t bitmap[DX_NOTIFY_BITMAP_SIZE];
  while (!dx->stop.load()) {
    uint32_t word = dx->busBlock->word.load(std::memory_order_seq_cst);
    if (dx->hasPatterns.load()) {
      uint32_t gen = dx->busBlock->topicsGen.load(std::memory_order_seq_cst);
      if (gen != dx->topicsSeen.load()) {
        auto topics = busTopics(dx->bus);
        std::unique_lock lk(dx->mu);
        dx->topicsSeen.store(gen);
        // A topic found now may have been published before the walk saw it:
        // its slot is looked at again.
        for (uint32_t slot : applyPatterns(dx, topics, false)) --seen[slot];
      }
    }
    {
      std::shared_lock lk(dx->mu);
      std::memset(bitmap, 0, sizeof bitmap);
      bitmap[0] = 1;
      bool any = false;
      for (int s = 0; s < DX_SLOT_COUNT; ++s) {
        uint32_t c = dx->busBlock->slots[s].load(std::memory_order_acquire);
        if (c == seen[s]) continue;
        seen[s] = c;
        if (dx->slotSubs[s] == 0) continue;
        bitmap[1 + s / 8] |= static_cast<uint8_t>(1u << (s % 8));
        any = true;
      }
      if (any && dx->notifyOn.load() && dx->notify) dx->notify(dx, bitmap, dx->user.load());
    }
    if (dx->stop.load()) break;
    dx->busBlock->waiters.fetch_add(1, std::memory_order_seq_cst);
    if (dx->busBlock->word.load(std::memory_order_seq_cst) == word && !dx->stop.load())
      futexWait(&dx->busBlock->word, word, 200);
    dx->busBlock->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace

extern "C" {

dx_t* dx_new(const char* name, dx_new_tag_notify_fn notify) {
  auto client = std::make_unique<dx_t>();
  client->name = name ? name : "";
  client->bus = busDir();
  client->notify = notify;
  if (!openBus(client.get())) return nullptr;
  if (notify) {
    for (int s = 0; s < DX_SLOT_COUNT; ++s) client->seen[s] = client->busBlock->slots[s].load();
    try {
      client->thread = std::thread(notifyLoop, client.get());
    } catch (...) {
      munmap(client->busBase, sizeof(BusBlock));
      return nullptr;
    }
  }
  return client.release();
}

int dx_destroy(dx_t* dx) {
  if (!dx) return -1;
  // The notification function must not end its own client.
  if (dx->thread.joinable() && dx->thread.get_id() == std::this_thread::get_id()) return -1;
  dx->stop.store(true);
  if (dx->thread.joinable()) {
    futexWakeAll(&dx->busBlock->word);
    dx->thread.join();
  }
  dx_tags_destroy(dx);
  munmap(dx->busBase, sizeof(BusBlock));
  delete dx;
  return 0;
}

int dx_set_user_data(dx_t* dx, void* user_data) {
  if (!dx) return -1;
  dx->user.store(user_data);
  return 0;
}

int dx_set_new_tag_notify(dx_t* dx, bool on) {
  if (!dx) return -1;
  dx->notifyOn.store(on);
  return 0;
}

dx_lookup_node_t* dx_lookup_head(dx_t* dx, int slot) {
  if (!dx || slot < 0 || slot >= DX_SLOT_COUNT) return nullptr;
  return dx->slotHead[static_cast<size_t>(slot)];
}

dx_tag_t* dx_get_tag(dx_t* dx, const char* topic) {
  if (!dx || !topic) return nullptr;
  std::shared_lock lk(dx->mu);
  auto it = dx->tags.find(topic);
  if (it == dx->tags.end() || !(it->second->opened)) return nullptr;
  return it->second.get();
}

int dx_tag_need_read(dx_tag_t* tag) {
  if (!tag || !tag->subscribed || !ensureMapped(tag)) return 0;
  std::lock_guard lk(tag->mapMu);
  if (!tag->map) return 0;
  uint64_t seq = tag->map->hdr()->seq.load(std::memory_order_acquire);
  if (seq == 0) return 0;
  return (seq & ~uint64_t{1}) != tag->lastRead.load() ? 1 : 0;
}

int dx_tag_get_value_info(dx_tag_t* tag, dx_tag_value_type* type, uint32_t* size, void* reserved) {
  if (!tag || !ensureMapped(tag)) return -1;
  Snapshot& snap = tlSnapshot;
  snap.tag = nullptr;
  {
    std::lock_guard lk(tag->mapMu);
    if (!tag->map || !takeSnapshot(*tag->map, snap)) return -1;
  }
  snap.tag = tag;
  if (type) *type = snap.type;
  if (size) *size = snap.size;
  return 0;
}

const char* dx_tag_get_topic(dx_tag_t* tag) { return tag ? tag->topic.c_str() : nullptr; }

int dx_tag_read_with_source_params(dx_tag_t* tag, void* buf, uint32_t count, uint32_t* status, uint64_t* timestamp_us) {
  if (!tag || !buf) return -1;
  Snapshot& snap = tlSnapshot;
  // A read right after dx_tag_get_value_info returns the value that call saw,
  // so that the size it reported matches.
  if (snap.tag != tag) {
    if (!ensureMapped(tag)) return -1;
    std::lock_guard lk(tag->mapMu);
    if (!tag->map || !takeSnapshot(*tag->map, snap)) return -1;
  }
  snap.tag = nullptr;
  uint32_t copied = snap.size;
  if (snap.size > count) {
    // Tests may ask for a library that truncates a value to the buffer
    // instead of refusing the read (VYR_DX_TRUNCATING_READS set).
    const char* truncating = std::getenv("VYR_DX_TRUNCATING_READS");
    if (!truncating || !*truncating) return -1;
    copied = count;
  }
  if (copied) std::memcpy(buf, snap.value.data(), copied);
  if (status) *status = snap.status;
  if (timestamp_us) *timestamp_us = snap.timestamp;
  // What the notification walk reads counts as read; a read of the same tag on
  // another thread of the client (ReadTag) does not swallow a notification.
  const std::thread& walker = tag->owner->thread;
  if (snap.seq && (!walker.joinable() || walker.get_id() == std::this_thread::get_id()))
    tag->lastRead.store(snap.seq);
  return static_cast<int>(copied);
}

dx_tag_t* dx_tag_consumer_new(dx_t* dx, const char* topic) {
  if (!dx || !validTopic(topic)) return nullptr;
  std::unique_lock lk(dx->mu);
  auto it = dx->tags.find(topic);
  dx_tag* tag = it != dx->tags.end() ? it->second.get() : nullptr;
  bool created = false;
  if (!tag) {
    tag = addTag(dx, topic);
    created = true;
  }
  if (!ensureMapped(tag)) {
    if (created) removeTag(dx, tag);
    return nullptr;
  }
  tag->opened = true;
  return tag;
}

dx_tag_t* dx_tag_provider_new(dx_t* dx, const char* topic, dx_tag_value_type type, uint32_t value_size,
                              dx_tag_access access) {
  if (!dx || !validTopic(topic) || type < 0 || type > kMaxType || value_size == 0) return nullptr;
  uint32_t width = widthOf(type);
  if (width && value_size < width) return nullptr;
  std::unique_lock lk(dx->mu);
  auto it = dx->tags.find(topic);
  if (it != dx->tags.end() && it->second->provider) removeTag(dx, it->second.get());

  std::string path = topicPath(dx, topic);
  auto slash = path.rfind('/');
  if (!mkdirs(path.substr(0, slash))) return nullptr;

  std::unique_ptr<Mapping> map;
  // Another client (here or in another process) already provides the topic
  // with this type: share its file.
  if (auto existing = openTopic(path);
      existing && existing->hdr()->type == type && existing->hdr()->capacity >= value_size) {
    map = std::move(existing);
  } else {
    if (existing) {
      existing->hdr()->alive.store(0, std::memory_order_release);
    }
    static std::atomic<unsigned> counter{0};
    std::string tmp = path.substr(0, slash) + "/.tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    if (fd < 0) return nullptr;
    size_t len = sizeof(TopicHeader) + value_size;
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
      close(fd);
      unlink(tmp.c_str());
      return nullptr;
    }
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      unlink(tmp.c_str());
      return nullptr;
    }
    auto* h = static_cast<TopicHeader*>(p);
    h->magic = kTopicMagic;
    h->headerSize = sizeof(TopicHeader);
    h->type = type;
    h->access = access;
    h->capacity = value_size;
    h->alive.store(1);
    h->seq.store(0);
    h->providerPid = getpid();
    munmap(p, len);
    map = mapFd(fd);
    close(fd);
    if (!map || rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      return nullptr;
    }
    dx->busBlock->topicsGen.fetch_add(1, std::memory_order_seq_cst);
  }

  it = dx->tags.find(topic);
  dx_tag* tag = it != dx->tags.end() ? it->second.get() : addTag(dx, topic);
  {
    std::lock_guard mlk(tag->mapMu);
    tag->map = std::move(map);
  }
  tag->provider = true;
  tag->opened = true;
  tag->lastRead.store(0);
  bumpSlot(dx, tag->slot);
  return tag;
}

uint32_t dx_get_value_size(dx_tag_value_type type, uint32_t max_size) {
  if (type < 0 || type > kMaxType) return 0;
  uint32_t w = widthOf(type);
  return w ? w : max_size;
}

int dx_tag_destroy(dx_t* dx, dx_tag_t* tag) {
  if (!dx || !tag) return -1;
  std::unique_lock lk(dx->mu);
  auto it = dx->tags.find(tag->topic);
  if (it == dx->tags.end() || it->second.get() != tag) return -1;
  removeTag(dx, tag);
  return 0;
}

int dx_tags_destroy(dx_t* dx) {
  if (!dx) return -1;
  std::unique_lock lk(dx->mu);
  while (!dx->tags.empty()) removeTag(dx, dx->tags.begin()->second.get());
  std::lock_guard plk(dx->pubMu);
  dx->pubCache.clear();
  return 0;
}

int dx_pub_topic_instant(dx_t* dx, const char* topic, const void* data, uint32_t size, dx_tag_value_type type,
                         uint64_t timestamp_us) {
  if (!dx || !validTopic(topic) || (!data && size) || type < 0 || type > kMaxType) return -1;
  auto publishTo = [&](Mapping& m) -> int {
    const TopicHeader* h = m.hdr();
    if (h->type != type) return -3;
    uint32_t width = widthOf(type);
    if (width ? size != width : size > h->capacity) return -5;
    if (!writeValue(m, data, size, timestamp_us)) return -6;
    bumpSlot(dx, slotOf(topic));
    return 0;
  };
  {
    std::shared_lock lk(dx->mu);
    auto it = dx->tags.find(topic);
    if (it != dx->tags.end() && it->second->provider) {
      dx_tag* tag = it->second.get();
      std::lock_guard mlk(tag->mapMu);
      if (tag->map && tag->map->alive()) return publishTo(*tag->map);
    }
  }
  std::lock_guard plk(dx->pubMu);
  auto& cached = dx->pubCache[topic];
  if (!cached || !cached->alive()) cached = openTopic(topicPath(dx, topic));
  if (!cached) {
    dx->pubCache.erase(topic);
    return -1;  // nobody provides the topic
  }
  return publishTo(*cached);
}

int dx_sub_topic(dx_t* dx, const char* topic) {
  if (!dx || !validTopic(topic)) return -1;
  if (isPattern(topic)) {
    uint32_t gen = dx->busBlock->topicsGen.load(std::memory_order_seq_cst);
    auto topics = busTopics(dx->bus);
    std::unique_lock lk(dx->mu);
    if (std::find(dx->patterns.begin(), dx->patterns.end(), topic) != dx->patterns.end()) return 0;
    dx->patterns.emplace_back(topic);
    // Topics made after `gen` are found by the notification thread.
    if (!dx->hasPatterns.load()) dx->topicsSeen.store(gen);
    dx->hasPatterns.store(true);
    applyPatterns(dx, topics, true);
    return 0;
  }
  std::unique_lock lk(dx->mu);
  auto it = dx->tags.find(topic);
  dx_tag* tag = it != dx->tags.end() ? it->second.get() : addTag(dx, topic);
  if (tag->explicitSub) return 0;
  tag->explicitSub = true;
  if (refreshSubscription(dx, tag)) markCurrentRead(tag);
  return 0;
}

int dx_unsub_topic(dx_t* dx, const char* topic) {
  if (!dx || !topic) return -1;
  std::unique_lock lk(dx->mu);
  if (isPattern(topic)) {
    auto pit = std::find(dx->patterns.begin(), dx->patterns.end(), topic);
    if (pit == dx->patterns.end()) return -1;
    dx->patterns.erase(pit);
    dx->hasPatterns.store(!dx->patterns.empty());
    for (auto& [name, tag] : dx->tags) refreshSubscription(dx, tag.get());
    dropUnused(dx);
    return 0;
  }
  auto it = dx->tags.find(topic);
  if (it == dx->tags.end() || !it->second->explicitSub) return -1;
  dx_tag* tag = it->second.get();
  tag->explicitSub = false;
  refreshSubscription(dx, tag);
  if (!tag->opened && !tag->subscribed) removeTag(dx, tag);
  return 0;
}

dx_topic_node_t* dx_list_all_topics(void) {
  std::vector<std::string> topics = busTopics(busDir());
  dx_topic_node_t* head = nullptr;
  for (auto it = topics.rbegin(); it != topics.rend(); ++it) {
    auto* node = static_cast<dx_topic_node_t*>(std::malloc(sizeof(dx_topic_node_t)));
    char* text = strdup(it->c_str());
    if (!node || !text) {
      std::free(node);
      std::free(text);
      dx_free_list_all_topics(head);
      return nullptr;
    }
    node->topic = text;
    node->next = head;
    head = node;
  }
  return head;
}

void dx_free_list_all_topics(dx_topic_node_t* list) {
  while (list) {
    dx_topic_node_t* next = list->next;
    std::free(list->topic);
    std::free(list);
    list = next;
  }
}

void dx_dump_dict(dx_t* dx) {
  if (!dx) return;
  std::shared_lock lk(dx->mu);
  std::printf("dx client \"%s\" on %s: %zu tags\n", dx->name.c_str(), dx->bus.c_str(), dx->tags.size());
  for (auto& [topic, tag] : dx->tags) {
    std::lock_guard mlk(tag->mapMu);
    int type = tag->map ? tag->map->hdr()->type : -1;
    unsigned cap = tag->map ? tag->map->hdr()->capacity : 0;
    std::printf("  %s slot=%u type=%d size=%u%s%s%s\n", topic.c_str(), tag->slot, type, cap,
                tag->provider ? " provider" : "", tag->opened && !tag->provider ? " consumer" : "",
                tag->subscribed ? " subscribed" : "");
  }
  std::fflush(stdout);
}

uint64_t dx_get_timestamp_us(void) { return nowUs(); }

int dx_topic_slot(const char* topic) { return topic ? static_cast<int>(slotOf(topic)) : -1; }

}  // extern "C"
