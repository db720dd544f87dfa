// The event back-off as functions of a given time, event records and URLs.
#include <gtest/gtest.h>

#include "vyrclient/internal/messages/events/events.hpp"

namespace {

using namespace std::chrono_literals;
using events::TimePoint;

const TimePoint t0 = events::Clock::from_time_t(1700000000);

tagservice::TagfResponse ev(std::string detail = "d") {
  tagservice::TagfResponse r;
  r.PrvdName = "events";
  r.SrcName = "system";
  r.TagName = "login";
  r.Value = tagservice::DataValue(std::move(detail));
  return r;
}

// Occurrences at the given offsets (seconds from t0): which passed.
std::string run(events::Backoff& b, std::initializer_list<int> secs) {
  std::string out;
  for (int s : secs) out += b.recordCheck(ev(), t0 + std::chrono::seconds(s)) ? 'P' : 'S';
  return out;
}

TEST(EventBackoff, Table) {
  struct Case {
    std::initializer_list<int> secs;
    const char* want;
  } cases[] = {
      {{0, 10, 20, 30, 299}, "PPPPS"},           // fifth within 299 s: level 1 until 599
      {{0, 10, 20, 30, 300}, "PPPPP"},           // fifth 300 s after the first: all pass
      // 4 opens [4, 304) at level 1; 100 schedules [304, 904) at level 2; 700 moves into it and
      // schedules [904, 2704) at level 3; 3000 comes after both: reset.
      {{0, 1, 2, 3, 4, 100, 700, 3000}, "PPPPSSSP"},
      {{0, 1, 2, 3, 4, 5, 1300}, "PPPPSSP"},     // after the current and the next window: reset
  };
  for (const auto& c : cases) {
    events::Backoff b;
    EXPECT_EQ(run(b, c.secs), c.want);
  }
}

TEST(EventBackoff, LevelsCapAtFour) {
  auto h = events::recordHandler::newRecorder(t0);
  TimePoint now = t0;
  for (int i = 0; i < 3; ++i) h.checkBackOffStatus(now += 1s);
  auto [suppressed, until] = h.checkBackOffStatus(now += 1s);
  EXPECT_TRUE(suppressed);
  EXPECT_EQ(h.backoffLevel, 1);
  EXPECT_EQ(until, now + 300s);
  // Keep occurring inside each window: every window schedules the next, longer one.
  std::vector<int> levels;
  for (int i = 0; i < 6; ++i) {
    now = h.backoffTime - 1s;
    h.checkBackOffStatus(now);
    levels.push_back(h.backoffLevel);
    now = h.backoffTime + 1s;  // into the next window
    h.checkBackOffStatus(now);
    levels.push_back(h.backoffLevel);
  }
  EXPECT_EQ(levels.back(), 4);
  for (int l : levels) EXPECT_LE(l, 4);
  EXPECT_EQ(h.nextBackoffTime - h.backoffTime, 3600s);
}

TEST(EventBackoff, SummaryOfSuppressedOccurrences) {
  events::Backoff b;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.recordCheck(ev(), t0 + std::chrono::seconds(i)));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(b.recordCheck(ev("detail " + std::to_string(i)), t0 + 10s + std::chrono::seconds(i)));
  EXPECT_TRUE(b.getBackoffEvents(t0 + 300s).empty());  // due at the end of the window (t0 + 310 s)
  auto due = b.getBackoffEvents(t0 + 311s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Value, tagservice::DataValue("detail 9 (backoffed for 10 times)"));
  EXPECT_TRUE(b.getBackoffEvents(t0 + 2000s).empty());

  EXPECT_EQ(b.names(), 1u);
  b.rClear(t0 + 7200s);
  EXPECT_EQ(b.names(), 1u);
  b.rClear(t0 + 10800s + 20s);
  EXPECT_EQ(b.names(), 0u);
}

TEST(EventRecord, FromStreamPayload) {
  base::Logger log;
  auto arrival = t0;
  const char* payload =
      R"({"id":7,"category":"system","severity":"warning","message":"login","detail":"bad password","source":"admin",)"
      R"("createdAt":"2020-02-14T05:53:23.987+00:00"})";
  auto r = events::eventRecord(payload, "aws-1", arrival, log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SrcName, "system");
  EXPECT_EQ(r->TagName, "login");
  EXPECT_EQ(r->Value, tagservice::DataValue("bad password"));
  EXPECT_EQ(r->Ts, 1581659603000000u);
  EXPECT_EQ(r->EventSeverity, "warning");
  EXPECT_EQ(r->EventUser, "admin");
  EXPECT_EQ(r->Type, "");

  const char* idZero = R"({"id":0,"category":"system","message":"x","createdAt":"bad"})";
  EXPECT_FALSE(events::eventRecord(idZero, "aws-1", arrival, log));
  auto kept = events::eventRecord(idZero, "vyr-1", arrival, log);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Ts, 1700000000000000u);  // unparsable time: the arrival time
  EXPECT_FALSE(events::eventRecord("not json", "vyr-1", arrival, log));
  EXPECT_FALSE(events::eventRecord("[1]", "vyr-1", arrival, log));
}

// Times with "Z" or an exact "+hh:mm"/"-hh:mm" offset; a short or malformed
// offset is refused (never read past its end).
TEST(EventRecord, RFC3339Times) {
  struct Case {
    const char* text;
    long long epoch;  // -1: refused
  } cases[] = {
      {"2020-02-14T05:53:23Z", 1581659603},
      {"2020-02-14T05:53:23.987z", 1581659603},
      {"2020-02-14T05:53:23+00:00", 1581659603},
      {"2020-02-14T11:23:23.5+05:30", 1581659603},
      {"2020-02-14T00:53:23-05:00", 1581659603},
      {"2020-02-14T05:53:23+5:30", -1},
      {"2020-02-14T05:53:23+05:3x", -1},
      {"2020-02-14T05:53:23+05:3", -1},
      {"2020-02-14T05:53:23+05", -1},
      {"2020-02-14T05:53:23+", -1},
      {"2020-02-14T05:53:23+0530", -1},
      {"2020-02-14T05:53:23+05:30Z", -1},
      {"2020-02-14T05:53:23+24:00", -1},
      {"2020-02-14T05:53:23+05:60", -1},
      {"2020-02-14T05:53:23", -1},
      {"2020-02-14T05:53:23.Z", 1581659603},
  };
  for (const auto& c : cases) {
    // The text alone in a buffer of its own size, so a read past it is seen.
    auto t = events::parseRFC3339(std::string(c.text));
    if (c.epoch < 0) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), c.epoch) << c.text;
  }
}

TEST(EventURL, QueryValuesAreEscaped) {
  EXPECT_EQ(events::getURL("http://127.0.0.1:59000", "", {}), "http://127.0.0.1:59000/api/v1/audits?monitor=true");
  EXPECT_EQ(events::getURL("http://h:1", "system", {"login", "logout"}),
            "http://h:1/api/v1/audits?monitor=true&categories=system&names=login,logout");
  EXPECT_EQ(events::getURL("http://h:1", "a&b=c", {"x+y", "p,q#"}),
            "http://h:1/api/v1/audits?monitor=true&categories=a%26b%3Dc&names=x%2By,p%2Cq%23");
}

}  // namespace
