#pragma once
// Audit profiles: the platform's YAML files under /etc/zentrel/audit/audit.d
// that give each audit id its category, name, severity and message pattern.
//
// The table is loaded on first use (Lookup) and kept; while loading yields
// no profile it is tried again on every lookup.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zne-core/internal/base/error.hpp"

namespace models {

inline constexpr std::string_view AuditProfileFolder = "/etc/zentrel/audit/audit.d";

struct AuditConst {
  std::string Category;  // "category"
  std::string Name;      // "name"
  std::string Severity;  // "severity"
  std::string MessageF;  // "messagef"
  std::string DetailF;   // "detailf"
};

struct AuditProfile {
  std::string ID;  // "id"
  AuditConst Const;  // the other keys, inline beside "id"
};

// Reads every ".yaml"/".yml" file under the folder (subfolders included,
// entries in lexical order). A repeated id is written to `out` as
// "Duplicate profile ID found: <id>" and the first one stays. Any error
// stops the walk and yields no profile.
base::Result<std::vector<AuditProfile>> loadAuditProfile(const std::string& folder, std::ostream& out = std::cout);

// Replaces the table with the profiles of the production folder (through
// the seam); a failure is logged and leaves the table empty.
void Init();

// The profile of an audit id, loading the table first when it is empty.
std::optional<AuditConst> Lookup(std::string_view id);

}  // namespace models
