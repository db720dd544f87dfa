#pragma once
// The event source's parts that need no stream: the event record, the
// stream URL and the back-off that keeps a storm of one event from flooding
// the cloud. Every function takes the current time as an argument, so the
// 300-3600 s windows are checked without waiting.
//
// An event name that occurs a fifth time within 300 s of the first of its
// last four occurrences is suppressed for 300 s (level 1); further
// occurrences during a window schedule the next, longer one (600, 1800,
// 3600 s); an occurrence after both windows resets the name. Suppressed
// occurrences are summarised in one record, sent once its window has ended:
// "<latest detail> (backoffed for <n> times)".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/messages/tagservice/record.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace events {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The duration of a back-off level (1..4: 300, 600, 1800, 3600 s; 0: none).
std::chrono::seconds levelDuration(int level);

// The occurrence record of one event name.
struct recordHandler {
  int backoffLevel = 0;
  TimePoint backoffTime{};      // end of the current back-off (zero: none)
  TimePoint nextBackoffTime{};  // end of the one that follows (zero: none)
  std::vector<TimePoint> recordTimes;  // the latest occurrences, at most four

  static recordHandler newRecorder(TimePoint now) { return recordHandler{0, {}, {}, {now}}; }
  // Counts one occurrence at `now`: (suppressed, until).
  std::pair<bool, TimePoint> checkBackOffStatus(TimePoint now);
  // No occurrence within 10800 s.
  bool getIdleStatus(TimePoint now) const;
};

struct backoffEvent {
  TimePoint sendAt;
  tagservice::TagfResponse tag;
  std::uint64_t count = 0;
};

// The shared back-off state of one event source.
class Backoff {
 public:
  // True when the record may be sent now; a suppressed one joins its summary.
  bool recordCheck(const tagservice::TagfResponse& r, TimePoint now);
  // The summaries due before `now`, removed.
  std::vector<tagservice::TagfResponse> getBackoffEvents(TimePoint now);
  // Forgets the names idle for 10800 s or more.
  void rClear(TimePoint now);
  std::size_t names() const;

 private:
  mutable std::mutex rLock, eLock;
  std::map<std::string, recordHandler> recorder;
  std::map<std::string, backoffEvent> pending;
};

// RFC 3339 with seconds, an optional fraction and "Z" or a zone offset.
std::optional<TimePoint> parseRFC3339(const std::string& s);

// The record of one audit event ("data:" payload of the stream), or none
// with the reason logged: not a JSON object, or id 0 on a connection whose
// id does not contain "vyr". An unparsable "createdAt" takes `arrival`.
std::optional<tagservice::TagfResponse> eventRecord(std::string_view payload, const std::string& connID,
                                                    TimePoint arrival, const base::Logger& log);

// "<origin>/api/v1/audits?monitor=true[&categories=..[&names=a,b]]",
// category and names escaped as query values.
std::string getURL(const std::string& origin, const std::string& category, const std::vector<std::string>& names);

using Records = std::vector<tagservice::TagfResponse>;
using OutQueue = queue::Queue<Records>;

// The event source of one message group: one listener per category of the
// selection's "events" member (or one for every event, "$events"), each
// with a sender (back-off, summaries every `interval` seconds) and a sweeper.
// Streams that fail or end are opened again 5 s later; Stop ends every task,
// a stream request not yet answered included.
class Context {
 public:
  Context(tagservice::TagEntry tags, std::int64_t interval, std::string origin, std::string connID, base::Logger log,
          OutQueue& q)
      : tags_(std::move(tags)),
        interval_(interval),
        origin_(std::move(origin)),
        connID_(std::move(connID)),
        log_(std::move(log)),
        Outq_(q) {}
  ~Context() { Stop(); }

  // Starts the listeners and returns.
  void Run(std::int64_t pollingInterval);
  void Stop();

 private:
  void process(const std::string& key, const std::string& category, const std::vector<std::string>& names);
  void sendControl();
  void recorderClear();

  tagservice::TagEntry tags_;
  std::int64_t interval_;
  std::string origin_, connID_;
  base::Logger log_;
  OutQueue& Outq_;
  Backoff backoff_;
  queue::Queue<tagservice::TagfResponse> ch_{1000};
  std::mutex mu_;
  bool started_ = false, stopped_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
};

}  // namespace events
