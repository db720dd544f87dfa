#include "taglib/tagf.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <atomic>
#include <set>
#include <thread>

#include "taglib/bridge.h"
#include "zne-core/internal/seam/testing.hpp"

extern char** environ;

namespace taglib {
namespace {

using namespace std::chrono_literals;

struct Got {
  std::string prv, src, tag;
  Value value;
  uint16_t type;
  uint64_t ts;
};

// Collects the callbacks of one client.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;

  OnTagCallback callback() {
    return [this](const std::string& p, const std::string& s, const std::string& t, Value v, uint16_t type,
                  uint64_t ts) {
      std::lock_guard lk(mu);
      got.push_back(Got{p, s, t, std::move(v), type, ts});
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return got.size() >= n; });
  }
  std::vector<Got> snapshot() {
    std::lock_guard lk(mu);
    return got;
  }
};

class TagfTest : public ::testing::Test {
 protected:
  seam::testing::TempRoot root;
  std::string busFile(std::string_view topic) { return root.at("/dev/shm/bv-dx") + "/" + std::string(topic); }
};

std::unique_ptr<Tagf> provider(std::string_view name = "prov") {
  auto t = Tagf::NewClientProv(name);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST_F(TagfTest, PublishRules) {
  auto p = provider();
  Value v = NewValue(int32_t{5});

  EXPECT_EQ(p->Publish("", "s", "t", &v, kInt32, 0).error().message(), "invalid mod/src/tag name");
  EXPECT_EQ(p->Publish("p", "s", "", &v, kInt32, 0).error().message(), "invalid mod/src/tag name");
  EXPECT_EQ(p->Publish("p", "s", "t", nullptr, kInt32, 0).error().message(), "invalid tag value");
  Value empty = NewValue(std::vector<uint8_t>{});
  EXPECT_EQ(p->Publish("p", "s", "t", &empty, kByteArray, 0).error().message(), "EncodeDxValue fail");
  EXPECT_EQ(p->Publish("p", "s", "t", &v, 14, 0).error().message(), "EncodeDxValue fail");
  EXPECT_TRUE(p->GetAllTags().empty());  // nothing reached the bus

  // Nobody provides the topic: the library refuses.
  EXPECT_EQ(p->Publish("p", "s", "t", &v, kInt32, 0).error().message(), "pub_topic fail, ret=-1");

  ASSERT_TRUE(p->SetTagType("p/s/str", kString, 0));
  ASSERT_TRUE(p->SetTagType("p/s/num", kInt32, 0));
  EXPECT_EQ(p->Publish("p", "s", "str", &v, kInt32, 0).error().message(), "pub_topic fail, tag type mismatch");

  // Timestamp 0 takes the library's clock; any other is kept.
  uint64_t before = dx_get_timestamp_us();
  ASSERT_TRUE(p->Publish("p", "s", "num", &v, kInt32, 0));
  uint64_t after = dx_get_timestamp_us();
  auto r = p->ReadTag("p/s/num");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->value.i, 5);
  EXPECT_EQ(r->type, kInt32);
  EXPECT_GE(r->ts, before);
  EXPECT_LE(r->ts, after);

  ASSERT_TRUE(p->Publish("p", "s", "num", &v, kInt32, 42));
  EXPECT_EQ(p->ReadTag("p/s/num")->ts, 42u);

  // A text tag holds 3999 bytes of text and its zero byte, not more.
  Value fits = NewValue(std::string(3999, 'x'));
  Value tooLong = NewValue(std::string(4000, 'x'));
  EXPECT_TRUE(p->Publish("p", "s", "str", &fits, kString, 0));
  EXPECT_EQ(p->ReadTag("p/s/str")->value.s.size(), 3999u);
  EXPECT_FALSE(p->Publish("p", "s", "str", &tooLong, kString, 0));
}

TEST_F(TagfTest, ReadingAndProvidingTags) {
  auto p = provider();
  auto c = Tagf::NewClient("reader");
  ASSERT_TRUE(c.has_value());

  // A topic that nobody provides: no file, -1 without a line on stderr.
  testing::internal::CaptureStderr();
  auto r = (*c)->ReadTag("no/such/tag");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "get_value fail");
  EXPECT_EQ(ReadResult{}.type, kReadFailedType);

  // A provided tag is a file at the nested path of its three names.
  ASSERT_TRUE(p->NewTag("plc1/line/speed", kDouble, 0));
  EXPECT_TRUE(std::filesystem::is_regular_file(busFile("plc1/line/speed")));
  EXPECT_EQ(topic_exists("plc1/line/speed"), 1);
  EXPECT_EQ(topic_exists("plc1/line/../line/speed"), 0);
  // Provided but never published: no value to read yet.
  EXPECT_FALSE((*c)->ReadTag("plc1/line/speed").has_value());

  Value v = NewValue(12.5);
  ASSERT_TRUE(p->Publish("plc1", "line", "speed", &v, kDouble, 7));
  auto got = (*c)->ReadTag("plc1/line/speed");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value.d, 12.5);
  EXPECT_EQ(got->ts, 7u);
  EXPECT_EQ((*c)->GetTagType("plc1/line/speed"), kDouble);  // opened for reading by ReadTag
  EXPECT_EQ((*c)->GetTagType("plc1/line/other"), -1);

  // Retyping: type 14 is refused and leaves the tag; the same type changes nothing;
  // another type makes a new tag.
  EXPECT_EQ(p->SetTagType("plc1/line/speed", 14, 0).error().message(), "set_topic_type fail, ret=-4");
  EXPECT_EQ(p->GetTagType("plc1/line/speed"), kDouble);
  ASSERT_TRUE(p->SetTagType("plc1/line/speed", kDouble, 0));
  EXPECT_EQ(p->ReadTag("plc1/line/speed")->value.d, 12.5);
  ASSERT_TRUE(p->SetTagType("plc1/line/speed", kInt16, 0));
  EXPECT_EQ(p->GetTagType("plc1/line/speed"), kInt16);

  ASSERT_TRUE(p->NewTag("d/e/f", kBoolean, 0));
  ASSERT_TRUE(p->NewTag("a/b/c", kRaw, 0));
  EXPECT_EQ(p->GetAllTags(), (std::vector<std::string>{"a/b/c", "d/e/f", "plc1/line/speed"}));
  char* text = get_topic_list();
  EXPECT_STREQ(text, "a/b/c\nd/e/f\nplc1/line/speed");
  free_topic_list(text);

  // Deleting: a tag this client does not hold succeeds; a held one disappears.
  EXPECT_TRUE(p->DelTag("x/y/z"));
  EXPECT_EQ(del_topic(p->client(), "x/y/z"), 0);
  ASSERT_TRUE(p->DelTag("plc1/line/speed"));
  EXPECT_EQ(topic_exists("plc1/line/speed"), 0);
  EXPECT_FALSE(std::filesystem::exists(busFile("plc1")));

  // After Delete every handle operation answers "tag client not found".
  ASSERT_TRUE(p->Delete());
  EXPECT_TRUE((*c)->GetAllTags().empty());
  EXPECT_EQ(p->Publish("a", "b", "c", &v, kDouble, 0).error().message(), "tag client not found");
  EXPECT_EQ(p->Subscribe("a", "b", "c").error().message(), "tag client not found");
  EXPECT_EQ(p->UnSubscribe("a", "b", "c").error().message(), "tag client not found");
  EXPECT_EQ(p->SubscribeCallback(nullptr).error().message(), "tag client not found");
  EXPECT_EQ(p->Delete().error().message(), "tag client not found");
  EXPECT_EQ((*c)->UnSubscribe("a", "b", "c").error().message(), "dx_unsub_topic(a/b/c) fail");
}

// Finds a topic under `prefix` that falls in the given notification slot.
std::string topicInSlot(int slot, const std::string& prefix) {
  for (int n = 0;; ++n) {
    std::string t = prefix + std::to_string(n);
    if (dx_topic_slot(t.c_str()) == slot) return t;
  }
}

dx_tag_t* tagInSlot(dx_t* dx, int slot, const std::string& topic) {
  for (auto* n = dx_lookup_head(dx, slot); n; n = n->next)
    if (n->tag && topic == dx_tag_get_topic(n->tag)) return n->tag;
  return nullptr;
}

TEST_F(TagfTest, NotificationBitmapMarkerAndSlots) {
  Inbox inbox;
  auto p = provider();
  // A client without the library's notification thread: the walk runs only
  // when the test calls it.
  auto s = provider("walker");
  ASSERT_TRUE(s->SubscribeCallback(inbox.callback()));
  std::string first = topicInSlot(0, "p/s/t");
  std::string last = topicInSlot(DX_SLOT_COUNT - 1, "p/s/t");
  for (const auto& t : {first, last}) {
    ASSERT_TRUE(p->NewTag(t, kUint16, 0));
    auto tag = t.substr(t.rfind('/') + 1);
    ASSERT_TRUE(s->Subscribe("p", "s", tag));
  }
  Value v = NewValue(uint16_t{9});
  for (const auto& t : {first, last}) ASSERT_TRUE(p->Publish("p", "s", t.substr(t.rfind('/') + 1), &v, kUint16, 3));
  dx_tag_t* tagFirst = tagInSlot(s->client(), 0, first);
  dx_tag_t* tagLast = tagInSlot(s->client(), DX_SLOT_COUNT - 1, last);
  ASSERT_TRUE(tagFirst && tagLast);
  ASSERT_TRUE(dx_tag_need_read(tagFirst) && dx_tag_need_read(tagLast));

  uint8_t bitmap[DX_NOTIFY_BITMAP_SIZE];
  std::memset(bitmap, 0xFF, sizeof bitmap);
  bitmap[0] = 2;  // a marker other than 1: nothing is looked at
  new_tag_notify(s->client(), bitmap, s.get());
  EXPECT_TRUE(dx_tag_need_read(tagFirst) && dx_tag_need_read(tagLast));

  std::memset(bitmap, 0, sizeof bitmap);
  bitmap[0] = 1;
  bitmap[1] = 0x01;  // slot 0 alone
  new_tag_notify(s->client(), bitmap, s.get());
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_FALSE(dx_tag_need_read(tagFirst));
  EXPECT_TRUE(dx_tag_need_read(tagLast));

  bitmap[1] = 0;
  bitmap[128] = 0x80;  // slot 1023 alone
  new_tag_notify(s->client(), bitmap, s.get());
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_FALSE(dx_tag_need_read(tagLast));

  auto got = inbox.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ("p/s/" + got[0].tag, first);
  EXPECT_EQ("p/s/" + got[1].tag, last);
  for (auto& g : got) {
    EXPECT_EQ(g.value.u, 9u);
    EXPECT_EQ(g.type, kUint16);
    EXPECT_EQ(g.ts, 3u);
  }
  // Nothing unread is left: walking every slot again calls nothing.
  std::memset(bitmap, 0xFF, sizeof bitmap);
  bitmap[0] = 1;
  new_tag_notify(s->client(), bitmap, s.get());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.snapshot().size(), 2u);
}

// A bus library that truncates a value to the read buffer (and reports its
// whole size) cannot make ReadTag or the notification walk decode past the
// 4000-byte buffer: the oversize value is refused, others still read.
TEST_F(TagfTest, OversizeValuesAreRefusedByALibraryThatTruncates) {
  ::setenv("VYR_DX_TRUNCATING_READS", "1", 1);
  std::unique_ptr<dx_t, int (*)(dx_t*)> client(dx_new("raw", nullptr), dx_destroy);
  dx_t* raw = client.get();
  ASSERT_NE(dx_tag_provider_new(raw, "big/src/blob", kByteArray, 8000, 0), nullptr);
  ASSERT_NE(dx_tag_provider_new(raw, "big/src/fits", kByteArray, 8000, 0), nullptr);
  Inbox inbox;
  auto c = Tagf::NewClient("");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->SubscribeCallback(inbox.callback()));
  ASSERT_TRUE((*c)->Subscribe("big", "src", "blob"));
  ASSERT_TRUE((*c)->Subscribe("big", "src", "fits"));
  std::vector<uint8_t> big(4500, 0xAB);
  ASSERT_EQ(dx_pub_topic_instant(raw, "big/src/blob", big.data(), 4500, kByteArray, 1), 0);
  ASSERT_EQ(dx_pub_topic_instant(raw, "big/src/fits", big.data(), 4000, kByteArray, 2), 0);

  auto r = (*c)->ReadTag("big/src/blob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get_value fail");
  auto fits = (*c)->ReadTag("big/src/fits");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->value.b.size(), 4000u);
  // The walk delivers only the value that fits.
  ASSERT_TRUE(inbox.waitFor(1));
  std::this_thread::sleep_for(100ms);
  auto got = inbox.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "fits");
  ::unsetenv("VYR_DX_TRUNCATING_READS");
}

TEST_F(TagfTest, SubscriptionDeliversChangesOnTheLibraryThread) {
  Inbox inbox;
  auto p = provider();
  auto c = Tagf::NewClient("");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->SubscribeCallback(inbox.callback()));
  // Subscribing before the topic exists is allowed.
  ASSERT_TRUE((*c)->Subscribe("a", "b", "c"));
  ASSERT_TRUE((*c)->Subscribe("big", "src", "blob"));
  ASSERT_TRUE((*c)->Subscribe("a", "b", "x/d"));

  // A value larger than the 4000-byte buffer is skipped, never read past it.
  std::unique_ptr<dx_t, int (*)(dx_t*)> client(dx_new("raw", nullptr), dx_destroy);
  dx_t* raw = client.get();
  ASSERT_NE(dx_tag_provider_new(raw, "big/src/blob", kByteArray, 8000, 0), nullptr);
  std::vector<uint8_t> big(4500, 0xAB);
  ASSERT_EQ(dx_pub_topic_instant(raw, "big/src/blob", big.data(), 4500, kByteArray, 1), 0);
  // A topic of two names is dropped by the client.
  ASSERT_NE(dx_tag_provider_new(raw, "two/names", kInt8, 1, 0), nullptr);
  ASSERT_EQ(dx_sub_topic((*c)->client(), "two/names"), 0);
  int8_t one = 1;
  ASSERT_EQ(dx_pub_topic_instant(raw, "two/names", &one, 1, kInt8, 1), 0);

  ASSERT_TRUE(p->NewTag("a/b/c", kString, 0));
  ASSERT_TRUE(p->NewTag("a/b/x/d", kInt64, 0));
  Value text = NewValue("hello");
  Value num = NewValue(int64_t{-7});
  ASSERT_TRUE(p->Publish("a", "b", "c", &text, kString, 100));
  ASSERT_TRUE(inbox.waitFor(1));
  ASSERT_TRUE(p->Publish("a", "b", "x/d", &num, kInt64, 200));
  ASSERT_TRUE(inbox.waitFor(2));
  std::this_thread::sleep_for(50ms);
  auto got = inbox.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].prv + "|" + got[0].src + "|" + got[0].tag, "a|b|c");
  EXPECT_EQ(got[0].value.s, "hello");
  EXPECT_EQ(got[0].type, kString);
  EXPECT_EQ(got[0].ts, 100u);
  // A topic of four names reaches the callback with its first three.
  EXPECT_EQ(got[1].prv + "|" + got[1].src + "|" + got[1].tag, "a|b|x");
  EXPECT_EQ(got[1].value.i, -7);
  EXPECT_EQ(got[1].ts, 200u);

  // After UnSubscribe no more notifications arrive.
  ASSERT_TRUE((*c)->UnSubscribe("a", "b", "c"));
  ASSERT_TRUE(p->Publish("a", "b", "c", &text, kString, 300));
  ASSERT_TRUE(p->Publish("a", "b", "x/d", &num, kInt64, 400));
  ASSERT_TRUE(inbox.waitFor(3));
  std::this_thread::sleep_for(50ms);
  got = inbox.snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].ts, 400u);
}

// A topic retyped by its provider (a new file at the same path) keeps
// reaching its subscribers, with the new type.
TEST_F(TagfTest, SubscriberFollowsARetypedTopic) {
  Inbox inbox;
  auto p = provider();
  auto c = Tagf::NewClient("follower");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->SubscribeCallback(inbox.callback()));
  ASSERT_TRUE((*c)->Subscribe("r", "s", "t"));
  ASSERT_TRUE(p->SetTagType("r/s/t", kInt16, 0));
  Value n = NewValue(int16_t{-3});
  ASSERT_TRUE(p->Publish("r", "s", "t", &n, kInt16, 1));
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ((*c)->ReadTag("r/s/t")->value.i, -3);
  ASSERT_TRUE(p->SetTagType("r/s/t", kString, 0));
  Value t = NewValue("now text");
  ASSERT_TRUE(p->Publish("r", "s", "t", &t, kString, 2));
  ASSERT_TRUE(inbox.waitFor(2));
  auto got = inbox.snapshot();
  EXPECT_EQ(got[0].value.i, -3);
  EXPECT_EQ(got[0].type, kInt16);
  EXPECT_EQ(got[1].value.s, "now text");
  EXPECT_EQ(got[1].type, kString);
  EXPECT_EQ(got[1].ts, 2u);
  // A reader that opened the old tag reads the new one.
  EXPECT_EQ((*c)->ReadTag("r/s/t")->value.s, "now text");
}

// One delivery task per client runs the callbacks one after another, in walk
// order; a callback that takes its time holds up neither the walk (it returns
// at once) nor anything but later callbacks, and a tag that changes again
// meanwhile reaches the callback with its latest value only.
TEST_F(TagfTest, OneDeliveryTaskRunsCallbacksInOrderAndCoalescesPerTag) {
  auto p = provider();
  auto s = provider("walker");  // no notification thread: the test walks
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::pair<std::string, int64_t>> seen;
  std::set<std::thread::id> threads;
  ASSERT_TRUE(s->SubscribeCallback([&](const std::string&, const std::string&, const std::string& tag, Value v,
                                       uint16_t, uint64_t) {
    std::unique_lock lk(mu);
    threads.insert(std::this_thread::get_id());
    seen.emplace_back(tag, v.i);
    cv.notify_all();
    if (tag == "slow") cv.wait(lk, [&] { return release; });
  }));
  for (const char* t : {"slow", "fast", "other"}) {
    ASSERT_TRUE(p->NewTag(std::string("c/s/") + t, kInt64, 0));
    ASSERT_TRUE(s->Subscribe("c", "s", t));
  }
  uint8_t all[DX_NOTIFY_BITMAP_SIZE];
  std::memset(all, 0xFF, sizeof all);
  all[0] = 1;
  auto publish = [&](const char* tag, int64_t n) {
    Value v = NewValue(n);
    ASSERT_TRUE(p->Publish("c", "s", tag, &v, kInt64, 0));
  };

  publish("slow", 1);
  new_tag_notify(s->client(), all, s.get());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !seen.empty(); }));
  }
  // The first callback waits; each walk still returns at once.
  for (int64_t n = 1; n <= 40; ++n) {
    publish("fast", n);
    if (n == 20) publish("other", 7);
    new_tag_notify(s->client(), all, s.get());
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return seen.size() >= 3; }));
  lk.unlock();
  std::this_thread::sleep_for(50ms);
  lk.lock();
  using P = std::pair<std::string, int64_t>;
  EXPECT_EQ(seen, (std::vector<P>{{"slow", 1}, {"fast", 40}, {"other", 7}}));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// Values read before Delete still reach the callback; none arrive after it.
TEST_F(TagfTest, DeleteDeliversWhatWasReadAndEndsTheTask) {
  auto p = provider();
  auto s = provider("walker");
  std::atomic<int> calls{0};
  ASSERT_TRUE(s->SubscribeCallback([&](const std::string&, const std::string&, const std::string&, Value, uint16_t,
                                       uint64_t) {
    std::this_thread::sleep_for(20ms);
    ++calls;
  }));
  uint8_t all[DX_NOTIFY_BITMAP_SIZE];
  std::memset(all, 0xFF, sizeof all);
  all[0] = 1;
  for (const char* t : {"a", "b", "c"}) {
    ASSERT_TRUE(p->NewTag(std::string("d/s/") + t, kInt64, 0));
    ASSERT_TRUE(s->Subscribe("d", "s", t));
    Value v = NewValue(int64_t{1});
    ASSERT_TRUE(p->Publish("d", "s", t, &v, kInt64, 0));
  }
  new_tag_notify(s->client(), all, s.get());
  ASSERT_TRUE(s->Delete());
  EXPECT_EQ(calls.load(), 3);
}

// A callback that deletes its own client gets no further value, not even the
// rest of the batch it was called for: what it captured may be gone with it.
TEST_F(TagfTest, DeleteFromTheCallbackEndsTheDeliveryAtOnce) {
  auto p = provider();
  auto s = provider("walker");
  std::atomic<int> calls{0};
  std::atomic<bool> deleted{false};
  // The walk below stands for the library's notification thread, whose walk
  // the library ends before it destroys a client: the callback deletes the
  // client once the walk is over, as with the library's own thread.
  std::atomic<bool> walked{false};
  ASSERT_TRUE(s->SubscribeCallback([&](const std::string&, const std::string&, const std::string&, Value, uint16_t,
                                       uint64_t) {
    if (++calls != 1) return;
    for (int i = 0; i < 500 && !walked; ++i) std::this_thread::sleep_for(10ms);
    deleted = static_cast<bool>(s->Delete());
  }));
  uint8_t all[DX_NOTIFY_BITMAP_SIZE];
  std::memset(all, 0xFF, sizeof all);
  all[0] = 1;
  for (const char* t : {"a", "b", "c"}) {
    ASSERT_TRUE(p->NewTag(std::string("e/s/") + t, kInt64, 0));
    ASSERT_TRUE(s->Subscribe("e", "s", t));
    Value v = NewValue(int64_t{1});
    ASSERT_TRUE(p->Publish("e", "s", t, &v, kInt64, 0));
  }
  new_tag_notify(s->client(), all, s.get());
  walked = true;
  for (int i = 0; i < 500 && !deleted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deleted);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
}

// Starts a built program with the test's environment (its bus folder).
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs a fixed command line and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

TEST_F(TagfTest, ValuePublishedByAnotherProcessReachesTheCallback) {
  Inbox inbox;
  auto c = Tagf::NewClient("parent");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->SubscribeCallback(inbox.callback()));
  ASSERT_TRUE((*c)->Subscribe("xp", "src", "temp"));
  ASSERT_TRUE((*c)->Subscribe("xp", "src", "name"));

  std::string tool = (seam::testing::binDir() / "dxctl").string();
  pid_t num = spawn({tool, "publish", "xp/src/temp", "int32", "-42", "--provide", "--ts", "1234567", "--hold-ms", "-1"});
  pid_t text = spawn({tool, "publish", "xp/src/name", "string", "pump 1", "--provide", "--hold-ms", "-1"});
  ASSERT_GT(num, 0);
  ASSERT_GT(text, 0);
  bool arrived = inbox.waitFor(2, 10s);

  // While the children hold their topics, they are on the bus for everyone.
  auto read = (*c)->ReadTag("xp/src/temp");
  auto all = (*c)->GetAllTags();
  std::string toolRead = run(tool + " read xp/src/temp");
  std::string toolList = run(tool + " list");

  for (pid_t pid : {num, text}) {
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(arrived);
  for (auto& g : inbox.snapshot()) {
    EXPECT_EQ(g.prv, "xp");
    EXPECT_EQ(g.src, "src");
    if (g.tag == "temp") {
      EXPECT_EQ(g.value.i, -42);
      EXPECT_EQ(g.type, kInt32);
      EXPECT_EQ(g.ts, 1234567u);
    } else {
      EXPECT_EQ(g.tag, "name");
      EXPECT_EQ(g.value.s, "pump 1");
      EXPECT_EQ(g.type, kString);
      EXPECT_GT(g.ts, 0u);
    }
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value.i, -42);
  EXPECT_EQ(all, (std::vector<std::string>{"xp/src/name", "xp/src/temp"}));
  EXPECT_EQ(toolRead, "type=int32 size=4 ts=1234567 value=-42\n");
  EXPECT_EQ(toolList, "xp/src/name\nxp/src/temp\n");
  // The children withdrew their topics when they ended.
  EXPECT_TRUE((*c)->GetAllTags().empty());
}

}  // namespace
}  // namespace taglib

namespace taglib {
namespace {

// "+" patterns cover existing topics, topics made later (in this process or
// another) and the client's own; a provider client with notification on hears
// them, and its callback can be swapped while notifications arrive.
TEST_F(TagfTest, WildcardSubscriptionOnANotifyingProvider) {
  Inbox first, second;
  auto own = Tagf::NewClientProv("hub", true);
  ASSERT_TRUE(own.has_value());
  auto other = provider();
  ASSERT_TRUE(other->NewTag("w/early/t", kInt32, 0));
  Value v1 = NewValue(int32_t{1});
  ASSERT_TRUE(other->Publish("w", "early", "t", &v1, kInt32, 10));  // before the subscription: not heard

  ASSERT_TRUE((*own)->SubscribeCallback(first.callback()));
  ASSERT_TRUE((*own)->Subscribe("+", "+", "+"));
  ASSERT_TRUE((*own)->Subscribe("+", "+", "+"));  // the same pattern twice is one subscription

  Value v2 = NewValue(int32_t{2});
  ASSERT_TRUE(other->Publish("w", "early", "t", &v2, kInt32, 20));
  ASSERT_TRUE(first.waitFor(1));

  // A topic made after the subscription, by another process.
  std::string tool = (seam::testing::binDir() / "dxctl").string();
  pid_t child = spawn({tool, "publish", "w/late/t", "int16", "7", "--provide", "--ts", "30", "--hold-ms", "-1"});
  ASSERT_GT(child, 0);
  bool lateArrived = first.waitFor(2, 10s);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(lateArrived);

  // The client's own topic; the callback is swapped first.
  ASSERT_TRUE((*own)->SubscribeCallback(second.callback()));
  ASSERT_TRUE((*own)->NewTag("w/own/t", kString, 0));
  Value text = NewValue("mine");
  ASSERT_TRUE((*own)->Publish("w", "own", "t", &text, kString, 40));
  ASSERT_TRUE(second.waitFor(1));

  auto got = first.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].src + "=" + std::to_string(got[0].value.i) + "@" + std::to_string(got[0].ts), "early=2@20");
  EXPECT_EQ(got[1].src + "=" + std::to_string(got[1].value.i) + "@" + std::to_string(got[1].ts), "late=7@30");
  auto got2 = second.snapshot();
  EXPECT_EQ(got2[0].src, "own");
  EXPECT_EQ(got2[0].value.s, "mine");

  // A pattern of two names covers no topic of three; after UnSubscribe of
  // the pattern nothing more is heard.
  ASSERT_TRUE((*own)->UnSubscribe("+", "+", "+"));
  EXPECT_FALSE((*own)->UnSubscribe("+", "+", "+"));
  ASSERT_TRUE(other->Publish("w", "early", "t", &v1, kInt32, 50));
  ASSERT_TRUE((*own)->Publish("w", "own", "t", &text, kString, 60));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.snapshot().size(), 2u);
  EXPECT_EQ(second.snapshot().size(), 1u);
}

}  // namespace
}  // namespace taglib

namespace taglib {
namespace {

// A restarted bus: the folder removed and made again by a new publisher (a
// process). A subscribing consumer and a notifying provider with a pattern
// (the hub's kind of client) make a new handle on it by themselves: the value
// published before their subscriptions were in place again reaches them,
// later ones and new topics too, and the provider's own tag is provided again.
TEST_F(TagfTest, ClientsFollowARestartedBus) {
  Inbox heard, all;  // outlive the clients, whose tasks call into them
  std::atomic<int> restarts{0};
  auto consumer = Tagf::NewClient("consumer");
  auto hub = Tagf::NewClientProv("hub", true);
  ASSERT_TRUE(consumer && hub);
  (*hub)->OnBusRestart([&] { ++restarts; });
  ASSERT_TRUE((*consumer)->SubscribeCallback(heard.callback()));
  ASSERT_TRUE((*consumer)->Subscribe("rb", "s", "t"));
  ASSERT_TRUE((*hub)->SubscribeCallback(all.callback()));
  ASSERT_TRUE((*hub)->Subscribe("+", "+", "+"));
  ASSERT_TRUE((*hub)->NewTag("hub/own/t", kInt32, 0));

  std::string tool = (seam::testing::binDir() / "dxctl").string();
  auto stop = [](pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  pid_t before = spawn({tool, "publish", "rb/s/t", "int32", "1", "--provide", "--hold-ms", "-1"});
  ASSERT_GT(before, 0);
  bool first = heard.waitFor(1, 10s);
  ASSERT_TRUE(stop(before));
  ASSERT_TRUE(first);

  std::filesystem::remove_all(root.at("/dev/shm/bv-dx"));
  pid_t after = spawn({tool, "publish", "rb/s/t", "int32", "2", "--provide", "--ts", "20", "--hold-ms", "-1"});
  pid_t fresh = spawn({tool, "publish", "rb/new/t", "int16", "3", "--provide", "--ts", "30", "--hold-ms", "-1"});
  ASSERT_GT(after, 0);
  ASSERT_GT(fresh, 0);
  auto valueOf = [](Inbox& in, const std::string& src) {  // the latest value heard of rb/<src>/t
    int64_t v = -1;
    for (auto& g : in.snapshot())
      if (g.src == src) v = g.value.i;
    return v;
  };
  bool followed = false;
  for (int i = 0; i < 1000 && !followed; ++i) {
    followed = valueOf(heard, "s") == 2 && valueOf(all, "s") == 2 && valueOf(all, "new") == 3;
    if (!followed) std::this_thread::sleep_for(10ms);
  }
  // The provider's own tag is on the new bus again, and a publish on it is heard.
  bool provided = false;
  for (int i = 0; i < 1000 && !provided; ++i) {
    auto topics = (*consumer)->GetAllTags();
    provided = restarts.load() >= 1 && std::find(topics.begin(), topics.end(), "hub/own/t") != topics.end();
    if (!provided) std::this_thread::sleep_for(10ms);
  }
  Value own = NewValue(int32_t{4});
  ASSERT_TRUE((*hub)->Publish("hub", "own", "t", &own, kInt32, 40));
  std::string read = run(tool + " read hub/own/t");
  EXPECT_TRUE(stop(after));
  EXPECT_TRUE(stop(fresh));
  auto list = [](Inbox& in) {
    std::string out;
    for (auto& g : in.snapshot()) out += g.prv + "/" + g.src + "/" + g.tag + "=" + std::to_string(g.value.i) + "@" + std::to_string(g.ts) + " ";
    return out;
  };
  EXPECT_TRUE(followed) << list(heard) << "| " << list(all);
  EXPECT_TRUE(provided);
  EXPECT_EQ(read, "type=int32 size=4 ts=40 value=4\n");
  EXPECT_GE(restarts.load(), 1);
}

}  // namespace
}  // namespace taglib
