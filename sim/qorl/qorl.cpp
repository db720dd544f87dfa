// Development stand-in for the connection manager's client library.
//
// The manager's state comes from a JSON fixture named by QORL_SIM_FIXTURE
// (format in sim/qorl/README.md); every call is appended, with its
// arguments, as one JSON line to the file named by QORL_SIM_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorl.h"

// Implements a C interface whose answers come from a JSON document read once at first use. A
// typical entry point logs its arguments, returns the status code configured for the call if that
// is non-zero, and otherwise copies a fixture section into the caller's record, list or string.
// One process-wide Sim holds the fixture, the log path and the few values that change between
// calls; the helpers between it and the exports convert JSON into fixed-size C fields. Property
// events take another path: callers create a context, subscribe callbacks on it and start it, and
// a detached thread then plays the fixture's events.
#define QORL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

// Returned when the fixture has no entry for the requested interface, configuration or property,
// so it means missing data rather than a configured failure.
constexpr int kNotFound = 2;

// One callback for one interface name. The same pair may be added twice, and the callback then
// runs twice for each matching event.
struct Subscription {
  std::string iface;
  PropertyChangedCallback callback;
};

// Shared by the subscribing threads and the event thread, so mu must be held to touch
// subscriptions or started.
struct EventContext {
  std::mutex mu;
  std::vector<Subscription> subscriptions;
  bool started = false;
};

// The fixture does not change after construction, so status, entry and find read it without a
// lock, and the pointers they return into it stay valid for as long as the object lives. Only the
// log file and the two maps need mu_.
class Sim {
 public:
  // Both environment variables are read here and nowhere else, so they must be set before the
  // first library call; later changes have no effect.
  Sim() {
    if (const char* p = std::getenv("QORL_SIM_FIXTURE"); p && *p) {
      std::ifstream in(p);
      // With exceptions turned off, malformed JSON gives a discarded value instead of a throw. The
      // next check turns that, or a top-level array or scalar, into an empty object.
      if (in) fixture_ = json::parse(in, nullptr, false);
      if (fixture_.is_discarded() || !fixture_.is_object()) fixture_ = json::object();
    }
    // Without a fixture the member is still JSON null. Making it an object means lookups simply
    // find nothing: status codes are 0 and per-interface reads report kNotFound.
    if (!fixture_.is_object()) fixture_ = json::object();
    if (const char* p = std::getenv("QORL_SIM_LOG"); p && *p) logPath_ = p;
  }

  // Appends one call to the log.
  void record(const char* fn, json args) {
    if (logPath_.empty()) return;
    // By default dump throws on bytes that are not UTF-8, and callers may pass such bytes. The
    // replace handler writes U+FFFD instead, so "\xff\xfe" is logged as two replacement
    // characters.
    std::string line = json{{"fn", fn}, {"args", std::move(args)}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    // The file is reopened for each call in append mode, so a log that is moved or deleted between
    // calls is simply created again. If it cannot be opened the entry is dropped and the API call
    // goes on unaffected.
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The line and its newline go out in one write, so that entries from another process appending
    // to the same file do not land in the middle of it.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  }

  // The status configured for a call: "status": {"fn": code} or
  // "status": {"fn": {"<first argument>": code}}.
  int status(const char* fn, const std::string& key = {}) const {
    // A plain integer applies to every key. With {"qorl_wifi_rescan": {"wlan0": 5}}, a rescan of
    // wlan0 returns 5 and a rescan of another interface falls through to 0.
    const json* s = find(fixture_, "status");
    if (!s) return 0;
    const json* v = find(*s, fn);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<int>();
    if (v->is_object()) {
      const json* k = find(*v, key);
      if (k && k->is_number_integer()) return k->get<int>();
    }
    return 0;
  }

  // A per-interface object of a fixture section, or null.
  const json* entry(const char* section, const std::string& iface) const {
    const json* s = find(fixture_, section);
    return s ? find(*s, iface) : nullptr;
  }

  const json& fixture() const { return fixture_; }

  // The returned pointer refers to text held in messages_. Map nodes do not move on insertion and
  // entries are never erased or changed, so the pointer stays valid after the lock is released and
  // after later calls.
  const char* message(int code) {
    std::lock_guard lock(mu_);
    auto it = messages_.find(code);
    if (it != messages_.end()) return it->second.c_str();
    std::string text;
    // The fixture may override a text under the decimal form of the code, such as {"errors": {"5":
    // "..."}}. The built-in texts apply only when there is no string there.
    const json* errors = find(fixture_, "errors");
    const json* m = errors ? find(*errors, std::to_string(code)) : nullptr;
    if (m && m->is_string()) {
      text = m->get<std::string>();
    } else {
      switch (code) {
        case 0: text = "Success"; break;
        case 1: text = "Operation failed"; break;
        case kNotFound: text = "No such interface"; break;
        case 3: text = "Invalid argument"; break;
        case 4: text = "Permission denied"; break;
        case 5: text = "Operation timed out"; break;
        default: text = "Unknown error " + std::to_string(code); break;
      }
    }
    return messages_.emplace(code, std::move(text)).first->second.c_str();
  }

  // The next step of a progress sequence ("diagnosis" or "upgrade"); the
  // last step repeats once the sequence is used up.
  json nextStep(const char* section, const std::string& iface, const json& fallback) {
    // The position is read and advanced under one lock, so two threads polling the same interface
    // each take their own step.
    std::lock_guard lock(mu_);
    const json* seq = entry(section, iface);
    // Returning here leaves no counter behind; the fallback is given on every call for an
    // interface without a sequence.
    if (!seq || !seq->is_array() || seq->empty()) return fallback;
    // The counter starts at 0 and is separate for each section and interface. With three steps,
    // successive calls use indexes 0, 1, 2, 2, because the index is clamped while the counter
    // keeps growing.
    size_t& i = progress_[std::string(section) + "/" + iface];
    json step = (*seq)[std::min(i, seq->size() - 1)];
    ++i;
    return step;
  }

  // Gives null for a missing key and also when j is not an object, so lookups need no type check
  // first. A const operator[] must not be used with a key that may be absent. The result points
  // into j and must not outlive it.
  static const json* find(const json& j, const std::string& key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }

 private:
  json fixture_;
  std::string logPath_;
  // Not recursive: a method holding it must not call record, message or nextStep.
  std::mutex mu_;
  std::map<int, std::string> messages_;
  std::map<std::string, size_t> progress_;
};

// Created on first use and kept for the life of the process: the event
// thread may still run while the process exits.
Sim& sim() {
  // The initialiser runs once even when several threads make the first call together.
  static Sim* s = new Sim();
  return *s;
}

// Constructing a std::string from a null pointer is undefined, so null becomes an empty string.
// The log therefore shows null and empty arguments alike.
std::string str(const char* p) { return p ? std::string(p) : std::string(); }

// Bytes of a fixture text: a JSON string, or {"hex": "..."} for bytes that
// JSON cannot hold.
std::string bytes(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("hex") && v["hex"].is_string()) {
    std::string hex = v["hex"].get<std::string>();
    std::string out;
    // Each pair of digits makes one byte: "c3a9" gives 0xC3 0xA9. A digit left over at the end is
    // ignored, so "c3a" gives only 0xC3.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  // Numbers, booleans and other objects count as empty text, so a fixture must quote a numeric
  // value that is to be read as text.
  return {};
}

// The copy comes from malloc and belongs to the caller, who releases it with free. Embedded NUL
// bytes are copied too, though a reader treating the result as a C string stops at the first.
char* dupBytes(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// N is taken from the field's own array type, so the limit follows the struct. A missing key
// leaves the field as it was.
template <size_t N>
void putText(char (&dst)[N], const json& obj, const char* key) {
  const json* v = Sim::find(obj, key);
  if (!v) return;
  std::string b = bytes(*v);
  // One byte is kept for the terminator: a 20-byte text for a 16-byte field is cut to 15 bytes
  // plus NUL. The cut counts bytes, so it can split a multi-byte character.
  size_t n = std::min(b.size(), N - 1);
  std::memcpy(dst, b.data(), n);
  dst[n] = '\0';
}

// Returns true only if out was written. Booleans become 1 or 0; fractions, strings and null are
// refused and leave out unchanged, which lets callers preload a default.
template <class T>
bool number(const json& obj, const char* key, T& out) {
  const json* v = Sim::find(obj, key);
  if (!v) return false;
  if (v->is_boolean()) {
    out = static_cast<T>(v->get<bool>() ? 1 : 0);
    return true;
  }
  if (v->is_number_integer()) {
    out = static_cast<T>(v->get<int64_t>());
    return true;
  }
  if (v->is_number_unsigned()) {
    out = static_cast<T>(v->get<uint64_t>());
    return true;
  }
  return false;
}

// Packed fields cannot be bound to references: read into a local, then store.
#define QORL_TEXT(rec, obj, field) putText((rec)->field, obj, #field)
// The field name doubles as the JSON key, so renaming a struct field also changes the key the
// fixture must use. The local starts with the field's current value, and the field is written only
// when a number was found.
#define QORL_NUM(rec, obj, field)                              \
  do {                                                         \
    std::remove_cvref_t<decltype((rec)->field)> v_ = (rec)->field; \
    if (number(obj, #field, v_)) (rec)->field = v_;            \
  } while (0)

// "raw": [{"offset": n, "hex": "..."}] writes bytes at any offset of a record.
void putRaw(void* rec, size_t size, const json& obj) {
  const json* raw = Sim::find(obj, "raw");
  if (!raw || !raw->is_array()) return;
  for (const json& r : *raw) {
    if (!r.is_object() || !r.contains("offset")) continue;
    size_t off = r["offset"].get<size_t>();
    // The entry itself has the {"hex": ...} shape that bytes accepts, so it is passed whole;
    // without "hex" nothing is copied.
    std::string b = bytes(r);
    if (off >= size) continue;
    // The copy is clipped at the end of the record: four bytes at offset 98 of a 100-byte record
    // write only two. It can overwrite terminators, which lets a fixture produce fields that
    // putText would not.
    std::memcpy(static_cast<char*>(rec) + off, b.data(), std::min(b.size(), size - off));
  }
}

// Fields without a key keep their zero bytes from the calloc in readList, and so read as empty
// strings.
void fillInterface(InterfaceEntry* e, const json& o) {
  QORL_TEXT(e, o, interfaceName);
  QORL_TEXT(e, o, deviceName);
  QORL_TEXT(e, o, deviceType);
  QORL_TEXT(e, o, networkType);
}

void fillAccessPoint(AccessPointEntry* e, const json& o) {
  QORL_TEXT(e, o, ssid);
  QORL_TEXT(e, o, bssid);
  QORL_TEXT(e, o, secureMode);
  QORL_NUM(e, o, signal);
  QORL_TEXT(e, o, frequencyBand);
  QORL_NUM(e, o, rssi);
}

// The list count: the number of fixture entries unless "counts" says otherwise.
int32_t listCount(const char* fn, size_t entries) {
  const json* counts = Sim::find(sim().fixture(), "counts");
  const json* c = counts ? Sim::find(*counts, fn) : nullptr;
  // The override changes only the reported number, never the size of the array. A fixture can thus
  // report a count, even a negative one, that differs from the entries present.
  if (c && c->is_number_integer()) return c->get<int32_t>();
  return static_cast<int32_t>(entries);
}

// The entries as a calloc'ed array (one zeroed entry when there are none),
// counted by listCount.
template <class Entry, class Fill>
int readList(const char* fn, const json* entries, Fill fill, int32_t* count, Entry** list) {
  size_t n = entries && entries->is_array() ? entries->size() : 0;
  // Allocating at least one entry keeps the list pointer from depending on what calloc(0) returns.
  // The array passes to the caller, who frees it.
  auto* out = static_cast<Entry*>(std::calloc(n ? n : 1, sizeof(Entry)));
  // An entry that is not an object stays zeroed, since find yields nothing for it, but it still
  // takes its place in the list.
  for (size_t i = 0; i < n; ++i) fill(&out[i], (*entries)[i]);
  *count = listCount(fn, n);
  *list = out;
  return 0;
}

// Shared body of the single-record getters. The record is not cleared first: fields the fixture
// omits keep the caller's contents, and on a configured status or kNotFound nothing is written at
// all.
template <class Rec, class Fill>
int readRecord(const char* fn, const char* section, const char* iface, Rec* rec, Fill fill) {
  std::string name = str(iface);
  sim().record(fn, json::array({name}));
  if (int s = sim().status(fn, name)) return s;
  const json* o = sim().entry(section, name);
  if (!o || !o->is_object()) return kNotFound;
  fill(rec, *o);
  // Raw bytes go in last so that they override the named fields.
  putRaw(rec, sizeof(Rec), *o);
  return 0;
}

// Serves both progress queries. finished is the status reported when the interface has no
// sequence, so that a polling caller gets an answer without any fixture.
int progress(const char* fn, const char* section, const char* iface, ProgressInfo* info, int capacity,
             int32_t finished) {
  std::string name = str(iface);
  sim().record(fn, json::array({name, capacity}));
  // A configured failure returns before nextStep, so it does not use up a step.
  if (int s = sim().status(fn, name)) return s;
  json step = sim().nextStep(section, name, json{{"status", finished}});
  // A step may carry its own "rc" to make one poll fail. That step is used up, and info is left
  // untouched.
  if (const json* rc = Sim::find(step, "rc"); rc && rc->is_number_integer() && rc->get<int>() != 0)
    return rc->get<int>();
  int32_t status = info->status;
  if (number(step, "status", status)) info->status = status;
  if (const json* t = Sim::find(step, "text")) {
    std::string b = bytes(*t);
    // The smaller of the caller's capacity and the real buffer size wins, and a capacity of zero
    // or less writes no text. With capacity 8, a 10-byte text is stored as 7 bytes plus NUL.
    size_t cap = capacity > 0 ? std::min<size_t>(static_cast<size_t>(capacity), sizeof info->text) : 0;
    if (cap > 0) {
      size_t n = std::min(b.size(), cap - 1);
      std::memcpy(info->text, b.data(), n);
      info->text[n] = '\0';
    }
  }
  return 0;
}

// For calls that have no output beyond a status code. The call is logged before the status is
// looked up, so configured failures appear in the log too.
int plain(const char* fn, json args, const std::string& key = {}) {
  sim().record(fn, std::move(args));
  return sim().status(fn, key);
}

// The three usage queries share one tx/rx pair per interface. Their time arguments reach the log
// but do not select different figures.
int dataUsage(const char* fn, const char* iface, json args, DataUsage* usage) {
  std::string name = str(iface);
  sim().record(fn, std::move(args));
  if (int s = sim().status(fn, name)) return s;
  const json* o = sim().entry("dataUsage", name);
  if (!o || !o->is_object()) return kNotFound;
  QORL_NUM(usage, *o, tx);
  QORL_NUM(usage, *o, rx);
  return 0;
}

// The result is the value itself, not a status code: configured status codes are not consulted
// here, and -1 stands for a missing entry or a value that is not numeric.
int gpsRead(const char* fn, const char* iface, const char* key) {
  std::string name = str(iface);
  sim().record(fn, json::array({name}));
  const json* o = sim().entry("gps", name);
  int v = -1;
  if (o) number(*o, key, v);
  return v;
}

}  // namespace

QORL_EXPORT int qorl_control_start(void) { return plain("qorl_control_start", json::array()); }
QORL_EXPORT int qorl_control_stop(void) { return plain("qorl_control_stop", json::array()); }
QORL_EXPORT int qorl_control_reload(int in_memory) {
  // The flag in decimal is the status key, so {"1": 4} under this function fails only the call
  // with in_memory set to 1.
  return plain("qorl_control_reload", json::array({in_memory}), std::to_string(in_memory));
}
QORL_EXPORT int qorl_control_reset_factory(void) { return plain("qorl_control_reset_factory", json::array()); }
QORL_EXPORT int qorl_control_reset_interface_factory(const char* iface) {
  return plain("qorl_control_reset_interface_factory", json::array({str(iface)}), str(iface));
}

QORL_EXPORT char* qorl_control_get_state(void) {
  sim().record("qorl_control_get_state", json::array());
  const json* s = Sim::find(sim().fixture(), "state");
  // A missing or null state yields a null pointer, while an empty string yields an allocated empty
  // text, so a fixture can produce either case.
  if (!s || s->is_null()) return nullptr;
  return dupBytes(bytes(*s));
}

// The text stays owned by the simulator; the caller must not free it.
QORL_EXPORT const char* qorl_get_error_message(int status) { return sim().message(status); }

QORL_EXPORT int qorl_interface_get_all_list(int32_t* count, InterfaceEntry** list) {
  sim().record("qorl_interface_get_all_list", json::array());
  if (int s = sim().status("qorl_interface_get_all_list")) return s;
  // Interfaces are one list for the whole fixture, unlike access points, which are looked up per
  // interface. On a configured failure neither count nor list is written.
  return readList("qorl_interface_get_all_list", Sim::find(sim().fixture(), "interfaces"), fillInterface, count, list);
}

QORL_EXPORT int qorl_get_wifi_aplist(const char* iface, int32_t* count, AccessPointEntry** list) {
  std::string name = str(iface);
  sim().record("qorl_get_wifi_aplist", json::array({name}));
  if (int s = sim().status("qorl_get_wifi_aplist", name)) return s;
  return readList("qorl_get_wifi_aplist", sim().entry("accessPoints", name), fillAccessPoint, count, list);
}

QORL_EXPORT int qorl_wifi_rescan(const char* iface) {
  return plain("qorl_wifi_rescan", json::array({str(iface)}), str(iface));
}

QORL_EXPORT int qorl_diagnosis_init(const char* iface) {
  return plain("qorl_diagnosis_init", json::array({str(iface)}), str(iface));
}

QORL_EXPORT int qorl_query_diagnosis_info(const char* iface, ProgressInfo* info, int text_capacity) {
  // Without a "diagnosis" sequence the query reports status -1, where the upgrade query reports 1.
  // The two also advance separately for the same interface.
  return progress("qorl_query_diagnosis_info", "diagnosis", iface, info, text_capacity, -1);
}

QORL_EXPORT int qorl_fwr_upgrade(const char* iface, const char* path, int force) {
  return plain("qorl_fwr_upgrade", json::array({str(iface), str(path), force}), str(iface));
}

QORL_EXPORT int qorl_query_upgrade_info(const char* iface, ProgressInfo* info, int text_capacity) {
  return progress("qorl_query_upgrade_info", "upgrade", iface, info, text_capacity, 1);
}

QORL_EXPORT int qorl_datausage_reset(const char* iface) {
  return plain("qorl_datausage_reset", json::array({str(iface)}), str(iface));
}

QORL_EXPORT int qorl_datausage_get_iface_total(const char* iface, DataUsage* usage) {
  return dataUsage("qorl_datausage_get_iface_total", iface, json::array({str(iface)}), usage);
}

QORL_EXPORT int qorl_datausage_get_iface_from(const char* iface, const char* since, DataUsage* usage) {
  return dataUsage("qorl_datausage_get_iface_from", iface, json::array({str(iface), str(since)}), usage);
}

QORL_EXPORT int qorl_datausage_get_iface_period(const char* iface, const char* since, const char* to,
                                                DataUsage* usage) {
  return dataUsage("qorl_datausage_get_iface_period", iface, json::array({str(iface), str(since), str(to)}),
                   usage);
}

QORL_EXPORT int qorl_sim_unlock_puk(const char* iface, const char* puk, const char* new_pin) {
  return plain("qorl_sim_unlock_puk", json::array({str(iface), str(puk), str(new_pin)}), str(iface));
}

QORL_EXPORT int qorl_sim_unlock_pin(const char* iface, const char* pin) {
  return plain("qorl_sim_unlock_pin", json::array({str(iface), str(pin)}), str(iface));
}

QORL_EXPORT int qorl_gps_control(const char* iface, int on) {
  return plain("qorl_gps_control", json::array({str(iface), on}), str(iface));
}

QORL_EXPORT int qorl_gps_get_state(const char* iface) { return gpsRead("qorl_gps_get_state", iface, "state"); }

QORL_EXPORT int qorl_gps_get_capability(const char* iface) {
  return gpsRead("qorl_gps_get_capability", iface, "capability");
}

QORL_EXPORT int qorl_timesync(const char* method, const char* iface) {
  // The status is chosen by method, not by interface, although both are logged.
  return plain("qorl_timesync", json::array({str(method), str(iface)}), str(method));
}

QORL_EXPORT int qorl_dyn_conf_mod(const char* conf, const char* group, const char* key, const char* value) {
  // Here the configuration name, the first argument, selects the status; group, key and value are
  // only logged.
  return plain("qorl_dyn_conf_mod", json::array({str(conf), str(group), str(key), str(value)}), str(conf));
}

QORL_EXPORT int qorl_dyn_conf_update_profile_list(const char* iface, const char* action, const char* profile_id) {
  return plain("qorl_dyn_conf_update_profile_list", json::array({str(iface), str(action), str(profile_id)}),
               str(iface));
}

QORL_EXPORT int qorl_dyn_conf_list(const char* conf, int as_json) {
  std::string name = str(conf);
  sim().record("qorl_dyn_conf_list", json::array({name, as_json}));
  if (int s = sim().status("qorl_dyn_conf_list", name)) return s;
  const json* c = sim().entry("dynConf", name);
  if (!c || !c->is_object()) return kNotFound;
  std::string out;
  if (as_json) {
    out = c->dump(2) + "\n";
  } else {
    // This JSON type keeps object keys sorted, so groups and keys come out in alphabetical order
    // rather than in the order of the fixture.
    for (const auto& [group, keys] : c->items()) {
      out += "[" + group + "]\n";
      if (!keys.is_object()) continue;
      // Strings are printed without quotes and other values as JSON text, so 5 gives key=5 and
      // true gives key=true.
      for (const auto& [k, v] : keys.items()) out += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    }
  }
  // The write below bypasses stdio, so text the process has already buffered must go out first to
  // keep its place.
  std::fflush(stdout);
  ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)n;
  return 0;
}

QORL_EXPORT int qorl_dyn_conf_save(void) { return plain("qorl_dyn_conf_save", json::array()); }

QORL_EXPORT int qorl_network_get_property(const char* iface, const char* name, char** value) {
  std::string i = str(iface), n = str(name);
  sim().record("qorl_network_get_property", json::array({i, n}));
  if (int s = sim().status("qorl_network_get_property", i)) return s;
  const json* props = sim().entry("properties", i);
  const json* v = props ? Sim::find(*props, n) : nullptr;
  // A null property counts as missing, while an empty string succeeds with an empty copy. On a
  // non-zero return *value is left alone.
  if (!v || v->is_null()) return kNotFound;
  *value = dupBytes(bytes(*v));
  return 0;
}

QORL_EXPORT int qorl_get_network_info(const char* iface, NetworkInfo* info) {
  return readRecord("qorl_get_network_info", "networkInfo", iface, info, [](NetworkInfo* r, const json& o) {
    QORL_NUM(r, o, enabledManaged);
    QORL_NUM(r, o, wanPriority);
    QORL_TEXT(r, o, interfaceName);
    QORL_TEXT(r, o, deviceType);
    QORL_TEXT(r, o, deviceName);
    QORL_TEXT(r, o, networkIfname);
    QORL_TEXT(r, o, networkType);
    QORL_TEXT(r, o, ipMethod);
    QORL_TEXT(r, o, ipv4Method);
    QORL_TEXT(r, o, ipv6Method);
    QORL_TEXT(r, o, macAddress);
  });
}

QORL_EXPORT int qorl_get_network_status(const char* iface, NetworkStatus* status) {
  return readRecord("qorl_get_network_status", "networkStatus", iface, status, [](NetworkStatus* r, const json& o) {
    QORL_NUM(r, o, defaultRoute);
    QORL_TEXT(r, o, ipv4Address);
    QORL_TEXT(r, o, ipv4Netmask);
    QORL_TEXT(r, o, ipv4Gateway);
    QORL_TEXT(r, o, ipv4PrimaryDNS);
    QORL_TEXT(r, o, ipv4SecondaryDNS);
    QORL_TEXT(r, o, ipv6Address);
    QORL_TEXT(r, o, ipv6Netmask);
    QORL_TEXT(r, o, ipv6Gateway);
    QORL_TEXT(r, o, ipv6PrimaryDNS);
    QORL_TEXT(r, o, ipv6SecondaryDNS);
    QORL_NUM(r, o, connectionStatus);
    QORL_TEXT(r, o, profile);
  });
}

QORL_EXPORT int qorl_get_wifi_info(const char* iface, WifiInfo* info) {
  return readRecord("qorl_get_wifi_info", "wifiInfo", iface, info, [](WifiInfo* r, const json& o) {
    QORL_TEXT(r, o, bssid);
    QORL_TEXT(r, o, frequencyBand);
    QORL_TEXT(r, o, operationMode);
    QORL_TEXT(r, o, ssid);
    QORL_TEXT(r, o, secureMode);
    // The signal is text in this record but a number in an access point entry, so the fixture
    // writes the two differently.
    QORL_TEXT(r, o, signal);
    QORL_NUM(r, o, channel);
  });
}

QORL_EXPORT int qorl_get_modem_info(const char* iface, ModemInfo* info) {
  return readRecord("qorl_get_modem_info", "modemInfo", iface, info, [](ModemInfo* r, const json& o) {
    QORL_TEXT(r, o, cellId);
    QORL_TEXT(r, o, imei);
    QORL_TEXT(r, o, rat);
    QORL_TEXT(r, o, operatorName);
    QORL_TEXT(r, o, iccid);
    QORL_TEXT(r, o, imsi);
    QORL_TEXT(r, o, apn);
    QORL_TEXT(r, o, tac);
    QORL_NUM(r, o, unlockRetries);
    QORL_NUM(r, o, signalStrength);
    QORL_NUM(r, o, lteSignalStrengthForNsa);
    QORL_NUM(r, o, nrSignalStrengthForNsa);
    QORL_NUM(r, o, simSlot);
    QORL_NUM(r, o, modemState);
    QORL_TEXT(r, o, modemName);
    QORL_TEXT(r, o, modemVersion);
    QORL_NUM(r, o, umtsRssi);
    QORL_NUM(r, o, umtsEcIo);
    QORL_NUM(r, o, lteRsrp);
    QORL_NUM(r, o, lteSinr);
    QORL_NUM(r, o, lteRssi);
    QORL_NUM(r, o, lteRsrq);
    QORL_NUM(r, o, nrRsrp);
    QORL_NUM(r, o, nrSinr);
    QORL_NUM(r, o, nrRssi);
    QORL_NUM(r, o, nrRsrq);
  });
}

QORL_EXPORT int qorl_get_ethernet_info(const char* iface, EthernetInfo* info) {
  return readRecord("qorl_get_ethernet_info", "ethernetInfo", iface, info, [](EthernetInfo* r, const json& o) {
    QORL_NUM(r, o, linkDetected);
    QORL_NUM(r, o, linkSpeed);
    QORL_NUM(r, o, linkAutoneg);
    QORL_TEXT(r, o, duplex);
    QORL_NUM(r, o, dhcpServer);
  });
}

// The handle is cast straight back to EventContext by the two functions below, so it must be
// passed on unchanged. The event thread keeps the raw pointer, which is why the context must not
// be deleted.
QORL_EXPORT void* qorl_init_property_changed_event_context(void) {
  sim().record("qorl_init_property_changed_event_context", json::array());
  return new EventContext();  // lives until the process ends
}

QORL_EXPORT int qorl_subscribe_properties_changed_interface(const char* iface, void* context,
                                                            PropertyChangedCallback callback) {
  std::string name = str(iface);
  sim().record("qorl_subscribe_properties_changed_interface", json::array({name}));
  if (int s = sim().status("qorl_subscribe_properties_changed_interface", name)) return s;
  // Code 3 matches the "Invalid argument" text in message. A configured status takes precedence
  // over this check.
  if (!context || !callback) return 3;
  auto* ctx = static_cast<EventContext*>(context);
  std::lock_guard lock(ctx->mu);
  ctx->subscriptions.push_back({name, callback});
  return 0;
}

// Fires the fixture's "events" from a thread of the library, each after its
// own delay, to the callbacks subscribed for its interface.
QORL_EXPORT int qorl_start_listen_subscribe_properties_changed_event(void* context) {
  sim().record("qorl_start_listen_subscribe_properties_changed_event", json::array());
  if (int s = sim().status("qorl_start_listen_subscribe_properties_changed_event")) return s;
  if (!context) return 3;
  auto* ctx = static_cast<EventContext*>(context);
  {
    std::lock_guard lock(ctx->mu);
    // Starting again succeeds without a second thread, so events are not played twice on one
    // context.
    if (ctx->started) return 0;
    ctx->started = true;
  }
  const json* events = Sim::find(sim().fixture(), "events");
  json list = events && events->is_array() ? *events : json::array();
  std::thread([ctx, list = std::move(list)] {
    for (const json& e : list) {
      int delay = 0;
      number(e, "delayMs", delay);
      // Delays run from the end of the previous event, not from the start: delays of 100 and 50
      // fire at about 100 and 150 ms, plus the time spent in callbacks.
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::string iface = Sim::find(e, "interface") ? bytes(e["interface"]) : std::string();
      std::string prop = Sim::find(e, "property") ? bytes(e["property"]) : std::string();
      std::string value = Sim::find(e, "value") ? bytes(e["value"]) : std::string();
      std::vector<PropertyChangedCallback> targets;
      {
        // Subscriptions are read afresh for each event, so one added after the start still
        // receives later events. The callbacks are copied and run after the lock is released;
        // otherwise a callback that subscribes would deadlock on mu.
        std::lock_guard lock(ctx->mu);
        for (const auto& s : ctx->subscriptions)
          if (s.iface == iface) targets.push_back(s.callback);
      }
      // Callbacks run one after another on this thread, in subscription order, and a slow one
      // holds up the rest. The string pointers are valid only during the call.
      for (auto cb : targets) cb(iface.c_str(), prop.c_str(), value.c_str());
    }
  }).detach();
  return 0;
}
