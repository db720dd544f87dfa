/*
 * Turns lists of tag records into JSON items, merges the items into one batch and produces the
 * batch's text for the flush callback. Records pass admit, which filters them, then take their
 * shape from the compiled group program or from defaultItem. Append merges an item into lastmap,
 * and Bytes writes lastmap as text until Reset empties it. When latestEnable is set, live records
 * wait in `latest` until GetLatestRecord takes them out, and merging replaces lists instead of
 * extending them. Failures of the group programs are reported through formatFailed.
 */
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "vyrclient/internal/messages/jsontext/jsontext.hpp"
#include "vyrclient/internal/messages/output/output.hpp"
#include "zne-core/internal/base/json.hpp"

namespace output {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Makes numbers from a group program uniform doubles, at whatever depth they sit. Whole values
// still look whole in the text: 5 becomes 5.0 and is written as 5.
nlohmann::json numbersAsDoubles(nlohmann::json j) {
  if (j.is_number_integer() || j.is_number_unsigned()) return j.get<double>();
  if (j.is_array() || j.is_object())
    for (auto& e : j) e = numbersAsDoubles(std::move(e));
  return j;
}

// Nesting deeper than this in a group program's output is refused.
constexpr int kMaxDepth = 128;

// The outermost value counts as depth 0, so the array a group program returns may hold items
// nested 128 containers deep. The check itself stops at the limit, so its own recursion is bounded
// too.
bool tooDeep(const nlohmann::json& j, int depth) {
  if (!j.is_structured()) return false;
  if (depth > kMaxDepth) return true;
  for (const auto& e : j)
    if (tooDeep(e, depth + 1)) return true;
  return false;
}

// A dry run of mergeInto that changes nothing. The one conflict is a list meeting a value that is
// not a list while lists are being extended; other differing types are simply overwritten.
bool mergeable(const AppendDataType& batch, const AppendDataType& item, bool replaceLists) {
  for (auto it = item.begin(); it != item.end(); ++it) {
    auto d = batch.find(it.key());
    if (d == batch.end()) continue;
    if (it->is_object() && d->is_object()) {
      if (!mergeable(*d, *it, replaceLists)) return false;
    } else if (it->is_array() && !replaceLists && !d->is_array()) {
      return false;
    }
  }
  return true;
}

void mergeInto(AppendDataType& batch, const AppendDataType& item, bool replaceLists) {
  for (auto it = item.begin(); it != item.end(); ++it) {
    auto d = batch.find(it.key());
    if (d == batch.end()) {
      batch[it.key()] = *it;
    } else if (it->is_object() && d->is_object()) {
      mergeInto(*d, *it, replaceLists);
    } else if (it->is_array() && !replaceLists) {
      // push_back needs an array here, which mergeable has already made sure of. With [1] in the
      // batch and [2] in the item the result is [1,2]; with replaceLists the last branch leaves
      // [2].
      for (const auto& e : *it) d->push_back(e);
    } else {
      *d = *it;
    }
  }
}

}  // namespace

base::Result<AppendDataType> parseOutput(std::string_view text) {
  // Empty output gives a null value, not an error; formatted() then sees no array and returns no
  // items.
  if (text.empty()) return AppendDataType();
  auto parsed = base::tryParseJson(text);
  if (!parsed) return base::fail("jq program output is not JSON: " + parsed.error().message());
  return parsed;
}

base::Status merge(AppendDataType& batch, const AppendDataType& item, bool replaceLists) {
  if (!item.is_object()) return base::fail("src and dst must be of same type");
  if (!batch.is_object()) batch = AppendDataType::object();
  // Checked for the whole item before merging starts, so a refused item leaves no half-merged
  // members in the batch.
  if (!mergeable(batch, item, replaceLists)) return base::fail("cannot append two slices with different type");
  mergeInto(batch, item, replaceLists);
  return {};
}

// `ts` counts microseconds and is cut, not rounded: 1500999 gives second 1 and 500 milliseconds.
// The result is in UTC, or empty if the time cannot be converted.
std::string isoMillis(std::uint64_t ts) {
  std::time_t secs = static_cast<std::time_t>(ts / 1000000);
  unsigned millis = static_cast<unsigned>((ts % 1000000) / 1000);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

JSON::JSON(FlushDataFunc f, base::Logger log, group::ConfEntry c)
    : SendoutControl(std::move(log), std::move(c)), flushFunc(std::move(f)) {
  JSON::Init();
}

// Stop runs while this class's members and overrides still exist; from the base destructor,
// virtual calls would no longer reach them.
JSON::~JSON() { Stop(); }

void JSON::Init() {
  lastmap = AppendDataType::object();
  // The default shape written as a format is the shape without one.
  if (!conf.Format.empty() && conf.Format != group::kDefaultFormat) {
    std::string format = conf.Format;
    // A format that yields a list is wrapped because items must be objects to be merged: "[.a]"
    // becomes "{ data: [.a] }". The lists then gather under "data", and Bytes takes that member
    // back out.
    if (trim(format).starts_with('[')) {
      extractDataArr = true;
      format = fmt::format("{{ data: {} }}", format);
    }
    // The program receives a list of records, so map applies the format to each one. If compiling
    // fails, `formater` stays unset and InputItems uses the default shape.
    auto vm = jq::VM::New(fmt::format("map( {} )", format));
    if (vm) formater = std::move(*vm);
    else formatFailed("compile jq group format failed, err:", vm.error().message());
  }
  if (conf.SendOutFormat && !conf.SendOutFormat->empty()) {
    auto vm = jq::VM::New(*conf.SendOutFormat);
    if (vm) flushFormater = std::move(*vm);
    else formatFailed("compile jq sendout format failed, err:", vm.error().message());
  }
}

void JSON::Interrupt() {
  if (formater) formater->Interrupt();
  if (flushFormater) flushFormater->Interrupt();
}

void JSON::Deinit() {
  std::call_once(deinitOnce, [&] {
    if (formater) formater->Close();
    if (flushFormater) flushFormater->Close();
    Log.Debug("formater stopped");
  });
}

// Keeps a record if its key is new or its value differs from the last one seen; values 1, 1, 2, 1
// for one key leave 1, 2, 1. An unchanged value still refreshes the stored time.
Records JSON::onChangeFilter(Records records) {
  Records kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    auto key = r.key();
    auto it = DataMem.find(key);
    if (it != DataMem.end() && it->second.Value == r.Value) {
      it->second.Ts = r.Ts;
      continue;
    }
    DataMem[key] = dataRecord{r.Ts, r.Value};
    kept.push_back(std::move(r));
  }
  return kept;
}

// Nesting by provider, source and tag lets merge() bring records of one tag together: their
// "values" lists are joined, or replaced in latest mode.
AppendDataType JSON::defaultItem(const tagservice::TagfResponse& r) const {
  AppendDataType value = AppendDataType::object();
  value["updateTimeStamp"] = isoMillis(r.Ts);
  value["value"] = r.Value.toBatch();
  AppendDataType item;
  item["tags"][r.PrvdName][r.SrcName][r.TagName]["values"] = AppendDataType::array({std::move(value)});
  return item;
}

// Edits `list` in place and tells whether there is something to format now. With `live` false the
// change filter and the latest store are skipped, so records taken from GetLatestRecord can be
// formatted without being stored again.
bool JSON::admit(Records& list, bool live) {
  // Values JSON cannot hold (NaN, infinities) never enter a batch.
  std::erase_if(list, [](const tagservice::TagfResponse& r) { return r.Value.nonFinite(); });
  if (live && conf.OnChange) list = onChangeFilter(std::move(list));
  if (live && latestEnable) {
    if (!latest) latest.emplace();
    for (auto& r : list) {
      // The key is taken before the record is moved from. A later record with the same key
      // replaces the earlier one.
      auto key = r.key();
      (*latest)[key] = std::move(r);
    }
    return false;
  }
  return !list.empty();
}

std::vector<AppendDataType> JSON::formatted(const base::Result<std::string>& out) {
  std::vector<AppendDataType> items;
  if (!out) {
    formatFailed("format apply error: ", out.error().message());
    return items;
  }
  auto parsed = parseOutput(*out);
  if (!parsed) {
    formatFailed("format apply error: ", parsed.error().message());
    return items;
  }
  if (!parsed->is_array()) return items;
  // Must come before the steps that recurse through the items, so that their recursion stays
  // within the limit.
  if (tooDeep(*parsed, 0)) {
    formatFailed("format apply error: ", "output nested deeper than 128 levels");
    return items;
  }
  for (auto& e : *parsed) {
    // The first element that is no object ends the list: [{"a":1},2,{"b":3}] gives one item.
    if (!e.is_object()) break;
    items.push_back(numbersAsDoubles(std::move(e)));
  }
  return items;
}

std::vector<AppendDataType> JSON::InputItems(Records list, bool live) {
  std::vector<AppendDataType> items;
  if (!admit(list, live)) return items;
  if (formater) {
    auto in = tagservice::ToJSON(list);
    if (!in) {
      Log.Errorf("format apply error: %s", in.error().message());
      return items;
    }
    return formatted(formater->Apply(*in));
  }
  items.reserve(list.size());
  for (const auto& r : list) items.push_back(defaultItem(r));
  return items;
}

// Calls `each` in the order of the lists. With several lists and a group program, lists that admit
// turns down get no call, and a failed exchange gives none at all; on the simple path `each` runs
// for every list, even with no items.
void JSON::InputItemsEach(std::vector<Records> lists, const ItemsFunc& each) {
  if (!formater || lists.size() == 1) {
    for (auto& list : lists) each(InputItems(std::move(list), true));
    return;
  }
  // Lists waiting together go to the group program's worker in one exchange;
  // each is formatted on its own, as one by one.
  std::vector<std::string> inputs;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!admit(lists[i], true)) continue;
    auto in = tagservice::ToJSON(lists[i]);
    if (!in) {
      Log.Errorf("format apply error: %s", in.error().message());
      continue;
    }
    inputs.push_back(std::move(*in));
    which.push_back(i);
  }
  // The records are now held as text, so they are freed before waiting for the program.
  lists.clear();
  if (inputs.empty()) return;
  auto results = formater->ApplyEach(inputs);
  inputs.clear();
  if (!results) {
    formatFailed("format apply error: ", results.error().message());
    return;
  }
  for (auto& r : *results) {
    auto items = formatted(r);
    r = std::string();  // its text is done with
    each(std::move(items));
  }
}

Records JSON::GetLatestRecord() {
  Records out;
  if (!latest) return out;
  for (auto& [k, r] : *latest) out.push_back(std::move(r));
  // Clearing the store means a second call returns nothing until new records arrive.
  latest.reset();
  return out;
}

base::Status JSON::Append(const AppendDataType& item) { return merge(lastmap, item, latestEnable); }

std::string JSON::Bytes() {
  base::Result<std::string> text;
  if (extractDataArr) {
    auto it = lastmap.find("data");
    // Before the first item is appended there is no "data" member, and the text is empty rather
    // than [].
    if (it == lastmap.end()) return {};
    text = jsontext::Marshal(*it);
  } else {
    text = jsontext::Marshal(lastmap);
  }
  if (!text) {
    Log.Errorf("json marshal failed, error:%s", text.error().message());
    return {};
  }
  return std::move(*text);
}

std::string JSON::GetFlushData(bool useSaved) { return useSaved ? lastData : Bytes(); }

bool JSON::IsFull(const std::string& text) {
  // 36 bytes are counted on top of the text: with Size 5120 a text of 5084 bytes still fits and
  // one of 5085 is full.
  return conf.Threshold.Size < static_cast<std::int64_t>(text.size()) + 36;
}

void JSON::Out(const std::string& text) {
  if (flushFunc) flushFunc(text);
}

// The text goes out unchanged when there is no send-out program or when the program fails, so a
// bad format does not lose the batch.
std::string JSON::PreSendHandle(std::string text) {
  if (!flushFormater) return text;
  auto out = flushFormater->Apply(text);
  if (!out) {
    formatFailed("sendout format apply error: ", out.error().message());
    return text;
  }
  return std::move(*out);
}

// Drops the saved text together with the batch, so GetFlushData(true) returns an empty string
// afterwards.
void JSON::Reset() {
  lastData.clear();
  lastmap = AppendDataType::object();
}

void JSON::SaveLastData(std::string text) {
  lastData = std::move(text);
  // Measured on lastData because `text` has already been moved from.
  lastDataLen = static_cast<std::int64_t>(lastData.size());
}

std::shared_ptr<Service> JSONNew(FlushDataFunc f, base::Logger log, group::ConfEntry conf) {
  return std::make_shared<JSON>(std::move(f), std::move(log), std::move(conf));
}

}  // namespace output
