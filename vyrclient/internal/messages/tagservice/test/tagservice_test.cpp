#include "vyrclient/internal/messages/tagservice/tagservice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zne-core/internal/seam/testing.hpp"

namespace tagservice {
namespace {

using namespace std::chrono_literals;

// A subscription source stopped at any moment of its start (before, while
// and after it makes its bus client): Run returns, nothing is left behind,
// and a running one delivers what the bus carries.
TEST(TagsEntry, StopDuringTheStartOfASubscription) {
  seam::testing::TempRoot root;
  TagEntry tags{{"p", {{"s", {"t"}}}}};
  for (int i = 0; i < 200; ++i) {
    OutQueue q(8);
    TagsEntry e(q, base::Logger(), tags, "");
    std::thread run([&] { e.Run(0); });
    if (i % 4) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 40)));
    e.Stop();
    run.join();
  }

  auto prov = std::move(*taglib::Tagf::NewClientProv("prov"));
  ASSERT_TRUE(prov->NewTag("p/s/t", taglib::kInt32, 0));
  OutQueue q(8);
  TagsEntry e(q, base::Logger(), tags, "");
  std::thread run([&] { e.Run(0); });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  std::optional<Records> got;
  for (int i = 0; !got && !ctx.done(); ++i) {
    auto v = taglib::NewValue(int32_t{7});
    ASSERT_TRUE(prov->Publish("p", "s", "t", &v, taglib::kInt32, 1000 + i));
    auto [wait, done] = base::WithTimeout(ctx, 200ms);
    got = q.Pop(wait);
    done();
  }
  e.Stop();
  run.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].TagName, "t");
  EXPECT_EQ((*got)[0].Value, DataValue(std::int64_t{7}));
}

}  // namespace
}  // namespace tagservice
