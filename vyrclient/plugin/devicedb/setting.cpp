// Settings records of the device twin and their files.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "vyrclient/internal/util/file.hpp"
#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/plugin/devicedb/devicedb.hpp"
#include "zne-core/internal/base/cliptext.hpp"
#include "zne-core/internal/base/fileio.hpp"
#include "vyrclient/internal/util/ids.hpp"
#include "zne-core/internal/base/json.hpp"

namespace devicedb {

namespace fs = std::filesystem;

namespace {

// Reads a member when present and not null; a wrong type throws.
template <class T>
void opt(const Json& j, const char* key, T& out) {
  // Absent and null both leave out as it was. That keeps the defaults of the type, and it lets the
  // nulls written for empty lists read back as empty lists.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Records are objects; anything else is refused, not read as an empty record.
void needObject(const Json& j, const char* type) {
  if (!j.is_object())
    throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type " + type);
}

// An empty list is written as null, not as [].
Json list(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

}  // namespace

// The JSON library finds these to_json and from_json pairs by argument-dependent lookup, so they
// have to stay in the namespace of their types with these signatures. Nested types convert through
// them in turn.
void to_json(Json& j, const API& v) { j = Json{{"path", v.path}, {"method", v.method}}; }
void from_json(const Json& j, API& v) {
  needObject(j, "API");
  opt(j, "path", v.path);
  opt(j, "method", v.method);
}

void to_json(Json& j, const Property& v) {
  j = Json::object();
  j["name"] = v.name;
  j["eventKey"] = v.eventKey;
  j["desired"] = v.desired;
  j["source"] = v.source;
  j["sourceFilter"] = list(v.sourceFilter);
}
void from_json(const Json& j, Property& v) {
  needObject(j, "Property");
  opt(j, "name", v.name);
  opt(j, "eventKey", v.eventKey);
  opt(j, "desired", v.desired);
  // The nested API is read by its own from_json: a source that is a plain string throws there, and
  // the whole record it belongs to is refused.
  opt(j, "source", v.source);
  opt(j, "sourceFilter", v.sourceFilter);
}

void to_json(Json& j, const PropertyTable& v) {
  j = Json::object();
  j["name"] = v.name;
  j["properties"] = v.properties.empty() ? Json(nullptr) : Json(v.properties);
}
void from_json(const Json& j, PropertyTable& v) {
  needObject(j, "PropertyTable");
  opt(j, "name", v.name);
  opt(j, "properties", v.properties);
}

void to_json(Json& j, const RelativePath& v) {
  j = Json::object();
  // Left out when unset but written when empty, so the two states stay apart after a save and a
  // load.
  if (v.urlModePath) j["urlModePath"] = *v.urlModePath;
  j["source"] = v.source;
  j["reportedPath"] = v.reportedPath;
  j["desiredPath"] = v.desiredPath;
}
void from_json(const Json& j, RelativePath& v) {
  needObject(j, "RelativePath");
  // Read by hand as text, because the field is optional: absent or null leaves it unset.
  if (auto it = j.find("urlModePath"); it != j.end() && !it->is_null()) v.urlModePath = it->get<std::string>();
  opt(j, "source", v.source);
  opt(j, "reportedPath", v.reportedPath);
  opt(j, "desiredPath", v.desiredPath);
}

// No selection gives null and an empty one gives {}, which Setting's from_json tells apart again.
// Starting from Json::object() matters, as a default Json with nothing put in would be null.
Json selectionJSON(const std::optional<Selection>& s) {
  if (!s) return nullptr;
  Json out = Json::object();
  for (const auto& [table, props] : *s) {  // std::map: sorted keys
    Json t = Json::object();
    for (const auto& [name, paths] : props) t[name] = Json(paths);
    out[table] = std::move(t);
  }
  return out;
}

void to_json(Json& j, const Setting& v) {
  j = Json::object();
  j["properties"] = v.properties.empty() ? Json(nullptr) : Json(v.properties);
  j["selections"] = selectionJSON(v.selections);
  j["connectionID"] = v.connectionID;
  j["enable"] = v.enable;
  j["SkipFirstComplete"] = v.SkipFirstComplete;
}
void from_json(const Json& j, Setting& v) {
  needObject(j, "Setting");
  opt(j, "properties", v.properties);
  // null and an absent member leave selections unset; {} sets it to an empty map.
  if (auto it = j.find("selections"); it != j.end() && !it->is_null()) v.selections = it->get<Selection>();
  opt(j, "connectionID", v.connectionID);
  opt(j, "enable", v.enable);
  opt(j, "SkipFirstComplete", v.SkipFirstComplete);
}

Json urlRecordJSON(const URLProperity& r) {
  return Json{{"status", r.status}, {"version", r.version}, {"desiredURL", r.desiredURL}, {"reportedURL", r.reportedURL}};
}

// The text saveConf writes and walk parses back, indented by two spaces.
std::string settingText(const Setting& s) { return Json(s).dump(2); }

namespace {

std::string twinFolder() { return util::GetCloudSetting().ConfigFolderPath + "/twin"; }

void walk(const fs::path& dir, std::vector<Setting>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // increment(ec) reports an error where ++ would throw; the loop then ends and the entries
  // gathered so far are still used.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // The iterator's order is unspecified. Sorting by name gives the records, and with them the
  // plug-in's workers, the same order at each start.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string path = e.path().string();
    std::string name = e.path().filename().string();
    if (name.size() >= 5 && name.ends_with(".json")) {
      auto text = base::readFile(path);
      // A file that cannot be read or parsed is logged and passed over, so one bad record does not
      // keep the others from loading.
      if (!text) {
        pluginLog().Errorf("read conf file:%s failed, err:%s", path, text.error().message());
      } else {
        try {
          out.push_back(base::parseJsonOrThrow<Json>(*text).get<Setting>());
        } catch (const std::exception& ex) {
          pluginLog().Errorf("unmarshal file:%s content failed, err:%s", path, ex.what());
        }
      }
    }
    // Linked folders are not entered: a link to a parent folder would make the recursion endless.
    if (e.is_directory(ec) && !e.is_symlink(ec)) walk(e.path(), out);
  }
}

}  // namespace

// Called at the start of the plug-in; each record returned becomes one worker, enabled or not.
std::vector<Setting> loadConf() {
  std::string folder = twinFolder();
  std::error_code ec;
  // Unless KeepAllTwinConf is set the stored records are deleted here, so the plug-in starts
  // without workers and the folder is made anew below.
  if (!util::GetCloudSetting().KeepAllTwinConf) fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms(0775), ec);
  util::RemoveTempFiles(folder);  // left by saves a kill cut short
  std::vector<Setting> out;
  walk(folder, out);
  return out;
}

// The id becomes the file name as given, so it has to have passed validConnectionID; saving the
// same id again replaces its record. The folder is the one twinFolder names, where loadConf looks.
base::Status saveConf(const std::string& connectionID, const Setting& s) {
  std::string path = (fs::path(util::GetCloudSetting().ConfigFolderPath) / "twin" / (connectionID + ".json")).string();
  auto ok = util::WriteFile(path, settingText(s), 0644);
  if (!ok) {
    pluginLog().Errorf("save[%s] error: %v", path, ok.error().message());
    return ok;
  }
  return {};
}

// No selection is valid. Otherwise a selected property has to exist in the table of the same name:
// a property "state" in table "led" does not satisfy a selection of "state" under "lamp".
base::Status validateSelections(const std::optional<Selection>& selections, const std::vector<PropertyTable>& tables) {
  if (!selections) return {};
  for (const auto& [table, props] : *selections)
    for (const auto& [name, paths] : props) {
      bool found = std::any_of(tables.begin(), tables.end(), [&](const PropertyTable& t) {
        return t.name == table && std::any_of(t.properties.begin(), t.properties.end(),
                                              [&](const Property& p) { return p.name == name; });
      });
      if (!found) return base::fail(base::sprintf("invalid selection[%s:%s]", table, name));
    }
  return {};
}

Json listNotSupport(const Json& desired, const std::optional<Selection>& selections) {
  // Only the first segment of a desired path is kept, since the members of desired are compared at
  // the top level: "led.state" serves "led". A path without a dot is taken whole, as find returns
  // npos.
  std::set<std::string> served;
  if (selections)
    for (const auto& [table, props] : *selections)
      for (const auto& [name, paths] : props)
        for (const auto& rp : paths) served.insert(rp.desiredPath.substr(0, rp.desiredPath.find('.')));
  // Members that no selection serves are answered by name, so {"led":1,"fan":2} with "led" served
  // gives {"fan":"Not Support"}.
  Json out = Json::object();
  if (desired.is_object())
    for (const auto& [k, v] : desired.items())
      if (!served.contains(k)) out[k] = "Not Support";
  return out;
}

// The pointer leads into conf, so conf has to stay alive and unchanged while it is used; a
// temporary Setting would leave it dangling. A missing table, a missing property and an empty path
// list all give null.
const std::vector<RelativePath>* selectedPaths(const Setting& conf, const std::string& table, const std::string& prop) {
  if (!conf.selections) return nullptr;
  auto t = conf.selections->find(table);
  if (t == conf.selections->end()) return nullptr;
  auto p = t->second.find(prop);
  if (p == t->second.end() || p->second.empty()) return nullptr;
  return &p->second;
}

bool validConnectionID(std::string_view id) { return util::ValidConnectionID(id); }

namespace {

// Gives 0 to 15, or -1 for anything but a hex digit. The cast to unsigned char is needed because
// tolower is undefined for negative values.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One round of percent-decoding ("%2e" -> "."); other text stays.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // Both digits have to lie inside the text, so a "%" or "%2" at the end is kept as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      hi = hexValue(s[i + 1]);
      lo = hexValue(s[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      // "%2e" gives 2 * 16 + 14 = 46, the code of ".". The decoded character is not looked at
      // again in this round, so "%252e" becomes "%2e" and needs a second one.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What is wrong with one form of a path ("" when nothing).
std::string pathFault(std::string_view p) {
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, are not negative and do not count
  // as control characters.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return "a control character";
  if (p.find_first_of("?#") != std::string_view::npos) return "a query or a fragment (\"?\" or \"#\")";
  // Splits at both kinds of slash and compares whole segments: "a/../b" and "a\..\b" are refused,
  // "a..b" is not. The <= lets an empty last segment through the loop as well, as in "a/".
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = p.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(at, end - at) == "..") return "a \"..\" segment";
    at = end + 1;
  }
  return {};
}

}  // namespace

base::Status checkAPIPath(std::string_view path) {
  // Checked as sent and as every decoding of it may read it: the platform
  // decodes what the HTTP client passes on unchanged.
  constexpr int kRounds = 4;
  std::string form(path);
  // Round 0 looks at the path as given, later rounds at its decodings. "/x/%252e%252e" turns into
  // "/x/%2e%2e" and then "/x/..", so round 2 refuses it.
  for (int round = 0;; ++round) {
    if (auto fault = pathFault(form); !fault.empty())
      return base::failf("path \"%s\" holds %s: a path must stay under the API prefix", base::clipText(path), fault);
    std::string next = percentDecoded(form);
    // A form that decoding leaves unchanged has no further reading, so the path has passed.
    // Decoding changes the text only by shortening it, hence an unchanged form is final.
    if (next == form) return {};
    // After four decodings a path that would still change is refused, which bounds the work and
    // leaves no form unchecked.
    if (round == kRounds)
      return base::failf("path \"%s\" is percent-encoded too many times", base::clipText(path));
    form = std::move(next);
  }
}

// Checks both the source and the desired path of each property and stops at the first fault, whose
// message names the property, the table and which of the two it was.
base::Status checkTablePaths(const std::vector<PropertyTable>& tables) {
  for (const auto& t : tables)
    for (const auto& p : t.properties)
      for (const auto& [which, api] : {std::pair{"source", &p.source}, std::pair{"desired", &p.desired}})
        if (auto ok = checkAPIPath(api->path); !ok)
          return base::failf("property %s of table %s, %s: %s", base::clipText(p.name), base::clipText(t.name), which,
                             ok.error().message());
  return {};
}

}  // namespace devicedb
