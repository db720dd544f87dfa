// The output engine end to end: JSONNew with a recording send function,
// Start on its own task, producers on the input queue, the real libjq and
// scaled time. Texts are compared whole (member order, escapes, number forms).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "vyrclient/internal/messages/output/output.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tagservice::DataValue;
using tagservice::TagfResponse;

constexpr std::uint64_t kT0 = 1581659603000000;  // 2020-02-14T05:53:23Z

// The defaults place a record under tags.p.s.<tag>, the path that defaultShape spells out for tag
// "t".
TagfResponse rec(std::string tag, DataValue v, std::uint64_t ts = kT0, std::string prvd = "p") {
  return TagfResponse{std::move(prvd), "s", std::move(tag), std::move(v), ts, "", "", ""};
}

// OnChange is derived from the sampling name, so a test picks the on-change filter through
// `sampling` alone. The maximum size is set here because Start bounds the size threshold by it.
group::ConfEntry conf(std::string mode, std::string sampling = "allValues") {
  group::ConfEntry c;
  c.Topic = "t";
  c.Enable = true;
  c.Threshold.Mode = std::move(mode);
  c.SamplingMode = std::move(sampling);
  c.OnChange = c.SamplingMode == "allChangedValues" || c.SamplingMode == "latestChangedValues";
  c.Threshold.SetMaxSize("vyr-1");
  return c;
}

// A running engine whose send function records every text.
class Engine {
 public:
  // The send function runs on the receive loop or on a timer flush task, so `texts` and `times`
  // are written under `mu`. The loop thread starts last, when `svc` is already set.
  explicit Engine(group::ConfEntry c, base::Logger log = base::Logger()) {
    svc = output::JSONNew(
        [this](std::string text) {
          std::lock_guard lk(mu);
          texts.push_back(std::move(text));
          times.push_back(Clock::now());
          cv.notify_all();
        },
        std::move(log), std::move(c));
    loop = std::jthread([this] { svc->Start(); });
  }
  // Start does not see the stop request of `loop`, so Stop must end it here; otherwise the join in
  // the destructor of `loop` would wait forever.
  ~Engine() { svc->Stop(); }

  void put(output::Records r) { svc->GetQueue().Push(std::move(r)); }
  // Waits (generously) until at least n texts were sent; returns them.
  std::vector<std::string> wait(std::size_t n, std::chrono::milliseconds limit = 30s) {
    // Running into the limit is no failure here: the texts so far are returned, and the caller's
    // at() or size check reports the shortage.
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return texts.size() >= n; });
    return texts;
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu);
    return texts;
  }
  // Waits until the queue is drained and `pred` holds.
  template <class P>
  bool until(P pred, std::chrono::milliseconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // An empty queue does not mean the work is done, as the loop may still hold lists it has
      // taken off. `pred` has to express the state that is really awaited.
      if (svc->GetQueue().Count() == 0 && pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Gives access to GetCheckPoint, which Service does not offer. The cast to a reference throws if
  // the type does not match.
  output::SendoutControl& engine() { return dynamic_cast<output::SendoutControl&>(*svc); }

  std::shared_ptr<output::Service> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<Clock::time_point> times;
  // Declared last so that it is destroyed, and thereby joined, first, while the service, the mutex
  // and the recorded texts still exist.
  std::jthread loop;
};

std::string defaultShape(const std::string& values) {
  return R"({"tags":{"p":{"s":{"t":{"values":[)" + values + "]}}}}}";
}

TEST(Output, DefaultShapeAndTimeStamps) {
  seam::testing::TempRoot root;
  auto c = conf("byTime");
  c.Threshold.Time = 20;  // 200 ms scaled
  Engine e(c);
  // Both records have the same tag, so their values end up in one list. The float 0.1f has to
  // print as 0.1, not with the extra digits of its double form, and 123456 microseconds are cut to
  // 123 milliseconds.
  e.put({rec("t", DataValue(std::int64_t(5))), rec("t", DataValue(0.1f), kT0 + 123456)});
  EXPECT_EQ(e.wait(1).at(0), defaultShape(R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":5},)"
                                          R"({"updateTimeStamp":"2020-02-14T05:53:23.123Z","value":0.1})"));
  // 999999 microseconds stay in the same second as .999; rounding would have moved the stamp to
  // the next one.
  EXPECT_EQ(output::isoMillis(kT0 + 999999), "2020-02-14T05:53:23.999Z");
}

TEST(Output, ImmediatelyOnChangeAndNonFiniteValues) {
  seam::testing::TempRoot root;
  Engine e(conf("immediately", "allChangedValues"));
  auto one = [](DataValue v) { return R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":)" + v.v.dump() + "}"; };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // 1, 1, 2, 1 give 1, 2, 1; the double 1.0 after the integer 1 is a change;
  // NaN and infinities never enter, and the value before them is the one compared.
  e.put({rec("t", DataValue(std::int64_t(1))), rec("t", DataValue(std::int64_t(1))), rec("t", DataValue(std::int64_t(2))),
         rec("t", DataValue(std::int64_t(1))), rec("t", DataValue(1.0)), rec("t", DataValue(nan)),
         rec("t", DataValue(inf)), rec("t", DataValue(-HUGE_VALF)), rec("t", DataValue(1.0))});
  // A list whose only record is filtered out must not cause a text of its own.
  e.put({rec("t", DataValue(nan))});
  e.put({rec("t", DataValue("<b>&"))});
  auto got = e.wait(5);
  std::vector<std::string> want = {defaultShape(one(DataValue(std::int64_t(1)))), defaultShape(one(DataValue(std::int64_t(2)))),
                                   defaultShape(one(DataValue(std::int64_t(1)))), defaultShape(one(DataValue(std::int64_t(1)))),
                                   defaultShape(R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":"\u003cb\u003e\u0026"})")};
  EXPECT_EQ(got, want);
}

TEST(Output, GroupFormatMergeAndDataArray) {
  seam::testing::TempRoot root;
  auto c = conf("byTime");
  c.Threshold.Time = 20;
  // Shows both merge rules in one batch: the plain value `v` is replaced, so 4 wins over 3, while
  // the objects under `n` are joined member by member.
  c.Format = "{v: .dataValue, n: {(.tagName): .ts}}";
  Engine merged(c);
  merged.put({rec("a", DataValue(std::int64_t(3)), 1), rec("b", DataValue(std::int64_t(4)), 2)});
  EXPECT_EQ(merged.wait(1).at(0), R"({"n":{"a":1,"b":2},"v":4})");

  // The leading blanks check that data-array mode is recognised by the first character that is not
  // a space.
  c.Format = "  [ {n: .tagName, v: .dataValue} ]";
  Engine arr(c);
  EXPECT_TRUE(dynamic_cast<output::JSON&>(*arr.svc).dataArrayMode());
  arr.put({rec("a", DataValue(11.0)), rec("b", DataValue("x"))});
  arr.put({rec("c", DataValue(std::uint64_t(7)))});
  auto got = arr.wait(1).at(0);
  // Both lists usually share one period; either way every element arrives in order.
  if (got.find("\"c\"") == std::string::npos) got = got.substr(0, got.size() - 1) + "," + arr.wait(2).at(1).substr(1);
  EXPECT_EQ(got, R"([{"n":"a","v":11},{"n":"b","v":"x"},{"n":"c","v":7}])");
  // Periods without items send nothing.
  auto before = arr.engine().GetLastTimeout();
  // The last timeout moves on even when a flush finds nothing to send. With a 200 ms period,
  // passing 500 ms takes at least three further timeouts.
  ASSERT_TRUE(arr.until([&] { return arr.engine().GetLastTimeout() > before + 500ms; }));
  // Two texts are allowed because the two lists may have fallen into different periods.
  EXPECT_LE(arr.sent().size(), 2u);

  c.Format = "{broken";
  Engine fallback(c);  // a format that does not compile leaves the default shape
  fallback.put({rec("t", DataValue(true))});
  EXPECT_EQ(fallback.wait(1).at(0), defaultShape(R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":true})"));
}

// Items of the form {"tNN":0}: a batch of n items is 8n+1 bytes; with size
// 100 seven items fit (57 + 36 <= 100) and the eighth overflows (65 + 36).
output::Records numbered(int from, int to) {
  output::Records r;
  // Two digits keep the sorted member order of the JSON text equal to the numeric order; without
  // the padding, t10 would come before t2.
  for (int i = from; i <= to; ++i) r.push_back(rec(fmt::format("t{:02d}", i), DataValue(std::int64_t(0))));
  return r;
}

std::string numberedText(int from, int to) {
  std::string s = "{";
  for (int i = from; i <= to; ++i) s += fmt::format("{}\"t{:02d}\":0", i == from ? "" : ",", i);
  return s + "}";
}

TEST(Output, SizeOverflowAndCheckPoint) {
  seam::testing::TempRoot root;
  auto c = conf("bySize");
  c.Threshold.Size = 100;
  c.Format = "{(.tagName): .dataValue}";
  Engine e(c);
  e.put(numbered(1, 20));
  auto got = e.wait(2);
  // Item 8 overflows the batch of 1 to 7 and opens the next one, and item 15 does the same to 8 to
  // 14.
  EXPECT_EQ(got, (std::vector<std::string>{numberedText(1, 7), numberedText(8, 14)}));
  // Items 15 to 20 stay in the batch, since without an idle timer nothing sends them until another
  // overflow.
  EXPECT_TRUE(e.until([&] { return e.engine().GetTagCount() == 6; }));
  // The first overflow leaves 7 items, and 7 - 5 = 2. The second arrives at 2 again and changes
  // nothing.
  EXPECT_EQ(e.engine().GetCheckPoint(), 2);
  EXPECT_EQ(e.engine().GetLastUploadSize(), static_cast<std::int64_t>(numberedText(8, 14).size()));

  // An item larger than the threshold on its own is sent alone.
  auto small = conf("bySize");
  // The first item is already over 20 bytes, so the engine takes the branch for a count of 1 and
  // sends it whole instead of looking for a saved text.
  small.Threshold.Size = 20;
  Engine alone(small);
  alone.put({rec("t", DataValue("a long text value"))});
  EXPECT_EQ(alone.wait(1).at(0), defaultShape(R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":"a long text value"})"));
}

TEST(Output, SendOutProgram) {
  seam::testing::TempRoot root;
  auto c = conf("immediately");
  // The program is given the whole batch text, here with a single item, and `{value}` keeps just
  // that member, dropping the time stamp.
  c.SendOutFormat = ".tags.p.s.t.values[0] | {value}";
  Engine shaped(c);
  shaped.put({rec("t", DataValue(std::int64_t(5)))});
  EXPECT_EQ(shaped.wait(1).at(0), R"({"value":5})");

  // A program that yields "[]" sends nothing, and an overflow whose saved
  // text reshapes to nothing drops that batch instead of overflowing again.
  auto s = conf("bySize");
  s.Threshold.Size = 100;
  s.Format = "{(.tagName): .dataValue}";
  s.SendOutFormat = "[]";
  Engine none(s);
  none.put(numbered(1, 20));
  // The key "u" adds 6 bytes to the 49 of items 15 to 20, giving 55. Batches made of numbered
  // items alone have 8n+1 bytes, such as 49 or 57, so 55 can only mean that the last item has
  // arrived.
  none.put({rec("u", DataValue(std::int64_t(0)))});
  // Items 15..20 and "u" form the last batch: a length (55) no earlier batch has.
  EXPECT_TRUE(none.until([&] { return none.engine().GetLastDataLen() == 55; }))
      << none.engine().GetLastDataLen() << " " << none.engine().GetTagCount() << " " << none.engine().GetCheckPoint();
  // Six numbered items and "u": the two batches dropped before have set the count back to 0.
  EXPECT_EQ(none.engine().GetTagCount(), 7);
  EXPECT_TRUE(none.sent().empty());
}

TEST(Output, MinPublishIntervalSpacing) {
  seam::testing::TempRoot root(0.02);
  auto c = conf("immediately");
  c.MinPublishInterval = 5;  // 100 ms scaled
  Engine e(c);
  e.put(numbered(1, 3));
  e.wait(3);
  // `times` can be read without the mutex from here on, as all three items have been sent and
  // there is no fourth.
  ASSERT_EQ(e.times.size(), 3u);
  // The engine takes its time just before calling the send function and the test takes its own
  // inside it, so the measured gap may fall slightly short of 100 ms.
  EXPECT_GE(e.times[1] - e.times[0], 95ms);
  EXPECT_GE(e.times[2] - e.times[1], 95ms);
}

TEST(Output, StopEndsTheIntervalWaitWithoutSending) {
  seam::testing::TempRoot root(1.0);
  auto c = conf("immediately");
  // The first item goes out at once because no upload precedes it; the second then waits up to 60
  // real seconds inside flush, and Stop has to break that wait.
  c.MinPublishInterval = 60;
  auto e = std::make_unique<Engine>(c);
  e->put(numbered(1, 2));
  ASSERT_EQ(e->wait(1).size(), 1u);
  auto t0 = Clock::now();
  e->svc->Stop();
  EXPECT_LT(Clock::now() - t0, 30s);
  // The item whose wait was cut short must not be sent on the way out.
  EXPECT_EQ(e->sent().size(), 1u);
}

TEST(Output, StopEndsAProgramThatNeverEndsWithoutSending) {
  seam::testing::TempRoot root(1.0);  // the run limit stays at 5 s: the stop must not wait for it
  // Makes a hanging Stop end the test instead of blocking the whole run.
  seam::testing::Watchdog dog("the stop of a program that never ends", 60s);
  struct Case {
    const char* name;
    std::string format, sendOut;
  } cases[] = {{"group format", "if .dataValue == 2 then last(repeat(1)) else {v: .dataValue} end", ""},
               {"send-out format", "{v: .dataValue}", "if .v == 2 then last(repeat(1)) else . end"}};
  // repeat(1) yields values without end and last() waits for the final one, so the value 2 never
  // finishes. The first case hangs while a list is turned into items, the second inside flush, so
  // Stop is tried against both places.
  for (const auto& c : cases) {
    auto cf = conf("immediately");
    cf.Format = c.format;
    if (!c.sendOut.empty()) cf.SendOutFormat = c.sendOut;
    auto e = std::make_unique<Engine>(cf);
    e->put({rec("t", DataValue(std::int64_t(1)))});
    // The value 1 passes first, which shows that the program works before the endless run begins.
    ASSERT_EQ(e->wait(1).size(), 1u) << c.name;
    e->put({rec("t", DataValue(std::int64_t(2)))});
    std::this_thread::sleep_for(300ms);  // inside the program
    auto t0 = Clock::now();
    e->svc->Stop();
    // Two seconds is well under the 5 s run limit, so only an interrupted program can meet it.
    EXPECT_LT(Clock::now() - t0, 2s) << c.name;
    EXPECT_EQ(e->sent().size(), 1u) << c.name;
  }
}

TEST(Output, LatestSampling) {
  seam::testing::TempRoot root;
  // With a timer: each period sends the latest value of each tag seen.
  auto c = conf("byTime", "latestValues");
  // This makes the engine use a timer and collect latest values; with false it flushes after each
  // list instead.
  c.CustomSamplingRate = true;
  c.Threshold.Time = 10;
  Engine timed(c);
  // Both values of "a" arrive in one list, so 2 replaces 1 before the period ends.
  timed.put({rec("a", DataValue(std::int64_t(1))), rec("a", DataValue(std::int64_t(2))), rec("b", DataValue(std::int64_t(3)))});
  auto v = [](int x) { return R"({"values":[{"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":)" + std::to_string(x) + "}]}"; };
  EXPECT_EQ(timed.wait(1).at(0), R"({"tags":{"p":{"s":{"a":)" + v(2) + R"(,"b":)" + v(3) + "}}}}");
  auto before = timed.engine().GetLastTimeout();
  ASSERT_TRUE(timed.until([&] { return timed.engine().GetLastTimeout() > before + 300ms; }));
  // Further periods without new records must not send the old latest values again.
  EXPECT_EQ(timed.sent().size(), 1u);

  // Without a custom rate: no timer, each list is sent as it arrives.
  c.CustomSamplingRate = false;
  Engine perList(c);
  // Here both values are kept, because without the timer the batch itself is sent and not the
  // latest value of each tag.
  perList.put({rec("a", DataValue(std::int64_t(1))), rec("a", DataValue(std::int64_t(2)))});
  perList.put({rec("a", DataValue(std::int64_t(1)))});
  // Even if the loop takes both lists off the queue together, it handles them one at a time, so
  // each still gives its own text.
  auto got = perList.wait(2);
  EXPECT_EQ(got.at(0), R"({"tags":{"p":{"s":{"a":{"values":[{"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":1},)"
                       R"({"updateTimeStamp":"2020-02-14T05:53:23.000Z","value":2}]}}}}})");
  EXPECT_EQ(got.at(1), R"({"tags":{"p":{"s":{"a":)" + v(1) + "}}}}");
}

TEST(Output, TwoProducersLoseNothing) {
  seam::testing::TempRoot root;
  auto c = conf("bySize");
  c.Threshold.Size = 4096;
  // The last items never fill a batch, so without the idle timer, 50 ms when scaled, they would
  // not be sent and the count below would never be reached.
  c.Threshold.SizeIdleTimer = {true, 5};
  Engine e(c);
  constexpr int kLists = 200, kPer = 5;
  auto produce = [&](std::string prvd) {
    for (int i = 0; i < kLists; ++i) {
      output::Records r;
      // Each producer counts from 0 to 999 under its own provider name, so a lost, doubled or
      // reordered value shows up as a wrong number at its index.
      for (int k = 0; k < kPer; ++k) r.push_back(rec("t", DataValue(std::int64_t(i * kPer + k)), kT0, prvd));
      e.put(std::move(r));
    }
  };
  {
    std::jthread a(produce, "pa"), b(produce, "pb");
  }
  std::map<std::string, std::vector<std::int64_t>> seen;
  auto count = [&] {
    // Every poll counts all texts afresh, so `seen` has to be emptied first or values would be
    // counted again.
    seen.clear();
    std::size_t n = 0;
    for (const auto& t : e.sent()) {
      auto j = nlohmann::json::parse(t);
      EXPECT_LE(static_cast<std::int64_t>(t.size()), 4096);
      for (auto& [prvd, src] : j["tags"].items())
        for (const auto& v : src["s"]["t"]["values"]) seen[prvd].push_back(v["value"].get<std::int64_t>()), ++n;
    }
    return n;
  };
  ASSERT_TRUE(e.until([&] { return count() == 2u * kLists * kPer; }));
  for (const auto& [prvd, values] : seen) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kLists * kPer)) << prvd;
    // Order must hold within a batch and from one batch to the next, though the two producers may
    // interleave freely.
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<std::int64_t>(i)) << prvd;
  }
}

// The lines of a logger that writes "<level> <message>", read while the engine writes.
struct LogLines {
  struct Plain : base::Formatter {
    std::string Format(const base::Entry& e) const override {
      return std::string(base::levelName(e.level)) + " " + e.message + "\n";
    }
  };
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::string text;
    std::vector<std::string> lines() {
      // base_sink holds this same mutex while it calls sink_it_, so the text can be read while the
      // engine is logging.
      std::lock_guard lk(mutex_);
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) out.push_back(l);
      return out;
    }
    void sink_it_(const spdlog::details::log_msg& m) override { text.append(m.payload.data(), m.payload.size()); }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  // The Info level keeps the engine's debug lines out, so the tests below can count lines.
  base::Logger log{std::make_shared<Plain>(), base::Level::Info, {sink}};
  std::vector<std::string> lines() { return sink->lines(); }
};

TEST(Output, EveryFailedRunIsAFormatError) {
  seam::testing::TempRoot root;
  struct Case {
    const char* format;
    const char* sendOut;
    std::string error;  // the beginning of the group's last format error
  } cases[] = {
      {"{e: error({a:1})}", "", R"(format apply error: error (not a string): {"a":1})"},
      {"{x: (.|error)}", "", "format apply error: error (not a string): {"},
      {R"({h: ("boom"|halt_error)})", "", "format apply error: jq program halted with exit status 5: boom"},
      {"{d: (reduce range(300) as $i (1; [.]))}", "", std::string("format apply error: ") + jq::kTooDeep},
      {R"({v: ("x" * 1100000)})", "", std::string("format apply error: ") + jq::kOutputTooLarge + " 1 MiB"},
      {"{v: .dataValue}", "error({b:2})", R"(sendout format apply error: error (not a string): {"b":2})"},
  };
  // The first five cases fail in the group format, the last in the send-out format. The fifth
  // builds 1100000 bytes, just over the 1048576 of 1 MiB.
  for (const auto& c : cases) {
    auto cf = conf("immediately");
    cf.Format = c.format;
    if (*c.sendOut) cf.SendOutFormat = c.sendOut;
    Engine e(cf);
    e.put({rec("t", DataValue(std::int64_t(1)))});
    ASSERT_TRUE(e.until([&] { return !e.engine().GetLastFormatError().first.empty(); }, 10s)) << c.format;
    auto err = e.engine().GetLastFormatError().first;
    // A match at position 0 is a prefix test, since some of the messages continue after the part
    // given in the case.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.format << ": " << err;
    // A failed group program leaves no items and so no text. The send-out case is left out of this
    // check.
    if (!*c.sendOut) EXPECT_TRUE(e.sent().empty()) << c.format;
  }
}

TEST(Output, AFailingFormatIsLoggedOnOneLineCutAndAtABoundedRate) {
  seam::testing::TempRoot root;  // the log period is 100 ms scaled
  LogLines log;
  auto cf = conf("immediately");
  // jq turns the \n into a real line break, so an unescaped message would put a second line in the
  // log that looks genuine. The value at the end tells the failures apart.
  cf.Format = R"(error("a\n[ERRO] - [origin:remoted] - forged line " + (.dataValue | tostring)))";
  Engine e(cf, log.log);
  constexpr int kLists = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < kLists; ++i) e.put({rec("t", DataValue(std::int64_t(i)))});
  auto last = std::to_string(kLists - 1);
  // Waiting for the text of the last failure also shows that the monitor is updated for failures
  // whose log line is held back.
  ASSERT_TRUE(e.until([&] {
    auto err = e.engine().GetLastFormatError().first;
    return err.size() >= last.size() && err.ends_with(last);
  }));
  auto took = Clock::now() - t0;
  auto lines = log.lines();
  // At most one line per period; no line is forged.
  EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(took / 100ms)) << lines.size() << " lines";
  // The expected text has a backslash and an n where the program's message had a line break.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("error format apply error: a\\n[ERRO] - [origin:remoted] - forged line ", 0), 0u) << l;
  EXPECT_EQ(e.engine().GetLastFormatError().first, "format apply error: a\\n[ERRO] - [origin:remoted] - forged line " + last);
  // Past the period the next failure is logged, counting those held back.
  std::this_thread::sleep_for(150ms);
  auto before = lines.size();
  e.put({rec("t", DataValue(std::int64_t(kLists)))});
  ASSERT_TRUE(e.until([&] { return log.lines().size() > before; }));
  EXPECT_NE(log.lines().back().find(" more format errors since the last line)"), std::string::npos) << log.lines().back();

  // A long error text is cut in the log and the monitor alike.
  LogLines big;
  auto bf = conf("immediately");
  bf.Format = R"(error("y" * 100000))";
  Engine b(bf, big.log);
  b.put({rec("t", DataValue(std::int64_t(1)))});
  ASSERT_TRUE(b.until([&] { return !b.engine().GetLastFormatError().first.empty() && !big.lines().empty(); }));
  auto err = b.engine().GetLastFormatError().first;
  // 100000 characters go in, so a text under 400 that ends with the size note proves the cut.
  EXPECT_LT(err.size(), 400u);
  EXPECT_TRUE(err.ends_with(" bytes)")) << err;
  ASSERT_EQ(big.lines().size(), 1u);
  // The first failure has nothing held back before it, so its log line is exactly the level and
  // the monitor's text.
  EXPECT_EQ(big.lines()[0], "error " + err);
}

}  // namespace
