/*
 * Checks the command tree at two levels: the formatting functions are called directly, while `pub`
 * and `sub` run as child processes whose output is compared. The bus tests work under a temporary
 * root and wait by polling the collected output with a limit, since a subscriber gives no sign of
 * being ready. They end `sub` with SIGTERM and expect exit code 0, which shows that the signal
 * leads to an orderly end.
 */
#include "zne-core/taghub/cmd/cmd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "taglib/tagf.hpp"
#include "zne-core/taghub/engine/test/child.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace taghub::cmd {
namespace {

using namespace std::chrono_literals;

std::string taghubBin() { return (seam::testing::binDir() / "taghub").string(); }

// A started program whose standard output is collected.
using taghub::testing::Child;

// Runs one `taghub` command to its end and returns its output. Exit code 0 is expected for
// refusals as well, since they are only printed.
std::string run(const std::vector<std::string>& args) {
  std::vector<std::string> full{taghubBin()};
  full.insert(full.end(), args.begin(), args.end());
  Child c(full);
  EXPECT_EQ(c.wait(), 0);
  return c.out();
}

TEST(TaghubCmd, FloatsAndValuesAsSubPrintsThem) {
  // The float cases sit on both sides of the switch between forms: exponents 5 and 6 at the top,
  // -4 and -5 at the bottom.
  EXPECT_EQ(FormatFloat(1e6, true), "1e+06");
  EXPECT_EQ(FormatFloat(123456, true), "123456");
  EXPECT_EQ(FormatFloat(0.1f, true), "0.1");
  EXPECT_EQ(FormatFloat(0.0001, false), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, false), "1e-05");
  EXPECT_EQ(FormatFloat(1234567.0, false), "1.234567e+06");
  EXPECT_EQ(FormatFloat(-2.5, false), "-2.5");
  EXPECT_EQ(FormatValue(taglib::NewValue(std::vector<uint8_t>{0x0a, 0x0b}), 12), "0A0B");
  EXPECT_EQ(FormatValue(taglib::NewValue(int64_t{-3}), 2), "-3");
  // The largest 64-bit value would come out as -1 if it were read through the signed field.
  EXPECT_EQ(FormatValue(taglib::NewValue(uint64_t{18446744073709551615ULL}), 8), "18446744073709551615");
  EXPECT_EQ(FormatValue(taglib::NewValue("x"), 11), "x");
  EXPECT_EQ(FormatValue(taglib::Value{}, 99), "<nil>");
}

TEST(TaghubCmd, PubRefusals) {
  seam::testing::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact, or prefix when ending in "…"
  };
  std::vector<Case> cases = {
      {{"pub", "-t", "a/b", "-d", "1", "-T", "int8"}, "Error: invalid topic\n"},
      {{"pub", "-t", "a/b/c", "-d", "true", "-T", "boolean"}, "[ERROR]: parsing \"true\": invalid syntax\n"},
      {{"pub", "-t", "a/b/c", "-d", "1", "-T", "int128"}, "[ERROR]: unknown type"},
      {{"pub", "-t", "a/b/c", "-d", "0A0", "-T", "raw"}, "[ERROR]: encoding/hex: odd length hex string\n"},
      {{"pub", "-t", "a/b/c"}, "Error: requires at least 1 option\n…"},
      {{"sub"}, "Error: requires at least 1 option\n…"},
  };
  for (auto& c : cases) {
    std::string out = run(c.args);
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off below. The size check then asks
    // for more text after the prefix, which is the help.
    if (c.out.ends_with("…"))
      EXPECT_TRUE(out.starts_with(c.out.substr(0, c.out.size() - 3)) && out.size() > c.out.size()) << out;
    else
      EXPECT_EQ(out, c.out);
  }
}

TEST(TaghubCmd, PubReachesSubThroughTheBus) {
  seam::testing::TempRoot root;
  // The tags are created here because `pub` only publishes and creates none.
  auto prov = std::move(*taglib::Tagf::NewClientProv("test"));
  ASSERT_TRUE(prov->NewTag("virtual/s/t", taglib::kInt16, 0));
  ASSERT_TRUE(prov->NewTag("virtual/s/b", taglib::kByteArray, 0));
  ASSERT_TRUE(prov->NewTag("other/s/t", taglib::kInt16, 0));
  Child sub({taghubBin(), "sub", "-p", "virtual"});
  // sub is ready once a publication reaches it; publish until one does.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    run({"pub", "-t", "virtual/s/t", "-d", "12", "-T", "int16"});
    std::this_thread::sleep_for(50ms);
    seen = sub.out().find("virtual/s/t, 12, ts: ") != std::string::npos;
  }
  ASSERT_TRUE(seen) << sub.out();
  // Reading the tag back shows that the value was stored under its type, not merely passed on to
  // the subscriber.
  auto r = prov->ReadTag("virtual/s/t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, taglib::kInt16);
  EXPECT_EQ(r->value.i, 12);
  EXPECT_GT(r->ts, 0u);  // stamped by the library

  // This tag exists like the others, so its absence from the output at the end is due to the
  // provider filter.
  run({"pub", "-t", "other/s/t", "-d", "5", "-T", "int16"});  // not subscribed
  run({"pub", "-t", "virtual/s/b", "-d", "0A0B", "-T", "bytearray"});
  bool bytes = false;
  // Waits up to 10 s (400 steps of 25 ms), as delivery to the other process takes time.
  for (int i = 0; i < 400 && !bytes; ++i) {
    bytes = sub.out().find("virtual/s/b, 0A0B, ts: ") != std::string::npos;
    if (!bytes) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(bytes) << sub.out();
  sub.signal(SIGTERM);
  EXPECT_EQ(sub.wait(), 0);
  // Checked after `sub` has ended, when no more output can come.
  EXPECT_EQ(sub.out().find("other/"), std::string::npos);
}

// `taghub sub` goes on printing after the bus was restarted (its folder
// removed and made again by a new publisher).
TEST(TaghubCmd, SubFollowsARestartedBus) {
  seam::testing::TempRoot root;
  std::string dxctl = (seam::testing::binDir() / "dxctl").string();
  Child sub({taghubBin(), "sub", "-p", "rb"});
  // Polls for up to 20 s (2000 steps of 10 ms) and returns as soon as the text shows up. The
  // publishers are set to run for about 2000 s (100000 values, 20 ms apart), so they outlast this
  // wait and are stopped by signal.
  auto printed = [&](const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (sub.out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    // Values until sub, once subscribed, prints one.
    Child before({dxctl, "publish", "rb/before/t", "int32", "1", "--provide", "--count", "100000", "--interval-us",
                  "20000"});
    ASSERT_TRUE(printed("rb/before/t, ")) << sub.out();
    before.signal(SIGTERM);
    EXPECT_EQ(before.wait(), 0);
  }
  // The first publisher has ended by now, so it cannot write to the folder or make it again.
  std::filesystem::remove_all(root.at("/dev/shm/bv-dx"));
  // The source name differs from the first publisher's, so old output cannot satisfy the check
  // below.
  Child after({dxctl, "publish", "rb/after/t", "int32", "1", "--provide", "--count", "100000", "--interval-us",
               "20000"});
  EXPECT_TRUE(printed("rb/after/t, ")) << sub.out();
  after.signal(SIGTERM);
  EXPECT_EQ(after.wait(), 0);
  sub.signal(SIGTERM);
  EXPECT_EQ(sub.wait(), 0);
}

}  // namespace
}  // namespace taghub::cmd
