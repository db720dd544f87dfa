/*
 * Builds an in-memory table of audit profiles from a folder tree of YAML files and answers lookups
 * by id. walk descends the tree and hands YAML files to readFile; both append to one list and
 * share one set of seen ids, so a repeat is caught across files too. initLocked moves that list
 * into the table, and Init and Lookup hold the mutex around it.
 */
#include "zne-core/audit/models/models.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <cstring>
#include <iterator>

#include <yaml-cpp/yaml.h>

#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/pkg/basics/basics.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

// Guards table. It is not recursive, so initLocked must not lock it again.
std::mutex tableMu;
// std::less<> lets find take a string_view without building a std::string.
std::map<std::string, AuditConst, std::less<>> table;

base::Logger log() { return basics::Logger().WithField("origin", "aduit"); }

// A missing or null key gives an empty string; a nested map or list throws a YAML::Exception,
// which readFile catches.
std::string text(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

// Parses the whole file into a local list before touching seen and out, so a file that breaks at
// its last entry adds nothing.
base::Status readFile(const fs::path& file, std::set<std::string>& seen, std::vector<AuditProfile>& out,
                      std::ostream& dup) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return base::failf("error reading file %q: %s", file.string(), std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return base::failf("error reading file %q: read failed", file.string());
  std::vector<AuditProfile> list;
  try {
    YAML::Node root = YAML::Load(content);
    // An empty file loads as a null node and counts as holding no profiles.
    if (root && !root.IsNull()) {
      if (!root.IsSequence()) throw YAML::Exception(root.Mark(), "expected a sequence of audit profiles");
      for (const auto& item : root) {
        if (!item.IsMap()) throw YAML::Exception(item.Mark(), "expected an audit profile mapping");
        AuditProfile p;
        p.ID = text(item, "id");
        p.Const.Category = text(item, "category");
        p.Const.Name = text(item, "name");
        p.Const.Severity = text(item, "severity");
        p.Const.MessageF = text(item, "messagef");
        p.Const.DetailF = text(item, "detailf");
        list.push_back(std::move(p));
      }
    }
  } catch (const YAML::Exception& e) {
    return base::failf("error unmarshaling file %q: %s", file.string(), e.what());
  }
  for (auto& p : list) {
    // Dropped before the seen check, so several entries without an id are not reported as
    // duplicates.
    if (p.ID.empty()) continue;
    if (!seen.insert(p.ID).second) {
      dup << "Duplicate profile ID found: " << p.ID << "\n";
      continue;
    }
    out.push_back(std::move(p));
  }
  return {};
}

base::Status walk(const fs::path& dir, std::set<std::string>& seen, std::vector<AuditProfile>& out,
                  std::ostream& dup) {
  std::error_code ec;
  // Links are not followed here, so a linked folder is not entered and a link cycle cannot recurse
  // forever.
  auto st = fs::symlink_status(dir, ec);
  if (ec) return base::failf("error accessing path %q: %s", dir.string(), ec.message());
  if (!fs::is_directory(st)) {
    auto ext = dir.extension().string();
    if (ext == ".yaml" || ext == ".yml") return readFile(dir, seen, out, dup);
    return {};
  }
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::failf("error accessing path %q: %s", dir.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::failf("error accessing path %q: %s", dir.string(), ec.message());
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes it repeatable which of two equal ids comes first
  // and stays.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& e : entries)
    if (auto ok = walk(e, seen, out, dup); !ok) return ok;
  return {};
}

// The caller holds tableMu.
void initLocked() {
  table.clear();
  auto loaded = loadAuditProfile(seam::path(AuditProfileFolder));
  if (!loaded) {
    log().Error("Load audit log fail, err: " + loaded.error().message());
    return;
  }
  for (auto& p : *loaded) {
    if (table.contains(p.ID)) {
      log().Error("Duplicate profile ID found: " + p.ID);
      continue;
    }
    table.emplace(p.ID, std::move(p.Const));
  }
}

}  // namespace

base::Result<std::vector<AuditProfile>> loadAuditProfile(const std::string& folder, std::ostream& out) {
  std::set<std::string> seen;
  std::vector<AuditProfile> profiles;
  if (auto ok = walk(folder, seen, profiles, out); !ok) return base::fail(ok.error());
  return profiles;
}

void Init() {
  std::lock_guard lk(tableMu);
  initLocked();
}

// Returns a copy, so the result stays valid when a later Init clears the table.
std::optional<AuditConst> Lookup(std::string_view id) {
  std::lock_guard lk(tableMu);
  if (table.empty()) initLocked();
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace models
