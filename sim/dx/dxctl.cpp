// dxctl: a small command-line tool over the data-exchange library.
//
//   dxctl list                                   every topic on the bus
//   dxctl read <topic>                           the current value of a topic
//   dxctl provide <topic> <type> [--hold-ms N]   provide a topic until ended
//   dxctl publish <topic> <type> <value> [--provide] [--count N] [--interval-us N]
//                 [--ts US] [--hold-ms N]        publish values
//   dxctl sub <topic>... [--count N] [--timeout-ms N]
//                                                print change notifications
//
// Types are named as the tag library names them ("int32", "string", ...).
// Byte-array and raw values are written and printed as hex. A provided topic
// is withdrawn when the tool ends (SIGINT and SIGTERM end it cleanly).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/dx/dx.h"

namespace {

// The position of a name is its type code: "int32" is 3 and "raw" is 13. typeCode and typeName
// index this table, and encode and render branch on the same numbers, so entries must keep their
// order.
const char* const kTypeNames[] = {"boolean", "int8",  "int16",  "int32", "int64",  "uint8",     "uint16",
                                  "uint32",  "uint64", "float", "double", "string", "bytearray", "raw"};

// The match is exact, so "Int32" gives nullopt, which main turns into exit code 2 before the bus
// is opened.
std::optional<int> typeCode(const std::string& name) {
  // The 14 is the length of kTypeNames and is repeated in typeName; both must change with the
  // table.
  for (int i = 0; i < 14; ++i)
    if (name == kTypeNames[i]) return i;
  return std::nullopt;
}

// Set by the signal handler and polled by the waiting loops. Nothing wakes those loops, so a stop
// is noticed at their next check: after up to 5 ms in holdUntil and about 20 ms in cmdSub.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop.store(true); }

// Appends the object's own bytes, which gives the native byte order the bus expects. The width
// comes from T, so encode casts to the exact type first: an int16_t adds two bytes, an int64_t
// eight.
template <class T>
void append(std::vector<uint8_t>& out, T v) {
  auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The bus encoding of a value given as text, or an error text.
std::optional<std::string> encode(int type, const std::string& text, long long offset, std::vector<uint8_t>& out) {
  // Clearing first lets cmdPublish reuse one buffer for its whole series.
  out.clear();
  // The strto functions report overflow through errno but never reset it, so an old error would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  // A boolean ignores offset, so a series started with --count repeats the same value.
  if (type == 0) {
    if (text == "true" || text == "1") out.push_back(1);
    else if (text == "false" || text == "0") out.push_back(0);
    else return "a boolean is true, false, 1 or 0";
    return std::nullopt;
  }
  if (type >= 1 && type <= 4) {
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    // A nonzero *end means trailing text, as in "12a". Empty text leaves end on the terminating
    // zero, so it needs its own test.
    if (errno || *end || text.empty()) return "not a signed integer: " + text;
    v += offset;
    // Both tables are indexed by type code; entry 0 only fills the place of boolean.
    long long lo[] = {0, INT8_MIN, INT16_MIN, INT32_MIN, INT64_MIN}, hi[] = {0, INT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX};
    // The range is checked after the offset is added: int8 "126" with --count 3 publishes 126 and
    // 127, then fails on 128.
    if (v < lo[type] || v > hi[type]) return "out of range for " + std::string(kTypeNames[type]) + ": " + text;
    if (type == 1) append(out, static_cast<int8_t>(v));
    if (type == 2) append(out, static_cast<int16_t>(v));
    if (type == 3) append(out, static_cast<int32_t>(v));
    if (type == 4) append(out, static_cast<int64_t>(v));
    return std::nullopt;
  }
  if (type >= 5 && type <= 8) {
    // strtoull accepts a minus sign and wraps, so "-1" would otherwise be read as the largest
    // 64-bit value.
    if (!text.empty() && text[0] == '-') return "not an unsigned integer: " + text;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text.empty()) return "not an unsigned integer: " + text;
    v += static_cast<unsigned long long>(offset);
    // Five filler entries let the type code serve as the index here too.
    unsigned long long hi[] = {0, 0, 0, 0, 0, UINT8_MAX, UINT16_MAX, UINT32_MAX, UINT64_MAX};
    if (v > hi[type]) return "out of range for " + std::string(kTypeNames[type]) + ": " + text;
    if (type == 5) append(out, static_cast<uint8_t>(v));
    if (type == 6) append(out, static_cast<uint16_t>(v));
    if (type == 7) append(out, static_cast<uint32_t>(v));
    if (type == 8) append(out, static_cast<uint64_t>(v));
    return std::nullopt;
  }
  if (type == 9 || type == 10) {
    double v = std::strtod(text.c_str(), &end);
    if (*end || text.empty()) return "not a number: " + text;
    v += static_cast<double>(offset);
    if (type == 9) append(out, static_cast<float>(v));
    else append(out, v);
    return std::nullopt;
  }
  // The terminating zero is part of the value on the bus, so "ab" is encoded as three bytes.
  if (type == 11) {
    out.assign(text.begin(), text.end());
    out.push_back(0);
    return std::nullopt;
  }
  // 12, 13: hex
  if (text.size() % 2) return "hex text of even length expected";
  // Each pair of digits makes one byte: "0aff" becomes 0a ff. The isxdigit tests are needed
  // because %2x also accepts a leading space or sign. Empty text passes and gives a value of no
  // bytes.
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(text[i]) || !std::isxdigit(text[i + 1]))
      return "not hex: " + text;
    out.push_back(static_cast<uint8_t>(v));
  }
  return std::nullopt;
}

std::string render(int type, const uint8_t* p, uint32_t size) {
  // The argument supplies both the type and a zero start value. memcpy avoids any demand on the
  // alignment of p, and the min keeps a value shorter than its type from being read past its end.
  auto get = [&](auto v) {
    std::memcpy(&v, p, std::min<size_t>(sizeof v, size));
    return v;
  };
  switch (type) {
    // Only a positive signed byte counts as true; an empty value and bytes from 0x80 up print as
    // false.
    case 0: return size && static_cast<int8_t>(p[0]) > 0 ? "true" : "false";
    case 1: return std::to_string(get(int8_t{}));
    case 2: return std::to_string(get(int16_t{}));
    case 3: return std::to_string(get(int32_t{}));
    case 4: return std::to_string(get(int64_t{}));
    case 5: return std::to_string(get(uint8_t{}));
    case 6: return std::to_string(get(uint16_t{}));
    case 7: return std::to_string(get(uint32_t{}));
    case 8: return std::to_string(get(uint64_t{}));
    case 9: return fmt::format("{}", get(float{}));
    case 10: return fmt::format("{}", get(double{}));
    // strnlen stops at the first zero or at size, so a text without a terminator is still bounded.
    case 11: return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
    // Takes byte arrays, raw values and any type code the table does not know.
    default: {
      std::string hex;
      for (uint32_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", p[i]);
      return hex;
    }
  }
}

// The code may come from the bus, so one outside the table is printed as its number instead of
// being used as an index.
std::string typeName(int type) { return type >= 0 && type < 14 ? kTypeNames[type] : std::to_string(type); }

// Sleeps in steps of 5 ms until a signal or the deadline. Zero returns at once, and a negative
// time waits for a signal alone. The result is always true and the callers ignore it.
bool holdUntil(long long holdMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
  while (!g_stop.load() && (holdMs < 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

int cmdList() {
  dx_topic_node_t* list = dx_list_all_topics();
  for (auto* n = list; n; n = n->next) fmt::print("{}\n", n->topic);
  dx_free_list_all_topics(list);
  return 0;
}

// Returns 0 only when a value was printed and 1 otherwise. Once the client is open, each outcome
// falls through to dx_destroy.
int cmdRead(const std::string& topic) {
  dx_t* dx = dx_new("dxctl", nullptr);
  // The comma operator prints the message and then yields 1 as the exit code.
  if (!dx) return fmt::print(stderr, "cannot open the bus\n"), 1;
  int rc = 1;
  // A value above 1 MiB makes the read fail; it is not cut short.
  std::vector<uint8_t> buf(1 << 20);
  dx_tag_value_type type = 0;
  uint32_t size = 0, status = 0;
  uint64_t ts = 0;
  dx_tag_t* tag = dx_tag_consumer_new(dx, topic.c_str());
  if (!tag) {
    fmt::print(stderr, "topic {} is not on the bus\n", topic);
  } else if (dx_tag_get_value_info(tag, &type, &size, nullptr) != 0 ||
             dx_tag_read_with_source_params(tag, buf.data(), static_cast<uint32_t>(buf.size()), &status, &ts) < 0) {
    fmt::print(stderr, "cannot read {}\n", topic);
  } else if (status != 1) {
    fmt::print(stderr, "{} holds no value yet\n", topic);
  } else {
    fmt::print("type={} size={} ts={} value={}\n", typeName(type), size, ts, render(type, buf.data(), size));
    rc = 0;
  }
  dx_destroy(dx);
  return rc;
}

// Exit code 1 means the bus refused something, 2 that the value text could not be encoded. Both
// skip the hold but still close the client.
int cmdPublish(const std::string& topic, int type, const std::string& value, bool provide, long long count,
               long long intervalUs, unsigned long long ts, long long holdMs) {
  dx_t* dx = dx_new("dxctl", nullptr);
  if (!dx) return fmt::print(stderr, "cannot open the bus\n"), 1;
  int rc = 0;
  // The topic has to be provided before the first publish to it. Texts, byte arrays and raw values
  // have no fixed width, so they get room for 4000 bytes; for the other types the library gives
  // the size.
  if (provide && !dx_tag_provider_new(dx, topic.c_str(), type, type >= 11 ? 4000 : dx_get_value_size(type, 4000), 0)) {
    fmt::print(stderr, "cannot provide {}\n", topic);
    rc = 1;
  }
  std::vector<uint8_t> bytes;
  // A count of zero or less publishes nothing, yet the hold below still applies.
  for (long long i = 0; rc == 0 && i < count && !g_stop.load(); ++i) {
    if (auto err = encode(type, value, type <= 10 ? i : 0, bytes)) {
      fmt::print(stderr, "{}\n", *err);
      rc = 2;
      break;
    }
    // Zero stands for "now" and is taken afresh for each value, whereas a given timestamp is
    // repeated for the whole series.
    uint64_t stamp = ts ? ts : dx_get_timestamp_us();
    int r = dx_pub_topic_instant(dx, topic.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), type, stamp);
    if (r != 0) {
      fmt::print(stderr, "publish {} failed: {}\n", topic, r);
      rc = 1;
      break;
    }
    if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
  }
  // The client stays open during the hold, so a topic provided above remains on the bus for
  // readers.
  if (rc == 0 && holdMs != 0) holdUntil(holdMs);
  dx_destroy(dx);
  return rc;
}

// Publishes no value itself, so until another client does, the topic reports size 0.
int cmdProvide(const std::string& topic, int type, long long holdMs) {
  dx_t* dx = dx_new("dxctl", nullptr);
  if (!dx) return fmt::print(stderr, "cannot open the bus\n"), 1;
  int rc = 0;
  if (!dx_tag_provider_new(dx, topic.c_str(), type, type >= 11 ? 4000 : dx_get_value_size(type, 4000), 0)) {
    fmt::print(stderr, "cannot provide {}\n", topic);
    rc = 1;
  } else {
    holdUntil(holdMs);
  }
  dx_destroy(dx);
  return rc;
}

// Shared by the library's thread, which runs subNotify, and the main thread in cmdSub. mu guards
// seen; limit is set before the client exists and not changed afterwards.
struct SubState {
  std::mutex mu;
  std::condition_variable cv;
  long long seen = 0;
  long long limit = 0;  // 0: no limit
};

// Goes from the bitmap to the marked slots, from each slot to its tags, and prints those with a
// new value. user must point to a live SubState.
void subNotify(dx_t* dx, const uint8_t* bitmap, void* user) {
  auto* st = static_cast<SubState*>(user);
  if (bitmap[0] != 1) return;
  // Static storage keeps 64 KiB off the library thread's stack. The buffer is shared between
  // calls, which relies on notifications arriving one at a time.
  static uint8_t buf[1 << 16];
  for (int slot = 0; slot < DX_SLOT_COUNT; ++slot) {
    // Slot 10, for example, is bit 2 of byte 2.
    if (!(bitmap[1 + slot / 8] & (1u << (slot % 8)))) continue;
    for (dx_lookup_node_t* n = dx_lookup_head(dx, slot); n; n = n->next) {
      // Several topics can fall in one slot, so a set bit does not tell which of them changed.
      if (!n->tag || !dx_tag_need_read(n->tag)) continue;
      dx_tag_value_type type = 0;
      uint32_t size = 0, status = 0;
      uint64_t ts = 0;
      if (dx_tag_get_value_info(n->tag, &type, &size, nullptr) != 0) continue;
      // Values above 64 KiB fail to read here and are passed over without being counted.
      if (dx_tag_read_with_source_params(n->tag, buf, sizeof buf, &status, &ts) < 0 || status != 1) continue;
      std::lock_guard lk(st->mu);
      // One bitmap can carry more changes than are still wanted, so the limit is checked before
      // each line; with --count 2 a third is never printed.
      if (st->limit > 0 && st->seen >= st->limit) return;
      fmt::print("{} type={} size={} ts={} value={}\n", dx_tag_get_topic(n->tag), typeName(type), size, ts,
                 render(type, buf, size));
      // Output to a pipe is buffered, and a reader waiting there should see each change at once.
      std::fflush(stdout);
      ++st->seen;
      st->cv.notify_all();
    }
  }
}

// Ends with 0 when count is reached, on a signal, or on a timeout without a count; with 3 when
// time runs out before count; with 1 when a subscription fails.
int cmdSub(const std::vector<std::string>& topics, long long count, long long timeoutMs) {
  SubState st;
  st.limit = count;
  dx_t* dx = dx_new("dxctl", subNotify);
  if (!dx) return fmt::print(stderr, "cannot open the bus\n"), 1;
  // subNotify uses this pointer unchecked, so it is set before notifications are turned on.
  dx_set_user_data(dx, &st);
  int rc = 0;
  for (auto& t : topics) {
    if (dx_sub_topic(dx, t.c_str()) != 0) {
      fmt::print(stderr, "cannot subscribe to {}\n", t);
      rc = 1;
    }
  }
  dx_set_new_tag_notify(dx, true);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (rc == 0 && !g_stop.load()) {
    std::unique_lock lk(st.mu);
    // Tested before the deadline, so a last notification that arrives just in time still counts as
    // success.
    if (count > 0 && st.seen >= count) break;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) {
      rc = count > 0 ? 3 : 0;
      break;
    }
    // Signals and the deadline do not notify cv, so the wait is kept short to look at them again.
    // It also releases mu, which subNotify needs to make progress.
    st.cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  // The client must go before st leaves scope, because the callback holds its address. mu is
  // already released here, so a callback waiting for it can finish.
  dx_destroy(dx);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  CLI::App app{"dxctl: provide, publish, read and list topics on the data-exchange bus"};
  app.require_subcommand(1);

  app.add_subcommand("list", "list every topic on the bus");

  // Several subcommands bind these same variables, which works because exactly one subcommand is
  // accepted per run.
  std::string topic, typeText, value;
  auto* read = app.add_subcommand("read", "print the current value of a topic");
  read->add_option("topic", topic)->required();

  // provide holds until a signal by default, while publish has its own variable that defaults to
  // no hold.
  long long holdMs = -1;
  auto* provide = app.add_subcommand("provide", "provide a topic until ended (or --hold-ms)");
  provide->add_option("topic", topic)->required();
  provide->add_option("type", typeText)->required();
  provide->add_option("--hold-ms", holdMs, "keep the topic this long (-1: until a signal)");

  bool doProvide = false;
  long long count = 1, intervalUs = 0, pubHoldMs = 0;
  unsigned long long ts = 0;
  auto* publish = app.add_subcommand("publish", "publish values to a topic");
  publish->add_option("topic", topic)->required();
  publish->add_option("type", typeText)->required();
  publish->add_option("value", value)->required();
  publish->add_flag("--provide", doProvide, "provide the topic first (withdrawn at exit)");
  publish->add_option("--count", count, "number of values (numbers count up from the value)");
  publish->add_option("--interval-us", intervalUs, "pause between values");
  publish->add_option("--ts", ts, "timestamp in microseconds (default: now)");
  publish->add_option("--hold-ms", pubHoldMs, "stay this long after publishing (-1: until a signal)");

  std::vector<std::string> subTopics;
  long long subCount = 0, timeoutMs = -1;
  auto* sub = app.add_subcommand("sub", "print change notifications of topics");
  sub->add_option("topics", subTopics)->required();
  sub->add_option("--count", subCount, "end after this many notifications");
  sub->add_option("--timeout-ms", timeoutMs, "end after this long");

  // The macro returns from main itself on a parse error or a help request.
  CLI11_PARSE(app, argc, argv);

  std::optional<int> type;
  if (*provide || *publish) {
    type = typeCode(typeText);
    if (!type) {
      fmt::print(stderr, "unknown type {}\n", typeText);
      return 2;
    }
  }
  if (app.got_subcommand("list")) return cmdList();
  if (*read) return cmdRead(topic);
  if (*provide) return cmdProvide(topic, *type, holdMs);
  if (*publish) return cmdPublish(topic, *type, value, doProvide, count, intervalUs, ts, pubHoldMs);
  if (*sub) return cmdSub(subTopics, subCount, timeoutMs);
  return 2;
}
