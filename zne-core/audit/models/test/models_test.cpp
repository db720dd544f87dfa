/*
 * Runs the loader and Lookup against YAML files written under a temporary root. The first test
 * covers file selection, order and repeated ids; the second covers errors and the retry of an
 * empty table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zne-core/audit/models/models.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/seam/testing.hpp"

namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before the
// loader reads it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(AuditProfiles, FirstSeenWinsAcrossFilesAndSubfolders) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "audit.d";
  writeFile(dir / "a.yml",
            "- id: CU01\n  category: config\n  name: first\n  severity: notice\n  messagef: '%s changed'\n"
            "- id: CU01\n  name: second\n"
            "- id: ''\n  name: ignored\n");
  writeFile(dir / "b.yaml", "- id: CU01\n  name: third\n- id: CM01\n  name: cmd\n  detailf: 'd %s'\n");
  writeFile(dir / "c.yaml.bak", "this: [is not read");
  writeFile(dir / "notes.txt", "not yaml at all: [");
  writeFile(dir / "sub" / "z.yml", "- id: MA04\n  name: deep\n");
  std::ostringstream dup;
  auto r = models::loadAuditProfile(dir.string(), dup);
  ASSERT_TRUE(r) << r.error().message();
  // CU01, CM01 and MA04 remain; the empty id, the .bak file and the .txt file add nothing.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ID, "CU01");
  EXPECT_EQ((*r)[0].Const.Name, "first");
  EXPECT_EQ((*r)[0].Const.MessageF, "%s changed");
  EXPECT_EQ((*r)[1].Const.DetailF, "d %s");
  EXPECT_EQ((*r)[2].ID, "MA04");
  // One report comes from the second entry of a.yml, the other from b.yaml.
  EXPECT_EQ(dup.str(), "Duplicate profile ID found: CU01\nDuplicate profile ID found: CU01\n");
}

TEST(AuditProfiles, ABrokenFileOrMissingFolderYieldsNothing) {
  seam::testing::TempRoot root;
  fs::path dir = root.dir() / "audit.d";
  writeFile(dir / "a.yaml", "- id: CU01\n  name: ok\n");
  // Valid YAML with the wrong root type; the good profile already read from a.yaml is lost with
  // it.
  writeFile(dir / "b.yaml", "id: CU02\nname: a mapping, not a list\n");
  auto r = models::loadAuditProfile(dir.string());
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix, leaving the parser's own wording open.
  EXPECT_EQ(r.error().message().rfind("error unmarshaling file \"" + (dir / "b.yaml").string() + "\": ", 0), 0u)
      << r.error().message();

  auto missing = models::loadAuditProfile((root.dir() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("error accessing path \"", 0), 0u);

  // The table stays empty and is tried again on every lookup.
  EXPECT_FALSE(models::Lookup("CU01"));
  // initLocked resolves the folder through the same seam::path call, so the next Lookup finds this
  // file.
  writeFile(seam::path(models::AuditProfileFolder) + "/x.yml", "- id: CU01\n  messagef: m\n");
  auto c = models::Lookup("CU01");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MessageF, "m");
}

}  // namespace
