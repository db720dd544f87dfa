/*
 * Runs `core-db show` twice against a simulated core service: a scripted 404 must print nothing, a
 * scripted 200 must print its body and a newline. Both runs share one output stream, so the final
 * comparison also depends on the first run having left it empty.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/basics/commands.hpp"

namespace {

TEST(CoreDb, ShowPrintsTheBodyOnlyOn200) {
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
  std::ostringstream out;
  platform.script({{"service", "core"}, {"path", "/api/v1/core-db"}, {"status", 404}, {"body", "gone"}, {"times", 1}});
  {
    CLI::App app;
    basics::AddCoreDbCommand(app, out);
    app.parse("core-db show", false);
  }
  EXPECT_EQ(out.str(), "");
  // Empty output could also mean that nothing was sent, so the recorded request is checked too.
  auto seen = platform.requests("core", "/api/v1/core-db");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 404);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  platform.script({{"service", "core"}, {"path", "/api/v1/core-db"}, {"status", 200}, {"body", R"({"users":1})"},
                   {"times", 1}});
  CLI::App app;
  basics::AddCoreDbCommand(app, out);
  app.parse("core-db show", false);
  EXPECT_EQ(out.str(), "{\"users\":1}\n");
}

}  // namespace
