#pragma once
// A message group's output: the send-out engine (SendoutControl) and its
// only format strategy, JSON.
//
//   auto out = output::JSONNew([&](std::string text) { send(text); }, log, conf);
//   std::jthread t([&] { out->Start(); });     // the receive loop
//   out->GetQueue().PushCtx(ctx, records);      // from the group's sources
//   out->Stop();                                // cancels, joins, releases
//
// The group's sources put lists of TagfResponse records on the input queue
// (capacity 1000). The engine turns them into batch items, merges them into
// one JSON batch and hands each finished text to the send function:
// - "byTime": every `time` seconds (or, with latest sampling and no custom
//   rate, right after each received list);
// - "bySize": when the next item would make the batch larger than `size`
//   (the saved text is sent, the item opens the next batch), optionally also
//   after `sizeIdleTimer.time` seconds;
// - "immediately": every item on its own.
// `minPublishInterval` spaces the sends. Stopping sends nothing: the batch in
// progress and the queued lists are dropped. All periods are scaled by the
// seam's time scale.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/jq/jq.hpp"
#include "vyrclient/internal/messages/group/group.hpp"
#include "vyrclient/internal/messages/tagservice/record.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace output {

using FlushDataType = std::string;
using FlushDataFunc = std::function<void(std::string)>;
using AppendDataType = nlohmann::json;  // one batch item, and the batch
using Records = std::vector<tagservice::TagfResponse>;
using InputQueue = queue::Queue<Records>;

inline constexpr std::size_t kQueueCapacity = 1000;
// Lists taken off the queue at once when several wait (their group program
// runs in one exchange with its worker).
inline constexpr std::size_t kListsAtOnce = 32;
// A group's failing jq programs write at most one log line per period
// (scaled by the seam's time scale); the failures held back are counted in
// the next line.
inline constexpr std::chrono::seconds kFormatErrorLogPeriod{10};

// A group's output as the group and the monitor see it.
class Service {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Service() = default;
  virtual std::int64_t GetLastDataLen() const = 0;
  virtual TimePoint GetLastTimeout() const = 0;
  virtual std::int64_t GetLastUploadSize() const = 0;
  virtual TimePoint GetLastUploadTime() const = 0;
  virtual InputQueue& GetQueue() = 0;
  virtual std::int64_t GetTagCount() const = 0;
  // The last failure of the group's jq programs (a program over its time or
  // memory bound included) and when it happened; empty text when none.
  virtual std::pair<std::string, TimePoint> GetLastFormatError() const { return {}; }
  // Runs the receive loop on the calling task until Stop.
  virtual void Start() = 0;
  // Stops the loop and the timer, waits for them, releases the strategy.
  // Always succeeds; further calls do nothing.
  virtual base::Status Stop() = 0;
};

// The last value of one tag, for the on-change filter.
struct dataRecord {
  std::uint64_t Ts = 0;
  tagservice::DataValue Value;
};

// What the engine asks of a format strategy.
class formatInterface {
 public:
  using ItemsFunc = std::function<void(std::vector<AppendDataType>)>;
  virtual ~formatInterface() = default;
  virtual base::Status Append(const AppendDataType& item) = 0;
  virtual std::string Bytes() = 0;
  virtual void Deinit() = 0;
  virtual std::string GetFlushData(bool useSaved) = 0;
  virtual Records GetLatestRecord() = 0;
  virtual void Init() = 0;
  // Ends a jq program in progress at once (called by Stop before it waits for the loop).
  virtual void Interrupt() = 0;
  virtual std::optional<AppendDataType> InputItemCheck(AppendDataType item, bool repeat) = 0;
  virtual std::vector<AppendDataType> InputItems(Records list, bool live) = 0;
  // InputItems (live) of each list, in order, handed to `each` one list at a
  // time; a strategy may run its program over them together, but makes a
  // list's items only when its turn comes (one result's items at a time).
  virtual void InputItemsEach(std::vector<Records> lists, const ItemsFunc& each) = 0;
  virtual bool IsEmpty(const std::string& text) = 0;
  virtual bool IsFull(const std::string& text) = 0;
  virtual void Out(const std::string& text) = 0;
  virtual std::string PreSendHandle(std::string text) = 0;
  virtual void Reset() = 0;
  virtual void SaveLastData(std::string text) = 0;
};

// The send-out engine; a strategy derives from it and implements formatInterface.
class SendoutControl : public Service, protected formatInterface {
 public:
  SendoutControl(base::Logger log, group::ConfEntry conf);
  ~SendoutControl() override;

  std::int64_t GetLastDataLen() const override { return lastDataLen.load(); }
  TimePoint GetLastTimeout() const override { return load(lastTimeout); }
  std::int64_t GetLastUploadSize() const override { return lastUploadSize.load(); }
  TimePoint GetLastUploadTime() const override { return load(lastUploadTime); }
  InputQueue& GetQueue() override { return queue; }
  std::int64_t GetTagCount() const override { return tagCount.load(); }
  std::pair<std::string, TimePoint> GetLastFormatError() const override;
  void Start() override;
  base::Status Stop() override;

  // The check point (items below it skip the size test); for the monitor and tests.
  std::int64_t GetCheckPoint() const { return checkPoint.load(); }
  // The size threshold as Start settled it.
  std::int64_t sizeThreshold() const { return conf.Threshold.Size; }

 protected:
  group::ConfEntry conf;
  bool latestEnable = false;
  group::SamplingFlag SamplingMode;
  group::SendOutFlag sendOutMode;
  std::atomic<std::int64_t> lastDataLen{0};
  InputQueue queue{kQueueCapacity};
  base::Logger Log;
  std::map<std::string, dataRecord> DataMem;

  // Logs a failure of a jq program at error level (escaped, cut, and held
  // back while one was logged within kFormatErrorLogPeriod) and keeps it for
  // the monitor.
  void formatFailed(const std::string& what, const std::string& error);

 private:
  static TimePoint load(const std::atomic<std::int64_t>& ns) { return TimePoint(std::chrono::nanoseconds(ns.load())); }
  static std::int64_t nowNs();

  void runtimeInit();
  void receive(std::vector<Records> lists);
  void receiveItems(const std::vector<AppendDataType>& items);
  void flush(bool useSaved, bool byTimer);
  void timerHandler(std::stop_token st);
  void rearm();
  std::string toFlushData(Records records);
  void sizeCheckPointSet(std::int64_t n);
  void timeCheckPointSet(std::int64_t n);
  bool lockBatch();

  std::atomic<std::int64_t> lastTimeout{0};     // ns since 1970
  std::atomic<std::int64_t> lastUploadTime{0};  // ns since 1970
  std::optional<std::chrono::steady_clock::time_point> lastUploadMono;
  std::atomic<std::int64_t> lastUploadSize{0};
  std::atomic<std::int64_t> tagCount{0};
  std::atomic<std::int64_t> checkPoint{0};
  mutable std::mutex formatErrorMu;
  std::string lastFormatError;
  TimePoint lastFormatErrorTime;
  std::optional<std::chrono::steady_clock::time_point> formatErrorLogged;  // the last line written
  std::int64_t formatErrorsHeld = 0;  // failures since that line
  bool perListFlush = false;
  std::chrono::nanoseconds timerPeriod{0};

  base::Context ctx;
  base::CancelFunc cancel;
  bool started = false;
  bool stopped = false;
  bool loopRunning = false;
  std::mutex stateMu;
  std::condition_variable loopDone;

  std::binary_semaphore lock{1};  // the batch lock; a timer flush task releases it

  std::mutex timerMu;
  std::condition_variable_any timerCv;
  std::chrono::steady_clock::time_point nextFire;
  std::jthread timer;
  std::thread flushTask;
};

// The JSON strategy: default item shape, group format ("map( %s )"),
// data-array mode, send-out format, on-change filter, latest sampling and
// the deep merge of items into the batch.
class JSON final : public SendoutControl {
 public:
  JSON(FlushDataFunc f, base::Logger log, group::ConfEntry conf);
  ~JSON() override;

  // Data-array mode: the group format begins with "[".
  bool dataArrayMode() const { return extractDataArr; }
  bool hasGroupProgram() const { return formater != nullptr; }
  bool hasSendOutProgram() const { return flushFormater != nullptr; }

 protected:
  base::Status Append(const AppendDataType& item) override;
  std::string Bytes() override;
  void Deinit() override;
  std::string GetFlushData(bool useSaved) override;
  Records GetLatestRecord() override;
  void Init() override;
  void Interrupt() override;
  std::optional<AppendDataType> InputItemCheck(AppendDataType item, bool repeat) override { return item; }
  std::vector<AppendDataType> InputItems(Records list, bool live) override;
  void InputItemsEach(std::vector<Records> lists, const ItemsFunc& each) override;
  bool IsEmpty(const std::string& text) override { return text.size() <= 2; }
  bool IsFull(const std::string& text) override;
  void Out(const std::string& text) override;
  std::string PreSendHandle(std::string text) override;
  void Reset() override;
  void SaveLastData(std::string text) override;

 private:
  Records onChangeFilter(Records records);
  // Filters a live or flushed list as InputItems does; false when nothing is left to format.
  bool admit(Records& list, bool live);
  // The items of a group program's output.
  std::vector<AppendDataType> formatted(const base::Result<std::string>& out);
  AppendDataType defaultItem(const tagservice::TagfResponse& r) const;

  std::optional<std::map<std::string, tagservice::TagfResponse>> latest;
  FlushDataFunc flushFunc;
  FlushDataType lastData;
  AppendDataType lastmap = AppendDataType::object();
  std::unique_ptr<jq::VM> formater;
  std::unique_ptr<jq::VM> flushFormater;
  bool extractDataArr = false;
  std::once_flag deinitOnce;
};

// Creates the engine with its JSON strategy (the jq programs are compiled now).
std::shared_ptr<Service> JSONNew(FlushDataFunc f, base::Logger log, group::ConfEntry conf);

// "2020-02-14T05:53:23.123Z" for a time stamp in microseconds since 1970
// (milliseconds truncated).
std::string isoMillis(std::uint64_t tsMicros);

// The value of a jq program's output text: null for no output, the failure
// "jq program output is not JSON: <reason>" for a text that is not one JSON
// value.
base::Result<AppendDataType> parseOutput(std::string_view text);

// Deep merge of `item` into `batch`: objects member by member, lists
// appended (replaced when `replaceLists`), other values replaced. A list
// meeting anything but a list fails and leaves the batch unchanged.
base::Status merge(AppendDataType& batch, const AppendDataType& item, bool replaceLists);

}  // namespace output
