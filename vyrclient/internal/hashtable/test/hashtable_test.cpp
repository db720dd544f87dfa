// In-flight message table: capacity and age rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vyrclient/internal/hashtable/hashtable.hpp"

namespace hashtable {
namespace {

using namespace std::chrono;

std::shared_ptr<ipc::MessageData> createdAt(system_clock::time_point t) {
  auto m = std::make_shared<ipc::MessageData>();
  m->set_created(duration_cast<milliseconds>(t.time_since_epoch()).count());
  return m;
}

TEST(Messagetable, CapacityRule) {
  auto t = New(500);
  EXPECT_EQ(t->Capacity, 500);
  auto now = system_clock::now();
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(t->Put(i, createdAt(now))) << i;
  auto full = t->Put(499, createdAt(now));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "full");
  EXPECT_FALSE(t->Put(3, createdAt(now))) << "even an id already present is refused at 499";
  EXPECT_EQ(t->Get(499), nullptr);
  t->Remove(7);
  t->Remove(7);
  EXPECT_EQ(t->Get(7), nullptr);
  EXPECT_TRUE(t->Put(499, createdAt(now)));
  EXPECT_NE(t->Get(499), nullptr);
  EXPECT_EQ(t->Size(), 499);
  EXPECT_EQ(t->Reset(), 0);
  EXPECT_EQ(t->Size(), 0);

  Messagetable one(1);
  EXPECT_FALSE(one.Put(1, createdAt(now)));
  Messagetable two(2);
  EXPECT_TRUE(two.Put(1, createdAt(now)));
  EXPECT_FALSE(two.Put(1, createdAt(now))) << "one entry at most, even for the same id";
  EXPECT_FALSE(two.Put(2, createdAt(now)));
}

TEST(Messagetable, AgeRuleAppliesOnlyAboveHalfCapacity) {
  auto now = system_clock::now();
  auto old = now - hours(2);
  Messagetable t(500);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(t.Put(i, createdAt(old)));
  auto [n0, ids0] = t.RemoveOutOfDate(now);
  EXPECT_EQ(n0, 0);
  EXPECT_TRUE(ids0.empty());
  EXPECT_EQ(t.Size(), 250);

  // 251 entries: the old ones go; one exactly an hour old and a fresh one stay.
  ASSERT_TRUE(t.Put(1000, createdAt(now - hours(1))));
  ASSERT_TRUE(t.Put(1001, createdAt(now - minutes(5))));
  ASSERT_TRUE(t.Put(1002, createdAt(now - hours(1) - milliseconds(1))));
  auto [n, ids] = t.RemoveOutOfDate(now);
  EXPECT_EQ(n, 251);
  ASSERT_EQ(ids.size(), 251u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids[249], 249);
  EXPECT_EQ(ids.back(), 1002);
  EXPECT_EQ(t.Size(), 2);
  EXPECT_NE(t.Get(1000), nullptr);
  EXPECT_NE(t.Get(1001), nullptr);
}

TEST(Messagetable, CreatedIsMilliseconds) {
  // A message stamped in milliseconds two hours ago ages out; the same count
  // read as seconds would lie far in the future and never would.
  Messagetable t(4);
  auto now = system_clock::now();
  ASSERT_TRUE(t.Put(1, createdAt(now - hours(2))));
  ASSERT_TRUE(t.Put(2, createdAt(now)));
  ASSERT_TRUE(t.Put(3, createdAt(now)));
  auto [n, ids] = t.RemoveOutOfDate();
  EXPECT_EQ(n, 1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], 1);
}

}  // namespace
}  // namespace hashtable
